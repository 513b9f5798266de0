// The call protocol: Call / TailCall dispatch over every callable kind, native calls, closure
// calls in place and with an argument list, clause selection with guards, the run-time pattern
// matcher, rest lists and VM::apply.
// Tested by tests/cpp/interp/call_test.cpp (the pattern matcher through its clause patterns).
//
// Rooting: arguments and the locals a clause is binding always lie on the value stack (the
// locals in a scratch area above the arguments), so every collection point of a call (rest
// lists, guards) finds them among the roots. Pattern matching itself runs with collection
// inhibited: the one-character strings and rest lists it makes are bound into the scratch
// locals before anything could collect.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/opcode.h"
#include "core/vm/interp_util.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

using interp::cat;
using interp::internal_error;

namespace {

bool accepts(const ClauseInfo& c, uint32_t argc) {
  return c.is_variadic ? argc >= c.arity : argc == c.arity;
}

// Plain parameters: no patterns, or Bind 0, Bind 1, ... in order.
bool is_simple_sequential_binding(const std::vector<CompiledPattern>& patterns) {
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].kind != CompiledPattern::Kind::Bind || patterns[i].slot != i) return false;
  }
  return true;
}

// Arguments of a native call, copied off the stack: natives may call back into the machine,
// which moves the stack. Small calls need no allocation.
class NativeArgs {
 public:
  NativeArgs(const VMValue* first, size_t n) : n_(n) {
    if (n <= kInline) {
      std::copy(first, first + n, inline_);
    } else {
      heap_.assign(first, first + n);
    }
  }
  std::span<const VMValue> span() const {
    return n_ <= kInline ? std::span<const VMValue>(inline_, n_) : std::span<const VMValue>(heap_);
  }

 private:
  static constexpr size_t kInline = 8;
  size_t n_;
  VMValue inline_[kInline];
  std::vector<VMValue> heap_;
};

constexpr unsigned kMaxPatternDepth = 1000;

}  // namespace

// =============================================================================================
// Natives
// =============================================================================================

// A static native is where running out of memory can fail cleanly: the persistent structures
// it builds are immutable (a failed update leaves the old version and frees what it had made),
// the heap's insertions leave the arena unchanged when they fail, and it changes the machine's
// stacks only through calls that restore them. So inside one, an accounted allocation past
// the budget throws, and that (or any bad_alloc) becomes the memory-limit error here, unless
// it came out of a callback's loop (VM::apply or a guard: its LoopScope counted the exception):
// what that loop was doing is unknown, and the exception travels on. A host function runs
// foreign code: there nothing throws for the budget.
//
// Before the error is reported, a collection tries to make room, where the native's caller
// allows one: the memory the native found missing may be garbage. A native that ran no
// program code has changed nothing but the heap, so it then runs once more; one that called
// back may have done what must not be done twice, and reports the error.
NativeResult VM::call_native_by_idx(uint32_t idx, std::span<const VMValue> args) {
  if (idx >= natives_.size()) return call_host_function(idx - natives_.size(), args);
  const uint64_t calls_before = callbacks_;
  for (bool again = false;; again = true) {
    const uint32_t thrown_out = loops_left_by_exception_;
    try {
      memory::FailScope may_fail(true);
      return natives_[idx].func(*this, args);
    } catch (const std::bad_alloc&) {
      if (loops_left_by_exception_ != thrown_out) throw;
    }
    if (again || !collect_before_running_again(args, calls_before)) {
      return Err(memory_limit_error());
    }
  }
}

bool VM::collect_before_running_again(std::span<const VMValue> args, uint64_t calls_before) {
  if (heap_.gc_inhibit_depth() > 1 || callbacks_ != calls_before) return false;
  GcAllowScope allow(heap_);  // the native's bracket: its caller allows collection
  return collect_holding(args);
}

bool VM::collect_holding(std::span<const VMValue> held) {
  if (heap_.gc_inhibit_depth() != 0) return false;
  heap_.collect({}, held);
  memory::collect_idle_machines();  // the garbage may be another engine's
  return true;
}

