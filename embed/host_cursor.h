// HostCursor: a position among the parts of one host collection, for the walks that convert
// host values without recursion (ToPython in convert.cpp, ToVm in value_vm.cpp). Tested
// through tests/cpp/runtime/engine_test.cpp (EngineConvert) and tests/python/test_convert.py.
#pragma once

#include <variant>

#include "embed/value.h"

namespace tarvolk::embed {

// Lists and vectors give their elements, maps each key then its value, sets their members, in
// iteration order. The collection must outlive the cursor.
class HostCursor {
 public:
  explicit HostCursor(const ValueVector& items) : c_(Seq{items.begin(), items.end()}) {}
  explicit HostCursor(const ValueMap& entries) : c_(Map{entries.begin(), entries.end(), false}) {}
  explicit HostCursor(const ValueSet& members) : c_(Set{members.begin(), members.end()}) {}

  // The next part, or null after the last. `is_key` tells whether the part is a map key or a
  // set member (it is left as it was at the end).
  const Value* next(bool& is_key) {
    if (auto* seq = std::get_if<Seq>(&c_)) {
      is_key = false;
      return step(*seq);
    }
    if (auto* map = std::get_if<Map>(&c_)) {
      if (!map->on_value) {
        if (map->it == map->end) return nullptr;
        map->on_value = true;
        is_key = true;
        return &map->it->first;
      }
      map->on_value = false;
      is_key = false;
      const Value* v = &map->it->second;
      ++map->it;
      return v;
    }
    is_key = true;
    return step(std::get<Set>(c_));
  }

 private:
  struct Seq {
    ValueVector::const_iterator it, end;
  };
  struct Map {
    ValueMap::const_iterator it, end;
    bool on_value;  // `it`'s key was given; its value is next
  };
  struct Set {
    ValueSet::const_iterator it, end;
  };

  template <class C>
  static const Value* step(C& c) {
    if (c.it == c.end) return nullptr;
    const Value* v = &*c.it;
    ++c.it;
    return v;
  }

  std::variant<Seq, Map, Set> c_;
};

}  // namespace tarvolk::embed
