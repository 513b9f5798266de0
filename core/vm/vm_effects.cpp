// Effects: PushHandler, Perform / PerformOp, handler search and masking, the capture of a
// one-shot continuation, resumption, host handlers, and the in-place handling of effects whose
// handler lies outside a native's callback.
// Tested by tests/cpp/interp/effect_test.cpp and tests/cpp/compiler/effects_test.cpp.
//
// The model: deep handlers with one-shot continuations.
// - Perform finds the innermost unmasked handler H for the effect. Its installing frame I
//   stays; everything above H's prompt is captured: the stack from I's frame base (a copy of
//   I's locals included), a copy of I as the continuation's body frame (ending at H's
//   PopHandler), the frames above I, and H with the handlers above it. Every position is kept
//   relative, handler guards of captured clause frames included, so a continuation is
//   self-contained and may be reinstated anywhere.
// - The machine is cut back to H's prompt, H is masked (the clause's own performs go to outer
//   handlers) and the clause runs in a frame carrying a HandlerGuard.
// - Resuming pushes the captured values, frames and handlers on top of the resumer (H comes
//   back as a fresh entry delimiting the body frame). The body frame ends when it reaches H's
//   PopHandler and hands the body's value to the resumer; its reinstated handler goes with it.
// - A clause that resumes in tail position gives the resumption's value as its own, so the
//   clause frame goes and the captured state returns into the installing frame itself: the
//   common generator / state handler runs in constant space.
// - A clause that confines its continuation (marked by the compiler: the continuation is only
//   ever called in tail position, never stored, passed on or captured) holds the only
//   reference to it; once it has resumed it that way, the object is kept and filled again by
//   the next capture, so such a perform allocates nothing. Wherever a continuation can still be
//   reached, it is a fresh object and stays spent once resumed.
// - A handler clause that returns gives the value of the handled expression: the machine is
//   cut back to the prompt, H is removed and I continues after its PopHandler. When I is
//   itself the body frame of a resumption of the same handled expression, that body ends with
//   the value instead (it is the value of the resumption that reinstated it).
// - A handler whose installing frame lies below the innermost nested C++ loop (a native's
//   callback, a guard) cannot capture the native's C++ frame. Its clause runs in place on top
//   of the performing code, with H and every handler above it masked: resuming in tail
//   position of the clause simply continues after the perform; returning abandons the native
//   calls in between (an unwind that travels out as an error until the loop holding I
//   completes the abortive return); anything else is a catchable error, and so is resuming
//   the continuation once its native call has ended (it can no longer be continued).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/opcode.h"
#include "core/vm/interp_util.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

using interp::cat;
using interp::internal_error;

namespace {

uint32_t u32(size_t v) { return static_cast<uint32_t>(v); }

// Only buffers of moderate capacity are kept as spares, so a deep capture does not pin its
// memory.
constexpr size_t kMaxSpareCapacity = 256;

template <class T>
std::vector<T> take_spare(std::vector<T>& slot) {
  std::vector<T> v = std::move(slot);  // leaves the slot empty
  v.clear();
  return v;
}

template <class T>
void keep_spare(std::vector<T>& slot, std::vector<T>& v) {
  if (v.capacity() > slot.capacity() && v.capacity() <= kMaxSpareCapacity) {
    v.clear();
    slot = std::move(v);
  }
}

// Gives a spent continuation's buffers to the next capture, or frees them: a spent
// continuation holds nothing.
template <class T>
void keep_or_free(std::vector<T>& slot, std::vector<T>& v) {
  keep_spare(slot, v);
  std::vector<T>().swap(v);
}

// Empties a buffer of a continuation object kept for reuse; only a moderate one keeps its room.
// Whether it gave its room back.
template <class T>
bool empty_keeping_room(std::vector<T>& v) {
  if (v.capacity() > kMaxSpareCapacity) {
    std::vector<T>().swap(v);
    return true;
  }
  v.clear();
  return false;
}

// Moves the stack and frame positions of frames and handlers (fp, prompt_sp, prompt_frame,
// those of a handler guard included) by fixed amounts, leaving every other field as it is: a
// capture makes them relative to its base (the installing frame's stack base and index), a
// resumption absolute at the base it reinstates at. The sums wrap modulo 2^32, so adding the
// negated base takes a position down to its offset.
struct Rebase {
  uint32_t sp = 0;     // added to stack positions
  uint32_t frame = 0;  // added to frame positions

