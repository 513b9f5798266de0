// The native calling convention (NativeEntry, NativeResult) and the declaration of every
// native function of natives.def. Tested by tests/cpp/vm/natives_test.cpp.
//
// Convention: a native takes the machine and its arguments as a read-only slice and returns a
// value or a VMError. It runs with collection inhibited (the caller raises the depth), so it
// allocates with Heap::alloc and no extra roots and may hold new keys unrooted until it
// returns. It checks its own argument count (helpers in args.h). Past the memory budget its
// allocations throw (memory::LimitReached), which the call boundary turns into the error of
// the call (VM::call_native_by_idx): a native keeps whatever it builds in RAII handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "core/support/result.h"
#include "core/vm/error.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

class VM;

using NativeResult = Result<VMValue, VMError>;
using NativeFnPtr = NativeResult (*)(VM& vm, std::span<const VMValue> args);

// One row of the static native table.
struct NativeEntry {
  std::string_view name;  // language-visible name
  std::string_view doc;   // signature line "\n" description; empty for the internal natives
  NativeFnPtr func;
};

// The rows' names in table order. The count and the indices compiled code calls are derived
// from them (their fixed values are checked in table.cpp).
inline constexpr std::string_view kNativeNames[] = {
#define TVK_NATIVE(index, name, fn, doc) name,
#include "core/vm/natives/natives.def"
#undef TVK_NATIVE
};
inline constexpr size_t kNativeCount = std::size(kNativeNames);

// The index of the row named `name`; no constant for a name without a row.
consteval uint32_t native_index(std::string_view name) {
  for (size_t i = 0; i < kNativeCount; ++i) {
    if (kNativeNames[i] == name) return static_cast<uint32_t>(i);
  }
  throw "no native of that name";
}

inline constexpr uint32_t kNativeNth = native_index("nth");
inline constexpr uint32_t kNativeGet = native_index("get");
inline constexpr uint32_t kNativeDrop = native_index("drop");

// The static table: exactly 160 rows in their fixed order. The storage is static; called by
// VM's constructor. Does not allocate.
std::span<const NativeEntry> build_native_table();

// Every native function named in natives.def.
#define TVK_NATIVE(index, name, fn, doc) NativeResult fn(VM& vm, std::span<const VMValue> args);
#include "core/vm/natives/natives.def"
#undef TVK_NATIVE

}  // namespace tarvolk::vm
