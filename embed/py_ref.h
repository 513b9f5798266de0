// The small layer over the Python C API: owned and borrowed references, argument binding,
// text arguments and the boundary that keeps C++ exceptions out of the interpreter.
// Included only by embed/python.cpp, embed/convert.cpp and embed/py_bridge.cpp.
// Tested through the module by tests/python/test_module.py, tests/python/test_keyword.py and
// (the interpreter's exit) tests/python/test_threads.py.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvolk::embed {

// ---------------------------------------------------------------------------
// The interpreter's exit
//
// Once the interpreter finalizes, CPython ends every other thread that asks for the interpreter
// lock (a daemon thread still inside an evaluation, at its next Python call or the machine's next
// poll) with pthread_exit: a forced unwind (abi::__forced_unwind) from inside that call, through
// our frames, of a thread that no longer holds the lock. (PyPy leaves such threads be.) Three
// rules keep the process's exit normal:
// - Nothing on the way stops the unwinding: no frame that a Python call can be inside is
//   noexcept, and `guarded` lets it through.
// - A destructor does its Python work (a release, giving a nested lock back) only on a thread
//   that holds the lock. Our code runs holding it, except on that forced unwind, and the unwind
//   only comes once the interpreter finalizes, on a thread other than the one finalizing. So
//   after the exit has begun (the module's `atexit` callback, which runs on the exiting thread
//   before any thread can be ended) a thread may do that work when it is the exiting thread or
//   while the interpreter has not begun to finalize (a thread that holds the lock then keeps the
//   finalizing thread waiting, so the answer cannot change under it). Elsewhere it leaves its
//   objects alone, deliberately leaking them, since the process is ending. The interpreter's
//   own answer to "does this thread hold the lock" (PyGILState_Check) cannot serve: late in the
//   finalization it answers yes on every thread.
// - A release in a destructor can run Python code (a finalizer) and be where the thread is
//   ended. The unwinding cannot leave the destructor (noexcept), so the thread waits there for
//   the process to end, without the lock, holding nothing that another thread needs (what later
//   CPython versions do with such threads themselves).
// A destructor's release is therefore a call (release_from_destructor); code that runs holding
// the lock and drops a reference per element releases it inline (OwnedRef::reset).

namespace detail {
inline std::atomic<bool> g_exiting{false};
// Set on the thread that runs the module's `atexit` callback: the thread that then finalizes.
inline thread_local constinit bool t_exiting_thread = false;

[[gnu::cold, gnu::noinline]] inline bool holds_lock_while_exiting() noexcept {
#if defined(PYPY_VERSION)
  return true;  // PyPy ends no thread: our code always runs holding the lock
#else
  if (t_exiting_thread) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() == 0;
#else
  return _Py_IsFinalizing() == 0;
#endif
#endif
}

// Where a thread that the exit ends inside a destructor stays.
[[noreturn, gnu::cold, gnu::noinline]] inline void wait_for_process_end() noexcept {
  for (;;) pause();
}
}  // namespace detail

// Records that the interpreter is exiting, and on which thread (the `atexit` callback).
inline void note_interpreter_exit() noexcept {
  detail::t_exiting_thread = true;
  detail::g_exiting.store(true, std::memory_order_release);
}

// Whether a destructor on this thread may do its Python work: always before the exit, then only
// on a thread that holds the interpreter lock, as the rules above decide it.
inline bool may_release_python() noexcept {
  if (!detail::g_exiting.load(std::memory_order_acquire)) [[likely]] return true;
  return detail::holds_lock_while_exiting();
}

// Releases one reference from a destructor or another noexcept frame (null: nothing), as the
// rules above say.
[[gnu::noinline]] inline void release_from_destructor(PyObject* p) noexcept {
  if (p == nullptr || !may_release_python()) return;
  try {
    Py_DECREF(p);
  } catch (const abi::__forced_unwind&) {
    detail::wait_for_process_end();
  }
}

// ---------------------------------------------------------------------------
// References

