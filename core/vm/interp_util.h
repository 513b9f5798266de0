// Small helpers shared by the interpreter's files (vm_interp.cpp, vm_call.cpp, vm_effects.cpp,
// disassemble.cpp): text concatenation and the internal-error value.
// Tested through tests/cpp/interp.
#pragma once

#include <string>
#include <string_view>

#include "core/vm/error.h"

namespace tarvolk::vm::interp {

// The concatenation of texts (views, strings, literals). Allocates the result.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// A bad operand or a broken invariant that compiled code never produces: a ValueError whose
// text says so, never a crash.
inline VMError internal_error(std::string_view what) {
  return VMError::value_error(cat("internal error: ", what));
}

}  // namespace tarvolk::vm::interp
