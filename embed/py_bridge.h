// The Python layer of the callback bridges: Python callables as host-level functions and
// effect handlers, and the text of a failed callback. Include only from embed/python.cpp and
// embed/py_bridge.cpp. Tested by tests/python/test_callbacks.py.
#pragma once

#include <string>

#include "embed/engine.h"
#include "embed/py_ref.h"

namespace tarvolk::embed {

// A Python host function: called with the converted arguments as positional arguments; its
// result converted back. Every failure (a conversion, the call) is Error::Handler with the
// Python exception's text. Holds a reference to `func` (released with the function, which
// must happen with the interpreter lock held).
HostLevelFunction python_host_function(PyObject* func);
// A Python effect handler: called with the operation name and a list of the converted
// arguments; answers ("resume" | "abort", value). Failures as for python_host_function, and
// Handler "expected 'resume' or 'abort', got '{}'" for another action text.
HostLevelHandler python_effect_handler(PyObject* handler);

// Takes the pending Python exception and returns its text: the type's qualified name, ": "
// and str() of the exception ("<exception str() failed>" when str() fails). Clears it.
std::string take_exception_text();

}  // namespace tarvolk::embed
