// Functions: the `fn` form (one prototype per clause and per clause guard, the parameter
// vector with rest parameter and `:when` guard, plain closures and closure templates) and
// `defn`. The merge of the clauses' captures and the closure code are in captures.cpp.
// Tested by tests/cpp/compiler/functions_test.cpp.
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler/compiler.h"
#include "core/vm/compiler/pattern_syntax.h"

namespace tarvolk::vm {

namespace {

using OptSpan = std::optional<span::Span>;

CompileError fn_requires_parameters(const OptSpan& span) {
  return CompileError::invalid_syntax("fn requires parameters").with_span(span);
}

}  // namespace

// [p0 p1 & r :when g]: the fixed parameters, the rest pattern, the guard expression. Elements
// after the guard expression are ignored.
CompileResult<Compiler::ParsedParams> Compiler::parse_params_with_guard(
    const Value& params_vector) {
  const ValueVector& v = params_vector.strip_meta().as_vector();
  size_t end = v.size();
  ParsedParams out;
  for (size_t i = 0; i < v.size(); ++i) {
    const Value& e = v[i].strip_meta();
    if (e.is_Keyword() && !e.as_keyword().has_ns() && e.as_keyword().name() == "when") {
      if (i + 1 >= v.size()) {
        return Err(CompileError::invalid_syntax(":when requires an expression")
                       .with_span(v[i].meta_span()));
      }
      out.guard = v[i + 1];
      end = i;
      break;
    }
  }
  bool saw_amp = false;
  for (size_t i = 0; i < end; ++i) {
    if (is_plain_symbol(v[i].strip_meta(), "&")) {
      saw_amp = true;
      continue;
    }
    if (!saw_amp) {
      out.params.push_back(v[i]);
      continue;
    }
    if (out.rest) {
      return Err(
          CompileError::invalid_syntax("multiple rest parameters").with_span(v[i].meta_span()));
    }
    out.rest = v[i];
  }
  if (saw_amp && !out.rest) {
    return Err(CompileError::invalid_syntax("missing rest parameter after &"));
  }
  return Ok(std::move(out));
}

// One clause ([params] body...), in a builder of its own:
//     (parameters: no code; the machine binds them before the first instruction)
// top:
//     <body as do | Const nil>          (tail position; recur stores the parameters and
//     Return                             jumps back to top)
// With a guard, a second builder whose locals are the clause's bound names in binding order:
//     <guard>
//     Return
CompileResult<ClauseCompile> Compiler::compile_fn_clause(std::optional<InternKey> name,
                                                         const List& clause) {
  const Value& params_v = clause[0];
  if (!params_v.strip_meta().is_Vector()) {
    return Err(CompileError::invalid_syntax("fn clause requires a parameter vector")
                   .with_span(params_v.meta_span()));
  }
  ParsedParams parsed = TVK_TRY(parse_params_with_guard(params_v));
  const size_t total = parsed.params.size() + (parsed.rest ? 1 : 0);
  // Arity, the recur count and the machine's argument counts are 8-bit.
  if (total > 255) {
    return Err(CompileError::invalid_syntax("too many parameters (max 255)")
                   .with_span(params_v.meta_span()));
  }

  ClauseCompile c;
  c.arity = static_cast<uint8_t>(parsed.params.size());
  c.is_variadic = parsed.rest.has_value();
  push_function(name, c.arity);
  current_fn().is_variadic = c.is_variadic;
  begin_scope();
  Bindings bindings;
  c.patterns.reserve(total);
  for (const Value& p : parsed.params) c.patterns.push_back(TVK_TRY(compile_pattern(p, bindings)));
  if (parsed.rest) c.patterns.push_back(TVK_TRY(compile_pattern(*parsed.rest, bindings)));

  LoopInfo target;
  target.start_ip = code_len();
  target.local_count = 0;
  target.param_count = static_cast<uint8_t>(total);
  target.targets = c.patterns;
  current_fn().loops.push_back(std::move(target));
  TVK_TRY(compile_do(clause.rest()));
  current_fn().loops.pop_back();
  emit(OpCode::Return);
  c.upvalues = current_fn().upvalues;
  c.proto = finish_function();

  if (parsed.guard) {
    push_function(name, 0);
    begin_scope();
    for (const auto& [bound, bound_span] : bindings) TVK_TRY(declare_local(bound));
    TVK_TRY(compile_expr(*parsed.guard));
    emit(OpCode::Return);
    c.guard_upvalues = current_fn().upvalues;
    c.guard_proto = finish_function();
  }
  return Ok(std::move(c));
}

// (fn [params] body...), (fn name [params] body...), (fn ([params] body...) ...),
// (fn name ([params] body...) ...):
//     <clause prototypes, appended to the unit>
//     GetLocal s | GetUpvalue i ...      (the merged captures)
//     MakeClosure p n | MakeMultiClosure k n
// The name names the prototypes only; it is not a local of the function.
CompileStatus Compiler::compile_fn_expr(const List& list) {
  const OptSpan span = list[0].meta_span();
  if (list.len() < 2) return Err(fn_requires_parameters(span));
  List args = list.rest();
  std::optional<InternKey> name;
  if (const Value& first = args[0].strip_meta(); first.is_Symbol()) {
    name = intern(first.as_symbol().name());
    args = args.rest();
    if (args.is_empty()) return Err(fn_requires_parameters(span));
  }
  std::vector<ClauseCompile> clauses;
  if (args[0].strip_meta().is_List()) {
    clauses.reserve(args.len());
    for (const Value& cl : args) {
      const Value& l = cl.strip_meta();
      if (!l.is_List()) {
        return Err(
            CompileError::invalid_syntax("fn clause must be a list").with_span(cl.meta_span()));
      }
      if (l.as_list().is_empty()) {
        return Err(CompileError::invalid_syntax("fn clause is empty").with_span(cl.meta_span()));
      }
      clauses.push_back(TVK_TRY(compile_fn_clause(name, l.as_list())));
    }
  } else {
    clauses.push_back(TVK_TRY(compile_fn_clause(name, args)));
  }
  return emit_closure(std::move(clauses), /*plain_allowed=*/true);
}

// (defn name [params] body...), (defn name "doc" [params] body...), and the same with clause
// lists:
//     <(fn name ...) as above>
//     Dup
//     DefGlobal k(name)
// The name has its global slot before the body is compiled, so the function calls itself
// through GetGlobalSlot.
CompileStatus Compiler::compile_defn(const List& list) {
  const OptSpan span = list[0].meta_span();
  const size_t argc = list.len() - 1;
  if (argc < 2) {
    return Err(
        CompileError::invalid_syntax("defn requires a name and parameter vector").with_span(span));
  }
  const Value& name_v = list[1].strip_meta();
  if (!name_v.is_Symbol()) {
    return Err(CompileError::invalid_syntax("defn name must be a symbol")
                   .with_span(list[1].meta_span())
                   .with_hint(Hint::use_instead("defn expects (defn name [params] body)")));
  }
  const InternKey name = intern(name_v.as_symbol().name());
  size_t from = 2;
  if (const Value& doc_v = list[2].strip_meta(); doc_v.is_String()) {
    DocEntry doc;
    doc.docstring = std::string(doc_v.as_string());
    doc.kind = DefKind::Defn;
    if (span) doc.span = prototype::Span::from_ast_span(*span);
    docs_mut().insert_or_assign(name, std::move(doc));
    from = 3;
  }
  predict_global_slot(name);

  std::vector<Value> fn_form;
  fn_form.reserve(list.len());
  fn_form.push_back(Value::symbol("fn"));
  fn_form.push_back(list[1]);
  for (size_t i = from; i < list.len(); ++i) fn_form.push_back(list[i]);
  TVK_TRY(compile_fn_expr(List::from_iter(std::move(fn_form))));

  const uint16_t k = TVK_TRY(add_constant(VMValue::symbol(name)));
  emit(OpCode::Dup);
  emit_x(OpCode::DefGlobal, k);
  return Ok();
}

}  // namespace tarvolk::vm
