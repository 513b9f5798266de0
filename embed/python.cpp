// The Python extension module `tarvolk`: PyInit_tarvolk, the Keyword class, the module's
// exception classes and parse_edn. Tested by tests/python/ (test_module.py, test_keyword.py,
// test_parse_edn.py).
#include "embed/python.h"

#include <cstdio>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/siphash.h"
#include "embed/convert.h"
#include "embed/edn.h"
#include "embed/error.h"
#include "embed/py_ref.h"

namespace tarvolk::embed {
namespace {

// Casts a METH_FASTCALL | METH_KEYWORDS function to the PyCFunction slot type.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ===========================================================================
// Exceptions
//
// The five classes are created once per process, each on first use, so the base class exists
// before the classes derived from it.

struct ExceptionRow {
  const char* name;
  const char* parent;  // "Exception" for Python's own base class, else an earlier row's name
  const char* doc;
};

constexpr ExceptionRow kExceptionRows[] = {
#define TVK_PY_EXCEPTION(name, parent, doc) {#name, #parent, doc},
#include "embed/exceptions.def"
#undef TVK_PY_EXCEPTION
};
static_assert(std::size(kExceptionRows) == kExceptionClassCount);

constexpr bool parents_come_first() {
  for (size_t i = 0; i < std::size(kExceptionRows); ++i) {
    std::string_view parent = kExceptionRows[i].parent;
    if (parent == "Exception") continue;
    bool found = false;
    for (size_t j = 0; j < i; ++j) found = found || parent == kExceptionRows[j].name;
    if (!found) return false;
  }
  return true;
}
static_assert(parents_come_first(), "an exception's parent must be an earlier row");

PyObject* g_exceptions[kExceptionClassCount] = {};

}  // namespace

PyObject* exception_class(ExceptionClass which) noexcept {
  size_t index = static_cast<size_t>(which);
  if (g_exceptions[index] != nullptr) return g_exceptions[index];
  const ExceptionRow& row = kExceptionRows[index];
  PyObject* parent = PyExc_Exception;
  std::string_view parent_name = row.parent;
  if (parent_name != "Exception") {
    for (size_t j = 0; j < index; ++j) {
      if (parent_name == kExceptionRows[j].name) {
        parent = exception_class(static_cast<ExceptionClass>(j));
        break;
      }
    }
    if (parent == nullptr) return nullptr;
  }
  char full_name[64];
  std::snprintf(full_name, sizeof full_name, "tarvolk.%s", row.name);
  g_exceptions[index] = PyErr_NewExceptionWithDoc(full_name, row.doc, parent, nullptr);
  return g_exceptions[index];
}

PyObject* raise_error(const Error& error) {
  PyObject* cls = exception_class(error.exception_class());
  if (cls == nullptr) return nullptr;
  std::string text = error.display();
  OwnedRef message = OwnedRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(cls, message.get());
  return nullptr;
}

// ===========================================================================
// tarvolk.Engine
//
// The engine class (PyEngine) joins the module here, ahead of Keyword.

// ===========================================================================
// tarvolk.Keyword (PyKeyword): an immutable name; equal to keywords of the same name; hashed
// with SipHash-1-3 (zero keys) over the name's UTF-8 and one 0xff byte.

namespace {

struct PyKeyword {
  PyObject ob_base;  // the object header (PyObject_HEAD)
  std::string name;  // UTF-8, never changed after construction
  Py_hash_t hash;
};

PyTypeObject g_keyword_type{};  // filled in by ready_keyword_type

Py_hash_t keyword_hash_of(std::string_view name) {
  SipHasher13 h;
  h.write_str(name);
  auto hash = static_cast<Py_hash_t>(h.finish());
  return hash == -1 ? -2 : hash;
}

PyKeyword* as_keyword(PyObject* obj) {
  return reinterpret_cast<PyKeyword*>(obj);
}

// A new keyword object of `type`; allocates.
PyObject* new_keyword_object(PyTypeObject* type, std::string_view name) {
  std::string text(name);  // may throw before the object exists
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  PyKeyword* k = as_keyword(obj);
  new (&k->name) std::string(std::move(text));
  k->hash = keyword_hash_of(k->name);
  return obj;
}

PyObject* keyword_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params<1> params{"Keyword", {"name"}};
    PyObject* bound[1];
    if (!bind_tuple(params, args, kwargs, bound)) return nullptr;
    std::optional<std::string_view> name = text_arg(bound[0], "Keyword", "name");
    if (!name) return nullptr;
    return new_keyword_object(type, *name);
  });
}

void keyword_dealloc(PyObject* self) {
  as_keyword(self)->name.~basic_string();
  Py_TYPE(self)->tp_free(self);
}

