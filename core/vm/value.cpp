// Machine values: float conversion, map-key hashing and the diagnostic text form.
// Tested by tests/cpp/vm/value_test.cpp.
#include "core/vm/value.h"

#include "core/support/siphash.h"

namespace tarvolk::vm {

std::optional<double> VMValue::as_float() const {
  switch (tag_) {
    case ValueTag::Float:
      return float_value();
    case ValueTag::Int:
      return static_cast<double>(int_value());
    case ValueTag::Ratio:
      return static_cast<double>(numer()) / static_cast<double>(denom());
    default:
      return std::nullopt;
  }
}

// Distinct values of one tag hash apart whenever their payloads differ (the mix is a
// bijection); the persistent collections add their own per-process seed on top.
uint64_t VMValue::key_hash() const {
  uint64_t x = a_ ^ (static_cast<uint64_t>(tag_) * 0x9e3779b97f4a7c15ull);
  if (tag_ == ValueTag::Ratio) x ^= mix64(static_cast<uint64_t>(d_) + 0x632be59bd9b4e019ull);
  return mix64(x);
}

std::string debug_text(InternKey k) { return "InternKey(" + std::to_string(k.index) + ")"; }

std::string debug_text(HeapKey k) {
  return "HeapKey(" + std::to_string(k.index) + "v" + std::to_string(k.version) + ")";
}

std::string debug_text(const VMValue& v) {
  switch (v.tag()) {
    case ValueTag::Nil:
      return "nil";
    case ValueTag::Bool:
      return v.bool_value() ? "true" : "false";
    case ValueTag::Int:
      return std::to_string(v.int_value());
    case ValueTag::Float:
      return float_text(v.float_value());
    case ValueTag::Ratio:
      return std::to_string(v.numer()) + "/" + std::to_string(v.denom());
    case ValueTag::Symbol:
      return "sym(" + debug_text(v.intern_key()) + ")";
    case ValueTag::Keyword: {
      // Appended, not `":" + text`: GCC 12 at -O3 warns falsely (-Wrestrict) on that form.
      std::string text = ":";
      text += debug_text(v.intern_key());
      return text;
    }
    case ValueTag::HeapRef:
      return "heap(" + debug_text(v.heap_key()) + ")";
    case ValueTag::NativeFn:
      return "native(" + std::to_string(v.native_index()) + ")";
    case ValueTag::Unbound:
      return "unbound";
  }
  return "?";
}

HeapObject HeapObject::clone() const {
  return std::visit(
      [](const auto& v) -> HeapObject {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SharedString>) {
          return HeapObject(SharedString(v.view()));
        } else if constexpr (std::is_same_v<T, SeqData>) {
          return HeapObject(SeqData{VMVector::from_range(v.data.begin(), v.data.end()), v.kind});
        } else if constexpr (std::is_same_v<T, VMSet> || std::is_same_v<T, VMMap>) {
          return HeapObject(T::from_range(v.begin(), v.end()));
        } else if constexpr (std::is_same_v<T, std::unique_ptr<Continuation>> ||
                             std::is_same_v<T, std::unique_ptr<OpticKind>>) {
          return HeapObject(typename T::element_type(*v));
        } else {
          return HeapObject(T(v));
        }
      },
      v_);
}

}  // namespace tarvolk::vm
