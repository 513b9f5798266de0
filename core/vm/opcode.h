// OpCode (from opcodes.def) and the 32-bit instruction word: encode/decode and operand access.
// Tested by tests/cpp/vm/value_test.cpp (OpcodeTest).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvolk::vm {

enum class OpCode : uint8_t {
#define TVK_OPCODE(num, name, doc) name = num,
#include "core/vm/opcodes.def"
#undef TVK_OPCODE
};

namespace opcode {

inline constexpr uint8_t kOpCodeCount = 0
#define TVK_OPCODE(num, name, doc) +1
#include "core/vm/opcodes.def"
#undef TVK_OPCODE
    ;
static_assert(kOpCodeCount == 43, "the instruction set has 43 opcodes");

// Rows must be numbered densely 0..42 in order.
namespace detail {
constexpr uint8_t kNumbers[] = {
#define TVK_OPCODE(num, name, doc) num,
#include "core/vm/opcodes.def"
#undef TVK_OPCODE
};
constexpr bool dense() {
  for (uint8_t i = 0; i < sizeof kNumbers; ++i)
    if (kNumbers[i] != i) return false;
  return true;
}
static_assert(dense(), "opcode numbers must be dense and in order");
}  // namespace detail

inline constexpr std::string_view kNames[] = {
#define TVK_OPCODE(num, name, doc) #name,
#include "core/vm/opcodes.def"
#undef TVK_OPCODE
};
inline constexpr std::string_view kDocs[] = {
#define TVK_OPCODE(num, name, doc) doc,
#include "core/vm/opcodes.def"
#undef TVK_OPCODE
};

inline constexpr std::string_view name(OpCode op) { return kNames[static_cast<uint8_t>(op)]; }

// 0..42 map to opcodes; every larger number is rejected.
inline constexpr std::optional<OpCode> from_u8(uint8_t n) {
  if (n >= kOpCodeCount) return std::nullopt;
  return static_cast<OpCode>(n);
}

// The four 8-bit fields of a word.
struct Decoded {
  uint8_t op, a, b, c;
  constexpr uint16_t x() const { return static_cast<uint16_t>(a | (b << 8)); }  // A + 256 B
  constexpr int16_t offset() const { return static_cast<int16_t>(x()); }      // signed X
};

inline constexpr uint32_t encode(uint8_t op, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0) {
  return static_cast<uint32_t>(op) | static_cast<uint32_t>(a) << 8 |
         static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 24;
}
inline constexpr uint32_t encode(OpCode op, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0) {
  return encode(static_cast<uint8_t>(op), a, b, c);
}
// A word with the 16-bit operand X (bits 8-23) and operand C.
inline constexpr uint32_t encode_x(OpCode op, uint16_t x, uint8_t c = 0) {
  return static_cast<uint32_t>(op) | static_cast<uint32_t>(x) << 8 | static_cast<uint32_t>(c) << 24;
}
// A jump word with a signed 16-bit offset counted from the next instruction.
inline constexpr uint32_t encode_jump(OpCode op, int16_t offset) {
  return encode_x(op, static_cast<uint16_t>(offset));
}

inline constexpr Decoded decode(uint32_t w) {
  return Decoded{static_cast<uint8_t>(w & 0xffu), static_cast<uint8_t>((w >> 8) & 0xffu),
                 static_cast<uint8_t>((w >> 16) & 0xffu), static_cast<uint8_t>(w >> 24)};
}
inline constexpr uint8_t op_byte(uint32_t w) { return static_cast<uint8_t>(w & 0xffu); }
inline constexpr uint8_t arg_a(uint32_t w) { return static_cast<uint8_t>((w >> 8) & 0xffu); }
inline constexpr uint8_t arg_b(uint32_t w) { return static_cast<uint8_t>((w >> 16) & 0xffu); }
inline constexpr uint8_t arg_c(uint32_t w) { return static_cast<uint8_t>(w >> 24); }
inline constexpr uint16_t arg_u16(uint32_t w) { return static_cast<uint16_t>((w >> 8) & 0xffffu); }
inline constexpr int16_t arg_i16(uint32_t w) { return static_cast<int16_t>(arg_u16(w)); }

}  // namespace opcode
}  // namespace tarvolk::vm
