// The disassembler over the opcode table (names from opcodes.def, operand shapes by opcode).
// Tested by tests/cpp/interp/opcode_test.cpp.
#include "core/vm/disassemble.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/vm/interp_util.h"
#include "core/vm/opcode.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

using interp::cat;

namespace {

// How an opcode reads its operands.
enum class Shape : uint8_t {
  None,       // no operands
  A,          // A
  X,          // 16-bit X
  Const,      // X: a constant index
  Offset,     // X: signed jump offset
  XC,         // X and C
  ConstC,     // X: a constant index, and C
  ConstConstC // A and B: constant indices, and C
};

// Sorts each opcode into the operand layout that disassemble_word prints and disassemble
// annotates; Const, ConstC and ConstConstC mark which fields are constant-pool indices.
Shape shape_of(OpCode op) {
  switch (op) {
    case OpCode::Pop:
    case OpCode::Dup:
    case OpCode::Add:
    case OpCode::Sub:
    case OpCode::Mul:
    case OpCode::Div:
    case OpCode::Rem:
    case OpCode::Neg:
    case OpCode::Eq:
    case OpCode::Ne:
    case OpCode::Lt:
    case OpCode::Le:
    case OpCode::Gt:
    case OpCode::Ge:
    case OpCode::Not:
    case OpCode::Return:
    case OpCode::PopHandler:
    case OpCode::Resume:
      return Shape::None;
    case OpCode::GetLocal:
    case OpCode::SetLocal:
    case OpCode::GetUpvalue:
    case OpCode::SetUpvalue:
    case OpCode::Call:
    case OpCode::TailCall:
      return Shape::A;
    case OpCode::MakeList:
    case OpCode::MakeVector:
    case OpCode::MakeMap:
    case OpCode::MakeSet:
    case OpCode::GetGlobalSlot:
      return Shape::X;
    case OpCode::Const:
    case OpCode::GetGlobal:
    case OpCode::SetGlobal:
    case OpCode::DefGlobal:
    case OpCode::PushHandler:
      return Shape::Const;
    case OpCode::Jump:
    case OpCode::JumpIfFalse:
    case OpCode::JumpIfTrue:
      return Shape::Offset;
    case OpCode::MakeClosure:
    case OpCode::CallNative:
    case OpCode::MakeVariant:
      return Shape::XC;
    case OpCode::MakeMultiClosure:
    case OpCode::Perform:
      return Shape::ConstC;
    case OpCode::PerformOp:
      return Shape::ConstConstC;
  }
  // Reached only by an opcode value that matches no case above; it is printed with no operands.
  return Shape::None;
}

// With an interner, symbols and keywords print by their interned name, keywords with a leading
// ":"; everything else, and every value when `names` is null, goes through debug_text.
std::string constant_text(const VMValue& v, const Interner* names) {
  if (names != nullptr && (v.is_symbol() || v.is_keyword())) {
    const std::string text(names->resolve(v.intern_key()));
    return v.is_keyword() ? ":" + text : text;
  }
  return debug_text(v);
}

}  // namespace

std::string disassemble_word(uint32_t word) {
  const auto op = opcode::from_u8(opcode::op_byte(word));
  // An opcode byte that from_u8 rejects is shown by its number and no operands are read.
  if (!op) return cat("Invalid(", std::to_string(opcode::op_byte(word)), ")");
  std::string out(opcode::name(*op));
  switch (shape_of(*op)) {
    case Shape::None:
      break;
    case Shape::A:
      out += cat(" ", std::to_string(opcode::arg_a(word)));
      break;
    case Shape::X:
    case Shape::Const:
      out += cat(" ", std::to_string(opcode::arg_u16(word)));
      break;
    case Shape::Offset: {
      const int off = opcode::arg_i16(word);
      // to_string already writes the minus sign, so only non-negative offsets get an explicit "+":
      // 3 gives " +3", 0 gives " +0", -4 gives " -4".
      out += cat(off >= 0 ? " +" : " ", std::to_string(off));
      break;
    }
    case Shape::XC:
    case Shape::ConstC:
      out += cat(" ", std::to_string(opcode::arg_u16(word)), " ", std::to_string(opcode::arg_c(word)));
      break;
    case Shape::ConstConstC:
      // Here the A and B fields are both printed as constant indices, followed by C.
      out += cat(" ", std::to_string(opcode::arg_a(word)), " ", std::to_string(opcode::arg_b(word)), " ",
                 std::to_string(opcode::arg_c(word)));
      break;
  }
  return out;
}

std::string disassemble(const Prototype& proto, const Interner* names) {
  std::string out;
  // An index past the constant pool yields "<no constant>" instead of reading out of range.
  auto constant = [&](size_t idx) {
    if (idx >= proto.constants.size()) return std::string("<no constant>");
    return constant_text(proto.constants[idx], names);
  };
  for (size_t i = 0; i < proto.code.size(); ++i) {
    const uint32_t w = proto.code[i];
    char head[24];
    // The instruction index is right-aligned in four columns and followed by two spaces.
    std::snprintf(head, sizeof head, "%4zu  ", i);
    std::string line = head + disassemble_word(w);
    const auto op = opcode::from_u8(opcode::op_byte(w));
    std::string note;
    if (op) {
      switch (shape_of(*op)) {
        case Shape::Const:
        case Shape::ConstC:
          note = constant(opcode::arg_u16(w));
          break;
        case Shape::ConstConstC:
          note = constant(opcode::arg_a(w)) + "/" + constant(opcode::arg_b(w));
          break;
        case Shape::Offset:
          // The target is counted from the next instruction, and the int64_t cast keeps a negative
          // sum from wrapping: at index 10 with offset -4 the note is "-> 7".
          note = "-> " + std::to_string(static_cast<int64_t>(i) + 1 + opcode::arg_i16(w));
          break;
        case Shape::XC:
          // Among the XC opcodes only MakeClosure gets a note; a closure index that closure_target
          // cannot resolve is shown as "?".
          if (*op == OpCode::MakeClosure) {
            const std::optional<uint32_t> to = proto.closure_target(opcode::arg_u16(w));
            note = "proto " + (to ? std::to_string(*to) : std::string("?"));
          }
          break;
        default:
          break;
      }
    }
    if (!note.empty()) {
      // Pads the line to column 30, always leaving at least one space before "; ": a 12-character
      // line grows to 30, a 40-character line to 41.
      line.resize(std::max<size_t>(line.size() + 1, 30), ' ');
      line += "; " + note;
    }
    out += line + "\n";
  }
  // Every instruction line ends in a newline, so a prototype with no code yields an empty string.
  return out;
}

}  // namespace tarvolk::vm
