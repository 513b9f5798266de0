// Variants of data types built by hand, for the tests that register types without defdata:
// a name and its fields in declaration order. Used by the compiler, interp and natives tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/support/interner.h"
#include "core/vm/type_registry.h"

namespace tarvolk::vm::variant_testing {

// The variant `name` with the fields `fields` (none for a zero-field variant), every name
// interned in `interner`.
inline VariantDef variant_def(Interner& interner, std::string_view name,
                              std::initializer_list<std::string_view> fields = {}) {
  VariantDef d;
  d.name = interner.intern(name);
  for (std::string_view f : fields) {
    const InternKey k = interner.intern(f);
    d.field_index[k] = static_cast<uint8_t>(d.field_names.size());
    d.field_names.push_back(k);
  }
  return d;
}

}  // namespace tarvolk::vm::variant_testing