  static Rebase relative_to(uint32_t sp_base, uint32_t frame_base) {
    return {0u - sp_base, 0u - frame_base};
  }
  static Rebase absolute_at(uint32_t sp_base, uint32_t frame_base) { return {sp_base, frame_base}; }

  void operator()(CallFrame& f) const {
    f.fp += sp;
    if (f.handler_guard) {
      f.handler_guard->prompt_sp += sp;
      f.handler_guard->prompt_frame += frame;
    }
  }
  void operator()(Handler& h) const {
    h.prompt_sp += sp;
    h.prompt_frame += frame;
  }
};

// The addresses of a continuation's buffers, to tell whether one of them grew.
class Blocks {
 public:
  explicit Blocks(const Continuation& c)
      : values_(c.stack_segment.data()), frames_(c.frames.data()), handlers_(c.handlers.data()) {}
  bool moved(const Continuation& c) const {
    return values_ != c.stack_segment.data() || frames_ != c.frames.data() ||
           handlers_ != c.handlers.data();
  }

 private:
  const VMValue* values_;
  const CallFrame* frames_;
  const Handler* handlers_;
};

// Charges a continuation's cell anew once its buffers changed (out of the way of the usual
// capture and resumption, which change none).
[[gnu::cold, gnu::noinline]] void recharge(Heap& heap, HeapKey key) { heap.recharge(key); }

template <class Spare>
void recycle(Spare& spare, Continuation& c) {
  keep_or_free(spare.values, c.stack_segment);
  keep_or_free(spare.frames, c.frames);
  keep_or_free(spare.handlers, c.handlers);
}

}  // namespace

// =============================================================================================
// Instructions
// =============================================================================================

// The Effect object a global names: its id, or UndefinedGlobal / "expected effect". The
// name's slot comes from a small cache in front of the name table.
Result<EffectId, VMError> VM::effect_global(InternKey name) {
  EffectSlotEntry& entry = caches_.effect_slots[name.index % kEffectSlotCacheSize];
  const uint64_t tag = uint64_t{name.index} + 1;
  if (entry.name != tag) {
    const std::optional<uint32_t> slot = global_slot(name);
    if (!slot) return Err(VMError::undefined_global(std::string(interner_.resolve(name))));
    entry.name = tag;
    entry.slot = *slot;
  }
  const VMValue v = entry.slot < globals_.size() ? globals_[entry.slot] : VMValue::unbound();
  if (v.is_heap_ref() && entry.effect == v.heap_key()) return Ok(entry.id);
  if (v.is_unbound()) return Err(VMError::undefined_global(std::string(interner_.resolve(name))));
  const HeapObject* o = v.is_heap_ref() ? heap_.get(v.heap_key()) : nullptr;
  const Effect* e = o ? o->as_effect() : nullptr;
  if (e == nullptr) return Err(VMError::type_error("expected effect"));
  entry.effect = v.heap_key();
  entry.id = e->id;
  return Ok(e->id);
}

uint32_t VM::abort_ip_after(const Prototype& p, uint32_t ip) {
  int depth = 1;
  for (size_t i = ip; i < p.code.size(); ++i) {
    const uint8_t op = opcode::op_byte(p.code[i]);
    if (op == static_cast<uint8_t>(OpCode::PushHandler)) ++depth;
    if (op == static_cast<uint8_t>(OpCode::PopHandler) && --depth == 0) return u32(i + 1);
  }
  return u32(p.code.size());
}

