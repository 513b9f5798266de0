// The disassembler: instruction words and whole prototypes as text, for tests and debugging.
// Tested by tests/cpp/interp/opcode_test.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "core/support/interner.h"
#include "core/vm/prototype.h"

namespace tarvolk::vm {

// One word: the opcode's name and its operands in the shape the opcode uses ("GetLocal 2",
// "Jump -4", "Perform 3 1", "PerformOp 0 1 2"); "Invalid(200)" for a byte above 42.
// Allocates the text.
std::string disassemble_word(uint32_t word);

// Every instruction on a line of its own: index, word, and a comment naming what an operand
// refers to (the constant, the jump target, the machine prototype of MakeClosure). With an
// interner, symbols and keywords are shown by name. Allocates the text.
std::string disassemble(const Prototype& proto, const Interner* names = nullptr);

}  // namespace tarvolk::vm