// A reference this code owns: released when it goes out of scope (release_from_destructor).
// Move-only.
class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      drop(old);
    }
    return *this;
  }
  ~OwnedRef() { drop(p_); }

  // Takes over a new reference (a C API result); null stays null.
  static OwnedRef steal(PyObject* p) noexcept { return OwnedRef(p); }
  // Adds a reference to a borrowed object.
  static OwnedRef incref(PyObject* p) noexcept {
    Py_XINCREF(p);
    return OwnedRef(p);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (a C API slot or a function that steals it).
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  // Releases the reference now, in code that runs holding the interpreter lock (never in a
  // destructor): the release inline, and free to raise the unwinding that ends the thread. A
  // loop that drops one reference per element releases it so: the destructor's careful release
  // is a call.
  void reset() { Py_CLEAR(p_); }

 private:
  explicit OwnedRef(PyObject* p) noexcept : p_(p) {}
  static void drop(PyObject* p) noexcept {
    if (p != nullptr) release_from_destructor(p);
  }
  PyObject* p_ = nullptr;
};

// A reference owned by someone else (an argument, a container's item) for the duration of a
// call. Never released; `to_owned` takes a reference of its own.
class BorrowedRef {
 public:
  BorrowedRef() noexcept = default;
  BorrowedRef(PyObject* p) noexcept : p_(p) {}  // NOLINT: borrowing is implicit on purpose
  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  OwnedRef to_owned() const noexcept { return OwnedRef::incref(p_); }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Small helpers

// `module.attr` as a new reference, or null with the import or attribute error set.
inline OwnedRef import_attr(const char* module, const char* attr) {
  OwnedRef mod = OwnedRef::steal(PyImport_ImportModule(module));
  if (!mod) return {};
  return OwnedRef::steal(PyObject_GetAttrString(mod.get(), attr));
}

// The name of an object's type, for error messages.
inline const char* type_name_of(PyObject* obj) noexcept {
  return Py_TYPE(obj)->tp_name;
}

// A new str from UTF-8 text; null with UnicodeDecodeError (or MemoryError) set on failure.
inline OwnedRef str_from_utf8(std::string_view text) {
  return OwnedRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// The UTF-8 text of a str (subclasses included). The view lives as long as the object. A str
// that cannot be UTF-8 (a lone surrogate) fails with the interpreter's UnicodeEncodeError.
inline std::optional<std::string_view> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

// A parameter that must be text: its UTF-8, or TypeError naming the parameter for a non-str,
// or UnicodeEncodeError for a str that cannot be UTF-8.
inline std::optional<std::string_view> text_arg(PyObject* obj, const char* function,
                                                const char* param) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", function, param,
                 type_name_of(obj));
    return std::nullopt;
  }
  return utf8_of(obj);
}

// Clears the pending exception, if any, for code that treats a failure as an answer ("not a
// fraction", a placeholder text): true. An exception that is no Exception (KeyboardInterrupt,
// SystemExit, whatever a signal handler raised to stop an evaluation) is never swallowed so: it
// stays pending, false.
inline bool clear_ordinary_error() {
  if (PyErr_Occurred() == nullptr) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// ---------------------------------------------------------------------------
// Argument binding: positional-or-keyword, all required, in the spirit of a Python `def`.

template <size_t N>
struct Params {
  const char* function;  // as shown in messages: "parse_edn", "Keyword", "eval"
  const char* names[N];
};

namespace detail {

template <size_t N>
bool missing_error(const Params<N>& p, PyObject* const (&out)[N]) {
  std::string list;
  size_t count = 0;
  for (size_t i = 0; i < N; ++i) {
    if (out[i] != nullptr) continue;
    ++count;
  }
  size_t seen = 0;
  for (size_t i = 0; i < N; ++i) {
    if (out[i] != nullptr) continue;
    ++seen;
    if (seen > 1) list += (seen == count) ? (count > 2 ? ", and " : " and ") : ", ";
    list += '\'';
    list += p.names[i];
    list += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required argument%s: %s", p.function, count,
               count == 1 ? "" : "s", list.c_str());
  return false;
}

template <size_t N>
bool too_many_error(const Params<N>& p, Py_ssize_t given) {
  if constexpr (N == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", p.function, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                 p.function, N, N == 1 ? "" : "s", given, given == 1 ? "was" : "were");
  }
  return false;
}

// Puts one keyword argument into its slot.
template <size_t N>
bool bind_keyword(const Params<N>& p, PyObject* key, PyObject* value, PyObject* (&out)[N]) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", p.function);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) return false;
  std::string_view name(data, static_cast<size_t>(size));
  for (size_t i = 0; i < N; ++i) {
    if (name != p.names[i]) continue;
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.function,
                   p.names[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.function, key);
  return false;
}

}  // namespace detail

// Binds a METH_FASTCALL | METH_KEYWORDS call. On success every slot of `out` holds a borrowed
// argument; on failure a TypeError is set and false returned.
template <size_t N>
[[nodiscard]] bool bind_fastcall(const Params<N>& p, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, PyObject* (&out)[N]) {
  for (size_t i = 0; i < N; ++i) out[i] = nullptr;
  if (nargs > static_cast<Py_ssize_t>(N)) return detail::too_many_error(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);  // checked: PyPy's accessors may fail
      if (key == nullptr || !detail::bind_keyword(p, key, args[nargs + k], out)) return false;
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (out[i] == nullptr) return detail::missing_error(p, out);
  }
  return true;
}

