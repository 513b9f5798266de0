// Conversions between host values and Python objects (value_to_py), without recursion.
// Tested by tests/python/test_parse_edn.py.
#include "embed/convert.h"

#include <string_view>
#include <variant>
#include <vector>

#include "core/support/fast_hash_map.h"
#include "embed/python.h"

namespace tarvolk::embed {
namespace {

using Kind = Value::Kind;
using VecIt = decltype(std::declval<const ValueVector&>().begin());
using MapIt = decltype(std::declval<const ValueMap&>().begin());
using SetIt = decltype(std::declval<const ValueSet&>().begin());

// ===========================================================================
// Host value -> Python

// Walks the value depth-first with an explicit stack: one frame per collection being filled.
class ToPython {
 public:
  OwnedRef run(const Value& root) {
    bool opened = false;
    OwnedRef obj;
    if (!start(root, obj, opened)) return {};
    if (!opened) return obj;
    while (!stack_.empty()) {
      const Value* child = next_child(stack_.back());
      if (child == nullptr) {
        OwnedRef done = finish(stack_.back());
        stack_.pop_back();
        if (!done || !deliver(std::move(done))) return {};
        continue;
      }
      OwnedRef part;
      if (!start(*child, part, opened)) return {};
      if (!opened && !deliver(std::move(part))) return {};
    }
    return std::move(result_);
  }

 private:
  struct SeqCursor {
    VecIt it, end;
  };
  struct MapCursor {
    MapIt it, end;
    bool on_value;
  };
  struct SetCursor {
    SetIt it, end;
  };
  struct Frame {
    Kind kind;
    OwnedRef obj;  // the list (List, Vector, and the members of a Set) or dict being filled
    Py_ssize_t index;
    OwnedRef key;  // Map: the converted key waiting for its value
    std::variant<SeqCursor, MapCursor, SetCursor> cursor;
  };