PyObject* keyword_str(PyObject* self) {
  return guarded<PyObject*>(nullptr,
                            [&] { return str_from_utf8(as_keyword(self)->name).release(); });
}

PyObject* keyword_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&] {
    std::string text = "Keyword(\"" + as_keyword(self)->name + "\")";
    return str_from_utf8(text).release();
  });
}

Py_hash_t keyword_tp_hash(PyObject* self) {
  return as_keyword(self)->hash;
}

PyObject* keyword_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_keyword(a) || !is_keyword(b)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = as_keyword(a)->name == as_keyword(b)->name;
  return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
}

PyObject* keyword_get_name(PyObject* self, void*) {
  return keyword_str(self);
}

PyMethodDef g_keyword_methods[] = {TVK_FINAL_CLASS_METHODS TVK_METHODS_END};

PyGetSetDef g_keyword_getset[] = {
    {"name", keyword_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fills the static type object and readies it; once per process.
bool ready_keyword_type() {
  PyTypeObject& t = g_keyword_type;
  if (t.tp_flags & Py_TPFLAGS_READY) return true;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // a static object: never freed
  t.tp_name = "tarvolk.Keyword";
  t.tp_basicsize = sizeof(PyKeyword);
  t.tp_itemsize = 0;
  final_class(t);
  t.tp_doc = "Keyword(name)\n--\n\n";
  t.tp_new = keyword_new;
  t.tp_dealloc = keyword_dealloc;
  t.tp_repr = keyword_repr;
  t.tp_str = keyword_str;
  t.tp_hash = keyword_tp_hash;
  t.tp_richcompare = keyword_richcompare;
  t.tp_methods = g_keyword_methods;
  t.tp_getset = g_keyword_getset;
  return PyType_Ready(&t) == 0;
}

}  // namespace

PyTypeObject* keyword_type() noexcept {
  return &g_keyword_type;
}

bool is_keyword(PyObject* obj) noexcept {
  return Py_TYPE(obj) == &g_keyword_type;
}

std::string_view keyword_text(PyObject* keyword) noexcept {
  return as_keyword(keyword)->name;
}

OwnedRef make_keyword(std::string_view name) {
  return OwnedRef::steal(new_keyword_object(&g_keyword_type, name));
}

// ===========================================================================
// tarvolk.AgentJournal
//
// The agent journal class (PyAgentJournal) joins the module here, after Keyword.

// ===========================================================================
// Module functions

namespace {

// parse_edn(src): the last form of a data text as a Python value, None when it holds none.
PyObject* parse_edn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params<1> params{"parse_edn", {"src"}};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    std::optional<std::string_view> src = text_arg(bound[0], "parse_edn", "src");
    if (!src) return nullptr;
    Result<Value, Error> parsed = edn::parse(*src);
    if (parsed.is_err()) return raise_error(parsed.error());
    return value_to_py(parsed.value()).release();
  });
}

PyMethodDef g_parse_edn_def = {"parse_edn", as_cfunction(parse_edn), METH_FASTCALL | METH_KEYWORDS,
                               "parse_edn(src)\n--\n\n"};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvolk",  // m_name
    "",         // m_doc
    -1,         // m_size: the module keeps its state in process-wide objects
    nullptr,    // m_methods: functions are added in order by PyInit_tarvolk
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds `value` (a new reference, may be null after a failure) as `module.name`.
bool add_to_module(PyObject* module, const char* name, OwnedRef value) {
  if (!value) return false;
  if (PyModule_AddObject(module, name, value.get()) < 0) return false;
  (void)value.release();  // the module holds it now
  return true;
}

PyObject* init_module() {
  OwnedRef module = OwnedRef::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  // The documentation is the empty text (PyPy ignores an empty m_doc).
  if (!add_to_module(module.get(), "__doc__", OwnedRef::steal(PyUnicode_FromString(""))))
    return nullptr;

  if (!ready_keyword_type()) return nullptr;
  if (!add_to_module(module.get(), "Keyword",
                     OwnedRef::incref(reinterpret_cast<PyObject*>(&g_keyword_type))))
    return nullptr;

  OwnedRef module_name = OwnedRef::steal(PyUnicode_FromString("tarvolk"));
  if (!module_name) return nullptr;
  if (!add_to_module(
          module.get(), "parse_edn",
          OwnedRef::steal(PyCFunction_NewEx(&g_parse_edn_def, module.get(), module_name.get()))))
    return nullptr;

  for (size_t i = 0; i < kExceptionClassCount; ++i) {
    PyObject* cls = exception_class(static_cast<ExceptionClass>(i));
    if (!add_to_module(module.get(), kExceptionRows[i].name, OwnedRef::incref(cls))) return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace tarvolk::embed

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvolk() {
  return tarvolk::embed::guarded<PyObject*>(nullptr, [] { return tarvolk::embed::init_module(); });
}
