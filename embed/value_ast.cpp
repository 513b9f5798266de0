// Value::from_ast: the reader's source values as host values, without recursion.
// Tested by tests/cpp/embed/edn_test.cpp and tests/python/test_parse_edn.py.
#include <variant>
#include <vector>

#include "core/value.h"
#include "embed/value.h"

namespace tarvolk::embed {
namespace {

using Kind = Value::Kind;
using SourceKind = tarvolk::ValueKind;
using SourceValue = tarvolk::Value;
using SourceVecIt = decltype(std::declval<const tarvolk::ValueVector&>().begin());
using SourceMapIt = decltype(std::declval<const tarvolk::ValueMap&>().begin());
using SourceSetIt = decltype(std::declval<const tarvolk::ValueSet&>().begin());

// Walks the source value depth-first with an explicit stack: one frame per collection being
// rebuilt. Meta wrappers are looked through at every level.
class FromAst {
 public:
  Value run(const SourceValue& root) {
    Value out;
    if (!start(root.strip_meta(), out)) return out;
    while (!stack_.empty()) {
      const SourceValue* child = next_child(stack_.back());
      if (child == nullptr) {
        Value done = finish(stack_.back());
        stack_.pop_back();
        deliver(std::move(done));
        continue;
      }
      Value part;
      if (!start(child->strip_meta(), part)) deliver(std::move(part));
    }
    return std::move(result_);
  }

 private:
  struct ListCursor {
    List::Iterator it, end;
  };
  struct VecCursor {
    SourceVecIt it, end;
  };
  struct MapCursor {
    SourceMapIt it, end;
    bool on_value;
  };
  struct SetCursor {
    SourceSetIt it, end;
  };
  struct Frame {
    Kind kind;
    std::variant<ListCursor, VecCursor, MapCursor, SetCursor> cursor;
    ValueVector::Builder items;  // List, Vector
    ValueMap entries;            // Map
    ValueSet members;            // Set
    Value key;                   // Map: the converted key waiting for its value
    bool has_key = false;
  };

  // Converts a value without parts into `out` (false), or opens a frame for a non-empty
  // collection (true).
  bool start(const SourceValue& v, Value& out) {
    switch (v.kind()) {
      case SourceKind::Nil:
        out = Value::nil();
        return false;
      case SourceKind::Bool:
        out = Value::boolean(v.as_bool());
        return false;
      case SourceKind::Int:
        out = Value::integer(v.as_int());
        return false;
      case SourceKind::Ratio: {
        tarvolk::Ratio r = v.as_ratio();
        out = Value::ratio(r.numer, r.denom);
        return false;
      }
      case SourceKind::Float:
        out = Value::floating(v.as_float());
        return false;
      case SourceKind::String:
        out = Value::string(v.as_string());
        return false;
      case SourceKind::Symbol:
        out = Value::symbol(v.as_symbol().name());
        return false;
      case SourceKind::Keyword:
        out = Value::keyword(v.as_keyword().name());
        return false;
      case SourceKind::Regex:
        out = Value::regex(v.as_regex());
        return false;
      case SourceKind::NativeFn:
        out = Value::opaque("native-fn");
        return false;
      case SourceKind::Optic:
        out = Value::opaque("optic");
        return false;
      case SourceKind::Effect:
        out = Value::opaque("effect");
        return false;
      case SourceKind::Atom:
        out = Value::opaque("atom");
        return false;
      case SourceKind::Meta:  // stripped by the caller
        out = Value::nil();
        return false;
      case SourceKind::List: {
        const List& list = v.as_list();
        if (list.is_empty()) {
          out = Value::list(ValueVector());
          return false;
        }
        push(Kind::List, ListCursor{list.begin(), list.end()});
        return true;
      }
      case SourceKind::Vector: {
        const tarvolk::ValueVector& items = v.as_vector();
        if (items.empty()) {
          out = Value::vector(ValueVector());
          return false;
        }
        push(Kind::Vector, VecCursor{items.begin(), items.end()});
        return true;
      }
      case SourceKind::Map: {
        const tarvolk::ValueMap& entries = v.as_map();
        if (entries.empty()) {
          out = Value::map(ValueMap());
          return false;
        }
        push(Kind::Map, MapCursor{entries.begin(), entries.end(), false});
        return true;
      }
      case SourceKind::Set: {
        const tarvolk::ValueSet& members = v.as_set();
        if (members.empty()) {
          out = Value::set(ValueSet());
          return false;
        }
        push(Kind::Set, SetCursor{members.begin(), members.end()});
        return true;
      }
    }
    out = Value::nil();
    return false;
  }

  template <class Cursor>
  void push(Kind kind, Cursor cursor) {
    stack_.push_back(Frame{kind, cursor, {}, {}, {}, {}, false});
  }

  static const SourceValue* next_child(Frame& f) {
    return std::visit(
        [](auto& c) -> const SourceValue* {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, MapCursor>) {
            if (!c.on_value) {
              if (c.it == c.end) return nullptr;
              c.on_value = true;
              return &c.it->first;
            }
            c.on_value = false;
            const SourceValue* v = &c.it->second;
            ++c.it;
            return v;
          } else {
            if (c.it == c.end) return nullptr;
            const SourceValue* v = &*c.it;
            ++c.it;
            return v;
          }
        },
        f.cursor);
  }

  static Value finish(Frame& f) {
    switch (f.kind) {
      case Kind::List:
        return Value::list(std::move(f.items).build());
      case Kind::Vector:
        return Value::vector(std::move(f.items).build());
      case Kind::Map:
        return Value::map(std::move(f.entries));
      default:
        return Value::set(std::move(f.members));
    }
  }

  void deliver(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::List:
      case Kind::Vector:
        f.items.push_back(std::move(v));
        return;
      case Kind::Map:
        if (!f.has_key) {
          f.key = std::move(v);
          f.has_key = true;
          return;
        }
        // Source keys that become equal (:a/id and :b/id) leave one entry; the later wins.
        f.entries = std::move(f.entries).insert(std::move(f.key), std::move(v));
        f.key = Value();
        f.has_key = false;
        return;
      default:
        f.members = std::move(f.members).insert(std::move(v));
        return;
    }
  }

  std::vector<Frame> stack_;
  Value result_;
};

}  // namespace

Value Value::from_ast(const tarvolk::Value& form) {
  return FromAst().run(form);
}

}  // namespace tarvolk::embed
