// The calling thread's C++ stack: how far down the recursive parts of the system (the
// compiler's form functions, the machine's nested loops) may go while leaving a reserve for
// the non-recursive work below them. Tested through the nesting tests that use it:
// tests/cpp/compiler/compiler_core_test.cpp (deep forms, a small stack) and
// tests/cpp/compiler/functions_test.cpp, tests/python/test_functions.py (deep recursion
// through natives, a thread with a small stack).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvolk {

// The lowest frame address code called from here may reach and still leave `reserve` bytes
// (or a quarter of a smaller stack) unused: the thread's stack bottom plus that reserve. 0
// when the stack is unknown, or when the caller runs on another stack than the thread's own
// (a coroutine's). The thread's bounds are looked up once per thread.
uintptr_t stack_floor(size_t reserve);

// The address of the caller's frame, to compare with a floor.
[[gnu::always_inline]] inline uintptr_t current_frame_address() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

}  // namespace tarvolk
