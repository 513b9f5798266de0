// The globals a new machine binds after the natives, in slot order: the built-in effects, then
// the optic globals. Their slots follow from the length of the native table (natives.def).
// Tested by tests/cpp/vm/vm_test.cpp (NewMachineLayout).
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "core/vm/natives/natives.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

inline constexpr EffectId kExnEffectId = 0xffff0001;
inline constexpr EffectId kConsoleEffectId = 0xffff0002;
inline constexpr EffectId kRandomEffectId = 0xffff0004;

// One operation of a built-in effect: its name and argument count.
struct BuiltinOp {
  std::string_view name;
  uint8_t argc;
};

struct BuiltinEffect {
  std::string_view name;
  EffectId id;
  std::span<const BuiltinOp> ops;
};

inline constexpr BuiltinOp kExnOps[] = {{"raise", 1}};
inline constexpr BuiltinOp kConsoleOps[] = {{"print", 1}, {"println", 1}, {"read-line", 0}};
inline constexpr BuiltinOp kRandomOps[] = {{"rand", 0}, {"rand-int", 1}};

// Bound to the globals right after the natives, in this order.
inline constexpr BuiltinEffect kBuiltinEffects[] = {
    {"exn", kExnEffectId, kExnOps},
    {"console", kConsoleEffectId, kConsoleOps},
    {"random", kRandomEffectId, kRandomOps},
};

// A global bound to one of the machine's optic singletons (`deep` and `DEEP` share one).
struct OpticGlobal {
  std::string_view name;
  OpticKind::Kind kind;
};

// Bound to the globals right after the built-in effects, in this order.
inline constexpr OpticGlobal kOpticGlobals[] = {
    {"each", OpticKind::Kind::Each}, {"_vals", OpticKind::Kind::Vals},
    {"_keys", OpticKind::Kind::Keys}, {"deep", OpticKind::Kind::Deep},
    {"DEEP", OpticKind::Kind::Deep},  {"_some", OpticKind::Kind::Some},
};

// Global slots of the start-up bindings.
inline constexpr uint32_t kExnGlobalSlot = static_cast<uint32_t>(kNativeCount);
inline constexpr uint32_t kFirstOpticGlobalSlot =
    static_cast<uint32_t>(kNativeCount + std::size(kBuiltinEffects));
inline constexpr uint32_t kStartupGlobalCount =
    static_cast<uint32_t>(kFirstOpticGlobalSlot + std::size(kOpticGlobals));

static_assert(kBuiltinEffects[0].id == kExnEffectId, "exn is the first global after the natives");
static_assert(kExnGlobalSlot == 160 && kFirstOpticGlobalSlot == 163 && kStartupGlobalCount == 169,
              "the start-up globals take slots 160-168");

}  // namespace tarvolk::vm