// The return of a native called through apply (the callback of another native, say) is the
// collection point its own allocations deferred, as do_call_native's is for a native called
// from code: without it a native walking with a built-in as its callback (`(reduce conj #{}
// coll)`) would free nothing of what the built-in makes and drops. Its arguments stay rooted
// besides the result, as they were during the call: the calling native may still hold them.
Result<void, VMError> VM::native_callee_returned(std::span<const VMValue> args, VMValue result) {
  extra_roots_.clear();
  push_heap_key(result, extra_roots_);
  if (memory::under_pressure()) TVK_TRY(relieve_memory(extra_roots_, 0, args));
  if (heap_.needs_gc()) heap_.collect(extra_roots_, args);
  return Ok();
}

NativeResult VM::call_host_function(size_t index, std::span<const VMValue> args) {
  if (index >= dynamic_natives_.size()) return Err(internal_error("native index out of range"));
  // Our own share of the callable: the host may change the table during the call.
  const std::shared_ptr<const HostFunction> f = dynamic_natives_[index].func;
  // Released only once no value names it (sweep_host_functions): never reached from code.
  if (!f) return Err(internal_error("host function released"));
  memory::FailScope no_fail(false);
  struct Bracket {  // host_bracket_ for the call's life
    uint32_t& at;
    const uint32_t saved;
    Bracket(uint32_t& a, uint32_t depth) : at(a), saved(a) { at = depth; }
    ~Bracket() { at = saved; }
  } bracket(host_bracket_, heap_.gc_inhibit_depth());
  return (*f)(*this, args);
}

Result<void, VMError> VM::do_call_native(uint32_t native_idx, uint32_t argc) {
  const size_t n = std::min<size_t>(argc, stack_.size());
  const NativeArgs args(stack_.end() - n, n);
  stack_.truncate(stack_.size() - n);
  NativeResult r = [&] {
    GcInhibitScope bracket(heap_);
    return call_native_by_idx(native_idx, args.span());
  }();
  if (!r) return Err(std::move(r).error());
  // A native that swallowed the abandonment of its callback still ends here.
  if (unwind_) return Err(unwind_error());
  TVK_TRY(memory_point(*r));  // before the push: a failure leaves the call's inputs consumed
  stack_.push_back(*r);
  // The native's own allocations could not collect; its return, with the result on the stack,
  // is the collection point they deferred. Without it a loop whose only allocations happen in
  // natives (building a map with assoc, say) would never free its discarded values.
  maybe_collect();
  return Ok();
}

// =============================================================================================
// Call and TailCall
// =============================================================================================

VMValue VM::keyword_lookup(InternKey k, VMValue target, VMValue dflt) const {
  if (!target.is_heap_ref()) return dflt;
  const HeapObject* o = heap_.get(target.heap_key());
  if (o == nullptr) return dflt;
  if (const VMMap* m = o->as_map()) {
    const VMValue* v = m->find(VMValue::keyword(k));
    return v ? *v : dflt;
  }
  if (const VariantInstance* inst = o->as_variant()) {
    const TypeDef* t = type_registry_.get(inst->type_id());
    if (t == nullptr || inst->variant_index() >= t->variants.size()) return dflt;
    const VariantDef& vd = t->variants[inst->variant_index()];
    auto it = vd.field_index.find(k);
    if (it == vd.field_index.end() || it->second >= inst->fields.size()) return dflt;
    return inst->fields[it->second];
  }
  return dflt;
}

