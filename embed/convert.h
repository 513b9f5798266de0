// Conversions between host values and Python objects. Include only from embed/python.cpp,
// embed/convert.cpp and embed/py_bridge.cpp. Tested by tests/python/test_parse_edn.py.
#pragma once

#include "embed/py_ref.h"
#include "embed/value.h"

namespace tarvolk::embed {

// The Python object for a host value: None, bool, int, float, fractions.Fraction, str (strings,
// symbols and opaque labels), tarvolk.Keyword, list (lists and vectors), dict, frozenset, and
// compiled `re` patterns. A failure (an unhashable dict key or set member, an import error, a
// pattern that `re` rejects) returns null with that Python exception set; objects already made
// are released. Iterative: any nesting depth. Requires the interpreter lock.
OwnedRef value_to_py(const Value& value);

}  // namespace tarvolk::embed
