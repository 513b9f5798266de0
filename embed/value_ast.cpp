// Value::from_ast: the reader's source values as host values, without recursion.
// Tested by tests/cpp/embed/edn_test.cpp and tests/python/test_parse_edn.py.
#include <variant>
#include <vector>

#include "core/value.h"
#include "embed/host_builder.h"
#include "embed/value.h"

namespace tarvolk::embed {
namespace {

using Kind = Value::Kind;
using SourceKind = tarvolk::ValueKind;
using SourceValue = tarvolk::Value;
using SourceVecIt = decltype(std::declval<const tarvolk::ValueVector&>().begin());
using SourceMapIt = decltype(std::declval<const tarvolk::ValueMap&>().begin());
using SourceSetIt = decltype(std::declval<const tarvolk::ValueSet&>().begin());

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

// Rebuilds the source value as a host value; Meta wrappers are looked through at every level.
class FromAst
    : public HostTreeBuilder<FromAst, const SourceValue*, ListCursor, VecCursor, MapCursor,
                             SetCursor> {
 public:
  Value run(const SourceValue& root) { return walk(root); }

  // Children are handed to the builder as pointers into the source collection, so no source value
  // is copied; the source form must outlive the walk.
  static const SourceValue* child_of(const SourceValue& element) { return &element; }
  bool start(const SourceValue* child, Value& out) { return start(*child, out); }
  // The wrapper is removed before the kind is looked at, so a value with metadata converts exactly
  // as the value inside it would.
  bool start(const SourceValue& v, Value& out) { return start_stripped(v.strip_meta(), out); }

 private:
  // Converts a value without parts into `out` (false), or opens a frame for a non-empty
  // collection (true).
  bool start_stripped(const SourceValue& v, Value& out) {
    // Every kind without parts sets `out` and answers false. A collection answers true only when
    // it has parts: it pushes a frame, and the builder then fills in its elements.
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
      // Only the name is kept, so two symbols that differ only in namespace become equal host
      // values. In a map or set they then collapse to one entry.
      case SourceKind::Symbol:
        out = Value::symbol(v.as_symbol().name());
        return false;
      case SourceKind::Keyword:
        out = Value::keyword(v.as_keyword().name());
        return false;
      case SourceKind::Regex:
        out = Value::regex(v.as_regex());
        return false;
      // Reader objects that have no host form become Opaque labels. Each label's text is short
      // enough to stay inline, so none allocates.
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
      // This case is not reached through start(), which strips first.
      case SourceKind::Meta:  // stripped by the caller
        out = Value::nil();
        return false;
      case SourceKind::List: {
        const List& list = v.as_list();
        // An empty collection is built at once without a frame. So every cursor pushed has at
        // least one element.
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
        // on_value starts false, so the walk begins at the first entry's key.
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
    // Reached only for a kind value outside the cases above, which yields nil.
    out = Value::nil();
    return false;
  }
};

}  // namespace

// A fresh builder is made for each call, so conversions share no state.
Value Value::from_ast(const tarvolk::Value& form) {
  return FromAst().run(form);
}

}  // namespace tarvolk::embed