Result<void, VMError> VM::do_call(uint32_t argc, bool tail) {
  if (stack_.empty()) return Err(VMError::stack_underflow());
  const VMValue callee = stack_.back();
  stack_.pop_back();
  // take argc: the top min(argc, height) values in stack order
  auto take = [&](std::vector<VMValue>& out) {
    const size_t n = std::min<size_t>(argc, stack_.size());
    out.assign(stack_.end() - n, stack_.end());
    stack_.truncate(stack_.size() - n);
  };

  switch (callee.tag()) {
    case ValueTag::Keyword: {
      if (argc < 1 || argc > 2) return Err(VMError::arity_mismatch(1, argc));
      std::vector<VMValue> args;
      take(args);
      const VMValue target = args.empty() ? VMValue() : args[0];
      const VMValue dflt = args.size() > 1 ? args[1] : VMValue();
      stack_.push_back(keyword_lookup(callee.intern_key(), target, dflt));
      return Ok();
    }
    case ValueTag::NativeFn:
      TVK_ASSERT(!tail);  // op_TailCall runs a native itself and returns
      return do_call_native(callee.native_index(), argc);
    case ValueTag::HeapRef:
      break;
    default:
      return Err(VMError::not_callable());
  }

  const HeapKey key = callee.heap_key();
  const HeapObject* o = heap_.get(key);
  if (o == nullptr) return Err(VMError::not_callable());
  switch (o->kind()) {
    case HeapKind::Closure:
    case HeapKind::ClosureTemplate: {
      if (argc > stack_.size()) return Err(VMError::stack_underflow());
      TVK_TRY(call_closure_inplace(key, stack_.size() - argc, argc, tail));
      return Ok();
    }
    case HeapKind::Continuation: {
      if (argc != 1) return Err(VMError::arity_mismatch(1, argc));
      if (stack_.empty()) return Err(VMError::stack_underflow());
      const VMValue v = stack_.back();
      stack_.pop_back();
      TVK_TRY(resume_continuation(key, v));
      return Ok();
    }
    case HeapKind::Seq: {
      const SeqData* seq = o->as_seq();
      if (seq->kind != SeqKind::Vector) return Err(VMError::not_callable());
      if (argc != 1) return Err(VMError::arity_mismatch(1, argc));
      if (stack_.empty()) return Err(VMError::stack_underflow());
      const VMValue idx = stack_.back();
      stack_.pop_back();
      if (!idx.is_int()) return Err(VMError::type_error("vector index must be integer"));
      const int64_t i = idx.int_value();
      const size_t len = seq->data.size();
      if (i < 0 || static_cast<uint64_t>(i) >= len) return Err(VMError::index_out_of_bounds(i, len));
      stack_.push_back(seq->data[static_cast<size_t>(i)]);
      return Ok();
    }
    case HeapKind::Map: {
      if (argc < 1 || argc > 2) return Err(VMError::arity_mismatch(1, argc));
      const VMMap map = *o->as_map();
      std::vector<VMValue> args;
      take(args);
      const VMValue dflt = args.size() > 1 ? args[1] : VMValue();
      std::optional<VMValue> v;
      if (args.empty()) {
      } else if (!opens_walk(args[0])) {
        GcInhibitScope no_gc(heap_);  // the callee and its arguments are off the stack
        v = map_get(map, args[0]);
      } else {
        // A collection as the key: its canonical form's walks meet the budget, the callee and
        // its arguments held for the collection that may come when they find no room.
        args.push_back(callee);
        v = TVK_TRY(within_budget(args, [&]() -> Result<std::optional<VMValue>, VMError> {
          GcInhibitScope no_gc(heap_);
          return Ok(map_get(map, args[0]));
        }));
      }
      stack_.push_back(v ? *v : dflt);
      return Ok();
    }
    case HeapKind::Set: {
      if (argc != 1) return Err(VMError::arity_mismatch(1, argc));
      if (stack_.empty()) return Err(VMError::stack_underflow());
      const VMSet set = *o->as_set();
      const VMValue v = stack_.back();
      stack_.pop_back();
      stack_.push_back(TVK_TRY(set_lookup(callee, set, v)));
      return Ok();
    }
    default:
      return Err(VMError::not_callable());
  }
}

// A set called with v: v when the set holds it, else nil. The canonical key's walks grow with
// a collection: within the budget, the set and v held.
Result<VMValue, VMError> VM::set_lookup(VMValue set_value, VMSet set, VMValue v) {
  if (!opens_walk(v)) {
    GcInhibitScope no_gc(heap_);
    return Ok(set.contains(canonicalize_key(v)) ? v : VMValue());
  }
  const VMValue held[2] = {set_value, v};
  return within_budget(held, [&]() -> Result<VMValue, VMError> {
    GcInhibitScope no_gc(heap_);
    return Ok(set.contains(canonicalize_key(v)) ? v : VMValue());
  });
}

// =============================================================================================
// Closures
// =============================================================================================

