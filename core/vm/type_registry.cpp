// TypeRegistry: registration and the singleton root list. Tested by tests/cpp/vm/vm_test.cpp.
#include "core/vm/type_registry.h"

namespace tarvolk::vm {

Result<TypeId, std::string> TypeRegistry::register_type(InternKey name,
                                                       std::vector<VariantDef> variants) {
  // Ids run from 0 to kMaxTypeId, and only the call after kMaxTypeId has been handed out fails.
  if (types_.size() > kMaxTypeId) return Err(std::string("too many data types"));
  const TypeId id = static_cast<TypeId>(types_.size());
  // Overwrites any earlier mapping, so the name now leads to the new id.
  name_to_id_[name] = id;
  for (size_t v = 0; v < variants.size(); ++v) {
    variant_by_name_[variants[v].name] = VariantRef{id, static_cast<uint8_t>(v)};
  }
  // This comes after the name loop, which reads the variants before they are moved here.
  types_.push_back(TypeDef{name, std::move(variants)});
  return Ok(id);
}

void TypeRegistry::singleton_keys(std::vector<HeapKey>& out) const {
  for (const TypeDef& t : types_) {
    for (const VariantDef& v : t.variants) {
      if (v.singleton_key) out.push_back(*v.singleton_key);
    }
  }
}

}  // namespace tarvolk::vm
