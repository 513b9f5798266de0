// The interpreter loop: VM::step, the main loop behind VM::run, the re-entrant loop behind
// VM::apply and the guard loop, entering prototypes, frames, and every instruction that is
// not a call or an effect (those live in vm_call.cpp and vm_effects.cpp).
// Tested by tests/cpp/interp/*.cpp.
//
// Design notes.
// - One dispatch loop (interpret_loop) serves every loop kind; the loops differ only in the
//   frame depth at which they stop (`base_depth`) and in what they do with errors and effects
//   (run_loop). The loop keeps ip, the stack top and the frame base in locals and writes them
//   back (SAVE) before anything that may look at the machine: allocation (a collection reads
//   the stack as roots), calls, effects, errors.
// - A run ends when its own bottom frame returns, never below: frames under `base_depth`
//   belong to an outer loop (a native calling back, a guard, the caller of VM::run).
// - Every loop that fails restores the stack, frames and handlers it found (and undoes the
//   masking of handlers it did below them), so a failed run, guard or callback leaves a clean
//   machine behind.
// - Backward jumps and calls count down to the next question to the embedding's poll hook
//   (VM::poll); an interrupt leaves every loop as a failure that no handler is offered.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/support/stack_bounds.h"
#include "core/vm/opcode.h"
#include "core/vm/interp_util.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

using interp::cat;
using interp::internal_error;

namespace {

#define TVK_LIKELY(x) __builtin_expect(!!(x), 1)
#define TVK_UNLIKELY(x) __builtin_expect(!!(x), 0)

inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// ---- Fused instructions ---------------------------------------------------------------------
// The loop runs a copy of each prototype's code (proto_at_slow). In that copy, the first word of
// a common sequence gets an internal opcode that runs the whole sequence in one dispatch; its
// operand bytes stay as they were and the sequence's other words stay in place, so a jump into
// the middle, the ip of every instruction and the words a handler peeks at are unchanged. A
// fused instruction only takes its Int fast path: with any other operand, or an operand check
// that would fail, it runs its first instruction as that instruction would and the rest follow
// one by one. Single stepping runs the original words. These opcodes exist only in the copy:
// the compiler never emits them and the disassembler never sees them.
//
// Rows: TVK_FUSED(Name, first instruction, the instructions after it). Numbers follow the
// instruction set's.
#define TVK_FUSED_OPS(TVK_FUSED)                                 \
  TVK_FUSED(LocalConstAdd, GetLocal, Const, Add)                 \
  TVK_FUSED(LocalConstSub, GetLocal, Const, Sub)                 \
  TVK_FUSED(LocalLocalAdd, GetLocal, GetLocal, Add)              \
  TVK_FUSED(LocalLocalSub, GetLocal, GetLocal, Sub)              \
  TVK_FUSED(LocalConstLtBranch, GetLocal, Const, Lt, JumpIfFalse) \
  TVK_FUSED(LocalConstLeBranch, GetLocal, Const, Le, JumpIfFalse) \
  TVK_FUSED(LocalConstGtBranch, GetLocal, Const, Gt, JumpIfFalse) \
  TVK_FUSED(LocalConstGeBranch, GetLocal, Const, Ge, JumpIfFalse) \
  TVK_FUSED(LocalConstEqBranch, GetLocal, Const, Eq, JumpIfFalse) \
  TVK_FUSED(LocalLocalLtBranch, GetLocal, GetLocal, Lt, JumpIfFalse) \
  TVK_FUSED(LocalLocalLeBranch, GetLocal, GetLocal, Le, JumpIfFalse) \
  TVK_FUSED(LocalLocalGtBranch, GetLocal, GetLocal, Gt, JumpIfFalse) \
  TVK_FUSED(LocalLocalGeBranch, GetLocal, GetLocal, Ge, JumpIfFalse) \
  TVK_FUSED(LocalLocalEqBranch, GetLocal, GetLocal, Eq, JumpIfFalse) \
  TVK_FUSED(SetLocalPair, SetLocal, SetLocal)                    \
  TVK_FUSED(GlobalSlotCall, GetGlobalSlot, Call)

enum class Fused : uint8_t {
  kBefore = opcode::kOpCodeCount - 1,
#define TVK_FUSED_ENUM(name, ...) name,
  TVK_FUSED_OPS(TVK_FUSED_ENUM)
#undef TVK_FUSED_ENUM
  kEnd
};
constexpr uint32_t kFusedCount = static_cast<uint32_t>(Fused::kEnd) - opcode::kOpCodeCount;
// Where an invalid opcode byte of the code goes in the loop's copy, so that it can never be
// taken for a fused one (the handler reports the original byte).
constexpr uint32_t kInvalidInCopy = 0xfe;
static_assert(static_cast<uint32_t>(Fused::kEnd) <= kInvalidInCopy, "fused opcodes fit below it");

struct FusedPattern {
  Fused op;
  uint8_t length;
  OpCode words[4];
};
template <class... Ops>
constexpr FusedPattern fused_pattern(Fused op, Ops... words) {
  return FusedPattern{op, static_cast<uint8_t>(sizeof...(Ops)), {words...}};
}
constexpr auto kFusedPatterns = [] {
  using enum OpCode;
  return std::array{
#define TVK_FUSED_ROW(name, ...) fused_pattern(Fused::name, __VA_ARGS__),
      TVK_FUSED_OPS(TVK_FUSED_ROW)
#undef TVK_FUSED_ROW
  };
}();
static_assert(kFusedPatterns.size() == kFusedCount);
// The call cache is indexed by the closure's slot number masked with kCallCacheSize - 1.
static_assert(std::has_single_bit(kCallCacheSize));

}  // namespace

void copy_for_loop(const std::vector<uint32_t>& code, size_t n, uint32_t* out) {
  for (size_t at = 0; at < n; ++at) {
    const uint32_t w = code[at];
    const uint32_t op = w & 0xffu;
    out[at] = op < opcode::kOpCodeCount || op == 0xffu ? w : (w & ~0xffu) | kInvalidInCopy;
    for (const FusedPattern& f : kFusedPatterns) {
      if (at + f.length > n) continue;
      bool match = true;
      for (size_t i = 0; i < f.length && match; ++i) {
        match = (code[at + i] & 0xffu) == static_cast<uint32_t>(f.words[i]);
      }
      if (match) {
        out[at] = (w & ~0xffu) | static_cast<uint32_t>(f.op);
        break;
      }
    }
    TVK_ASSERT((out[at] ^ w) <= 0xffu);  // only the opcode byte may differ
  }
}

// =============================================================================================
// Frames and machine state
// =============================================================================================

