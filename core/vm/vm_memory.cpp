// The machine's side of the memory budget: the check at its allocation points, the collection
// it makes when the account asks for one, and the error of an evaluation that found no room.
// Tested by tests/cpp/runtime/memory_limit_test.cpp.
#include <string>

#include "core/vm/vm.h"

namespace tarvolk::vm {

Result<void, VMError> VM::relieve_memory(std::span<const HeapKey> extra) {
  if (heap_.gc_inhibit_depth() == 0) heap_.collect(extra);  // notes the collection itself
  if (!memory::over_limit() && !heap_.growth_would_pass_limit()) return Ok();
  return Err(memory_limit_error());
}

VMError VM::memory_limit_error() {
  memory::grant_reserve();
  return VMError::value_error(memory::limit_text());
}

}  // namespace tarvolk::vm
