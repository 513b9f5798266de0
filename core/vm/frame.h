// The interpreter's activation record (frame::CallFrame), installed-handler record (Handler),
// the handler-frame marker (HandlerGuard, defined with the continuation payloads in value.h)
// and the outcome of one step (StepResult). Tested through tests/cpp/vm (roots) and the
// interpreter's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/support/interner.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

namespace frame {

// One activation, kept in VM.frames (innermost last).
struct CallFrame {
  uint32_t ip = 0;         // next instruction to fetch in the prototype's code
  uint32_t fp = 0;         // stack index of local slot 0
  uint32_t proto_idx = 0;  // the running prototype
  std::optional<HeapKey> closure;  // source of upvalues; none for a top-level run (a root)
  // Present on the frame of a handler closure started by effect handling; its continuation
  // is a collector root.
  std::optional<HandlerGuard> handler_guard;
  std::optional<uint32_t> return_at_ip;  // the frame ends when ip reaches this
};

}  // namespace frame

using frame::CallFrame;

// An installed effect handler, kept in VM.handlers (innermost last).
struct Handler {
  EffectId effect_id = 0;
  uint32_t handler_proto = 0;
  std::optional<HeapKey> handler_closure;  // a root
  std::optional<HeapKey> dispatch_table;   // a root: map from operation Symbol to closure
  uint32_t prompt_sp = 0;
  uint32_t prompt_frame = 0;
  bool masked = false;
  uint32_t abort_ip = 0;
};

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