// The handler value is taken off the stack first, so a failed installation leaves the stack
// as a successful one would. The failure is remembered (failed_install_): a handler that
// resumes it gives the value of the whole with-handler form, whose body and handler removal
// then never run (the removal would otherwise take away a handler it did not install).
Result<void, VMError> VM::op_push_handler(const Prototype& p, uint32_t ip, uint16_t x) {
  if (stack_.empty()) return Err(VMError::stack_underflow());
  const VMValue h = stack_.back();
  stack_.pop_back();
  const uint64_t cache_key = (uint64_t{frames_.back().proto_idx} << 32) | ip;
  auto [it, fresh] = caches_.abort_ip.try_emplace(cache_key, 0);
  if (fresh) {
    it->second = abort_ip_after(p, ip);
    caches_.note_keyed(frames_.back().proto_idx);
  }
  const uint32_t abort_ip = it->second;
  Result<Handler, VMError> handler = make_handler(p, x, h);
  if (!handler) {
    failed_install_ = FailedInstall{u32(frames_.size()), frames_.back().proto_idx, ip, abort_ip};
    return Err(std::move(handler).error());
  }
  handler->prompt_sp = u32(stack_.size());
  handler->prompt_frame = u32(frames_.size());
  handler->abort_ip = abort_ip;
  handlers_.push_back(*handler);
  return Ok();
}

// The handler for the effect that constant `x` names, with handler value `h` (a closure, a
// dispatch table or nil); its positions are the caller's to fill.
Result<Handler, VMError> VM::make_handler(const Prototype& p, uint16_t x, VMValue h) {
  if (x >= p.constants.size()) return Err(internal_error("constant index out of range"));
  const VMValue c = p.constants[x];
  Handler handler;
  if (c.is_symbol()) {
    handler.effect_id = TVK_TRY(effect_global(c.intern_key()));
  } else if (c.is_heap_ref()) {
    const HeapObject* o = heap_.get(c.heap_key());
    const Effect* e = o ? o->as_effect() : nullptr;
    if (e == nullptr) return Err(VMError::type_error("expected effect"));
    handler.effect_id = e->id;
  } else {
    return Err(VMError::type_error("expected symbol or effect for handler"));
  }
  if (h.is_heap_ref()) {
    const HeapObject* o = heap_.get(h.heap_key());
    if (o != nullptr && o->as_closure() != nullptr) {
      const Closure* cl = o->as_closure();
      if (!cl->clauses || cl->clauses->empty()) return Err(VMError::not_callable());
      handler.handler_closure = h.heap_key();
    } else if (o != nullptr && o->as_map() != nullptr) {
      handler.dispatch_table = h.heap_key();
    } else {
      return Err(VMError::type_error("expected closure or map for handler"));
    }
  } else if (!h.is_nil()) {
    return Err(VMError::type_error("expected closure, map, or nil for handler"));
  }
  return Ok(handler);
}

// The effect a Perform / PerformOp word names, with the operation's name in `op_name`.
Result<EffectId, VMError> VM::perform_target(const Prototype& p, uint32_t w, InternKey& op_name) {
  const auto symbol_at = [&](uint32_t idx) -> std::optional<InternKey> {
    if (idx < p.constants.size() && p.constants[idx].is_symbol()) return p.constants[idx].intern_key();
    return std::nullopt;
  };
  InternKey effect_name;
  if (opcode::op_byte(w) == static_cast<uint8_t>(OpCode::Perform)) {
    const auto e = symbol_at(opcode::arg_u16(w));
    if (!e) return Err(VMError::type_error("expected symbol for effect"));
    effect_name = op_name = *e;
  } else {
    const auto e = symbol_at(opcode::arg_a(w));
    if (!e) return Err(VMError::type_error("expected symbol for effect"));
    const auto o = symbol_at(opcode::arg_b(w));
    if (!o) return Err(VMError::type_error("expected symbol for operation"));
    effect_name = *e;
    op_name = *o;
  }
  // The usual case: the name's global still holds the effect it held last time.
  const EffectSlotEntry& entry = caches_.effect_slots[effect_name.index % kEffectSlotCacheSize];
  if (entry.name == uint64_t{effect_name.index} + 1 && entry.slot < globals_.size()) {
    const VMValue v = globals_[entry.slot];
    if (v.is_heap_ref() && entry.effect == v.heap_key()) return Ok(entry.id);
  }
  return effect_global(effect_name);
}

