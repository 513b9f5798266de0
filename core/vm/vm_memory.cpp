// The machine's side of the memory budget: the check at its allocation points, the collection
// it makes when the account asks for one (and that of the idle machines of its thread when
// that is not enough), and the error of an evaluation that found no room.
// Tested by tests/cpp/runtime/memory_limit_test.cpp.
#include <string>

#include "core/vm/vm.h"

namespace tarvolk::vm {

Result<void, VMError> VM::relieve_memory(std::span<const HeapKey> extra, size_t more,
                                         std::span<const VMValue> held) {
  if (heap_.gc_inhibit_depth() == 0) heap_.collect(extra, held);  // notes the collection itself
  const auto room = [&] {
    return !memory::over_limit() && !heap_.growth_would_pass_limit() && memory::has_room_for(more);
  };
  if (room()) return Ok();
  // The garbage may be another engine's, one that runs nothing now.
  if (memory::collect_idle_machines() && room()) return Ok();
  return Err(memory_limit_error());
}

VMError VM::memory_limit_error() {
  memory::grant_reserve();
  return VMError::value_error(memory::limit_text());
}

}  // namespace tarvolk::vm
