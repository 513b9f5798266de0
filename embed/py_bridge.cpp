// The Python layer of the callback bridges: calling Python host functions and effect handlers
// from the machine, with conversions both ways and failures reported as handler errors.
// Tested by tests/python/test_callbacks.py, tests/python/test_interrupt.py and
// tests/python/test_threads.py.
#include "embed/py_bridge.h"

#include <memory>
#include <optional>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "embed/convert.h"
#include "embed/python.h"

namespace tarvolk::embed {
namespace {

// Takes the interpreter lock for one callback. The caller already holds it (the machine runs
// inside a method call), so this nests. A thread that the interpreter's exit ends inside the
// callback no longer holds it: there (may_release_python) nothing is given back.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;
  ~GilGuard() {
    if (may_release_python()) PyGILState_Release(state_);
  }

 private:
  PyGILState_STATE state_;
};

// A failed callback. An exception that is no Exception (a KeyboardInterrupt raised by a signal
// handler while the callback ran) interrupts the evaluation instead: the machine unwinds
// without offering it to a handler, and the caller gets the exception unchanged. So does one
// that a signal handler raises while the text is made (the exception's own str() can run
// Python code).
Error handler_failure() {
  const Error interrupted(Error::Handler{"interrupted"});
  if (take_as_interrupt()) return interrupted;
  std::string text = take_exception_text();
  if (take_as_interrupt()) return interrupted;
  return Error(Error::Handler{std::move(text)});
}

// The converted arguments of one call, as new references in the order of a vectorcall; released
// by `release` once the call is made, or by the destructor when a failure ends it earlier.
class CallArgs {
 public:
  explicit CallArgs(size_t count) { refs_.reserve(count); }
  CallArgs(const CallArgs&) = delete;
  CallArgs& operator=(const CallArgs&) = delete;
  ~CallArgs() {
    for (PyObject* p : refs_) release_from_destructor(p);
  }
  void add(OwnedRef arg) { refs_.push_back(arg.release()); }
  PyObject* const* data() const { return refs_.data(); }
  size_t size() const { return refs_.size(); }
  void release() {
    for (PyObject* p : refs_) Py_DECREF(p);
    refs_.clear();
  }

 private:
  absl::InlinedVector<PyObject*, 6> refs_;
};

// Fills a new list with the arguments as new Python objects, in order; false with the Python
// error set.
bool convert_args(std::span<const Value> args, PyObject* list) {
  for (size_t i = 0; i < args.size(); ++i) {
    OwnedRef item = value_to_py(args[i]);
    if (!item) return false;
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item.release());
  }
  return true;
}

// Item `index` of a handler's answer (any object indexable by an int).
OwnedRef answer_item(PyObject* answer, long index) {
  OwnedRef key = OwnedRef::steal(PyLong_FromLong(index));
  if (!key) return {};
  return OwnedRef::steal(PyObject_GetItem(answer, key.get()));
}

}  // namespace

std::string take_exception_text() {
#if PY_VERSION_HEX >= 0x030C0000 && !defined(PYPY_VERSION)
  OwnedRef value_ref = OwnedRef::steal(PyErr_GetRaisedException());
  if (!value_ref) return "unknown error";
  PyObject* value = value_ref.get();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "unknown error";
  PyErr_NormalizeException(&type, &value, &traceback);
  OwnedRef type_ref = OwnedRef::steal(type);
  OwnedRef value_ref = OwnedRef::steal(value);
  OwnedRef traceback_ref = OwnedRef::steal(traceback);
#endif

  std::string text;
  OwnedRef qualname = OwnedRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  std::optional<std::string_view> name;
  if (qualname && PyUnicode_Check(qualname.get())) name = utf8_of(qualname.get());
  if (name) {
    text.assign(*name);
  } else {
    if (!clear_ordinary_error()) return text;
    text = PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
  }
  text += ": ";
  OwnedRef str = value ? OwnedRef::steal(PyObject_Str(value)) : OwnedRef();
  std::optional<std::string_view> message;
  if (str) message = utf8_of(str.get());
  if (message) {
    text += *message;
  } else {
    if (!clear_ordinary_error()) return text;
    text += "<exception str() failed>";
  }
  return text;
}

#if defined(PYPY_VERSION)
namespace {

// The table of the callables of engine object `owner`: a dict from the holders' keys to the
// objects, in the owner's attribute dictionary under None (a key that no attribute name is),
// made there when `make` is set and there is none. A borrowed reference; null when there is
// none (no error set), or with the Python error set when the attribute dictionary cannot be
// had or the table cannot be made.
PyObject* owner_table(PyObject* owner, bool make) {
  OwnedRef dict = OwnedRef::steal(PyObject_GenericGetDict(owner, nullptr));
  if (!dict) return nullptr;
  PyObject* table = PyDict_GetItem(dict.get(), Py_None);  // borrowed
  if (table != nullptr && PyDict_CheckExact(table)) return table;
  if (!make) return nullptr;
  OwnedRef made = OwnedRef::steal(PyDict_New());
  if (!made || PyDict_SetItem(dict.get(), Py_None, made.get()) < 0) return nullptr;
  return made.get();  // the attribute dictionary holds it now
}

}  // namespace

PyObject* PyHolder::callable(OwnedRef& keep) const {
  PyObject* table = owner_ != nullptr ? owner_table(owner_, false) : nullptr;
  if (table == nullptr && PyErr_Occurred() != nullptr) return nullptr;
  PyObject* obj = table != nullptr ? PyDict_GetItem(table, key_.get()) : nullptr;  // borrowed
  if (obj == nullptr) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the Python function is gone: the tarvolk.Engine's attribute dictionary, "
                    "which held it, was emptied");
    return nullptr;
  }
  // The call may take it out of the table (a callback that empties the dictionary).
  keep = OwnedRef::incref(obj);
  return obj;
}

