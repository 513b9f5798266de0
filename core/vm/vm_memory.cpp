// The machine's side of the memory budget: the check at its allocation points, the collection
// it makes when the account asks for one (and that of the idle machines of its thread when
// that is not enough), and the error of an evaluation that found no room.
// Tested by tests/cpp/runtime/memory_limit_test.cpp.
#include <string>

#include "core/vm/vm.h"

namespace tarvolk::vm {

Result<void, VMError> VM::relieve_memory(std::span<const HeapKey> extra, size_t more,
                                         std::span<const VMValue> held) {
  if (heap_.gc_inhibit_depth() == 0) {
    heap_.collect(extra, held);  // notes the collection itself
    // The slot array's room far above what survived goes back: a burst of objects (a chain
    // that met the limit, say) would otherwise keep its array, and the budget it takes, for
    // the engine's life. An allocation point holds no pointer into the heap, as after an
    // insertion that grows the array (the values of `held` lie outside the slots).
    heap_.trim();
  }
  const auto room = [&] {
    return !memory::over_limit() && heap_.make_slot_room(true) && memory::has_room_for(more);
  };
  if (room()) return Ok();
  // The garbage may be another engine's, one that runs nothing now.
  if (memory::collect_idle_machines() && room()) return Ok();
  return Err(memory_limit_error());
}

VMError VM::memory_limit_error() {
  ++limit_errors_;
  memory::grant_reserve();
  heap_.note_limit_met();
  return VMError::value_error(memory::limit_text());
}

}  // namespace tarvolk::vm
