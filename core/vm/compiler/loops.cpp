// `loop` and `recur`: iteration without calls, by storing new values into the slots of the
// loop bindings (or binding a function clause's parameters again) and jumping back to the
// body.
// Tested by tests/cpp/compiler/functions_test.cpp.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler/compiler.h"
#include "core/vm/natives/natives.h"

namespace tarvolk::vm {

// (loop [n0 i0 n1 i1 ...] body...):
//     <i0> SetLocal s0                   (inits outside tail position; each sees the names
//     <i1> SetLocal s1                    bound before it, not its own)
// top:
//     <body as do | Const nil>           (tail position: recur is accepted here)
// The body is in the function's own tail only when the loop is: a `match` ending the body of
// a loop whose value the function goes on using is an ordinary call.
CompileStatus Compiler::compile_loop(const List& list) {
  const std::optional<span::Span> span = list[0].meta_span();
  if (list.len() < 2) {
    return Err(CompileError::invalid_syntax("loop requires bindings vector").with_span(span));
  }
  const Value& b = list[1].strip_meta();
  if (!b.is_Vector()) {
    return Err(CompileError::invalid_syntax("loop bindings must be a vector")
                   .with_span(list[1].meta_span()));
  }
  const ValueVector& bindings = b.as_vector();
  if (bindings.size() % 2 != 0) {
    return Err(CompileError::invalid_syntax("loop bindings must have even count")
                   .with_span(list[1].meta_span()));
  }
  if (bindings.size() / 2 > 255) {  // the recur count is 8-bit
    return Err(CompileError::invalid_syntax("too many loop bindings (max 255)")
                   .with_span(list[1].meta_span()));
  }

  const uint32_t local_count_before = current_fn().local_count;
  const bool was_tail = in_tail_position();
  begin_scope();
  set_tail_position(false);
  LoopInfo target;
  for (size_t i = 0; i < bindings.size(); i += 2) {
    TVK_TRY(compile_expr(bindings[i + 1]));
    const Value& n = bindings[i].strip_meta();
    if (!n.is_Symbol() || n.as_symbol().has_ns()) {
      return Err(CompileError::invalid_syntax("only simple symbol patterns supported in loop bindings")
                     .with_span(bindings[i].meta_span()));
    }
    // The slot of each name is recorded: an init that declares locals of its own (a `let`)
    // moves later names to later slots.
    uint8_t slot = TVK_TRY(declare_local(intern(n.as_symbol().name())));
    emit(OpCode::SetLocal, slot);
    target.targets.push_back(CompiledPattern::bind(slot));
  }
  target.start_ip = code_len();
  target.local_count = static_cast<uint8_t>(local_count_before);
  target.param_count = static_cast<uint8_t>(bindings.size() / 2);

  FunctionBuilder& fb = current_fn();
  fb.loops.push_back(std::move(target));
  const bool saved_ends_function = fb.tail_ends_function;
  fb.tail_ends_function = saved_ends_function && was_tail;
  fb.in_tail_position = true;
  TVK_TRY(compile_do(list.rest().rest()));
  FunctionBuilder& after = current_fn();  // builders may have moved while the body compiled
  after.loops.pop_back();
  after.tail_ends_function = saved_ends_function;
  after.in_tail_position = was_tail;
  end_scope();
  return Ok();
}

// (recur a0 a1 ... an-1), in tail position of a loop body or clause body:
//     <a0> <a1> ... <an-1>               (outside tail position)
//     SetLocal s(n-1) ... SetLocal s0    (a name: its slot; `_`: Pop)
//     Jump top
//     Const nil                          (never executed)
// Into a clause whose parameters include patterns that test their values (sequential,
// associative, variant, literal), the stores are the clause rebinding below instead. The jump
// re-enters the body: the clause's guard is not evaluated again.
CompileStatus Compiler::compile_recur(const List& list) {
  const std::optional<span::Span> span = list[0].meta_span();
  if (!in_tail_position()) {
    return Err(CompileError::invalid_syntax("recur must be in tail position").with_span(span));
  }
  if (current_fn().loops.empty()) {
    return Err(CompileError::invalid_syntax("recur outside of loop").with_span(span));
  }
  // A copy: the builder stack may grow while the arguments compile.
  const LoopInfo target = current_fn().loops.back();
  const size_t argc = list.len() - 1;
  if (argc != target.param_count) {
    return Err(CompileError::invalid_syntax("recur arity mismatch: expected " +
                                            std::to_string(target.param_count) + ", got " +
                                            std::to_string(argc))
                   .with_span(span));
  }
  set_tail_position(false);
  for (const Value& a : list.rest()) TVK_TRY(compile_expr(a));
  set_tail_position(true);
  const bool plain = std::all_of(target.targets.begin(), target.targets.end(), [](const auto& t) {
    return t.kind == CompiledPattern::Kind::Bind || t.kind == CompiledPattern::Kind::Wildcard;
  });
  if (plain) {
    for (size_t i = target.targets.size(); i-- > 0;) {
      const CompiledPattern& t = target.targets[i];
      if (t.kind == CompiledPattern::Kind::Bind) {
        emit(OpCode::SetLocal, t.slot);
      } else {
        emit(OpCode::Pop);
      }
    }
  } else {
    TVK_TRY(compile_clause_rebinding(target, span));
  }
  TVK_TRY(emit_jump_back(OpCode::Jump, target.start_ip));
  return emit_constant(VMValue::nil());
}

namespace {

// The slots a pattern binds, in order, each once.
void bound_slots(const CompiledPattern& p, std::vector<uint8_t>& out) {
  const auto add = [&](uint8_t slot) {
    if (std::find(out.begin(), out.end(), slot) == out.end()) out.push_back(slot);
  };
  switch (p.kind) {
    case CompiledPattern::Kind::Bind:
      add(p.slot);
      break;
    case CompiledPattern::Kind::Wildcard:
    case CompiledPattern::Kind::Literal:
      break;
    case CompiledPattern::Kind::Sequential:
      for (const CompiledPattern& r : p.required) bound_slots(r, out);
      if (p.rest) bound_slots(*p.rest, out);
      break;
    case CompiledPattern::Kind::Associative:
      for (const auto& [key, sub] : p.keys) bound_slots(sub, out);
      break;
    case CompiledPattern::Kind::Variant:
      for (const CompiledPattern& f : p.field_patterns) bound_slots(f, out);
      break;
  }
  if (p.as_slot) add(*p.as_slot);
}

}  // namespace

// The values a0 .. an-1 on the stack are bound by the machine's clause matcher, exactly as a
// call entering the clause binds its arguments (the same lists for rest parts, the same
// "No matching clause" or type error for a value a pattern rejects), through a function of
// one clause with the same patterns and no rest parameter (a rest pattern gets its value as
// given) that returns the values of the slots they bind, s0 .. sm-1:
//     MakeMultiClosure k 0               (k: that function's template; it captures nothing)
//     Call n
//     Dup Const 0 CallNative nth 2 SetLocal s0
//     ...
//     Dup Const m-1 CallNative nth 2 SetLocal sm-1
//     Pop
// The function's prototype: GetLocal s0 ... GetLocal sm-1 MakeVector m Return; its constants
// are a copy of the clause's so far (the patterns name their literals and keys by index, and
// every one of them was added before the body).
CompileStatus Compiler::compile_clause_rebinding(const LoopInfo& target,
                                                 const std::optional<span::Span>& span) {
  std::vector<uint8_t> slots;
  for (const CompiledPattern& t : target.targets) bound_slots(t, slots);
  const std::optional<InternKey> name = current_fn().name;
  const uint32_t locals = current_fn().local_count;
  std::vector<VMValue> constants = current_fn().constants;
  push_function(name, target.param_count);
  current_fn().local_count = locals;
  current_fn().constants = std::move(constants);
  for (const uint8_t s : slots) emit(OpCode::GetLocal, s);
  emit_x(OpCode::MakeVector, static_cast<uint16_t>(slots.size()));
  emit(OpCode::Return);
  Prototype binder = finish_function();

  ClauseInfo info;
  info.arity = target.param_count;
  info.patterns = target.targets;
  info.proto_idx = add_finished_prototype(std::move(binder));
  ClosureTemplate tmpl;
  tmpl.clauses = std::make_shared<const std::vector<ClauseInfo>>(std::vector<ClauseInfo>{std::move(info)});
  const HeapKey key = heap_mut().insert_constant(HeapObject(std::move(tmpl)));
  const uint16_t k = TVK_TRY(add_constant(VMValue::heap_ref(key)));
  emit_x(OpCode::MakeMultiClosure, k, 0);
  record_span(span);
  emit(OpCode::Call, target.param_count);
  for (size_t j = 0; j < slots.size(); ++j) {
    emit(OpCode::Dup);
    TVK_TRY(emit_constant(VMValue::integer(static_cast<int64_t>(j))));
    emit_x(OpCode::CallNative, static_cast<uint16_t>(kNativeNth), 2);
    emit(OpCode::SetLocal, slots[j]);
  }
  emit(OpCode::Pop);
  return Ok();
}

}  // namespace tarvolk::vm