Result<StepResult, VMError> VM::op_perform(const Prototype& p, uint32_t w) {
  InternKey op_name;
  const EffectId id = TVK_TRY(perform_target(p, w, op_name));
  return Ok(StepResult::yield(id, op_name, take_perform_args(w)));
}

Result<void, VMError> VM::perform(const Prototype& p, uint32_t w) {
  InternKey op_name;
  const EffectId id = TVK_TRY(perform_target(p, w, op_name));
  return handle_effect(id, op_name, take_perform_args(w));
}

std::vector<VMValue> VM::take_perform_args(uint32_t w) {
  const size_t n = std::min<size_t>(opcode::arg_c(w), stack_.size());
  std::vector<VMValue> args = take_spare(spare_.args);
  args.reserve(n + 1);  // room for the continuation that dispatch appends
  args.assign(stack_.end() - n, stack_.end());
  stack_.truncate(stack_.size() - n);
  return args;
}

// =============================================================================================
// Dispatch and capture
// =============================================================================================

Result<void, VMError> VM::handle_effect(EffectId id, InternKey op_name, std::vector<VMValue> args) {
  size_t i = handlers_.size();
  while (i > 0 && (handlers_[i - 1].effect_id != id || handlers_[i - 1].masked)) --i;
  if (i == 0) {
    // No program handler: a host handler answers, Resume and Abort alike.
    const std::shared_ptr<const HostHandler> host = native_handler(id);
    if (!host) return Err(VMError::effect_not_handled(id, effect_name_by_id(id)));
    const size_t at = stack_.size();
    for (const VMValue& v : args) stack_.push_back(v);  // rooted while the host runs
    Result<HandlerAction, VMError> r = (*host)(*this, op_name, args);
    stack_.truncate(at);
    if (!r) return Err(std::move(r).error());
    stack_.push_back(r->value);
    return Ok();
  }
  --i;
  const Handler h = handlers_[i];

  // The closure, chosen before anything changes.
  std::optional<HeapKey> closure;
  if (h.dispatch_table && caches_.dispatch.table == h.dispatch_table &&
      caches_.dispatch.op_name == op_name) {
    closure = caches_.dispatch.closure;
  } else if (h.dispatch_table) {
    const HeapObject* t = heap_.get(*h.dispatch_table);
    const VMMap* table = t ? t->as_map() : nullptr;
    if (table == nullptr) return Err(VMError::type_error("expected dispatch table map"));
    const VMValue* c = table->find(VMValue::symbol(op_name));
    if (c == nullptr || !c->is_heap_ref()) {
      return Err(VMError::operation_not_handled(id, effect_name_by_id(id),
                                                std::string(interner_.resolve(op_name))));
    }
    closure = c->heap_key();
    caches_.dispatch = DispatchCacheEntry{h.dispatch_table, op_name, *closure};
  } else {
    closure = h.handler_closure;
  }
  if (!closure) return Err(VMError::type_error("handler closure is None"));
  if (h.prompt_frame == 0 || h.prompt_frame > frames_.size() || h.prompt_sp > stack_.size() ||
      frames_[h.prompt_frame - 1].fp > h.prompt_sp) {
    return Err(internal_error("handler prompt outside the machine"));
  }

  const size_t installer = h.prompt_frame - 1;
  const size_t boundary = boundaries_.empty() ? 0 : boundaries_.back();
  if (installer < boundary) return handle_in_place(i, *closure, std::move(args));

  // ---- Capture (everything still in place) ----
  const CallFrame& f0 = frames_[installer];
  const uint32_t base_sp = f0.fp;
  for (size_t fi = installer + 1; fi < frames_.size(); ++fi) {
    const auto& g = frames_[fi].handler_guard;
    if (g && find_in_place(g->continuation_key) != kNoInPlace) {
      return Err(VMError::value_error("cannot capture a continuation across a native call"));
    }
  }
  // The object: the one kept for reuse, else a fresh one (a collection point first: the
  // operation's arguments are off the stack, all else is still live). Filled in place; nothing
  // below allocates on the heap, so the reference stays valid.
  HeapKey kk;
  if (spare_continuation_) {
    kk = *spare_continuation_;
    spare_continuation_.reset();
  } else {
    collection_point([&](std::vector<HeapKey>& out) { push_heap_keys(args, out); });
    Continuation fresh;
    fresh.stack_segment = take_spare(spare_.values);
    fresh.frames = take_spare(spare_.frames);
    fresh.handlers = take_spare(spare_.handlers);
    kk = heap_.alloc_no_gc(HeapObject(std::move(fresh)));
  }
  Continuation& k = *heap_.get_mut(kk)->as_continuation();
  // The cell's charge follows the buffers' room (GcCell::outside_bytes): it changes only when
  // one of them grows, which a capture into a kept object seldom needs. A buffer grows at most
  // once below, into a new block taken while the old one is still held: a new address.
  const Blocks blocks(k);
  k.resumed = false;
  k.native_call_ended = false;
  k.frames.clear();
  k.handlers.clear();
  k.stack_segment.assign(stack_.begin() + base_sp, stack_.end());
  // The installing frame and those above it, then the matched handler and those above it, as
  // they are but for their positions. The installing frame's copy, the body frame, runs the
  // rest of the handled body and ends at H's PopHandler; a guard of the installing frame refers
  // below the capture and stays with it.
  const Rebase to_relative = Rebase::relative_to(base_sp, u32(installer));
  // The continuation keeps the numbers of its frames' prototypes (a handler's are its closure's):
  // they may outlive the run.
  k.frames.reserve(frames_.size() - installer);
  for (size_t fi = installer; fi < frames_.size(); ++fi) {
    to_relative(k.frames.emplace_back(frames_[fi]));
    note_escape(frames_[fi].proto_idx);
  }
  k.frames[0].handler_guard.reset();
  k.frames[0].return_at_ip = h.abort_ip > 0 ? h.abort_ip - 1 : 0;
  k.handlers.reserve(handlers_.size() - i);
  for (size_t hi = i; hi < handlers_.size(); ++hi) {
    to_relative(k.handlers.emplace_back(handlers_[hi]));  // H unmasked, as the search found it
  }
  k.prompt_sp = h.prompt_sp;
  k.prompt_frame = h.prompt_frame;
  k.body_proto = f0.proto_idx;
  k.body_ip = f0.ip;
  k.body_fp = f0.fp;
  if (blocks.moved(k)) recharge(heap_, kk);
  TVK_ASSERT(heap_.charge_is_current(kk));

  // ---- Cut back to the prompt; the handler stays, masked ----
  stack_.truncate(h.prompt_sp);
  frames_.resize(h.prompt_frame);
  handlers_.resize(i + 1);
  handlers_[i].masked = true;

  args.push_back(VMValue::heap_ref(kk));
  if (auto r = enter_handler_clause(*closure, args); !r) {
    // The clause rejected its arguments: put everything back as it was at the perform, so the
    // error stands at the perform. The continuation is spent. (The general call may have
    // inserted objects: the continuation is looked up again.)
    Continuation* c = heap_.get_mut(kk)->as_continuation();
    reinstate(*c, base_sp, u32(installer), true);
    c->resumed = true;
    handlers_[i].masked = false;
    return r;
  }
  frames_.back().handler_guard = HandlerGuard{kk, h.prompt_sp, h.prompt_frame, h.abort_ip};
  keep_spare(spare_.args, args);
  return Ok();
}

