// Reading a data text straight into Python objects, one pass with no intermediate values.
// Include only from embed/python.cpp. Tested by tests/python/test_parse_edn.py.
#pragma once

#include <string_view>

#include "embed/py_ref.h"

namespace tarvolk::embed {

// The last form of `text` as a Python object (None when the text holds no form), the same
// object that edn::parse followed by value_to_py gives, built in one pass over the bytes.
// Covers the texts made of comments, whitespace, nil, booleans, integers, floats, strings
// (escapes \" \\ \n \r \t), keywords, symbols, lists, vectors, maps and #{...} sets, with
// only ASCII outside strings. Any other text, and any text the reader rejects or whose
// conversion would fail or depend on how equal keys meet (a map or set that shrinks), returns
// null with no Python error set: the caller then takes the reader's path, which gives the
// answer or the error. Requires the interpreter lock.
OwnedRef edn_to_py_direct(std::string_view text);

}  // namespace tarvolk::embed
