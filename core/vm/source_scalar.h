// The machine value of a source scalar that needs no heap: nil, booleans and numbers (a ratio
// taken as written). Shared by every conversion of source values into machine values (the
// compiler's literals and constants, macro arguments, read-string). Tested through those.
#pragma once

#include <optional>

#include "core/value.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

// The value for nil, a boolean, an integer, a float or a ratio; none for every other kind.
// `v` must already be stripped of metadata.
inline std::optional<VMValue> scalar_to_vm(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Nil:
      return VMValue::nil();
    case ValueKind::Bool:
      return VMValue::boolean(v.as_bool());
    case ValueKind::Int:
      return VMValue::integer(v.as_int());
    case ValueKind::Float:
      return VMValue::floating(v.as_float());
    case ValueKind::Ratio: {
      const Ratio r = v.as_ratio();
      return VMValue::ratio(r.numer, r.denom);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tarvolk::vm