// Starts a handler clause over `args` (the operation's arguments and the continuation). A
// closure whose clause for that many arguments has plain parameters (known from the call
// cache) is entered directly: its arguments and Nil-filled locals go on the stack and its frame
// on top. Anything else, or a machine at its limits, goes through the general call (which
// selects and binds the clause, or reports the limit).
Result<void, VMError> VM::enter_handler_clause(HeapKey closure, std::span<const VMValue> args) {
  const uint32_t argc = u32(args.size());
  const CallCacheEntry* ce = &caches_.call[closure.index & (kCallCacheSize - 1)];
  if (ce->key != closure.packed() || ce->argc != argc) ce = fill_call_cache(closure, argc);
  const size_t n = ce == nullptr ? 0 : std::max<size_t>(argc, ce->locals);
  if (ce == nullptr || frames_.size() >= kMaxFrames || stack_.size() + n > kMaxStackValues) {
    return call_closure_with_args(closure, args);
  }
  const size_t base = stack_.size();
  stack_.ensure_room(n);
  VMValue* top = stack_.top_ptr();
  std::copy(args.begin(), args.end(), top);
  std::fill(top + argc, top + n, VMValue());
  stack_.set_top(top + n);
  reserve_frames(1);
  push_entered_frame(u32(base), ce->proto_idx, closure);
  return Ok();
}

