// Reading data text into a host value: the engine-free parser behind tarvolk.parse_edn.
// Tested by tests/cpp/embed/edn_test.cpp and tests/python/test_parse_edn.py.
#pragma once

#include <string_view>

#include "core/support/result.h"
#include "embed/error.h"
#include "embed/value.h"

namespace tarvolk::embed::edn {

// Reads the whole text with a reader that has no source name and returns the last form as a
// host value (namespaces of symbols and keywords dropped), Nil when the text holds no form.
// The full language syntax is accepted; quote forms and #(...) come back as lists. A reader
// error anywhere fails with Error::Edn holding the reader error's display text. Allocates.
Result<Value, Error> parse(std::string_view text);

}  // namespace tarvolk::embed::edn