Result<void, VMError> VM::call_closure_inplace(HeapKey key, size_t args_base, uint32_t argc,
                                               bool tail) {
  const HeapObject* o = heap_.get(key);
  const Closure* cl = o ? o->as_closure() : nullptr;
  if (cl == nullptr) {
    stack_.truncate(args_base);
    return Err(VMError::not_callable());
  }
  // Our own share of the clause list: guards may run (and collect) while we hold it.
  const ClauseList clauses = cl->clauses;
  const size_t ci = TVK_TRY(choose_clause(clauses, key, args_base, argc, ArityReport::Listed));
  const ClauseInfo& c = (*clauses)[ci];
  const uint32_t n = proto_at(c.proto_idx)->locals;

  // A tail call from the body frame of a resumed continuation cannot reuse it (the frame must
  // still end at its handled body's end): it becomes an ordinary call.
  if (tail && !frames_.empty() && !frames_.back().return_at_ip) {
    CallFrame& f = frames_.back();
    // The handlers this activation installed go with it; enclosing ones stay.
    drop_handlers_above(frames_.size() - 1);
    const size_t fp = f.fp;
    const size_t moved = stack_.size() - args_base;
    VMValue* s = stack_.data();
    if (fp < args_base) std::copy(s + args_base, s + args_base + moved, s + fp);
    stack_.truncate(fp + moved);
    while (stack_.size() < fp + n) stack_.push_back(VMValue());
    stack_.truncate(fp + n);
    enter_frame(f, c.proto_idx, key);
    return Ok();
  }
  if (tail && frames_.empty()) {
    stack_.truncate(args_base);
    return Err(VMError::stack_underflow());
  }
  return enter_clause_frame(key, c.proto_idx, args_base, n);
}

Result<void, VMError> VM::enter_clause_frame(HeapKey key, uint32_t proto_idx, size_t args_base,
                                             uint32_t locals) {
  while (stack_.size() < args_base + locals) stack_.push_back(VMValue());
  if (auto r = push_frame(static_cast<uint32_t>(args_base), proto_idx, key); !r) {
    stack_.truncate(args_base);
    return r;
  }
  return Ok();
}

// The arguments lie at stack[args_base, +argc). Clause by clause: the arity, then (plain
// parameters) the arguments stay where they are, or (patterns, rest parameter) the locals are
// bound in a scratch area above the stack top; then the guard. On success the stack holds the
// chosen clause's locals from args_base on (for plain parameters the arguments themselves, not
// yet padded). On failure or without a match the stack may hold scratch values above the
// arguments; the caller cuts back.
Result<std::optional<size_t>, VMError> VM::select_clause(const ClauseList& clauses, HeapKey key,
                                                         size_t args_base, uint32_t argc) {
  if (!clauses) return Ok(std::optional<size_t>());
  for (size_t ci = 0; ci < clauses->size(); ++ci) {
    const ClauseInfo& c = (*clauses)[ci];
    if (!accepts(c, argc)) continue;
    const Prototype* p = proto_at(c.proto_idx);
    if (p == nullptr) return Err(internal_error("clause names an unknown prototype"));
    const uint32_t n = p->locals;

    if (!c.is_variadic && is_simple_sequential_binding(c.patterns)) {
      if (!c.guard_proto_idx) return Ok(std::optional<size_t>(ci));
      const size_t shown = std::min<size_t>(n, argc);
      auto g = eval_guard_at(*c.guard_proto_idx, key, args_base, shown, n);
      if (!g) return Err(std::move(g).error());
      if (g->is_truthy()) return Ok(std::optional<size_t>(ci));
      continue;
    }

    const size_t locals_at = stack_.size();
    stack_.ensure_room(n);
    for (uint32_t i = 0; i < n; ++i) stack_.push_back(VMValue());
    // The rest list and a pattern's items are as long as the arguments: within the budget.
    const VMValue callee = VMValue::heap_ref(key);
    Result<bool, VMError> bound = within_budget({&callee, 1}, [&] {
      GcInhibitScope no_gc(heap_);
      return bind_clause(c, args_base, argc, locals_at, n);
    });
    if (!bound) return Err(std::move(bound).error());
    if (!*bound) {
      stack_.truncate(locals_at);
      continue;
    }
    if (c.guard_proto_idx) {
      auto g = eval_guard_at(*c.guard_proto_idx, key, locals_at, n, n);
      if (!g) return Err(std::move(g).error());
      if (g->is_falsy()) {
        stack_.truncate(locals_at);
        continue;
      }
    }
    VMValue* s = stack_.data();
    std::copy(s + locals_at, s + locals_at + n, s + args_base);
    stack_.truncate(args_base + n);
    return Ok(std::optional<size_t>(ci));
  }
  return Ok(std::optional<size_t>());
}