// Pushes a continuation's values, frames and handlers with their positions based at stack
// height `sp_base` and frame index `frame_base` (where its body frame goes). With `skip_body`
// the body frame, the values below the prompt and the matched handler are left out: the
// capture is undone in place (they are still there).
void VM::reinstate(const Continuation& c, uint32_t sp_base, uint32_t frame_base, bool skip_body) {
  const size_t first_value = skip_body ? c.prompt_sp - c.body_fp : 0;
  // Undoing a capture made right in the installing frame (the usual perform in a handled
  // body): nothing lies above the prompt.
  if (skip_body && c.frames.size() == 1 && c.handlers.size() == 1 &&
      first_value >= c.stack_segment.size()) {
    return;
  }
  reserve_frames(c.frames.size());
  stack_.ensure_room(c.stack_segment.size() - first_value);
  for (size_t v = first_value; v < c.stack_segment.size(); ++v) stack_.push_back(c.stack_segment[v]);
  const Rebase to_absolute = Rebase::absolute_at(sp_base, frame_base);
  for (size_t fi = skip_body ? 1 : 0; fi < c.frames.size(); ++fi) {
    CallFrame& f = frames_.push_unchecked();  // room reserved above
    f = c.frames[fi];
    to_absolute(f);
  }
  for (size_t hi = skip_body ? 1 : 0; hi < c.handlers.size(); ++hi) {
    to_absolute(handlers_.emplace_back(c.handlers[hi]));
  }
}

