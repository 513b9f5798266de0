// TypeRegistry: the data types declared by defdata, by TypeId, with their variants, field
// names and the singleton of every zero-field variant. Tested by tests/cpp/vm/vm_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/support/fast_hash_map.h"
#include "core/support/interner.h"
#include "core/support/result.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

struct VariantDef {
  InternKey name;
  std::vector<InternKey> field_names;             // declaration order
  FastHashMap<InternKey, uint8_t> field_index;    // field name -> position
  std::optional<HeapKey> singleton_key;           // the one instance of a zero-field variant
};

struct TypeDef {
  InternKey name;
  std::vector<VariantDef> variants;  // declaration order; a variant's index is its position
};

class TypeRegistry {
 public:
  // The next TypeId (the number registered before); the name now means the new type, the old
  // definition stays under its id. Fails with "too many data types" once kMaxTypeId is
  // reached, so ids never alias. Allocates.
  Result<TypeId, std::string> register_type(InternKey name, std::vector<VariantDef> variants);

  // The type at `id`, nullptr beyond the end. Pointers stay valid until the next registration.
  const TypeDef* get(TypeId id) const {
    return id < types_.size() ? &types_[id] : nullptr;
  }
  TypeDef* get_mut(TypeId id) { return id < types_.size() ? &types_[id] : nullptr; }
  std::optional<TypeId> get_by_name(InternKey name) const {
    auto it = name_to_id_.find(name);
    if (it == name_to_id_.end()) return std::nullopt;
    return it->second;
  }
  size_t type_count() const { return types_.size(); }

  // Where a variant name leads: the latest registered type with a variant of that name.
  struct VariantRef {
    TypeId type_id;
    uint8_t variant_idx;
  };
  std::optional<VariantRef> find_variant(InternKey name) const {
    auto it = variant_by_name_.find(name);
    if (it == variant_by_name_.end()) return std::nullopt;
    return it->second;
  }

  // f(TypeId, variant index, const VariantDef&) in type order, then variant order.
  template <class F>
  void iter_variants(F f) const {
    for (size_t t = 0; t < types_.size(); ++t) {
      for (size_t v = 0; v < types_[t].variants.size(); ++v) {
        f(static_cast<TypeId>(t), static_cast<uint8_t>(v), types_[t].variants[v]);
      }
    }
  }
  // Appends the singleton key of every variant that has one, in the same order (roots).
  void singleton_keys(std::vector<HeapKey>& out) const;
  std::vector<HeapKey> singleton_keys() const {
    std::vector<HeapKey> out;
    singleton_keys(out);
    return out;
  }

 private:
  std::vector<TypeDef> types_;
  FastHashMap<InternKey, TypeId> name_to_id_;
  FastHashMap<InternKey, VariantRef> variant_by_name_;
};

}  // namespace tarvolk::vm
