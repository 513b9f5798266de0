// Conversions between host values and Python objects. Include only from embed/python.cpp,
// embed/convert.cpp, embed/edn_python.cpp and embed/py_bridge.cpp. Tested by tests/python/test_parse_edn.py and
// tests/python/test_convert.py.
#pragma once

#include <optional>
#include <string_view>

#include "core/support/fast_hash_map.h"
#include "embed/py_ref.h"
#include "embed/python.h"
#include "embed/value.h"

namespace tarvolk::embed {

// Immutable Python objects that one conversion makes once per text and shares: keywords by
// name, and the str objects of dict keys (data repeats its keys). The texts are views that must
// outlive the cache. Each call returns a new reference, or null with a Python error set;
// `made`, when given, is set when the object was made by this call.
class SharedTexts {
 public:
  OwnedRef keyword(std::string_view name, bool* made = nullptr) {
    return shared(keywords_, name, make_keyword, made);
  }
  OwnedRef key_text(std::string_view text, bool* made = nullptr) {
    return shared(key_texts_, text, str_from_utf8, made);
  }

 private:
  using Table = FastHashMap<std::string_view, OwnedRef>;
  // The table's object for `text`, made by `make` and kept on first use.
  template <class Make>
  static OwnedRef shared(Table& table, std::string_view text, Make make, bool* made_now) {
    auto it = table.find(text);
    if (it != table.end()) return OwnedRef::incref(it->second.get());
    OwnedRef made = make(text);
    if (made) table.emplace(text, OwnedRef::incref(made.get()));
    if (made_now != nullptr) *made_now = true;
    return made;
  }

  Table keywords_;
  Table key_texts_;
};

// The Python object for a host value: None, bool, int, float, fractions.Fraction, str (strings,
// symbols and opaque labels), tarvolk.Keyword, list (lists and vectors), dict, frozenset, and
// compiled `re` patterns. A collection held in several places becomes a separate list, dict or
// frozenset at each place, a text held in several places one str (a long text wherever it is);
// a value whose Python objects (every repetition counted, each object as the interpreter at
// hand stores it: see "What the Python objects take" in convert.cpp) would take more than the
// memory budget raises MemoryError before any repetition, and before more than an eighth of
// the budget, is made. A dict key or set member that would become a list or dict raises
// the interpreter's TypeError before it is made. A failure (that TypeError, an import error,
// a pattern that `re` rejects, a signal handler that raised: a large value lets pending ones
// run) returns null with that Python exception set (MemoryError when memory runs out);
// objects already made are released.
// Iterative: any nesting depth. Requires the interpreter lock.
OwnedRef value_to_py(const Value& value);

// The sizes of the Python objects that value_to_py makes and its refusal, for the conversions
// out of the machine (Engine::set_receiver). Lives as long as the process.
const ReceiverSizes& python_receiver();

// Whether a text of extent `text` and the str made of it fit the memory budget together; else
// false with MemoryError set ("value too large to display: ..."), the refusal of value_to_py.
bool text_within_budget(const TextExtent& text);

// The host value of a Python object: None, bool (exactly), int and subclasses (64-bit, else
// the interpreter's OverflowError), float and subclasses, str, tarvolk.Keyword, list and tuple
// (Vector), dict (Map: the items in the dict's own order, a subclass's as its items() lists
// them, which must be (key, value) tuples, else TypeError; a later key equal to an earlier one
// wins), set and frozenset (Set), fractions.Fraction (Ratio; a subclass reporting a
// denominator of zero or below raises ValueError), and the str() of anything else. Nothing
// becomes List, Symbol, Regex or Opaque.
// An object met along several paths is converted once (kept by identity for the conversion's
// duration), so the cost is proportional to the distinct objects and shared parts stay shared
// in the host value. The first failure stops the conversion: none, with that Python exception
// set. A container that contains itself raises RecursionError; past the memory budget, or when
// memory runs out, MemoryError; pending signal handlers run now and then, and one that raises
// stops it. Iterative: any nesting depth. Python code run by the conversion (str(), Fraction
// attributes) may change the containers being walked; the walk stays within their current
// bounds, and an object remembered keeps the value it was given. Requires the interpreter lock.
std::optional<Value> py_to_value(PyObject* obj);

}  // namespace tarvolk::embed
