// Effect definitions and handlers: `effect` (through the global __make_effect__), `perform`,
// both shapes of `with-handler` and the clause functions of the `:handle` shape.
// Tested by tests/cpp/compiler/effects_test.cpp.
#include <optional>
#include <string>
#include <vector>

#include "core/vm/compiler/compiler.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

using OptSpan = std::optional<span::Span>;

// Adds the form's source span to an invalid-syntax error, so each check below can return in one
// line.
CompileError syntax(std::string message, const OptSpan& span) {
  return CompileError::invalid_syntax(std::move(message)).with_span(span);
}

// Shared by both with-handler shapes: a non-symbol effect (for example a let-bound effect value)
// is refused, since PushHandler names the effect by a symbol constant.
constexpr const char* kNamedEffectMessage =
    "with-handler requires a named effect; local effects from let bindings are not supported "
    "\xE2\x80\x94 use def instead";

// Restores the tail flag of the current builder when it goes out of scope.
class TailFlagScope {
 public:
  // Saves the builder's current tail flag before overriding it, so nested forms can each set their
  // own flag.
  TailFlagScope(Compiler& c, bool tail) : c_(c), saved_(c.in_tail_position()) {
    c_.set_tail_position(tail);
  }
  // Runs on every exit, including the early error returns made by TVK_TRY, so a failed form never
  // leaves the flag changed.
  ~TailFlagScope() { c_.set_tail_position(saved_); }
  // Copying is deleted because a copy would restore the saved flag a second time.
  TailFlagScope(const TailFlagScope&) = delete;
  TailFlagScope& operator=(const TailFlagScope&) = delete;

 private:
  Compiler& c_;
  bool saved_;
};

}  // namespace

// (effect (op [params]) ...):
//   Const k(Symbol op) Const k(Int count) ...   MakeVector 2n
//   GetGlobal k("__make_effect__") Call 1
CompileStatus Compiler::compile_effect(const List& list) {
  List specs = list.rest();
  // Each operation adds two elements, its name and its parameter count, to the vector built by
  // MakeVector, so the element count is twice the number of operations.
  if (specs.len() * 2 > kMaxElements) {
    return Err(syntax("effect has too many operations (max 32767)", list[0].meta_span()));
  }
  for (const Value& spec : specs) {
    const Value& s = spec.strip_meta();
    if (!s.is_List()) return Err(syntax("effect operation must be a list", spec.meta_span()));
    const List& op = s.as_list();
    if (op.is_empty()) return Err(syntax("empty operation definition", spec.meta_span()));
    const Value& name = op[0].strip_meta();
    if (!name.is_Symbol() || name.as_symbol().has_ns()) {
      return Err(syntax("operation name must be an unqualified symbol", op[0].meta_span()));
    }
    size_t count = 0;
    // The count stays 0 when the second element is not a vector: `(effect (ask [q]) (tell))` emits
    // ask, 1, tell, 0 and then MakeVector 4.
    if (op.len() >= 2 && op[1].strip_meta().is_Vector()) {
      count = op[1].strip_meta().as_vector().size();
      // The machine keeps an operation's parameter count in 8 bits.
      if (count > kMaxArgs) {
        return Err(syntax("effect operation has too many parameters (max 255)",
                          op[1].meta_span()));
      }
    }
    TVK_TRY(emit_constant(VMValue::symbol(intern(name.as_symbol().name()))));
    TVK_TRY(emit_constant(VMValue::integer(static_cast<int64_t>(count))));
  }
  // The check on the operation count keeps this element count within the 16-bit operand.
  emit_x(OpCode::MakeVector, static_cast<uint16_t>(specs.len() * 2));
  uint16_t k = TVK_TRY(add_constant(VMValue::symbol(intern("__make_effect__"))));
  emit_x(OpCode::GetGlobal, k);
  // Calls the global with the single vector; the effect value it returns stays on the stack as the
  // form's result.
  emit(OpCode::Call, 1);
  return Ok();
}