Result<void, VMError> VM::resume_continuation(HeapKey key, VMValue value) {
  HeapObject* o = heap_.get_mut(key);
  Continuation* c = o ? o->as_continuation() : nullptr;
  if (c == nullptr) return Err(VMError::type_error("expected continuation"));
  if (c->resumed) {
    if (c->native_call_ended) {
      return Err(VMError::value_error(
          "cannot resume a continuation across a native call that has returned"));
    }
    return Err(VMError::invalid_continuation());
  }
  if (const size_t rec = find_in_place(key); rec != kNoInPlace) return resume_in_place(key, value, rec);
  if (frames_.size() + c->frames.size() > kMaxFrames) return Err(frame_limit_error());
  if (stack_.size() + c->stack_segment.size() > kMaxStackValues) return Err(frame_limit_error());
  // The handler clause that received the continuation resumes it in tail position (the usual
  // `(k v)` at its end): the clause's value would be the resumption's, which is the handled
  // body's, so the clause frame is dropped and the captured computation goes back into the
  // installing frame, still in place below it, with the matched handler unmasked again. The
  // handled expression runs on as if never interrupted; a chain of such performs keeps no
  // frames and no handler copies.
  const auto tail_of_own_clause = [&]() -> bool {
    const CallFrame& f = frames_.back();
    if (!f.handler_guard || f.handler_guard->continuation_key != key || f.return_at_ip) return false;
    const HandlerGuard& g = *f.handler_guard;
    if (g.prompt_frame == 0 || size_t{g.prompt_frame} + 1 != frames_.size()) return false;
    if (g.prompt_frame != c->prompt_frame || g.prompt_sp != c->prompt_sp) return false;
    const size_t installer = g.prompt_frame - 1;
    if (!boundaries_.empty() && installer < boundaries_.back()) return false;
    const CallFrame& i = frames_[installer];
    if (i.fp != c->body_fp || i.proto_idx != c->body_proto || i.ip != c->body_ip) return false;
    if (c->frames.empty() || c->handlers.empty() || c->body_fp > c->prompt_sp) return false;
    if (c->prompt_sp - c->body_fp > c->stack_segment.size() || stack_.size() < g.prompt_sp) {
      return false;
    }
    if (handlers_.empty()) return false;
    const Handler& h = handlers_.back();
    if (!h.masked || h.prompt_frame != g.prompt_frame || h.prompt_sp != g.prompt_sp ||
        h.abort_ip != g.abort_ip || h.effect_id != c->handlers[0].effect_id) {
      return false;
    }
    return tail_position_resume();
  };
  // One-shot: the captured state goes onto the stacks and the object keeps none of it (its
  // buffers serve the next capture). Nothing below allocates on the heap, so `c` stays valid.
  c->resumed = true;
  if (!frames_.empty() && tail_of_own_clause()) {
    // A clause that confines its continuation held the only reference to it: the object is
    // kept for the next capture.
    const Prototype* clause = proto_at(frames_.back().proto_idx);
    const bool reusable =
        clause != nullptr && clause->confines_continuation && !spare_continuation_;
    const uint32_t installer = c->prompt_frame - 1;
    frames_.pop_back();  // the clause: its value would have been the resumption's
    stack_.truncate(c->prompt_sp);
    handlers_.back().masked = false;
    reinstate(*c, c->body_fp, installer, true);
    stack_.push_back(value);
    if (reusable) {
      // The object keeps its room (and its charge) unless a buffer was too big to keep.
      const bool freed = empty_keeping_room(c->stack_segment) | empty_keeping_room(c->frames) |
                         empty_keeping_room(c->handlers);
      if (freed) recharge(heap_, key);
      TVK_ASSERT(heap_.charge_is_current(key));
      spare_continuation_ = key;
      return Ok();
    }
  } else {
    reinstate(*c, u32(stack_.size()), u32(frames_.size()), false);
    stack_.push_back(value);
  }
  recycle(spare_, *c);  // the buffers go: their charge with them
  recharge(heap_, key);
  TVK_ASSERT(heap_.charge_is_current(key));
  return Ok();
}

// =============================================================================================
// In-place handling across native calls
// =============================================================================================

size_t VM::find_in_place(HeapKey k) const {
  for (size_t i = in_place_.size(); i > 0; --i) {
    if (in_place_[i - 1].continuation == k) return i - 1;
  }
  return kNoInPlace;
}

// Drops record `index` (which must be the last one) and spends its continuation: one that
// resume_in_place has not resumed is given up with its native call. With `restore_masks` the
// masking it did is undone on the handlers still installed.
void VM::finish_in_place(size_t index, bool restore_masks) {
  const InPlaceHandling rec = std::move(in_place_[index]);
  in_place_.erase(in_place_.begin() + static_cast<ptrdiff_t>(index));
  if (restore_masks) {
    for (size_t j = 0; j < rec.saved_masks.size(); ++j) {
      const size_t hi = rec.handler_idx + j;
      if (hi < handlers_.size()) handlers_[hi].masked = rec.saved_masks[j];
    }
  }
  if (HeapObject* o = heap_.get_mut(rec.continuation)) {
    if (Continuation* c = o->as_continuation(); c != nullptr && !c->resumed) {
      c->resumed = true;
      c->native_call_ended = true;
    }
  }
}

