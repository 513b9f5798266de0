// The outcome of one interpreter step (StepResult). The interpreter's activation record
// (CallFrame), installed-handler record (Handler) and handler-frame marker (HandlerGuard) are
// defined with the continuation payloads that hold them, in value.h. Tested by
// tests/cpp/interp/opcode_test.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "core/support/interner.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

// The outcome of one VM::step.
struct StepResult {
  enum class Kind : uint8_t { Continue, Return, Yield };
  Kind kind = Kind::Continue;
  VMValue value;                 // Return: the run's value
  EffectId effect_id = 0;        // Yield
  InternKey op_name;             // Yield
  std::vector<VMValue> args;     // Yield

  static StepResult cont() { return StepResult(); }
  static StepResult ret(VMValue v) {
    StepResult r;
    r.kind = Kind::Return;
    r.value = v;
    return r;
  }
  static StepResult yield(EffectId id, InternKey op, std::vector<VMValue> args) {
    StepResult r;
    r.kind = Kind::Yield;
    r.effect_id = id;
    r.op_name = op;
    r.args = std::move(args);
    return r;
  }
};

}  // namespace tarvolk::vm