// Fills the cache up to the newest prototype. A prototype is checked once on its way in for
// what the loop then reads without a test: constant operands of Const and GetGlobal within its
// constants, jump targets within its code (the end included: running off the end is caught by
// the fetch). One that fails is cached as nullptr and cannot run ("unknown prototype").
bool VM::operands_in_range(const Prototype& p) {
  for (size_t at = 0; at < p.code.size(); ++at) {
    const uint32_t w = p.code[at];
    switch (static_cast<OpCode>(opcode::op_byte(w))) {
      case OpCode::Const:
      case OpCode::GetGlobal:
        if (opcode::arg_u16(w) >= p.constants.size()) return false;
        break;
      case OpCode::Jump:
      case OpCode::JumpIfFalse:
      case OpCode::JumpIfTrue: {
        const int64_t target = static_cast<int64_t>(at) + 1 + opcode::arg_i16(w);
        if (target < 0 || target > static_cast<int64_t>(p.code.size())) return false;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

const Prototype* VM::proto_at_slow(uint32_t idx) {
  if (!prototypes_.contains(idx)) return nullptr;
  const Prototype& p = prototypes_[idx];
  if (!operands_in_range(p)) return nullptr;
  if (caches_.protos.size() < prototypes_.size()) {
    caches_.protos.resize(prototypes_.size());
    caches_.code_copies.resize(prototypes_.size());
  }
  LoopCode copy(p.code.size() + 1);
  copy_for_loop(p.code, p.code.size(), copy.data());
  copy[p.code.size()] = kEndMarker;
  ProtoEntry& e = caches_.protos[idx];
  e.proto = &p;
  e.code = copy.data();
  e.consts = p.constants.data();
  e.room = p.code.size() + kRoomSlack;
  caches_.code_copies[idx] = std::move(copy);
  return &p;
}

const uint32_t* VM::bounded_code(uint32_t proto_idx, uint32_t end) {
  const Prototype& p = *caches_.protos[proto_idx].proto;
  LoopCode& slot = caches_.bounded_code[(uint64_t{proto_idx} << 32) | end];
  if (slot.empty()) {
    caches_.note_keyed(proto_idx);
    const size_t len = p.code.size();
    const size_t kept = std::min<size_t>(end, len);
    slot.resize(len + 1);
    copy_for_loop(p.code, kept, slot.data());
    for (size_t i = kept; i <= len; ++i) slot[i] = kEndMarker;
  }
  return slot.data();
}

VMError VM::bad_prototype_error(uint32_t idx) const {
  if (prototypes_.contains(idx)) {
    return internal_error("malformed prototype (a constant or jump operand outside its tables)");
  }
  return internal_error("unknown prototype");
}

VMError VM::frame_limit_error() {
  return VMError::value_error(cat("stack overflow: more than ", std::to_string(kMaxFrames),
                                  " nested calls"));
}

VMError VM::stack_limit_error() {
  return VMError::value_error(cat("stack overflow: the value stack holds more than ",
                                  std::to_string(kMaxStackValues), " values"));
}

// The values pushed at once are the arguments of a call from outside the instruction stream
// (apply, the host), which no operand bounds: checked against the stack's bound before any is
// pushed. The growth they need is on the account like any other, and is asked for first: a
// big one (a long collection spread by apply) is refused before it is taken, not found at the
// next allocation point.
Result<void, VMError> VM::stack_room(size_t n, std::span<const VMValue> held,
                                    std::span<const HeapKey> callee) {
  if (n > kMaxStackValues || stack_.size() > kMaxStackValues - n) return Err(stack_limit_error());
  if (const size_t bytes = stack_.growth_bytes(n); bytes != 0 && !memory::has_room_for(bytes)) {
    TVK_TRY(relieve_memory(callee, bytes, held));
  }
  stack_.ensure_room(n);
  return Ok();
}

VMError VM::unwind_error() {
  return VMError::value_error("a handler abandoned the native call that performed its effect");
}

Result<void, VMError> VM::push_frame(uint32_t fp, uint32_t proto_idx,
                                     std::optional<HeapKey> closure) {
  if (TVK_UNLIKELY(frames_.size() >= kMaxFrames)) return Err(frame_limit_error());
  if (TVK_UNLIKELY(stack_.size() > kMaxStackValues)) return Err(stack_limit_error());
  reserve_frames(1);
  push_entered_frame(fp, proto_idx, closure);
  return Ok();
}

// Grows the frame vector so that `n` more frames fit, never beyond kMaxFrames: the call fast
// path then only has to test the capacity.
void VM::reserve_frames(size_t n) {
  const size_t want = frames_.size() + n;
  if (want <= frames_.capacity()) return;
  frames_.reserve(std::min(std::max({want, frames_.capacity() * 2, size_t{64}}), std::max(want, kMaxFrames)));
}

void VM::drop_handlers_above(size_t frame_count) {
  while (!handlers_.empty() && handlers_.back().prompt_frame > frame_count) handlers_.pop_back();
}

void VM::restore_entry_state(const EntryState& e) {
  // Undo in-place handlings begun since entry, newest first: they masked handlers that may lie
  // below the entry state.
  while (in_place_.size() > e.in_place) finish_in_place(in_place_.size() - 1, true);
  stack_.truncate(e.sp);
  if (frames_.size() > e.frames) frames_.resize(e.frames);
  if (handlers_.size() > e.handlers) handlers_.resize(e.handlers);
}

std::string VM::global_name_of_slot(uint32_t slot) const {
  for (const auto& [name, s] : global_index_) {
    if (s == slot) return std::string(interner_.resolve(name));
  }
  return cat("#", std::to_string(slot));
}

// =============================================================================================
// Entering code and the loops
// =============================================================================================

Result<void, VMError> VM::setup_call(uint32_t proto_idx, std::optional<HeapKey> closure,
                                     std::span<const VMValue> args) {
  const Prototype* p = proto_at(proto_idx);
  if (p == nullptr) return Err(bad_prototype_error(proto_idx));
  const size_t base = stack_.size();
  if (p->is_variadic && args.size() < p->arity) {
    return Err(VMError::arity_mismatch(p->arity, args.size()));
  }
  // Every argument goes onto the stack first, so the rest list's collection point sees them.
  if (const size_t n = args.size() + p->locals + 1; !stack_fits(n)) [[unlikely]] {
    const std::optional<HeapKey> held_closure = closure;
    TVK_TRY(stack_room(n, args, held_closure ? std::span<const HeapKey>(&*held_closure, 1)
                                             : std::span<const HeapKey>()));
    p = proto_at(proto_idx);  // the collection may have freed code no value reached
    if (p == nullptr) return Err(bad_prototype_error(proto_idx));
  }
  for (const VMValue& v : args) stack_.push_back(v);
  size_t filled = args.size();
  if (p->is_variadic) {
    const size_t fixed = base + p->arity;
    const VMValue rest = make_list(std::span<const VMValue>(stack_.data() + fixed, args.size() - p->arity));
    stack_.truncate(fixed);
    stack_.push_back(rest);
    filled = size_t{p->arity} + 1;
  }
  while (filled < p->locals) {
    stack_.push_back(VMValue());
    ++filled;
  }
  if (auto r = push_frame(static_cast<uint32_t>(base), proto_idx, closure); !r) {
    stack_.truncate(base);
    return r;
  }
  return Ok();
}

void VM::LoopScope::give_back() {
  VM& vm = vm_;
  if (!finished_) ++vm.loops_left_by_exception_;
  vm.restore_entry_state(entry_);
  vm.callback_value_.reset();
  if (vm.failed_install_ && vm.failed_install_->frames > entry_.frames) vm.failed_install_.reset();
  if (kind_ == LoopKind::Run) vm.unwind_.reset();
}

Result<VMValue, RichVMError> VM::run(uint32_t proto_idx, std::span<const VMValue> args) {
  const uint64_t limit_errors = limit_errors_;
  Result<VMValue, RichVMError> r = [&]() -> Result<VMValue, RichVMError> {
    try {
      return run_unguarded(proto_idx, args);
    } catch (const std::bad_alloc&) {
      // The run's loop has given back the stacks it found; what the run made is garbage.
    }
    return Err(make_error(memory_limit_error()));
  }();
  if (limit_errors_ != limit_errors && heap_.gc_inhibit_depth() == 0) [[unlikely]] {
    std::vector<HeapKey> value;
    if (r) push_heap_key(r.value(), value);
    heap_.collect(value);
  }
  return r;
}

Result<VMValue, RichVMError> VM::run_unguarded(uint32_t proto_idx,
                                               std::span<const VMValue> args) {
  // Once the run has ended (after the loop's scope), a top-level run gives back the room a
  // big stack took.
  struct TrimAtEnd {
    ValueStack& stack;
    ~TrimAtEnd() {
      if (stack.empty()) stack.trim();
    }
  } trim_at_end{stack_};
  LoopScope loop(*this, LoopKind::Run);
  Result<VMValue, VMError> result = [&]() -> Result<VMValue, VMError> {
    TVK_TRY(setup_call(proto_idx, std::nullopt, args));
    return run_loop(loop.entry().frames, LoopKind::Run);
  }();
  loop.finish(result);
  if (result) return Ok(*result);
  // The report is read from the frames as the failure left them, before the scope cleans up.
  return Err(make_error(std::move(result).error()));
}

Result<VMValue, RichVMError> VM::execute_rich() {
  Result<VMValue, VMError> r = run_loop(0, LoopKind::Run);
  if (r) return Ok(*r);
  return Err(fail_to_entry(std::move(r).error(), EntryState{0, 0, 0, 0}));
}

RichVMError VM::fail_to_entry(VMError error, const EntryState& entry) {
  RichVMError rich = make_error(std::move(error));
  restore_entry_state(entry);
  unwind_.reset();
  return rich;
}

Result<void, VMError> VM::poll_now() {
  poll_countdown_ = kPollInterval;
  if (!interrupted_ && poll_hook_ != nullptr && poll_hook_(poll_context_)) interrupted_ = true;
  if (!interrupted_) return Ok();
  poll_countdown_ = 1;  // every later unit of work fails at once
  return Err(VMError::interrupted());
}

bool VM::take_interrupt() {
  const bool was = interrupted_;
  interrupted_ = false;
  poll_countdown_ = kPollInterval;
  return was;
}

Result<VMValue, VMError> VM::run_loop(size_t base_depth, LoopKind kind) {
  for (;;) {
    const Exit exit = interpret_loop<false>(base_depth);
    if (exit == Exit::Return) return Ok(exit_value_);
    VMError err;
    if (exit == Exit::Yield) {
      StepResult y = std::move(yield_);
      auto r = handle_effect(y.effect_id, y.op_name, std::move(y.args));
      if (r) continue;
      err = std::move(r).error();
    } else {
      // The resumption of an error offered in place of a callee without frames ends the loop
      // (VM::resume_in_place).
      if (callback_value_) {
        const VMValue v = *callback_value_;
        callback_value_.reset();
        return Ok(v);
      }
      err = std::move(exit_error_);
    }
    // An interrupt goes out through every loop untouched: no handler is offered it, and no
    // abandoned native call is completed on the way.
    if (TVK_UNLIKELY(interrupted_)) {
      unwind_.reset();
      return Err(VMError::interrupted());
    }
    // An abandoned native call travels out to the loop that holds the handler's frame.
    if (unwind_) {
      if (complete_unwind(base_depth)) continue;
      return Err(std::move(err));
    }
    if (kind == LoopKind::Guard) return Err(std::move(err));
    // An error that a callback's loop has already offered comes back out of the native that
    // called it: every handler that could take it was asked then (an outer one in place), so
    // it is not offered a second time (its clause would run twice).
    if (err.offered.set) return Err(std::move(err));
    auto raised = try_raise_error(std::move(err));
    if (raised) continue;
    if (unwind_ && complete_unwind(base_depth)) continue;
    VMError unhandled = std::move(raised).error();
    if (kind == LoopKind::Apply) unhandled.offered.set = true;
    return Err(std::move(unhandled));
  }
}

Result<VMValue, VMError> VM::eval_guard(uint32_t guard_proto, HeapKey closure,
                                        std::span<const VMValue> args) {
  const size_t at = stack_.size();
  stack_.ensure_room(args.size());
  for (const VMValue& v : args) stack_.push_back(v);
  auto r = eval_guard_at(guard_proto, closure, at, args.size(), args.size());
  stack_.truncate(at);
  return r;
}

// The guard runs over a copy of stack[args_at, +count), padded with Nil to `pad_to` values and
// then to the guard prototype's locals (a `let` inside a guard needs its slots).
Result<VMValue, VMError> VM::eval_guard_at(uint32_t guard_proto, HeapKey closure, size_t args_at,
                                           size_t count, size_t pad_to) {
  const Prototype* gp = proto_at(guard_proto);
  if (gp == nullptr) return Err(internal_error("unknown guard prototype"));
  if (!nesting_room()) return Err(nesting_limit_error());
  LoopScope loop(*this, LoopKind::Guard);  // gives the stack back as it found it
  const EntryState& entry = loop.entry();
  Result<VMValue, VMError> r = [&]() -> Result<VMValue, VMError> {
    const size_t total = std::max({count, pad_to, size_t{gp->locals}});
    stack_.ensure_room(total);
    for (size_t i = 0; i < count; ++i) stack_.push_back(stack_[args_at + i]);
    while (stack_.size() < entry.sp + total) stack_.push_back(VMValue());
    TVK_TRY(push_frame(static_cast<uint32_t>(entry.sp), guard_proto, closure));
    return run_loop(entry.frames, LoopKind::Guard);
  }();
  loop.finish(r);
  return r;
}

bool VM::nesting_room() const {
  const uintptr_t floor = stack_floor(kNestingStackReserve);
  if (floor == 0) return nesting_ < kMaxNestingUnknownStack;
  return current_frame_address() > floor;
}

VMError VM::nesting_limit_error() {
  return VMError::value_error(
      "stack overflow: too many nested calls through natives and guards for the C++ stack");
}

Result<StepResult, VMError> VM::step() {
  switch (interpret_loop<true>(0)) {
    case Exit::Step:
      return Ok(StepResult::cont());
    case Exit::Return:
      return Ok(StepResult::ret(exit_value_));
    case Exit::Yield:
      return Ok(std::move(yield_));
    case Exit::Error:
      break;
  }
  return Err(std::move(exit_error_));
}

// =============================================================================================
// Ending frames
// =============================================================================================

// The end of the innermost frame with value v (Return, or ip reaching return_at_ip). Leaves
// the machine ready for the next instruction. Exit::Return when the loop's bottom frame ended
// (exit_value_ holds v), Exit::Error when an in-place handler clause returned (an unwind
// begins), Exit::Step to go on.
VM::Exit VM::end_frame(VMValue v, size_t base_depth, bool by_position) {
  const std::optional<HandlerGuard> guard =
      by_position ? std::nullopt : frames_.back().handler_guard;
  stack_.truncate(leave_frame(stack_.size()));
  if (guard) return guarded_return(v, *guard, base_depth);
  return plain_return(v, base_depth);
}

VM::Exit VM::plain_return(VMValue v, size_t base_depth) {
  drop_handlers_above(frames_.size());
  if (frames_.size() <= base_depth) {
    exit_value_ = v;
    return Exit::Return;
  }
  stack_.push_back(v);
  return Exit::Step;
}

// Return of a handler clause: its value is the value of the handled expression, whether the
// clause resumed its continuation or not (a resumed body has run to its end by now).
VM::Exit VM::guarded_return(VMValue v, const HandlerGuard& g, size_t base_depth) {
  if (const size_t rec = find_in_place(g.continuation_key); rec != kNoInPlace) {
    // The clause ran on top of native calls; they are abandoned on the way out.
    const uint32_t handler_idx = in_place_[rec].handler_idx;
    while (in_place_.size() > rec + 1) finish_in_place(in_place_.size() - 1, true);
    finish_in_place(rec, false);  // its handlers go with the unwind
    unwind_ = Unwind{v, g.prompt_sp, g.prompt_frame, g.abort_ip, handler_idx};
    if (complete_unwind(base_depth)) return Exit::Step;
    exit_error_ = unwind_error();
    return Exit::Error;
  }
  if (g.prompt_frame == 0 || g.prompt_frame > frames_.size() ||
      g.prompt_frame <= base_depth) {
    // No installing frame below (a guard built by hand): an ordinary return.
    return plain_return(v, base_depth);
  }
  abort_to_installer(v, g.prompt_sp, g.prompt_frame, g.abort_ip, std::nullopt);
  return Exit::Step;
}

// Cuts back to the handler's prompt and continues its installing frame with v as the value of
// the handled expression. When that frame is the body frame of a resumed continuation of this
// same handled expression, the body ends with v instead (it returns v to its resumer).
void VM::abort_to_installer(VMValue v, uint32_t prompt_sp, uint32_t prompt_frame,
                            uint32_t abort_ip, std::optional<uint32_t> handler_idx) {
  stack_.truncate(prompt_sp);
  if (frames_.size() > prompt_frame) frames_.resize(prompt_frame);
  if (handler_idx) {
    if (handlers_.size() > *handler_idx) handlers_.resize(*handler_idx);
  } else {
    drop_handlers_above(prompt_frame);
  }
  CallFrame& installer = frames_.back();
  if (installer.return_at_ip && *installer.return_at_ip + 1 == abort_ip) {
    // The reinstated handler of the body frame goes when the frame ends.
    installer.ip = *installer.return_at_ip;
  } else {
    if (!handler_idx && !handlers_.empty() && handlers_.back().prompt_frame == prompt_frame &&
        handlers_.back().masked) {
      handlers_.pop_back();
    }
    installer.ip = abort_ip;
  }
  stack_.push_back(v);
}

// =============================================================================================
// Instructions that are neither calls nor effects (the slow ones)
// =============================================================================================

Result<VMValue, VMError> VM::global_by_slot(uint32_t slot) const {
  if (slot < globals_.size() && !globals_[slot].is_unbound()) return Ok(globals_[slot]);
  // A slot the compiler predicted for a definition that never ran.
  return Err(VMError::undefined_global(global_name_of_slot(slot)));
}

Result<void, VMError> VM::op_set_upvalue(uint8_t idx) {
  const CallFrame& f = frames_.back();
  if (!f.closure) return Err(VMError::type_error("no closure for upvalue access"));
  if (stack_.empty()) return Err(VMError::stack_underflow());
  const VMValue v = stack_.back();
  stack_.pop_back();
  HeapObject* o = heap_.get_mut(*f.closure);
  Closure* c = o ? o->as_closure() : nullptr;
  if (c == nullptr) return Err(VMError::type_error("expected closure"));
  if (idx >= c->upvalues.size()) return Err(internal_error("upvalue index out of range"));
  c->upvalues[idx] = v;
  return Ok();
}

Result<void, VMError> VM::op_def_global(const Prototype& p, uint16_t x) {
  if (x >= p.constants.size() || !p.constants[x].is_symbol()) {
    return Err(VMError::type_error("expected symbol"));
  }
  if (stack_.empty()) return Err(VMError::stack_underflow());
  const InternKey name = p.constants[x].intern_key();
  const VMValue v = stack_.back();
  stack_.pop_back();
  set_global(name, v);
  if (v.is_heap_ref()) {
    HeapObject* o = heap_.get_mut(v.heap_key());
    Effect* e = o ? o->as_effect() : nullptr;
    if (e != nullptr && !e->name) e->name = name;  // (def E (effect ...)) names the effect
  }
  return Ok();
}

const ClauseList& VM::single_clause_list(uint32_t proto_idx) {
  if (proto_idx >= caches_.single_clause.size()) caches_.single_clause.resize(proto_idx + 1);
  ClauseList& list = caches_.single_clause[proto_idx];
  if (!list) {
    const Prototype& p = *proto_at(proto_idx);
    ClauseInfo c;
    c.proto_idx = proto_idx;
    c.arity = p.arity;
    c.is_variadic = p.is_variadic;
    list = make_clause_list(std::vector<ClauseInfo>{std::move(c)});
  }
  return list;
}

// The call-cache entry for calling the closure `key` with argc arguments when the loop may
// enter it inline (see CallCacheEntry), else nullptr. Neither allocates nor collects (the
// prototype cache may grow).
const CallCacheEntry* VM::fill_call_cache(HeapKey key, uint32_t argc) {
  const ClauseInfo* chosen = inline_clause(key, argc);
  if (chosen == nullptr) return nullptr;
  const Prototype* p = proto_at(chosen->proto_idx);
  if (p == nullptr) return nullptr;
  CallCacheEntry& e = caches_.call[key.index & (kCallCacheSize - 1)];
  e = call_entry(key, argc, chosen->proto_idx, *p);
  return &e;
}

const ClauseInfo* VM::inline_clause(HeapKey key, uint32_t argc) const {
  const HeapObject* o = heap_.get(key);
  const Closure* cl = o ? o->as_closure() : nullptr;
  if (cl == nullptr || !cl->clauses) return nullptr;
  const ClauseInfo* chosen = nullptr;
  for (const ClauseInfo& c : *cl->clauses) {
    if (c.is_variadic ? argc >= c.arity : argc == c.arity) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr || chosen->is_variadic || chosen->guard_proto_idx) return nullptr;
  // Plain parameters: no patterns, or Bind 0, Bind 1, ... in order (the arguments stay).
  for (size_t i = 0; i < chosen->patterns.size(); ++i) {
    const CompiledPattern& pat = chosen->patterns[i];
    if (pat.kind != CompiledPattern::Kind::Bind || pat.slot != i) return nullptr;
  }
  return chosen;
}

CallCacheEntry VM::call_entry(HeapKey key, uint32_t argc, uint32_t proto_idx,
                              const Prototype& p) const {
  CallCacheEntry e;
  e.key = key.packed();
  e.argc = argc;
  e.proto_idx = proto_idx;
  e.locals = p.locals;
  e.code = caches_.protos[proto_idx].code;
  e.consts = p.constants.data();
  e.code_room = p.code.size() + kRoomSlack;
  e.room_bytes =
      static_cast<ptrdiff_t>((size_t{p.locals} + p.code.size() + kRoomSlack) * sizeof(VMValue));
  return e;
}

// The end of every Make instruction, an allocation point of the memory account: with its
// inputs taken, the new object is pushed, or (rooted meanwhile) it is dropped and the
// instruction fails, so that a handler's resumption value stands in for it.
Result<void, VMError> VM::push_made(HeapKey made) {
  const VMValue v = VMValue::heap_ref(made);
  TVK_TRY(memory_point(v));
  stack_.push_back(v);
  return Ok();
}

// The body of every Make instruction: `make` builds the object from the `inputs` values on top
// of the stack, leaving them there (rooted), and inserts it without collecting; then the
// inputs go and the object is pushed (push_made). Everything `make` changes is the heap, which
// a failed allocation leaves as it was; so a failed system allocation is met as a static
// native's is: a collection (where one may run) and a second attempt, then the limit's error,
// with the inputs taken as for any failure of the instruction.
template <class Make>
Result<void, VMError> VM::make_object(size_t inputs, Make make) {
  const std::optional<HeapKey> made = with_room({}, make);
  stack_.truncate(stack_.size() - inputs);
  if (!made) return Err(memory_limit_error());
  return push_made(*made);
}

// Allocates collecting: the upvalues stay on the stack (rooted) until the closure exists.
Result<void, VMError> VM::op_make_closure(const Prototype& p, uint16_t x, uint8_t count) {
  const std::optional<uint32_t> to = p.closure_target(x);
  if (!to || proto_at(*to) == nullptr) {
    return Err(internal_error("MakeClosure names an unknown prototype"));
  }
  const uint32_t target = *to;
  if (stack_.size() < count) return Err(VMError::stack_underflow());
  maybe_collect();  // the target is the running prototype's child: it stays
  note_escape(target);
  return make_object(count, [&] {
    Closure c;
    c.clauses = single_clause_list(target);
    c.upvalues.assign(stack_.end() - count, stack_.end());
    return heap_.alloc_no_gc(std::move(c));
  });
}

Result<void, VMError> VM::op_make_multi_closure(const Prototype& p, uint16_t x, uint8_t count) {
  if (x >= p.constants.size() || !p.constants[x].is_heap_ref()) {
    return Err(VMError::type_error("expected closure template constant"));
  }
  const HeapKey tk = p.constants[x].heap_key();
  auto template_of = [&]() -> const ClosureTemplate* {
    const HeapObject* o = heap_.get(tk);
    return o ? o->as_closure_template() : nullptr;
  };
  if (template_of() == nullptr) return Err(VMError::type_error("expected closure template"));
  if (stack_.size() < count) return Err(VMError::stack_underflow());
  maybe_collect();  // the template is a constant (a root); the upvalues are on the stack
  const ClosureTemplate* t = template_of();
  if (t == nullptr) return Err(VMError::type_error("expected closure template"));
  if (t->clauses) {
    for (const ClauseInfo& clause : *t->clauses) note_escape(clause.proto_idx);
  }
  const ClauseList clauses = t->clauses;
  return make_object(count, [&] {
    Closure c;
    c.clauses = clauses;
    c.upvalues.assign(stack_.end() - count, stack_.end());
    return heap_.alloc_no_gc(std::move(c));
  });
}

// MakeList / MakeVector: take count (everything when fewer are there). A collection point
// while the elements are still on the stack (rooted): a loop whose only allocations are
// literals collects as other loops do.
Result<void, VMError> VM::op_make_seq(uint16_t count, SeqKind kind) {
  maybe_collect();
  const size_t n = std::min<size_t>(count, stack_.size());
  return make_object(n, [&] {
    SeqData seq{VMVector::from_range(stack_.end() - n, stack_.end()), kind};
    return heap_.alloc_no_gc(std::move(seq));
  });
}

// The taken values stay on the stack (rooted) while the keys are canonicalised. A key that is
// a collection is canonicalised by walks that grow with it: then the builder runs within the
// budget (push_keyed_within_budget).
Result<void, VMError> VM::op_make_map(uint16_t pairs) {
  const size_t n = std::min<size_t>(size_t{pairs} * 2, stack_.size());
  const std::span<const VMValue> kvs(stack_.end() - n, n);
  if (any_opens_walk(kvs, 2)) [[unlikely]] return push_keyed_within_budget(n, true);
  return make_object(n, [&] {
    return make_map_from(std::span<const VMValue>(stack_.end() - n, n));
  });
}

Result<void, VMError> VM::op_make_set(uint16_t count) {
  const size_t n = std::min<size_t>(count, stack_.size());
  const std::span<const VMValue> members(stack_.end() - n, n);
  if (any_opens_walk(members, 1)) [[unlikely]] return push_keyed_within_budget(n, false);
  return make_object(n, [&] {
    return make_set_from(std::span<const VMValue>(stack_.end() - n, n));
  });
}

// The map (or set) of the n values on top of the stack, which stay there (rooted) while it is
// built within the budget; then they go and it is pushed. The builder's own collection point
// comes first, as the budget's scope inhibits it.
Result<void, VMError> VM::push_keyed_within_budget(size_t n, bool map) {
  maybe_collect();
  const size_t at = stack_.size() - n;
  const HeapKey k = TVK_TRY(within_budget({}, [&]() -> Result<HeapKey, VMError> {
    GcInhibitScope no_gc(heap_);
    const std::span<const VMValue> taken(stack_.data() + at, n);
    return Ok(map ? make_map_from(taken) : make_set_from(taken));
  }));
  stack_.truncate(at);
  return push_made(k);
}

Result<void, VMError> VM::op_make_variant(uint16_t type_id, uint8_t variant) {
  const TypeDef* t = type_registry_.get(type_id);
  if (t == nullptr) return Err(VMError::type_error("unknown variant type"));
  if (variant >= t->variants.size()) return Err(internal_error("variant index out of range"));
  const VariantDef& vd = t->variants[variant];
  const size_t n = vd.field_names.size();
  if (n == 0) {
    if (!vd.singleton_key) return Err(internal_error("field-less variant without its singleton"));
    stack_.push_back(VMValue::heap_ref(*vd.singleton_key));
    return Ok();
  }
  maybe_collect();  // the fields are still on the stack
  const size_t take = std::min(n, stack_.size());
  return make_object(take, [&] {
    std::vector<VMValue> fields(stack_.end() - take, stack_.end());
    return heap_.alloc_no_gc(VariantInstance::make(type_id, variant, std::move(fields)));
  });
}

// GetGlobal: the global named by a Symbol constant (the constant's index is checked once).
Result<void, VMError> VM::op_get_global(VMValue name) {
  if (!name.is_symbol()) return Err(VMError::type_error("expected symbol"));
  const std::optional<VMValue> v = get_global(name.intern_key());
  if (!v) return Err(VMError::undefined_global(std::string(interner_.resolve(name.intern_key()))));
  stack_.push_back(*v);
  return Ok();
}

// The arithmetic, comparison and equality instructions beyond the loop's fast paths: pop the
// operands (one for Neg), push the result.
Result<void, VMError> VM::op_binary(OpCode op) {
  if (op == OpCode::Neg) {
    if (stack_.empty()) return Err(VMError::stack_underflow());
    const VMValue a = stack_.back();
    stack_.pop_back();
    stack_.push_back(TVK_TRY(unary_neg(a)));
    return Ok();
  }
  if (stack_.size() < 2) return Err(VMError::stack_underflow());
  const VMValue b = stack_.back();
  stack_.pop_back();
  const VMValue a = stack_.back();
  stack_.pop_back();
  VMValue r;
  switch (op) {
    case OpCode::Add: r = TVK_TRY(binary_add(a, b)); break;
    case OpCode::Sub: r = TVK_TRY(binary_sub(a, b)); break;
    case OpCode::Mul: r = TVK_TRY(binary_mul(a, b)); break;
    case OpCode::Div: r = TVK_TRY(binary_div(a, b)); break;
    case OpCode::Rem: r = TVK_TRY(binary_rem(a, b)); break;
    case OpCode::Eq:
    case OpCode::Ne: {
      if (!a.is_heap_ref() || !b.is_heap_ref()) {
        r = VMValue::boolean(values_equal(a, b) == (op == OpCode::Eq));
        break;
      }
      // (One object compared with itself is answered in the loop.)
      const std::optional<bool> eq = equal_within_budget(a, b);
      if (!eq) return Err(memory_limit_error());
      r = VMValue::boolean(*eq == (op == OpCode::Eq));
      break;
    }
    case OpCode::Lt: r = VMValue::boolean(TVK_TRY(compare_lt(a, b))); break;
    case OpCode::Le: r = VMValue::boolean(TVK_TRY(compare_le(a, b))); break;
    case OpCode::Gt: r = VMValue::boolean(TVK_TRY(compare_gt(a, b))); break;
    case OpCode::Ge: r = VMValue::boolean(TVK_TRY(compare_ge(a, b))); break;
    default: return Err(VMError::invalid_opcode(static_cast<uint8_t>(op)));
  }
  stack_.push_back(r);
  return Ok();
}

// =============================================================================================
// The dispatch loop
// =============================================================================================


// The dispatch table of the loop: opcode byte -> handler label, the fused opcodes after the
// instruction set, every other number but the end marker to the invalid-opcode handler. Built
// from opcodes.def and the fused rows so the rows and the table cannot diverge.
#define TVK_R1 &&op_invalid,
#define TVK_R4 TVK_R1 TVK_R1 TVK_R1 TVK_R1
#define TVK_R16 TVK_R4 TVK_R4 TVK_R4 TVK_R4
#define TVK_R64 TVK_R16 TVK_R16 TVK_R16 TVK_R16
#define TVK_INVALID_196 TVK_R64 TVK_R64 TVK_R64 TVK_R4
static_assert(opcode::kOpCodeCount + kFusedCount + 196 + 1 == 256,
              "the dispatch table covers every byte");
static_assert((0xffffffffu & 0xffu) == 0xffu, "the end marker dispatches through byte 255");

// Each instruction's handler ends in a dispatch of its own: one indirect jump per handler
// predicts far better than a jump to a shared one. (A pragma, since the function attribute
// does not reach this option; it covers the instantiations below.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-crossjumping")
#endif
template <bool kSingle>
VM::Exit VM::interpret_loop(size_t base_depth) {
  if (frames_.empty()) {
    exit_error_ = VMError::stack_underflow();
    return Exit::Error;
  }
  static const void* const kDispatch[256] = {
#define TVK_OPCODE(num, name, doc) &&op_##name,
#include "core/vm/opcodes.def"
#undef TVK_OPCODE
#define TVK_FUSED_LABEL(name, ...) &&op_##name,
      TVK_FUSED_OPS(TVK_FUSED_LABEL)
#undef TVK_FUSED_LABEL
      TVK_INVALID_196 &&op_end};

  // Cached state of the innermost frame. No call is made while any of it is needed afterwards:
  // every slow path writes it back (TVK_SAVE) and reloads it (TVK_LOAD_FRAME), so the hot
  // state lives in registers.
  CallFrame* frame;
  const uint32_t* code;    // the running prototype's code
  const uint32_t* pc;      // the next word
  const VMValue* consts;
  VMValue* stk;            // the stack's bottom
  VMValue* fpp;            // the frame base
  VMValue* sp;             // the top
  const VMValue* sp_guard; // a backward jump with the top beyond it renews the room
  const VMValue* call_limit;  // the stack's end, or its most values: a callee's room ends here
  uint32_t w;

#define TVK_IP() static_cast<uint32_t>(pc - code)
#define TVK_LOAD_FRAME()                                                        \
  do {                                                                          \
    frame = &frames_.back();                                                    \
    const Prototype* tvk_p_ = proto_at(frame->proto_idx);                       \
    if (TVK_UNLIKELY(tvk_p_ == nullptr)) {                                      \
      exit_error_ = bad_prototype_error(frame->proto_idx);                      \
      return Exit::Error;                                                       \
    }                                                                           \
    const size_t tvk_len_ = tvk_p_->code.size();                                \
    if (TVK_UNLIKELY(frame->ip > tvk_len_)) {                                   \
      exit_error_ = internal_error("instruction index beyond the code");        \
      return Exit::Error;                                                       \
    }                                                                           \
    if (TVK_UNLIKELY(stack_.top_ptr() + tvk_len_ + kRoomSlack > stack_.limit_ptr())) { \
      stack_.grow(tvk_len_ + kRoomSlack);                                       \
    }                                                                           \
    code = caches_.protos[frame->proto_idx].code;                               \
    if (TVK_UNLIKELY(frame->return_at_ip.has_value())) {                        \
      code = bounded_code(frame->proto_idx, *frame->return_at_ip);              \
    }                                                                           \
    consts = tvk_p_->constants.data();                                          \
    pc = code + frame->ip;                                                      \
    stk = stack_.data();                                                        \
    sp = stack_.top_ptr();                                                      \
    sp_guard = stack_.limit_ptr() - (tvk_len_ + kRoomSlack);                    \
    call_limit = stack_.capacity() > kMaxStackValues ? stk + kMaxStackValues     \
                                                     : stack_.limit_ptr();      \
    fpp = stk + frame->fp; /* above the top: every local access fails */         \
  } while (0)
#define TVK_PROTO() (*caches_.protos[frame->proto_idx].proto)
#define TVK_SAVE()           \
  do {                       \
    frame->ip = TVK_IP();    \
    stack_.set_top(sp);      \
  } while (0)
// The machine is written back first, so nothing of the loop's state is live in the error's
// construction.
#define TVK_FAIL(e)          \
  do {                       \
    TVK_SAVE();              \
    exit_error_ = (e);       \
    return Exit::Error;      \
  } while (0)
// After a helper that failed: the machine is already as the helper left it.
#define TVK_FAIL_SYNCED(e)   \
  do {                       \
    exit_error_ = (e);       \
    return Exit::Error;      \
  } while (0)
#define TVK_PUSH(v)                                      \
  do {                                                   \
    TVK_ASSERT(sp < stack_.limit_ptr());                 \
    *sp++ = (v);                                         \
  } while (0)
#define TVK_NEED(n)                                                 \
  do {                                                              \
    if (TVK_UNLIKELY(sp < stk + (n))) TVK_FAIL(VMError::stack_underflow()); \
  } while (0)
// Jumps count from the next word; their targets lie within the code (checked once per
// prototype). A backward jump renews the room above the top (it may repeat code) and is a
// unit of work for the poll.
#define TVK_JUMP(word)                                                                \
  do {                                                                                \
    const int32_t tvk_off_ = opcode::arg_i16(word);                                   \
    pc += tvk_off_;                                                                   \
    if (tvk_off_ < 0 &&                                                               \
        (TVK_UNLIKELY(sp > sp_guard) || TVK_UNLIKELY(--poll_countdown_ == 0))) {       \
      goto reload;                                                                    \
    }                                                                                 \
  } while (0)
// A call is a unit of work for the poll, counted before anything of the instruction is done:
// after the poll the same word is fetched again.
#define TVK_COUNT_CALL()                                                   \
  do {                                                                     \
    if (TVK_UNLIKELY(--poll_countdown_ == 0)) goto poll_then_redispatch;   \
  } while (0)
#define TVK_DISPATCH()                                   \
  do {                                                   \
    w = *pc++;                                           \
    goto* kDispatch[w & 0xffu];                          \
  } while (0)
#define TVK_NEXT()                                       \
  do {                                                   \
    if constexpr (kSingle) {                             \
      TVK_SAVE();                                        \
      return Exit::Step;                                 \
    }                                                    \
    TVK_DISPATCH();                                      \
  } while (0)
// A compare whose next instruction is a conditional jump takes the jump itself (the Bool it
// would push is popped at once): same effect, one dispatch and a push/pop less.
#define TVK_BRANCH_ON(result)                                                       \
  do {                                                                              \
    const bool tvk_res_ = (result);                                                 \
    /* The next word exists: the code ends with the end marker. */                 \
    const uint32_t tvk_nw_ = *pc;                                                   \
    const uint32_t tvk_nop_ = tvk_nw_ & 0xffu;                                      \
    if (tvk_nop_ == static_cast<uint32_t>(OpCode::JumpIfFalse)) {                   \
      ++pc;                                                                         \
      if (!tvk_res_) TVK_JUMP(tvk_nw_);                                             \
      TVK_NEXT();                                                                   \
    }                                                                               \
    if (tvk_nop_ == static_cast<uint32_t>(OpCode::JumpIfTrue)) {                    \
      ++pc;                                                                         \
      if (tvk_res_) TVK_JUMP(tvk_nw_);                                              \
      TVK_NEXT();                                                                   \
    }                                                                               \
    TVK_PUSH(VMValue::boolean(tvk_res_));                                           \
    TVK_NEXT();                                                                     \
  } while (0)
// Runs a helper returning Result<void, VMError> on the written-back machine, then reloads.
// Results are scoped to the failure test: the next dispatch is an indirect jump, which must
// not leave the scope of an object with a destructor.
#define TVK_HELPER(call)                                    \
  do {                                                      \
    TVK_SAVE();                                             \
    if (auto tvk_r_ = (call); TVK_UNLIKELY(!tvk_r_)) {      \
      TVK_FAIL_SYNCED(std::move(tvk_r_).error());           \
    }                                                       \
    TVK_LOAD_FRAME();                                       \
    TVK_NEXT();                                             \
  } while (0)

  TVK_LOAD_FRAME();
  TVK_DISPATCH();

reload:
  // After a backward jump that needs more room or a poll: write back, poll when due, reload
  // (which grows), go on.
  TVK_SAVE();
  if (poll_countdown_ == 0) {
    auto polled = poll_now();
    if (!polled) TVK_FAIL_SYNCED(std::move(polled).error());
  }
  TVK_LOAD_FRAME();
  TVK_DISPATCH();

poll_then_redispatch: {
  // A call's poll: the machine stands before the call's word, which runs again when the
  // machine goes on.
  --pc;
  TVK_SAVE();
  // The result lives only in the if: no destructor lies across the dispatch's jump.
  if (auto polled = poll_now(); !polled) TVK_FAIL_SYNCED(std::move(polled).error());
  TVK_LOAD_FRAME();
  TVK_DISPATCH();
}

op_end: {
  // Byte 255: the end marker after the code (or from a resumed body's end on), or a word of
  // the code with that invalid opcode.
  --pc;
  const uint32_t at = TVK_IP();
  const Prototype& ep = TVK_PROTO();
  const size_t bound = frame->return_at_ip ? std::min<size_t>(*frame->return_at_ip, ep.code.size())
                                           : ep.code.size();
  if (at < bound) {
    ++pc;
    TVK_FAIL(VMError::invalid_opcode(static_cast<uint8_t>(w & 0xffu)));
  }
  if (frame->return_at_ip && at == *frame->return_at_ip) {
    // The body frame of a resumed continuation reached the end of its handled body.
    TVK_NEED(1);
    const VMValue v = *--sp;
    TVK_SAVE();
    const Exit e = end_frame(v, base_depth, true);
    if (e != Exit::Step) return e;
    TVK_LOAD_FRAME();
    TVK_NEXT();
  }
  TVK_FAIL(internal_error("instruction index beyond the code"));
}

op_Const:
  // In range: checked once per prototype (proto_at_slow).
  TVK_PUSH(consts[opcode::arg_u16(w)]);
  TVK_NEXT();
op_Pop:
  TVK_NEED(1);
  --sp;
  TVK_NEXT();
op_Dup:
  TVK_NEED(1);
  TVK_ASSERT(sp < stack_.limit_ptr());
  *sp = sp[-1];
  ++sp;
  TVK_NEXT();
op_GetLocal: {
  const VMValue* l = fpp + opcode::arg_a(w);
  if (TVK_UNLIKELY(l >= sp)) {
    TVK_FAIL(VMError::index_out_of_bounds(int64_t{frame->fp} + opcode::arg_a(w),
                                          static_cast<uint64_t>(sp - stk)));
  }
  TVK_ASSERT(sp < stack_.limit_ptr());
  *sp++ = *l;  // l < sp: no overlap
  TVK_NEXT();
}
op_SetLocal: {
  TVK_NEED(1);
  VMValue* l = fpp + opcode::arg_a(w);
  if (TVK_UNLIKELY(l >= sp - 1)) {
    --sp;
    TVK_FAIL(VMError::index_out_of_bounds(int64_t{frame->fp} + opcode::arg_a(w),
                                          static_cast<uint64_t>(sp - stk)));
  }
  *l = *--sp;
  TVK_NEXT();
}
op_GetUpvalue: {
  const uint32_t a = opcode::arg_a(w);
  if (TVK_UNLIKELY(!frame->closure)) TVK_FAIL(VMError::type_error("no closure for upvalue access"));
  const HeapObject* o = heap_.get(*frame->closure);
  const Closure* c = o ? o->as_closure() : nullptr;
  if (TVK_UNLIKELY(c == nullptr)) TVK_FAIL(VMError::type_error("expected closure"));
  if (TVK_UNLIKELY(a >= c->upvalues.size())) TVK_FAIL(internal_error("upvalue index out of range"));
  TVK_PUSH(c->upvalues[a]);
  TVK_NEXT();
}
op_SetUpvalue:
  TVK_HELPER(op_set_upvalue(opcode::arg_a(w)));
op_GetGlobal:
  TVK_HELPER(op_get_global(consts[opcode::arg_u16(w)]));
op_SetGlobal:
op_DefGlobal:
  TVK_HELPER(op_def_global(TVK_PROTO(), opcode::arg_u16(w)));

// Int with Int inline; everything else through op_binary (the operands stay on the stack).
#define TVK_ARITH(OPNAME, FAST)                                      \
  op_##OPNAME: {                                                     \
    TVK_NEED(2);                                                     \
    VMValue* a = sp - 2;                                             \
    const VMValue* b = sp - 1;                                       \
    if (TVK_LIKELY(a->is_int() && b->is_int())) {                    \
      *a = VMValue::integer(FAST(a->int_value(), b->int_value()));   \
      --sp;                                                          \
      TVK_NEXT();                                                    \
    }                                                                \
    TVK_HELPER(op_binary(OpCode::OPNAME));                           \
  }
  TVK_ARITH(Add, wrap_add)
  TVK_ARITH(Sub, wrap_sub)
  TVK_ARITH(Mul, wrap_mul)
#undef TVK_ARITH
op_Neg:
  TVK_NEED(1);
  if (TVK_LIKELY(sp[-1].is_int())) {
    sp[-1] = VMValue::integer(wrap_sub(0, sp[-1].int_value()));
    TVK_NEXT();
  }
  TVK_HELPER(op_binary(OpCode::Neg));
op_Div:
  TVK_HELPER(op_binary(OpCode::Div));
op_Rem:
  TVK_HELPER(op_binary(OpCode::Rem));
// Equal immediates of one kind (not floats) and identical references compare by payload;
// numbers across kinds, floats and distinct objects through op_binary.
#define TVK_EQUALITY(OPNAME, WANT)                                                        \
  op_##OPNAME: {                                                                          \
    TVK_NEED(2);                                                                          \
    const VMValue* a = sp - 2;                                                            \
    const VMValue* b = sp - 1;                                                            \
    if (a->tag() == b->tag() && !a->is_float() && (!a->is_heap_ref() || *a == *b)) {     \
      const bool tvk_eq_ = *a == *b;                                                      \
      sp -= 2;                                                                            \
      TVK_BRANCH_ON(tvk_eq_ == (WANT));                                                   \
    }                                                                                     \
    TVK_HELPER(op_binary(OpCode::OPNAME));                                                \
  }
  TVK_EQUALITY(Eq, true)
  TVK_EQUALITY(Ne, false)
#undef TVK_EQUALITY

#define TVK_COMPARE(OPNAME, CMP)                                     \
  op_##OPNAME: {                                                     \
    TVK_NEED(2);                                                     \
    const VMValue* a = sp - 2;                                       \
    const VMValue* b = sp - 1;                                       \
    if (TVK_LIKELY(a->is_int() && b->is_int())) {                    \
      const bool tvk_lt_ = a->int_value() CMP b->int_value();        \
      sp -= 2;                                                       \
      TVK_BRANCH_ON(tvk_lt_);                                        \
    }                                                                \
    TVK_HELPER(op_binary(OpCode::OPNAME));                           \
  }
  TVK_COMPARE(Lt, <)
  TVK_COMPARE(Le, <=)
  TVK_COMPARE(Gt, >)
  TVK_COMPARE(Ge, >=)
#undef TVK_COMPARE

op_Not:
  TVK_NEED(1);
  sp[-1] = VMValue::boolean(sp[-1].is_falsy());
  TVK_NEXT();
op_Jump:
  TVK_JUMP(w);
  if constexpr (!kSingle) {
    // A jump to a Return (the end of an `if` branch in tail position) returns at once.
    if ((*pc & 0xffu) == static_cast<uint32_t>(OpCode::Return)) {
      ++pc;
      goto op_Return;
    }
  }
  TVK_NEXT();
op_JumpIfFalse:
  TVK_NEED(1);
  --sp;
  if (sp->is_falsy()) TVK_JUMP(w);
  TVK_NEXT();
op_JumpIfTrue:
  TVK_NEED(1);
  --sp;
  if (sp->is_truthy()) TVK_JUMP(w);
  TVK_NEXT();

// A continuation called with one value (the callee on top, the value below it) is resumed
// at once, as do_call would: a handler clause's `(k v)`.
#define TVK_RESUME_IF_CONTINUATION(argc)                                                  \
  do {                                                                                    \
    if ((argc) == 1 && sp[-1].is_heap_ref()) {                                            \
      const HeapKey tvk_k_ = sp[-1].heap_key();                                           \
      const HeapObject* tvk_o_ = heap_.get(tvk_k_);                                        \
      if (tvk_o_ != nullptr && tvk_o_->kind() == HeapKind::Continuation) {                \
        const VMValue tvk_v_ = sp[-2];                                                    \
        sp -= 2;                                                                          \
        TVK_HELPER(resume_continuation(tvk_k_, tvk_v_));                                  \
      }                                                                                   \
    }                                                                                     \
  } while (0)

op_Call: {
  TVK_COUNT_CALL();
  const uint32_t argc = opcode::arg_a(w);
  TVK_NEED(argc + 1);
  if (TVK_LIKELY(sp[-1].is_heap_ref())) {
    // Fast path: a closure whose first clause accepting argc has plain parameters and no
    // guard (known from the call cache), with room for its frame and locals: its arguments
    // become its locals where they lie. Anything else goes through do_call.
    const HeapKey ck = sp[-1].heap_key();
    const CallCacheEntry* ce = &caches_.call[ck.index & (kCallCacheSize - 1)];
    if (TVK_UNLIKELY(ce->key != ck.packed() || ce->argc != argc)) {
      TVK_RESUME_IF_CONTINUATION(argc);
      ce = fill_call_cache(ck, argc);
    }
    if (TVK_LIKELY(ce != nullptr)) {
      const size_t depth = frames_.size();
      if (TVK_LIKELY(depth < frames_.capacity() && depth < kMaxFrames &&
                     ce->room_bytes <= reinterpret_cast<const char*>(call_limit) -
                                           reinterpret_cast<const char*>(sp))) {
        --sp;  // the callee
        VMValue* args = sp - argc;
        for (uint32_t i = argc; i < ce->locals; ++i) *sp++ = VMValue();
        frame->ip = TVK_IP();
        frame = &push_entered_frame(static_cast<uint32_t>(args - stk), ce->proto_idx, ck);
        // What TVK_LOAD_FRAME would read, known here (the room was checked above).
        code = ce->code;
        pc = code;
        consts = ce->consts;
        fpp = args;
        sp_guard = stack_.limit_ptr() - ce->code_room;
        TVK_NEXT();
      }
    }
  }
  TVK_SAVE();
  if (auto r = do_call(argc, false); TVK_UNLIKELY(!r)) TVK_FAIL_SYNCED(std::move(r).error());
  TVK_LOAD_FRAME();
  TVK_NEXT();
}
op_TailCall: {
  TVK_COUNT_CALL();
  const uint32_t argc = opcode::arg_a(w);
  TVK_NEED(argc + 1);
  // Fast path: a closure as for Call, from a frame that installed no handler (none goes) and
  // is not the body of a resumed continuation: the arguments move down to the frame base and
  // the frame runs the callee.
  if (TVK_LIKELY(sp[-1].is_heap_ref()) && !frame->return_at_ip.has_value() &&
      (handlers_.empty() || handlers_.back().prompt_frame < frames_.size())) {
    const HeapKey ck = sp[-1].heap_key();
    const CallCacheEntry* ce = &caches_.call[ck.index & (kCallCacheSize - 1)];
    if (TVK_UNLIKELY(ce->key != ck.packed() || ce->argc != argc)) {
      TVK_RESUME_IF_CONTINUATION(argc);
      ce = fill_call_cache(ck, argc);
    }
    const VMValue* from = sp - 1 - argc;
    if (TVK_LIKELY(ce != nullptr) && TVK_LIKELY(fpp <= from) &&
        TVK_LIKELY(ce->room_bytes <= reinterpret_cast<const char*>(call_limit) -
                                     reinterpret_cast<const char*>(fpp))) {
      for (uint32_t i = 0; i < argc; ++i) fpp[i] = from[i];  // downwards: no overlap hazard
      for (uint32_t i = argc; i < ce->locals; ++i) fpp[i] = VMValue();
      sp = fpp + ce->locals;
      enter_frame(*frame, ce->proto_idx, ck);
      code = ce->code;
      pc = code;
      consts = ce->consts;
      sp_guard = stack_.limit_ptr() - ce->code_room;
      TVK_NEXT();
    }
  }
  TVK_SAVE();
  if (sp[-1].is_native_fn()) {
    // A native in tail position: the handlers of this frame go first, then the native runs
    // and its value ends the frame exactly as Return would.
    const uint32_t idx = sp[-1].native_index();
    stack_.pop_back();
    drop_handlers_above(frames_.size() - 1);
    auto r = do_call_native(idx, argc);
    if (TVK_UNLIKELY(!r)) TVK_FAIL_SYNCED(std::move(r).error());
    TVK_LOAD_FRAME();
    goto op_Return;
  }
  TVK_RESUME_IF_CONTINUATION(argc);
  if (auto r = do_call(argc, true); TVK_UNLIKELY(!r)) TVK_FAIL_SYNCED(std::move(r).error());
  TVK_LOAD_FRAME();
  TVK_NEXT();
}
op_Return: {
  TVK_NEED(1);
  // Fast path: a plain frame whose ending leaves the handlers alone, returning into a frame
  // that ran before (its prototype is in the cache) and is not the body of a resumed
  // continuation. The value goes straight to where the caller will see it.
  if (TVK_LIKELY(!frame->handler_guard) &&
      (handlers_.empty() || handlers_.back().prompt_frame < frames_.size())) {
    VMValue* to = stk + leave_frame(static_cast<size_t>(sp - 1 - stk));
    *to = sp[-1];
    sp = to;  // the value lies at sp[0]
    if (TVK_UNLIKELY(frames_.size() <= base_depth)) {
      stack_.set_top(sp);
      exit_value_ = *sp;
      return Exit::Return;
    }
    frame = &frames_.back();
    if (TVK_LIKELY(frame->proto_idx < caches_.protos.size() && !frame->return_at_ip.has_value())) {
      const ProtoEntry& pe = caches_.protos[frame->proto_idx];
      const VMValue* limit = stack_.limit_ptr();
      if (TVK_LIKELY(pe.proto != nullptr && sp + pe.room <= limit &&
                     frame->ip + kRoomSlack <= pe.room)) {
        code = pe.code;
        pc = code + frame->ip;
        consts = pe.consts;
        fpp = stk + frame->fp;  // above the top: every local access fails
        sp_guard = limit - pe.room;
        ++sp;
        TVK_NEXT();
      }
    }
    const VMValue v = *sp;
    stack_.set_top(sp);
    TVK_LOAD_FRAME();
    TVK_PUSH(v);
    TVK_NEXT();
  }
  const VMValue v = *--sp;
  TVK_SAVE();
  const Exit e = end_frame(v, base_depth, false);
  if (e != Exit::Step) return e;
  TVK_LOAD_FRAME();
  TVK_NEXT();
}
op_MakeClosure:
  TVK_HELPER(op_make_closure(TVK_PROTO(), opcode::arg_u16(w), opcode::arg_c(w)));
op_MakeMultiClosure:
  TVK_HELPER(op_make_multi_closure(TVK_PROTO(), opcode::arg_u16(w), opcode::arg_c(w)));
op_MakeList:
  TVK_HELPER(op_make_seq(opcode::arg_u16(w), SeqKind::List));
op_MakeVector:
  TVK_HELPER(op_make_seq(opcode::arg_u16(w), SeqKind::Vector));
op_MakeMap:
  TVK_HELPER(op_make_map(opcode::arg_u16(w)));
op_MakeSet:
  TVK_HELPER(op_make_set(opcode::arg_u16(w)));
op_PushHandler:
  TVK_HELPER(op_push_handler(TVK_PROTO(), TVK_IP(), opcode::arg_u16(w)));
op_PopHandler:
  if (!handlers_.empty()) handlers_.pop_back();
  TVK_NEXT();
op_Perform:
op_PerformOp: {
  if constexpr (!kSingle) {
    // The loop dispatches the operation itself, as its caller would on a yield, and goes on in
    // the handler's clause (or after the perform, when a host handler answered).
    TVK_HELPER(perform(TVK_PROTO(), w));
  } else {
    TVK_SAVE();
    auto r = op_perform(TVK_PROTO(), w);
    if (TVK_UNLIKELY(!r)) TVK_FAIL_SYNCED(std::move(r).error());
    yield_ = std::move(*r);
    return Exit::Yield;
  }
}
op_Resume: {
  TVK_NEED(2);
  const VMValue v = sp[-1];
  const VMValue k = sp[-2];
  sp -= 2;
  if (!k.is_heap_ref()) TVK_FAIL(VMError::type_error("expected continuation"));
  TVK_HELPER(resume_continuation(k.heap_key(), v));
}
op_CallNative:
  TVK_HELPER(do_call_native(opcode::arg_u16(w), opcode::arg_c(w)));
op_GetGlobalSlot: {
  const VMValue* g = globals_.data() + opcode::arg_u16(w);
  if (TVK_LIKELY(g < std::to_address(globals_.end())) && TVK_LIKELY(!g->is_unbound())) {
    TVK_PUSH(*g);
    TVK_NEXT();
  }
  TVK_FAIL(global_by_slot(opcode::arg_u16(w)).error());
}
op_MakeVariant:
  TVK_HELPER(op_make_variant(opcode::arg_u16(w), opcode::arg_c(w)));
op_invalid:
  // The copy holds invalid bytes as kInvalidInCopy: the report names the code's own.
  TVK_FAIL(VMError::invalid_opcode(opcode::op_byte(TVK_PROTO().code[TVK_IP() - 1])));

// ---- Fused instructions (see copy_for_loop) ----
// Single stepping runs the original word of a fused one.
op_unfused:
  w = TVK_PROTO().code[TVK_IP() - 1];
  goto* kDispatch[w & 0xffu];

// GetLocal A, then (the next word) Const X or GetLocal A, then Add or Sub. The second
// operand's pointer and whether it may be read.
#define TVK_SECOND_CONST consts + opcode::arg_u16(pc[0])
#define TVK_SECOND_CONST_OK true
#define TVK_SECOND_LOCAL fpp + opcode::arg_a(pc[0])
#define TVK_SECOND_LOCAL_OK y < sp
// The common head: stepping runs the original words; then the fast path's condition, both
// operands readable integers.
#define TVK_FUSED_INT_OPERANDS(SECOND)                                        \
  if (kSingle) goto op_unfused;                                               \
  const VMValue* x = fpp + opcode::arg_a(w);                                  \
  const VMValue* y = TVK_SECOND_##SECOND;                                     \
  if (TVK_LIKELY(x < sp && (TVK_SECOND_##SECOND##_OK) && x->is_int() && y->is_int()))
#define TVK_FUSED_ARITH(NAME, SECOND, FAST)                                   \
  op_##NAME: {                                                                \
    TVK_FUSED_INT_OPERANDS(SECOND) {                                          \
      TVK_PUSH(VMValue::integer(FAST(x->int_value(), y->int_value())));       \
      pc += 2;                                                                \
      TVK_NEXT();                                                             \
    }                                                                         \
    goto op_GetLocal;                                                         \
  }
  TVK_FUSED_ARITH(LocalConstAdd, CONST, wrap_add)
  TVK_FUSED_ARITH(LocalConstSub, CONST, wrap_sub)
  TVK_FUSED_ARITH(LocalLocalAdd, LOCAL, wrap_add)
  TVK_FUSED_ARITH(LocalLocalSub, LOCAL, wrap_sub)
#undef TVK_FUSED_ARITH
// The same operands, then a comparison and JumpIfFalse (the third word after this one).
#define TVK_FUSED_BRANCH(NAME, SECOND, CMP)                                   \
  op_##NAME: {                                                                \
    TVK_FUSED_INT_OPERANDS(SECOND) {                                          \
      const bool tvk_holds_ = x->int_value() CMP y->int_value();              \
      const uint32_t tvk_jw_ = pc[2];                                         \
      pc += 3;                                                                \
      if (!tvk_holds_) TVK_JUMP(tvk_jw_);                                     \
      TVK_NEXT();                                                             \
    }                                                                         \
    goto op_GetLocal;                                                         \
  }
  TVK_FUSED_BRANCH(LocalConstLtBranch, CONST, <)
  TVK_FUSED_BRANCH(LocalConstLeBranch, CONST, <=)
  TVK_FUSED_BRANCH(LocalConstGtBranch, CONST, >)
  TVK_FUSED_BRANCH(LocalConstGeBranch, CONST, >=)
  TVK_FUSED_BRANCH(LocalConstEqBranch, CONST, ==)
  TVK_FUSED_BRANCH(LocalLocalLtBranch, LOCAL, <)
  TVK_FUSED_BRANCH(LocalLocalLeBranch, LOCAL, <=)
  TVK_FUSED_BRANCH(LocalLocalGtBranch, LOCAL, >)
  TVK_FUSED_BRANCH(LocalLocalGeBranch, LOCAL, >=)
  TVK_FUSED_BRANCH(LocalLocalEqBranch, LOCAL, ==)
#undef TVK_FUSED_BRANCH
#undef TVK_FUSED_INT_OPERANDS
#undef TVK_SECOND_CONST
#undef TVK_SECOND_CONST_OK
#undef TVK_SECOND_LOCAL
#undef TVK_SECOND_LOCAL_OK
op_SetLocalPair: {
  // SetLocal A, SetLocal A': the top goes to the first, the value below it to the second,
  // in that order (the first may be the slot of the second value).
  if (kSingle) goto op_unfused;
  VMValue* x = fpp + opcode::arg_a(w);
  VMValue* y = fpp + opcode::arg_a(pc[0]);
  if (TVK_LIKELY(sp >= stk + 2 && x < sp - 1 && y < sp - 2)) {
    *x = sp[-1];
    *y = sp[-2];
    sp -= 2;
    pc += 1;
    TVK_NEXT();
  }
  goto op_SetLocal;
}
op_GlobalSlotCall: {
  // GetGlobalSlot X, Call: the global goes on as the callee and the Call word runs.
  if (kSingle) goto op_unfused;
  const VMValue* g = globals_.data() + opcode::arg_u16(w);
  if (TVK_LIKELY(g < std::to_address(globals_.end())) && TVK_LIKELY(!g->is_unbound())) {
    TVK_PUSH(*g);
    w = *pc++;
    goto op_Call;
  }
  goto op_GetGlobalSlot;
}

#undef TVK_IP
#undef TVK_LOAD_FRAME
#undef TVK_PROTO
#undef TVK_SAVE
#undef TVK_FAIL
#undef TVK_FAIL_SYNCED
#undef TVK_PUSH
#undef TVK_NEED
#undef TVK_JUMP
#undef TVK_COUNT_CALL
#undef TVK_DISPATCH
#undef TVK_NEXT
#undef TVK_BRANCH_ON
#undef TVK_HELPER
#undef TVK_RESUME_IF_CONTINUATION
}

#undef TVK_R1
#undef TVK_R4
#undef TVK_R16
#undef TVK_R64
#undef TVK_INVALID_196
#undef TVK_FUSED_OPS

template VM::Exit VM::interpret_loop<true>(size_t);
template VM::Exit VM::interpret_loop<false>(size_t);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

}  // namespace tarvolk::vm