// (perform E arg ...):  <args> [span] Perform k(Symbol E) n
CompileStatus Compiler::compile_perform(const List& list) {
  const OptSpan head = list[0].meta_span();
  List args = list.rest();
  if (args.is_empty()) return Err(syntax("perform requires an effect", head));
  const Value& e = args[0].strip_meta();
  if (!e.is_Symbol()) return Err(syntax("perform effect must be a symbol", args[0].meta_span()));
  List op_args = args.rest();
  // The argument count is checked before any code is emitted, because Perform's count operand is
  // 8-bit.
  if (op_args.len() > kMaxArgs) return Err(syntax("too many arguments (max 255)", head));
  {
    // The block limits the scope, so the tail flag is restored before Perform is emitted.
    TailFlagScope flag(*this, false);
    for (const Value& a : op_args) TVK_TRY(compile_expr(a));
  }
  uint16_t k = TVK_TRY(add_constant(VMValue::symbol(intern(e.as_symbol().name()))));
  // The span is recorded right before Perform, so a runtime failure points at the perform form.
  record_span(head);
  emit_x(OpCode::Perform, k, static_cast<uint8_t>(op_args.len()));
  return Ok();
}

// Handler-value shape:  <handler> PushHandler k(E) <body> PopHandler
// Clause shape:         Const k(op) <clause closure> ... MakeMap n PushHandler k(E)
//                       <body> PopHandler
// The body is never in tail position: it runs while the handler is installed.
CompileStatus Compiler::compile_with_handler(const List& list) {
  List args = list.rest();
  if (args.len() < 2) {
    return Err(syntax("with-handler requires at least effect and body", list[0].meta_span()));
  }
  const Value& e = args[0].strip_meta();
  // A vector in the effect position selects the `:handle` clause shape.
  if (e.is_Vector()) return compile_with_handler_full(list);
  if (!e.is_Symbol()) return Err(syntax(kNamedEffectMessage, args[0].meta_span()));

  // The flag stays false for the handler expression and the body until this function returns.
  TailFlagScope flag(*this, false);
  InternKey name = intern(e.as_symbol().name());
  // The handler value is computed before PushHandler so that it is on the stack when the handler
  // is installed.
  TVK_TRY(compile_expr(args[1]));
  uint16_t k = TVK_TRY(add_constant(VMValue::symbol(name)));
  emit_x(OpCode::PushHandler, k);
  List body = args.rest().rest();
  TVK_TRY(compile_do(body));
  emit(OpCode::PopHandler);
  return Ok();
}

CompileStatus Compiler::compile_with_handler_full(const List& list) {
  List args = list.rest();
  // This cast is valid only because compile_with_handler dispatches here just when args[0] is a
  // vector.
  const ValueVector& binding = args[0].strip_meta().as_vector();
  if (binding.size() != 1) {
    return Err(syntax("with-handler effect binding must contain exactly one expression",
                      args[0].meta_span()));
  }
  std::vector<Value> body;
  std::vector<Value> clauses;
  bool in_clauses = false;
  // Items before the first `:handle` form the body, and everything after it forms the clauses;
  // later `:handle` keywords are skipped. For `(with-handler [E] a b :handle (op [x k] ...))`, the
  // body is [a b] and the clauses are [(op ...)].
  for (const Value& v : args.rest()) {
    const Value& s = v.strip_meta();
    if (s.is_Keyword() && s.as_keyword().name() == "handle") {
      in_clauses = true;
      continue;
    }
    (in_clauses ? clauses : body).push_back(v);
  }
  if (clauses.empty()) {
    return Err(syntax("with-handler requires at least one :handle clause", list[0].meta_span()));
  }
  // Each clause adds one key/closure pair to MakeMap, whose operand is 16-bit.
  if (clauses.size() > kMaxElements) {
    return Err(syntax("map too large", list[0].meta_span()));
  }
  const Value& e = binding[0].strip_meta();
  if (!e.is_Symbol()) return Err(syntax(kNamedEffectMessage, binding[0].meta_span()));
  InternKey effect_name = intern(e.as_symbol().name());

  TailFlagScope flag(*this, false);
  for (const Value& clause : clauses) {
    const Value& c = clause.strip_meta();
    if (!c.is_List()) return Err(syntax(":handle clause must be a list", clause.meta_span()));
    const List& cl = c.as_list();
    if (cl.len() < 2) {
      return Err(
          syntax(":handle clause requires (op-name [params] body...)", clause.meta_span()));
    }
    const Value& op = cl[0].strip_meta();
    if (!op.is_Symbol()) {
      return Err(syntax("handler operation name must be a symbol", cl[0].meta_span()));
    }
    const Value& params = cl[1].strip_meta();
    if (!params.is_Vector()) {
      return Err(syntax("handler params must be a vector", cl[1].meta_span()));
    }
    // The operation's name is pushed before its closure, which gives MakeMap the key, value order
    // it expects.
    TVK_TRY(emit_constant(VMValue::symbol(intern(op.as_symbol().name()))));
    std::vector<Value> param_list;
    for (const Value& v : params.as_vector()) param_list.push_back(v);
    std::vector<Value> clause_body;
    for (const Value& v : cl.rest().rest()) clause_body.push_back(v);
    if (param_list.size() > kMaxArgs) {
      return Err(syntax("too many arguments (max 255)", cl[1].meta_span()));
    }
    TVK_TRY(compile_handler_fn_with_patterns(param_list, clause_body));
  }
  emit_x(OpCode::MakeMap, static_cast<uint16_t>(clauses.size()));
  uint16_t k = TVK_TRY(add_constant(VMValue::symbol(effect_name)));
  emit_x(OpCode::PushHandler, k);
  TVK_TRY(compile_do(std::span<const Value>(body)));
  emit(OpCode::PopHandler);
  return Ok();
}

