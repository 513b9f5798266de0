// The Python layer of the callback bridges: Python callables as host-level functions and
// effect handlers, and the text of a failed callback. Include only from embed/python.cpp and
// embed/py_bridge.cpp. Tested by tests/python/test_callbacks.py.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "embed/engine.h"
#include "embed/py_ref.h"

namespace tarvolk::embed {

// Holds a Python object for the life of a callable. On CPython it holds one reference, taken
// and released with the interpreter lock held (engines are made and dropped by Python code), or
// left to leak at the interpreter's exit (see embed/py_ref.h). On PyPy the object is borrowed:
// its reference is in the engine object's own list (see CallbackRefs), which outlives every
// bridge of the engine, since PyPy drops that list only with the engine object, unless Python
// code empties the engine object's attribute dictionary (object.__getattribute__ reaches it):
// so there `callable` looks for the object in that list before each call.
class PyHolder {
 public:
#if defined(PYPY_VERSION)
  PyHolder(PyObject* owner, PyObject* obj, Py_ssize_t index)
      : owner_(owner), obj_(obj), index_(index) {}
#else
  PyHolder(PyObject*, PyObject* obj, Py_ssize_t) : obj_(obj) { Py_INCREF(obj_); }
  ~PyHolder() { release_from_destructor(obj_); }
#endif
  PyHolder(const PyHolder&) = delete;
  PyHolder& operator=(const PyHolder&) = delete;
  // The object, for the cycle collector and for the list that CallbackRefs keeps.
  PyObject* get() const { return obj_; }
  // The object, to be called now: null with RuntimeError set when the engine object's list no
  // longer holds it (PyPy). With the interpreter lock held, inside a call of the engine.
  PyObject* callable() const {
#if defined(PYPY_VERSION)
    return find_in_owner();
#else
    return obj_;
#endif
  }

 private:
#if defined(PYPY_VERSION)
  PyObject* find_in_owner() const;
  PyObject* owner_;             // the engine object, alive while its bridges are called
  PyObject* obj_;
  mutable Py_ssize_t index_;    // where the list held the object when last seen
#else
  PyObject* obj_;
#endif
};

// The Python callables that one engine's bridges hold, for the cycle collector, so that a
// callable that refers back to its engine forms a cycle the collector can see. Each bridge owns
// one holder, listed here until the bridge is dropped. On CPython each holder owns a reference,
// which the engine's tp_traverse visits. PyPy follows no reference that a C object holds (one
// keeps its object alive for good): there the references are in a list in the engine object's
// own attribute dictionary, which PyPy's collector follows like any Python object's.
class CallbackRefs {
 public:
  // A new holder of `obj`, listed, for the bridge of engine object `owner`. Null with the Python
  // error set when the list cannot grow (PyPy).
  std::shared_ptr<PyHolder> hold(PyObject* owner, PyObject* obj);
  // Visits the object of every holder still alive (tp_traverse).
  int traverse(visitproc visit, void* arg) const;

 private:
  std::vector<std::weak_ptr<PyHolder>> holders_;
};

// A Python host function: called with the converted arguments as positional arguments; its
// result converted back. Every failure (a conversion, the call) is Error::Handler with the
// Python exception's text, except an exception that is no Exception (KeyboardInterrupt,
// SystemExit), which interrupts the evaluation (take_as_interrupt). Holds `func` through a
// holder listed in `refs` for engine object `owner` (released with the function, which must
// happen with the interpreter lock held). Empty with the Python error set when the holder
// cannot be listed.
HostLevelFunction python_host_function(PyObject* owner, PyObject* func, CallbackRefs& refs);
// A Python effect handler: called with the operation name and a list of the converted
// arguments; answers ("resume" | "abort", value). Failures as for python_host_function, and
// Handler "expected 'resume' or 'abort', got '{}'" for another action text.
HostLevelHandler python_effect_handler(PyObject* owner, PyObject* handler, CallbackRefs& refs);

// Takes the pending Python exception and returns its text: the type's qualified name, ": "
// and str() of the exception ("<exception str() failed>" when str() fails). Clears it. An
// exception that is no Exception raised while the text is made (by a signal handler, in the
// exception's own code) is left pending instead, with the text unfinished.
std::string take_exception_text();

}  // namespace tarvolk::embed