Result<size_t, VMError> VM::choose_clause(const ClauseList& clauses, HeapKey key,
                                          size_t args_base, uint32_t argc, ArityReport report) {
  auto selected = select_clause(clauses, key, args_base, argc);
  if (selected && *selected) return Ok(**selected);
  stack_.truncate(args_base);
  if (!selected) return Err(std::move(selected).error());
  // No clause runs the arguments: one took that many but none matched them, or none takes
  // that many.
  bool some_accepts = false;
  std::string arities;
  uint32_t smallest = 0;
  bool first = true;
  if (clauses) {
    for (const ClauseInfo& c : *clauses) {
      some_accepts = some_accepts || accepts(c, argc);
      if (!arities.empty()) arities += ", ";
      arities += std::to_string(c.arity);
      if (c.is_variadic) arities += "+";
      if (first || c.arity < smallest) smallest = c.arity;
      first = false;
    }
  }
  if (some_accepts) return Err(VMError::no_matching_clause());
  if (report == ArityReport::Smallest) return Err(VMError::arity_mismatch(smallest, argc));
  return Err(VMError::value_error(
      cat("Wrong number of arguments (", std::to_string(argc), "), function expects [", arities, "]")));
}

Result<void, VMError> VM::call_closure_with_args(HeapKey key, std::span<const VMValue> args) {
  const HeapObject* o = heap_.get(key);
  const Closure* cl = o ? o->as_closure() : nullptr;
  if (cl == nullptr) return Err(VMError::not_callable());
  if (!stack_fits(args.size())) [[unlikely]] {
    TVK_TRY(stack_room(args.size(), args, {&key, 1}));
    cl = heap_.get(key)->as_closure();  // making room may have moved the objects
  }
  const size_t args_base = stack_.size();
  const uint32_t argc = static_cast<uint32_t>(args.size());
  // On the stack from here on, so the arguments are roots. `args` never points into it.
  for (const VMValue& v : args) stack_.push_back(v);
  // The first clause that takes `argc` arguments, when it has plain parameters and no guard,
  // is chosen without running anything (nothing can collect): its list is read in place.
  if (cl->clauses) {
    for (const ClauseInfo& c : *cl->clauses) {
      if (!accepts(c, argc)) continue;
      if (c.is_variadic || c.guard_proto_idx || !is_simple_sequential_binding(c.patterns)) break;
      const Prototype* p = proto_at(c.proto_idx);
      if (p == nullptr) break;
      return enter_clause_frame(key, c.proto_idx, args_base, p->locals);
    }
  }
  const ClauseList clauses = cl->clauses;
  const size_t ci = TVK_TRY(choose_clause(clauses, key, args_base, argc, ArityReport::Smallest));
  const ClauseInfo& c = (*clauses)[ci];
  const uint32_t n = proto_at(c.proto_idx)->locals;
  return enter_clause_frame(key, c.proto_idx, args_base, n);
}

// =============================================================================================
// Binding and the pattern matcher (collection inhibited by the caller)
// =============================================================================================

VMValue VM::make_list(std::span<const VMValue> values) {
  if (heap_.needs_gc()) heap_.collect({}, values);
  SeqData seq{VMVector::from_range(values.begin(), values.end()), SeqKind::List};
  return VMValue::heap_ref(heap_.alloc_no_gc(std::move(seq)));
}

Result<bool, VMError> VM::bind_clause(const ClauseInfo& c, size_t args_at, uint32_t argc,
                                      size_t locals_at, uint32_t n) {
  auto arg = [&](size_t i) { return stack_[args_at + i]; };
  auto rest_from = [&](size_t i) {
    const size_t from = std::min<size_t>(i, argc);
    return make_list(std::span<const VMValue>(stack_.data() + args_at + from, argc - from));
  };
  if (c.patterns.empty()) {
    if (c.is_variadic) {
      if (argc < c.arity) return Ok(false);
      for (uint32_t i = 0; i < c.arity && i < n; ++i) stack_[locals_at + i] = arg(i);
      if (c.arity < n) stack_[locals_at + c.arity] = rest_from(c.arity);
      return Ok(true);
    }
    if (argc != c.arity) return Ok(false);
    for (uint32_t i = 0; i < argc && i < n; ++i) stack_[locals_at + i] = arg(i);
    return Ok(true);
  }
  const Prototype& p = *proto_at(c.proto_idx);
  const size_t last = c.patterns.size() - 1;
  for (size_t i = 0; i < c.patterns.size(); ++i) {
    VMValue v;
    if (c.is_variadic && i == last) {
      v = rest_from(i);
    } else if (i < argc) {
      v = arg(i);
    }
    const bool ok = TVK_TRY(match_pattern(p, c.patterns[i], v, locals_at, n, 0));
    if (!ok) return Ok(false);
  }
  return Ok(true);
}