  // Converts a value without parts into `out`, or opens a frame for a non-empty collection
  // (`opened`). False with a Python error set on failure.
  bool start(const Value& v, OwnedRef& out, bool& opened) {
    opened = false;
    switch (v.kind()) {
      case Kind::Nil:
        out = OwnedRef::incref(Py_None);
        return true;
      case Kind::Bool:
        out = OwnedRef::incref(v.as_bool() ? Py_True : Py_False);
        return true;
      case Kind::Int:
        out = OwnedRef::steal(PyLong_FromLongLong(v.as_int()));
        return static_cast<bool>(out);
      case Kind::Float:
        out = OwnedRef::steal(PyFloat_FromDouble(v.as_float()));
        return static_cast<bool>(out);
      case Kind::Ratio:
        out = make_fraction(v.as_ratio());
        return static_cast<bool>(out);
      case Kind::String:
      case Kind::Symbol:
      case Kind::Opaque:
        out = str_from_utf8(v.text());
        return static_cast<bool>(out);
      case Kind::Keyword:
        out = keyword(v.text());
        return static_cast<bool>(out);
      case Kind::Regex:
        out = compile_pattern(v.regex().pattern());
        return static_cast<bool>(out);
      case Kind::List:
      case Kind::Vector: {
        const ValueVector& items = v.items();
        out = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!out) return false;
        if (items.empty()) return true;
        open(v.kind(), std::move(out), SeqCursor{items.begin(), items.end()});
        opened = true;
        return true;
      }
      case Kind::Map: {
        const ValueMap& entries = v.entries();
        out = OwnedRef::steal(PyDict_New());
        if (!out) return false;
        if (entries.empty()) return true;
        open(Kind::Map, std::move(out), MapCursor{entries.begin(), entries.end(), false});
        opened = true;
        return true;
      }
      case Kind::Set: {
        const ValueSet& members = v.members();
        if (members.empty()) {
          out = OwnedRef::steal(PyFrozenSet_New(nullptr));
          return static_cast<bool>(out);
        }
        // Every member is converted first; the frozenset is made when the frame closes.
        out = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(members.size())));
        if (!out) return false;
        open(Kind::Set, std::move(out), SetCursor{members.begin(), members.end()});
        opened = true;
        return true;
      }
    }
    PyErr_SetString(PyExc_SystemError, "tarvolk internal fault: unknown host value kind");
    return false;
  }

  template <class Cursor>
  void open(Kind kind, OwnedRef obj, Cursor cursor) {
    stack_.push_back(Frame{kind, std::move(obj), 0, OwnedRef(), cursor});
  }

  static const Value* next_child(Frame& f) {
    if (auto* seq = std::get_if<SeqCursor>(&f.cursor)) {
      if (seq->it == seq->end) return nullptr;
      const Value* v = &*seq->it;
      ++seq->it;
      return v;
    }
    if (auto* map = std::get_if<MapCursor>(&f.cursor)) {
      if (!map->on_value) {
        if (map->it == map->end) return nullptr;
        map->on_value = true;
        return &map->it->first;
      }
      map->on_value = false;
      const Value* v = &map->it->second;
      ++map->it;
      return v;
    }
    auto& set = std::get<SetCursor>(f.cursor);
    if (set.it == set.end) return nullptr;
    const Value* v = &*set.it;
    ++set.it;
    return v;
  }

  // The finished object of a frame whose parts are all converted.
  static OwnedRef finish(Frame& f) {
    if (f.kind == Kind::Set) return OwnedRef::steal(PyFrozenSet_New(f.obj.get()));
    return std::move(f.obj);
  }

  // Hands a finished object to the frame being filled, or keeps it as the result.
  bool deliver(OwnedRef obj) {
    if (stack_.empty()) {
      result_ = std::move(obj);
      return true;
    }
    Frame& f = stack_.back();
    if (f.kind == Kind::Map) {
      if (!f.key) {
        f.key = std::move(obj);
        return true;
      }
      int rc = PyDict_SetItem(f.obj.get(), f.key.get(), obj.get());
      f.key.reset();
      return rc == 0;
    }
    PyList_SET_ITEM(f.obj.get(), f.index++, obj.release());
    return true;
  }

  OwnedRef make_fraction(Value::RatioParts r) {
    if (!fraction_) {
      fraction_ = import_attr("fractions", "Fraction");
      if (!fraction_) return {};
    }
    OwnedRef numer = OwnedRef::steal(PyLong_FromLongLong(r.numer));
    if (!numer) return {};
    OwnedRef denom = OwnedRef::steal(PyLong_FromLongLong(r.denom));
    if (!denom) return {};
    return OwnedRef::steal(
        PyObject_CallFunctionObjArgs(fraction_.get(), numer.get(), denom.get(), nullptr));
  }

  // Keywords are immutable, so one conversion makes one object per name and shares it (data
  // texts repeat their keys). The names are views into the value being converted.
  OwnedRef keyword(std::string_view name) {
    auto it = keywords_.find(name);
    if (it != keywords_.end()) return OwnedRef::incref(it->second.get());
    OwnedRef k = make_keyword(name);
    if (k) keywords_.emplace(name, OwnedRef::incref(k.get()));
    return k;
  }

  OwnedRef compile_pattern(std::string_view pattern) {
    if (!re_compile_) {
      re_compile_ = import_attr("re", "compile");
      if (!re_compile_) return {};
    }
    OwnedRef text = str_from_utf8(pattern);
    if (!text) return {};
    return OwnedRef::steal(PyObject_CallOneArg(re_compile_.get(), text.get()));
  }

  std::vector<Frame> stack_;
  OwnedRef result_;
  OwnedRef fraction_;    // fractions.Fraction, fetched at the first ratio
  OwnedRef re_compile_;  // re.compile, fetched at the first regular expression
  FastHashMap<std::string_view, OwnedRef> keywords_;
};

}  // namespace

OwnedRef value_to_py(const Value& value) {
  switch (value.kind()) {
    case Kind::List:
    case Kind::Vector:
    case Kind::Map:
    case Kind::Set: {
      GcPause pause;
      return ToPython().run(value);
    }
    default:
      return ToPython().run(value);
  }
}

}  // namespace tarvolk::embed
