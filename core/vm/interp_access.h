// The interpreter's internal entry points (setting up a call, single steps, the main loop,
// clause guards, the numeric operations), opened to the interpreter's own tests. The embedding
// and the natives use VM's public API only. Tested by tests/cpp/interp/.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/vm/vm.h"

namespace tarvolk::vm {

struct InterpAccess {
  static Result<void, VMError> setup_call(VM& vm, uint32_t proto_idx,
                                          std::optional<HeapKey> closure,
                                          std::span<const VMValue> args) {
    return vm.setup_call(proto_idx, closure, args);
  }
  static Result<StepResult, VMError> step(VM& vm) { return vm.step(); }
  static Result<VMValue, RichVMError> execute_rich(VM& vm) { return vm.execute_rich(); }
  static Result<VMValue, VMError> eval_guard(VM& vm, uint32_t guard_proto, HeapKey closure,
                                             std::span<const VMValue> args) {
    return vm.eval_guard(guard_proto, closure, args);
  }

  static constexpr auto binary_add = &VM::binary_add;
  static constexpr auto binary_sub = &VM::binary_sub;
  static constexpr auto binary_mul = &VM::binary_mul;
  static constexpr auto binary_div = &VM::binary_div;
  static constexpr auto binary_rem = &VM::binary_rem;
  static constexpr auto unary_neg = &VM::unary_neg;
  static constexpr auto compare_lt = &VM::compare_lt;
  static constexpr auto compare_le = &VM::compare_le;
  static constexpr auto compare_gt = &VM::compare_gt;
  static constexpr auto compare_ge = &VM::compare_ge;
};

}  // namespace tarvolk::vm
