// `loop` and `recur`: iteration without calls, by storing new values into the slots of the
// loop bindings (or of a function clause's parameters) and jumping back to the body.
// Tested by tests/cpp/compiler/functions_test.cpp.
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler/compiler.h"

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
//     <store an-1> ... <store a0>         (SetLocal of the binding's slot; a patterned clause
//                                         parameter is destructured again into its slots)
//     Jump top
//     Const nil                          (never executed)
// The jump re-enters the body: the clause's patterns are not matched again and its guard is
// not evaluated again.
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
  for (size_t i = target.targets.size(); i-- > 0;) {
    TVK_TRY(compile_pattern_store(target.targets[i]));
  }
  TVK_TRY(emit_jump_back(OpCode::Jump, target.start_ip));
  return emit_constant(VMValue::nil());
}

}  // namespace tarvolk::vm