// One clause function: parameters as locals (a patterned one as the hidden local "__arg{i}__",
// destructured at the start), the body, Return; then in the enclosing builder the capture code
// and MakeClosure.
CompileStatus Compiler::compile_handler_fn_with_patterns(const std::vector<Value>& params,
                                                         const std::vector<Value>& body) {
  // The clause function is anonymous, and its arity is the full parameter count; the count was
  // checked against the 8-bit limit by the caller.
  push_function(std::nullopt, static_cast<uint8_t>(params.size()));
  begin_scope();
  std::vector<std::pair<const Value*, uint8_t>> patterned;
  std::optional<uint8_t> continuation_slot;  // the last parameter, when a plain name
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& p = params[i].strip_meta();
    if (p.is_Symbol() && !p.as_symbol().has_ns()) {
      const uint8_t slot =
          TVK_TRY(declare_local_with_span(intern(p.as_symbol().name()), params[i].meta_span()));
      // Only the last parameter can be a continuation slot; a pattern in that position leaves the
      // slot unset.
      if (i + 1 == params.size()) continuation_slot = slot;
    } else {
      // The machine binds the argument into this hidden slot. With `[{:keys [a]} k]`, slot
      // "__arg0__" holds the map until the destructuring code below runs.
      uint8_t slot =
          TVK_TRY(declare_local(intern("__arg" + std::to_string(i) + "__")));
      patterned.emplace_back(&params[i], slot);
    }
  }
  // The destructuring code is not a tail position; only the body that follows is.
  set_tail_position(false);
  for (const auto& [pattern, slot] : patterned) {
    emit(OpCode::GetLocal, slot);
    TVK_TRY(compile_pattern_binding(*pattern));
  }
  set_tail_position(true);
  TVK_TRY(compile_do(std::span<const Value>(body)));
  emit(OpCode::Return);
  // The upvalues are copied before finish_function, since after that call current_fn() is the
  // enclosing builder.
  std::vector<UpvalueDesc> upvalues = current_fn().upvalues;
  Prototype proto = finish_function();
  // The flag is set only when the last parameter is a plain name and local_only_tail_called
  // accepts the code for that slot.
  proto.confines_continuation =
      continuation_slot && local_only_tail_called(proto.code, *continuation_slot);
  const uint32_t p = add_finished_prototype(std::move(proto));
  // These loads run in the enclosing builder and follow the upvalue order, so MakeClosure captures
  // each value at its index.
  for (const UpvalueDesc& d : upvalues) {
    emit(d.kind == UpvalueDesc::Kind::Local ? OpCode::GetLocal : OpCode::GetUpvalue, d.index);
  }
  return emit_make_closure(p, static_cast<uint8_t>(upvalues.size()));
}

}  // namespace tarvolk::vm