Result<bool, VMError> VM::match_pattern(const Prototype& p, const CompiledPattern& pat, VMValue v,
                                        size_t locals_at, uint32_t n, unsigned depth) {
  if (depth > kMaxPatternDepth) return Err(VMError::value_error("pattern nested too deeply"));
  auto store = [&](uint8_t slot, VMValue x) {
    if (slot < n) stack_[locals_at + slot] = x;
  };
  auto constant = [&](uint16_t idx) -> Result<VMValue, VMError> {
    if (idx >= p.constants.size()) return Err(internal_error("pattern constant out of range"));
    return Ok(p.constants[idx]);
  };
  switch (pat.kind) {
    case CompiledPattern::Kind::Bind:
      store(pat.slot, v);
      return Ok(true);
    case CompiledPattern::Kind::Wildcard:
      return Ok(true);
    case CompiledPattern::Kind::Literal: {
      const VMValue k = TVK_TRY(constant(pat.const_idx));
      return Ok(values_equal(k, v));
    }
    case CompiledPattern::Kind::Sequential: {
      if (v.is_nil()) return Ok(false);
      // The items: a sequence's elements, or one new string per character of a string.
      memory::TemporaryVector<VMValue> items;  // as long as the sequence: charged when large
      const HeapObject* o = v.is_heap_ref() ? heap_.get(v.heap_key()) : nullptr;
      if (o != nullptr && o->as_seq() != nullptr) {
        const VMVector data = o->as_seq()->data;  // O(1) copy
        items.assign(data.begin(), data.end());
      } else if (o != nullptr && o->as_string() != nullptr) {
        const SharedString text = *o->as_string();
        natives::for_each_char(text.view(), [&](std::string_view ch) { items.push_back(alloc_string(ch)); });
      } else {
        return Err(VMError::type_error("expected sequential"));
      }
      const size_t req = pat.required.size();
      if (pat.rest ? items.size() < req : items.size() != req) return Ok(false);
      for (size_t j = 0; j < req; ++j) {
        const bool ok = TVK_TRY(match_pattern(p, pat.required[j], items[j], locals_at, n, depth + 1));
        if (!ok) return Ok(false);
      }
      if (pat.rest) {
        const VMValue rest = make_list(std::span<const VMValue>(items.data() + req, items.size() - req));
        const bool ok = TVK_TRY(match_pattern(p, *pat.rest, rest, locals_at, n, depth + 1));
        if (!ok) return Ok(false);
      }
      if (pat.as_slot) store(*pat.as_slot, v);
      return Ok(true);
    }
    case CompiledPattern::Kind::Associative: {
      if (v.is_nil()) return Ok(false);
      const HeapObject* o = v.is_heap_ref() ? heap_.get(v.heap_key()) : nullptr;
      if (o == nullptr || o->as_map() == nullptr) return Err(VMError::type_error("expected map"));
      const VMMap map = *o->as_map();
      for (const auto& [key_idx, sub] : pat.keys) {
        const VMValue k = TVK_TRY(constant(key_idx));
        std::optional<VMValue> found = map_get(map, k);
        VMValue x;
        if (found && !found->is_nil()) {
          x = *found;
        } else {
          for (const auto& [dk, dv] : pat.defaults) {
            if (dk == key_idx) {
              x = TVK_TRY(constant(dv));
              break;
            }
          }
        }
        const bool ok = TVK_TRY(match_pattern(p, sub, x, locals_at, n, depth + 1));
        if (!ok) return Ok(false);
      }
      if (pat.as_slot) store(*pat.as_slot, v);
      return Ok(true);
    }
    case CompiledPattern::Kind::Variant: {
      const HeapObject* o = v.is_heap_ref() ? heap_.get(v.heap_key()) : nullptr;
      const VariantInstance* inst = o ? o->as_variant() : nullptr;
      const uint32_t tag = (static_cast<uint32_t>(pat.type_id) << 8) | pat.variant_idx;
      if (inst == nullptr || inst->tag != tag || inst->fields.size() != pat.field_patterns.size()) {
        return Ok(false);
      }
      const std::vector<VMValue> fields = inst->fields;
      for (size_t j = 0; j < fields.size(); ++j) {
        const bool ok = TVK_TRY(match_pattern(p, pat.field_patterns[j], fields[j], locals_at, n, depth + 1));
        if (!ok) return Ok(false);
      }
      return Ok(true);
    }
  }
  return Ok(false);
}