PyHolder::~PyHolder() {
  if (owner_ == nullptr || !may_release_python()) return;
  // Runs where an exception may be pending (a failed call ending): kept as it is.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyObject* table = owner_table(owner_, false)) {
    if (PyDict_GetItem(table, key_.get()) != nullptr) PyDict_DelItem(table, key_.get());
  }
  PyErr_Clear();  // what the look-up or the removal raised
  PyErr_Restore(type, value, traceback);
}
#else
PyObject* PyHolder::callable(OwnedRef&) const { return obj_; }
#endif

void CallbackRefs::sweep_if_full() {
  if (holders_.size() == holders_.capacity()) {
    std::erase_if(holders_, [](const std::weak_ptr<PyHolder>& h) { return h.expired(); });
  }
}

std::shared_ptr<PyHolder> CallbackRefs::hold(PyObject* owner, PyObject* obj) {
  sweep_if_full();
#if defined(PYPY_VERSION)
  OwnedRef key = OwnedRef::steal(PyLong_FromUnsignedLongLong(next_key_));
  if (!key) return nullptr;
  PyObject* table = owner_table(owner, true);
  if (table == nullptr || PyDict_SetItem(table, key.get(), obj) < 0) return nullptr;
  ++next_key_;
  std::shared_ptr<PyHolder> holder;
  try {
    holder = std::make_shared<PyHolder>(owner, std::move(key));
  } catch (...) {
    PyDict_DelItem(table, key.get());  // the key is still ours when make_shared failed
    throw;
  }
#else
  (void)owner;
  auto holder = std::make_shared<PyHolder>(obj);
#endif
  holders_.push_back(holder);
  return holder;
}

int CallbackRefs::traverse(visitproc visit, void* arg) const {
#if defined(PYPY_VERSION)
  (void)visit;
  (void)arg;
#else
  for (const std::weak_ptr<PyHolder>& h : holders_) {
    if (std::shared_ptr<PyHolder> live = h.lock()) Py_VISIT(live->get());
  }
#endif
  return 0;
}

void CallbackRefs::detach() {
#if defined(PYPY_VERSION)
  for (const std::weak_ptr<PyHolder>& h : holders_) {
    if (std::shared_ptr<PyHolder> live = h.lock()) live->detach();
  }
#endif
}

HostLevelFunction python_host_function(PyObject* owner, PyObject* func, CallbackRefs& refs) {
  std::shared_ptr<PyHolder> callable = refs.hold(owner, func);
  if (!callable) return {};
  return [callable](std::span<const Value> args) -> Result<Value, Error> {
    GilGuard gil;
    if (!pace_collector()) return Err(handler_failure());
    // The converted arguments, called as positional arguments (vectorcall: no tuple needed).
    CallArgs call_args(args.size());
    for (const Value& a : args) {
      OwnedRef item = value_to_py(a);
      if (!item) return Err(handler_failure());
      call_args.add(std::move(item));
    }
    OwnedRef kept;
    PyObject* const target = callable->callable(kept);
    if (target == nullptr) return Err(handler_failure());
    OwnedRef result = OwnedRef::steal(
        PyObject_Vectorcall(target, call_args.data(), call_args.size(), nullptr));
    call_args.release();
    if (!result) return Err(handler_failure());
    std::optional<Value> value = py_to_value(result.get());
    result.reset();
    if (!value) return Err(handler_failure());
    return Ok(std::move(*value));
  };
}

HostLevelHandler python_effect_handler(PyObject* owner, PyObject* handler, CallbackRefs& refs) {
  std::shared_ptr<PyHolder> callable = refs.hold(owner, handler);
  if (!callable) return {};
  return [callable](std::string_view op,
                    std::span<const Value> args) -> Result<HandlerResult, Error> {
    GilGuard gil;
    if (!pace_collector()) return Err(handler_failure());
    // 1. The arguments as a list.
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(args.size())));
    if (!list || !convert_args(args, list.get())) return Err(handler_failure());
    // 2. handler(operation name, arguments).
    OwnedRef name = str_from_utf8(op);
    if (!name) return Err(handler_failure());
    OwnedRef kept;
    PyObject* const target = callable->callable(kept);
    if (target == nullptr) return Err(handler_failure());
    PyObject* call_args[2] = {name.get(), list.get()};
    OwnedRef answer = OwnedRef::steal(PyObject_Vectorcall(target, call_args, 2, nullptr));
    list.reset();
    name.reset();
    if (!answer) return Err(handler_failure());
    // 3. The action must be a str.
    OwnedRef action = answer_item(answer.get(), 0);
    if (!action) return Err(handler_failure());
    if (!PyUnicode_Check(action.get())) {
      PyErr_Format(PyExc_TypeError, "the handler's action must be a str, not %s",
                   type_name_of(action.get()));
      return Err(handler_failure());
    }
    // 4. The value is taken and converted before the action is looked at.
    OwnedRef item = answer_item(answer.get(), 1);
    answer.reset();
    if (!item) return Err(handler_failure());
    std::optional<Value> value = py_to_value(item.get());
    item.reset();
    if (!value) return Err(handler_failure());
    // 5. The action decides.
    std::optional<std::string_view> text = utf8_of(action.get());
    if (!text) return Err(handler_failure());
    if (*text == "resume") return Ok(HandlerResult::resume(std::move(*value)));
    if (*text == "abort") return Ok(HandlerResult::abort(std::move(*value)));
    return Err(Error(Error::Handler{"expected 'resume' or 'abort', got '" + std::string(*text) + "'"}));
  };
}

}  // namespace tarvolk::embed
