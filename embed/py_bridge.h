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
// left to leak at the interpreter's exit (see embed/py_ref.h). On PyPy the reference is in a
// table in the engine object's own attribute dictionary (see CallbackRefs), under a key of
// this holder's, which the holder takes out when it goes; `callable` looks the object up there
// before each call (constant time: the attribute dictionary, then the table), since Python code
// may empty the engine object's attribute dictionary (object.__getattribute__ reaches it).
class PyHolder {
 public:
#if defined(PYPY_VERSION)
  PyHolder(PyObject* owner, OwnedRef key) : owner_(owner), key_(std::move(key)) {}
  ~PyHolder();
#else
  explicit PyHolder(PyObject* obj) : obj_(obj) { Py_INCREF(obj_); }
  ~PyHolder() { release_from_destructor(obj_); }
#endif
  PyHolder(const PyHolder&) = delete;
  PyHolder& operator=(const PyHolder&) = delete;
  // The object to call now, or null with RuntimeError set when the engine object's table no
  // longer holds it (PyPy); `keep` holds it for the call where the holder does not. With the
  // interpreter lock held, inside a call of the engine.
  PyObject* callable(OwnedRef& keep) const;
#if defined(PYPY_VERSION)
  // The engine object is going: the holder leaves its table alone.
  void detach() { owner_ = nullptr; }
#else
  // The object, for the cycle collector.
  PyObject* get() const { return obj_; }
#endif

 private:
#if defined(PYPY_VERSION)
  PyObject* owner_;  // the engine object, alive while its bridges are called; null once detached
  OwnedRef key_;     // the holder's key in the owner's table (an int)
#else
  PyObject* obj_;
#endif
};

// The Python callables that one engine's bridges hold, for the cycle collector, so that a
// callable that refers back to its engine forms a cycle the collector can see. Each bridge owns
// one holder, listed here until the bridge is dropped. On CPython each holder owns a reference,
// which the engine's tp_traverse visits. PyPy follows no reference that a C object holds (one
// keeps its object alive for good): there the references are in a dictionary from the
// holders' keys to the objects, in the engine object's own attribute dictionary, which PyPy's
// collector follows like any Python object's. A holder takes its entry out when it goes (a
// replaced handler, a handler whose effect is gone, a host function no value names).
class CallbackRefs {
 public:
  // A new holder of `obj`, listed, for the bridge of engine object `owner`. Null with the Python
  // error set when it cannot be listed.
  std::shared_ptr<PyHolder> hold(PyObject* owner, PyObject* obj);
  // Visits the object of every holder still alive (tp_traverse; nothing on PyPy).
  int traverse(visitproc visit, void* arg) const;
  // The engine object is going (its deallocation): the holders still alive leave its
  // dictionary alone from now on (PyPy).
  void detach();

 private:
  // Drops the entries of holders gone once the list is full, so it stays within twice the
  // holders alive.
  void sweep_if_full();
  std::vector<std::weak_ptr<PyHolder>> holders_;
#if defined(PYPY_VERSION)
  uint64_t next_key_ = 0;  // the key of the next holder in the owner's table
#endif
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