Result<void, VMError> VM::handle_in_place(size_t i, HeapKey closure, std::vector<VMValue> args) {
  const Handler h = handlers_[i];
  Continuation k;
  k.prompt_sp = h.prompt_sp;
  k.prompt_frame = h.prompt_frame;
  collection_point([&](std::vector<HeapKey>& out) { push_heap_keys(args, out); });
  const HeapKey kk = heap_.alloc_no_gc(HeapObject(std::move(k)));
  InPlaceHandling rec;
  rec.continuation = kk;
  rec.perform_sp = u32(stack_.size());
  rec.perform_frames = u32(frames_.size());
  rec.handler_idx = u32(i);
  // The clause sees neither its own handler nor those inside its handled expression.
  for (size_t hi = i; hi < handlers_.size(); ++hi) {
    rec.saved_masks.push_back(handlers_[hi].masked);
    handlers_[hi].masked = true;
  }
  in_place_.push_back(std::move(rec));
  args.push_back(VMValue::heap_ref(kk));
  if (auto r = call_closure_with_args(closure, args); !r) {
    finish_in_place(find_in_place(kk), true);
    return r;
  }
  frames_.back().handler_guard = HandlerGuard{kk, h.prompt_sp, h.prompt_frame, h.abort_ip};
  return Ok();
}

// Whether the innermost frame resumes in tail position: the resuming instruction is a
// TailCall, or what follows it (through unconditional jumps) is Return.
bool VM::tail_position_resume() {
  const CallFrame& f = frames_.back();
  const Prototype* p = proto_at(f.proto_idx);
  if (p == nullptr || f.ip == 0 || f.ip > p->code.size()) return false;
  if (opcode::op_byte(p->code[f.ip - 1]) == static_cast<uint8_t>(OpCode::TailCall)) return true;
  uint32_t ip = f.ip;
  for (int hops = 0; hops < 16 && ip < p->code.size(); ++hops) {
    const uint32_t w = p->code[ip];
    const uint8_t op = opcode::op_byte(w);
    if (op == static_cast<uint8_t>(OpCode::Return)) return true;
    if (op != static_cast<uint8_t>(OpCode::Jump)) return false;
    ip = static_cast<uint32_t>(ip + 1 + static_cast<uint32_t>(static_cast<int32_t>(opcode::arg_i16(w))));
  }
  return false;
}

Result<void, VMError> VM::resume_in_place(HeapKey key, VMValue value, size_t index) {
  const InPlaceHandling& rec = in_place_[index];
  const bool from_clause = frames_.size() == size_t{rec.perform_frames} + 1 &&
                           frames_.back().handler_guard &&
                           frames_.back().handler_guard->continuation_key == key;
  if (!from_clause || index + 1 != in_place_.size() || !tail_position_resume()) {
    return Err(VMError::value_error(
        "a continuation whose handler lies outside a native call can only be resumed in tail "
        "position of its handler clause"));
  }
  // The clause ends here; the perform yields the value where it stands.
  heap_.get_mut(key)->as_continuation()->resumed = true;
  const uint32_t perform_sp = rec.perform_sp, perform_frames = rec.perform_frames;
  frames_.resize(perform_frames);
  stack_.truncate(perform_sp);
  drop_handlers_above(perform_frames);
  finish_in_place(index, true);
  if (!boundaries_.empty() && perform_frames <= boundaries_.back()) {
    // The error of a callee without frames of its own, offered in a loop of its own
    // (VM::offer_in_place): nothing of that loop is left to go on with, the value is its
    // result. The loop stops on the error below and returns the value instead.
    callback_value_ = value;
    return Err(internal_error("a resumed callback's value outside its loop"));
  }
  stack_.push_back(value);
  return Ok();
}

// Completes a pending unwind when the handler's installing frame belongs to this loop.
bool VM::complete_unwind(size_t base_depth) {
  const Unwind u = *unwind_;
  if (u.prompt_frame == 0 || u.prompt_frame - 1 < base_depth || u.prompt_frame > frames_.size()) {
    return false;
  }
  unwind_.reset();
  abort_to_installer(u.value, u.prompt_sp, u.prompt_frame, u.abort_ip, u.handler_idx);
  return true;
}

}  // namespace tarvolk::vm