// Binds a call given as an argument tuple and an optional keyword dict (tp_new, tp_init).
template <size_t N>
[[nodiscard]] bool bind_tuple(const Params<N>& p, PyObject* args, PyObject* kwargs,
                              PyObject* (&out)[N]) {
  for (size_t i = 0; i < N; ++i) out[i] = nullptr;
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > static_cast<Py_ssize_t>(N)) return detail::too_many_error(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out[i] = PyTuple_GET_ITEM(args, i);  // checked: PyPy's accessors may fail
    if (out[i] == nullptr) return false;
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!detail::bind_keyword(p, key, value, out)) return false;
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (out[i] == nullptr) return detail::missing_error(p, out);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Pausing the cyclic collector while a large result is built: the objects made cannot form
// cycles, and CPython's collector would otherwise traverse the growing result again and
// again. Restores the previous state. PyPy's collector needs no help.
class GcPause {
 public:
  GcPause() noexcept {
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030A0000
    was_enabled_ = PyGC_Disable() == 1;
#endif
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030A0000
    if (was_enabled_ && may_release_python()) PyGC_Enable();
#endif
  }

 private:
  [[maybe_unused]] bool was_enabled_ = false;
};

// ---------------------------------------------------------------------------
// Final classes. The module's classes cannot be subclassed and give their instances no
// attribute dictionary. CPython enforces both from the type flags and the missing dict offset;
// PyPy's C-API emulation ignores them, so there the types add these slots (see final_class).

namespace detail {

#if defined(PYPY_VERSION)
inline PyObject* refuse_subclass(PyObject* cls, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type",
               reinterpret_cast<PyTypeObject*>(cls)->tp_name);
  return nullptr;
}

inline PyObject* final_getattro(PyObject* self, PyObject* name) {
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__dict__") == 0) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '__dict__'",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return PyObject_GenericGetAttr(self, name);
}

inline int final_setattro(PyObject* self, PyObject* name, PyObject*) {
  PyErr_Format(PyExc_AttributeError, "'%s' object attribute '%U' is read-only",
               Py_TYPE(self)->tp_name, name);
  return -1;
}
#endif

}  // namespace detail