// =============================================================================================
// VM::apply
// =============================================================================================

// Whatever kind of callable fails, the failure reaches the handlers as it would had the
// callee been a closure that failed in its own code: offered where it stands, below the
// native's C++ frame, so a handler outside resumes the callback (its value becomes the
// callback's) or abandons the native. An error the callee's own loop offered already is not
// offered again.
Result<VMValue, VMError> VM::apply(VMValue func, std::span<const VMValue> args) {
  if (unwind_) return Err(unwind_error());
  ++callbacks_;
  // Called from a native, this runs the machine: nothing in here throws for the budget (the
  // allocation points report it).
  memory::FailScope no_fail(false);
  Result<VMValue, VMError> r = apply_callee(func, args);
  if (r || unwind_) return r;
  VMError err = std::move(r).error();
  if (!err.is_catchable() || err.offered.set) return Err(std::move(err));
  return offer_in_place(std::move(err));
}

// The error is offered in a loop of its own, so that a handler outside runs in place (the
// boundary lies at the current frame count). A resumption of the clause in tail position
// brings the frame count back to the boundary, which ends the loop with the value
// (resume_in_place); a host handler's answer is on the stack at once.
Result<VMValue, VMError> VM::offer_in_place(VMError err) {
  if (!nesting_room()) return Err(nesting_limit_error());
  LoopScope loop(*this, LoopKind::Apply);
  const size_t entry_frames = loop.entry().frames;
  Result<VMValue, VMError> r = [&]() -> Result<VMValue, VMError> {
    auto raised = try_raise_error(std::move(err));
    if (!raised) {
      VMError unhandled = std::move(raised).error();
      unhandled.offered.set = true;  // every handler that could take it was asked
      return Err(std::move(unhandled));
    }
    if (frames_.size() == entry_frames) {
      const VMValue v = stack_.back();
      stack_.pop_back();
      return Ok(v);
    }
    return run_loop(entry_frames, LoopKind::Apply);
  }();
  loop.finish(r);
  return r;
}

Result<VMValue, VMError> VM::apply_callee(VMValue func, std::span<const VMValue> args) {
  switch (func.tag()) {
    case ValueTag::Keyword: {
      if (args.empty() || args.size() > 2) return Err(VMError::arity_mismatch(1, args.size()));
      return Ok(keyword_lookup(func.intern_key(), args[0], args.size() > 1 ? args[1] : VMValue()));
    }
    case ValueTag::NativeFn: {
      NativeResult r = [&] {
        GcInhibitScope bracket(heap_);
        return call_native_by_idx(func.native_index(), args);
      }();
      if (r && unwind_) return Err(unwind_error());
      if (r && (memory::under_pressure() || heap_.needs_gc())) [[unlikely]] {
        if (auto p = native_callee_returned(args, *r); !p) return Err(std::move(p).error());
      }
      return r;
    }
    case ValueTag::HeapRef:
      break;
    default:
      return Err(VMError::not_callable());
  }
  const HeapKey key = func.heap_key();
  if (const HeapObject* o = heap_.get(key); o != nullptr && o->as_set() != nullptr) {
    if (args.size() != 1) return Err(VMError::arity_mismatch(1, args.size()));
    return set_lookup(func, *o->as_set(), args[0]);
  }
  if (!nesting_room()) return Err(nesting_limit_error());
  LoopScope loop(*this, LoopKind::Apply);
  Result<VMValue, VMError> r = [&]() -> Result<VMValue, VMError> {
    TVK_TRY(call_closure_with_args(key, args));
    return run_loop(loop.entry().frames, LoopKind::Apply);
  }();
  loop.finish(r);
  return r;
}

}  // namespace tarvolk::vm