// The methods a final class adds to its own table (none on CPython); end the table with
// TVK_METHODS_END after them.
#if defined(PYPY_VERSION)
#define TVK_FINAL_CLASS_METHODS                                                  \
  {"__init_subclass__",                                                          \
   reinterpret_cast<PyCFunction>(                                                \
       reinterpret_cast<void (*)()>(::tarvolk::embed::detail::refuse_subclass)), \
   METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
#else
#define TVK_FINAL_CLASS_METHODS
#endif
#define TVK_METHODS_END {nullptr, nullptr, 0, nullptr}

// Sets the slots of a final class whose instances are immutable (every attribute read-only).
inline void final_class(PyTypeObject& t) {
  t.tp_flags = Py_TPFLAGS_DEFAULT;  // no Py_TPFLAGS_BASETYPE; no dict or weak-reference offset
#if defined(PYPY_VERSION)
  t.tp_getattro = detail::final_getattro;
  t.tp_setattro = detail::final_setattro;
#endif
}

// ---------------------------------------------------------------------------
// Method documentation. PyPy's C-API emulation gives the methods of extension types no
// documentation (module functions and static methods keep theirs, without the signature). There
// a fastcall method whose documentation holds text beyond its signature is bound through an
// instance method over a function that carries the text (the text alone: no signature) and
// passes each call on with its first argument as the instance.

namespace detail {

#if defined(PYPY_VERSION)
struct ForwardedMethod {
  PyMethodDef def;           // the forwarding function, under the method's name and documentation
  const PyMethodDef* target;  // the method in the type's table
  PyTypeObject* type;         // the type whose instances it takes
};

inline PyObject* forward_method(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  auto* m = static_cast<const ForwardedMethod*>(PyCapsule_GetPointer(capsule, nullptr));
  if (m == nullptr) return nullptr;
  if (nargs < 1 || !PyObject_TypeCheck(args[0], m->type)) {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a '%s' object", m->def.ml_name,
                 m->type->tp_name);
    return nullptr;
  }
  using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  auto f = reinterpret_cast<Fast>(reinterpret_cast<void (*)()>(m->target->ml_meth));
  return f(args[0], args + 1, nargs - 1, kwnames);
}

// Whether the documentation has text after its signature line ("name(...)\n--\n\n").
inline bool has_text_beyond_signature(const char* doc) {
  if (doc == nullptr) return false;
  const char* end = std::strstr(doc, "\n--\n\n");
  return *(end != nullptr ? end + 5 : doc) != '\0';
}
#endif

}  // namespace detail

// Call once after PyType_Ready(t), with the type's method table: makes the documented methods
// carry their documentation on PyPy (nothing to do on CPython). False with a Python error set.
inline bool keep_method_documentation(PyTypeObject& t, const PyMethodDef* methods) {
#if defined(PYPY_VERSION)
  constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
  for (const PyMethodDef* m = methods; m->ml_name != nullptr; ++m) {
    if (m->ml_flags != kFast || !detail::has_text_beyond_signature(m->ml_doc)) continue;
    // Lives as long as the type, which is never freed.
    auto* fwd = new detail::ForwardedMethod{
        {m->ml_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::forward_method)),
         kFast, m->ml_doc},
        m, &t};
    OwnedRef capsule = OwnedRef::steal(PyCapsule_New(fwd, nullptr, nullptr));
    if (!capsule) return false;
    OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(&fwd->def, capsule.get(), nullptr));
    if (!function) return false;
    OwnedRef method = OwnedRef::steal(PyInstanceMethod_New(function.get()));
    if (!method || PyDict_SetItemString(t.tp_dict, m->ml_name, method.get()) < 0) return false;
  }
  PyType_Modified(&t);
#else
  (void)t;
  (void)methods;
#endif
  return true;
}

// ---------------------------------------------------------------------------
// The boundary: every entry point from the interpreter runs its body through `guarded`, so no
// C++ exception unwinds into the interpreter. Running out of memory becomes MemoryError; any
// other escaped exception is an internal fault, raised as SystemError. The unwinding that ends
// the thread at the interpreter's exit (see above) goes on through: it must never be stopped,
// so neither `guarded` nor anything on the way is noexcept.

inline void raise_internal_fault(const char* what) {
  PyErr_Format(PyExc_SystemError, "tarvolk internal fault: %s", what);
}

template <class R, class F>
R guarded(R on_error, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown exception");
  }
  return on_error;
}
static_assert(!noexcept(guarded<int>(0, [] { return 0; })),
              "the unwinding that ends a thread passes through `guarded`");

}  // namespace tarvolk::embed
