// The special forms: the dispatch table of all 23 names, and the forms compiled here: if, do,
// let, def, and, or, assert, unquote, unquote-splicing. Tested by
// tests/cpp/compiler/codegen_test.cpp, compiler_core_test.cpp and eval_test.cpp.
#include <string>

#include "core/support/lasting.h"
#include "core/vm/compiler/compiler.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

using OptSpan = std::optional<span::Span>;

// The span of the head symbol of a form.
OptSpan head_span(const List& list) {
  return list[0].meta_span();
}

}  // namespace

// =============================================================================================
// Dispatch table
// =============================================================================================

Compiler::FormHandler Compiler::find_special_form(std::string_view name) {
  struct Row {
    std::string_view name;
    FormHandler handler;
  };
  // One row per special form. `span` is the span of the whole form.
  static constexpr Row kRows[] = {
      {"if", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_if(l); }},
      {"do", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_do(l.rest()); }},
      {"let", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_let(l); }},
      {"fn", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_fn_expr(l); }},
      {"def", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_def(l); }},
      {"defn", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_defn(l); }},
      {"defmacro",
       [](Compiler& c, const List& l, const OptSpan&) { return c.compile_defmacro(l); }},
      {"quote", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_quote(l); }},
      {"syntax-quote",
       [](Compiler& c, const List& l, const OptSpan&) { return c.compile_syntax_quote(l); }},
      {"unquote",
       [](Compiler&, const List& l, const OptSpan&) -> CompileStatus {
         return Err(CompileError::invalid_syntax("unquote outside of syntax-quote")
                        .with_span(head_span(l)));
       }},
      {"unquote-splicing",
       [](Compiler&, const List& l, const OptSpan&) -> CompileStatus {
         return Err(CompileError::invalid_syntax("unquote-splicing outside of syntax-quote")
                        .with_span(head_span(l)));
       }},
      {"assert", [](Compiler& c, const List& l,
                    const OptSpan& s) { return c.compile_assert_with_span(l, s); }},
      {"loop", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_loop(l); }},
      {"recur", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_recur(l); }},
      {"and", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_and(l); }},
      {"or", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_or(l); }},
      {"with-handler",
       [](Compiler& c, const List& l, const OptSpan&) { return c.compile_with_handler(l); }},
      {"perform", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_perform(l); }},
      {"effect", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_effect(l); }},
      {"macroexpand-1", [](Compiler& c, const List& l,
                           const OptSpan& s) { return c.compile_macroexpand(l, s, false); }},
      {"macroexpand", [](Compiler& c, const List& l,
                         const OptSpan& s) { return c.compile_macroexpand(l, s, true); }},
      {"defdata", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_defdata(l); }},
      {"match", [](Compiler& c, const List& l, const OptSpan&) { return c.compile_match(l); }},
  };
  static_assert(sizeof kRows / sizeof kRows[0] == 23, "the language has 23 special forms");
  using Table = FastHashMap<std::string_view, FormHandler, NameHash>;
  static const Lasting<Table> kTable([] {
    Table m;
    for (const Row& r : kRows) m.emplace(r.name, r.handler);
    return m;
  }());
  if (name.size() > 16) return nullptr;  // longer than every form name
  auto it = kTable->find(name);
  return it == kTable->end() ? nullptr : it->second;
}

// =============================================================================================
// do
// =============================================================================================

// ():            Const nil
// (f0 f1 .. fn): f0 Pop f1 Pop .. fn        (only fn keeps the tail flag)
CompileStatus Compiler::compile_do(const List& forms) {
  size_t n = forms.len();
  if (n == 0) return emit_constant(VMValue::nil());
  bool saved = in_tail_position();
  size_t i = 0;
  for (const Value& f : forms) {
    bool last = i + 1 == n;
    set_tail_position(saved && last);
    TVK_TRY(compile_expr(f));
    if (!last) emit(OpCode::Pop);
    ++i;
  }
  set_tail_position(saved);
  return Ok();
}

CompileStatus Compiler::compile_do(std::span<const Value> forms) {
  if (forms.empty()) return emit_constant(VMValue::nil());
  bool saved = in_tail_position();
  for (size_t i = 0; i < forms.size(); ++i) {
    bool last = i + 1 == forms.size();
    set_tail_position(saved && last);
    TVK_TRY(compile_expr(forms[i]));
    if (!last) emit(OpCode::Pop);
  }
  set_tail_position(saved);
  return Ok();
}

// =============================================================================================
// if
// =============================================================================================

//     <test>
//     JumpIfFalse else
//     <then | Const nil>
//     Jump end
// else:
//     <else | Const nil>
// end:
// Elements after the else branch are ignored.
CompileStatus Compiler::compile_if(const List& list) {
  size_t argc = list.len() - 1;
  if (argc == 0) {
    return Err(
        CompileError::invalid_syntax("if requires a test expression").with_span(head_span(list)));
  }
  bool saved = in_tail_position();
  set_tail_position(false);
  TVK_TRY(compile_expr(list[1]));
  uint32_t to_else = emit_jump(OpCode::JumpIfFalse);
  set_tail_position(saved);
  if (argc >= 2) {
    TVK_TRY(compile_expr(list[2]));
  } else {
    TVK_TRY(emit_constant(VMValue::nil()));
  }
  uint32_t to_end = emit_jump(OpCode::Jump);
  TVK_TRY(patch_jump(to_else));
  set_tail_position(saved);
  if (argc >= 3) {
    TVK_TRY(compile_expr(list[3]));
  } else {
    TVK_TRY(emit_constant(VMValue::nil()));
  }
  TVK_TRY(patch_jump(to_end));
  set_tail_position(saved);
  return Ok();
}

// =============================================================================================
// let
// =============================================================================================

// (let [p0 v0 p1 v1 ...] body...):
//     <v0> <bind p0>  <v1> <bind p1> ...     (values outside tail position; a plain name is
//                                             SetLocal slot, `_` is Pop)
//     <body as do | Const nil>
// The names live in a scope of their own; later values see earlier names.
CompileStatus Compiler::compile_let(const List& list) {
  if (list.len() < 2) {
    return Err(
        CompileError::invalid_syntax("let requires bindings vector").with_span(head_span(list)));
  }
  const Value& b = list[1].strip_meta();
  if (!b.is_Vector()) {
    return Err(CompileError::invalid_syntax("let bindings must be a vector")
                   .with_span(list[1].meta_span())
                   .with_hint(Hint::use_instead("use [name value ...] form")));
  }
  const ValueVector& bindings = b.as_vector();
  if (bindings.size() % 2 != 0) {
    return Err(CompileError::invalid_syntax("let bindings must have even count")
                   .with_span(list[1].meta_span()));
  }
  begin_scope();
  bool saved = in_tail_position();
  set_tail_position(false);
  for (size_t i = 0; i < bindings.size(); i += 2) {
    TVK_TRY(compile_expr(bindings[i + 1]));
    TVK_TRY(compile_pattern_binding(bindings[i]));
  }
  set_tail_position(saved);
  TVK_TRY(compile_do(list.rest().rest()));
  end_scope();
  return Ok();
}

// =============================================================================================
// def
// =============================================================================================

// (def name value) / (def name "doc" value):
//     <value>              (outside tail position)
//     Dup
//     DefGlobal k(name)
// The name gets a global slot (reserved in the machine) when it has none. A docstring is
// recorded as a documentation entry of kind Def.
CompileStatus Compiler::compile_def(const List& list) {
  size_t argc = list.len() - 1;
  OptSpan hspan = head_span(list);
  if (argc < 2) {
    return Err(CompileError::invalid_syntax("def requires a name and value").with_span(hspan));
  }
  const Value& name_v = list[1].strip_meta();
  if (!name_v.is_Symbol()) {
    return Err(CompileError::invalid_syntax("def name must be a symbol")
                   .with_span(list[1].meta_span())
                   .with_hint(Hint::use_instead("def expects (def name value)")));
  }
  InternKey name = intern(name_v.as_symbol().name());
  const Value* value = &list[2];
  if (argc >= 3 && list[2].strip_meta().is_String()) {
    DocEntry doc;
    doc.docstring = std::string(list[2].strip_meta().as_string());
    doc.kind = DefKind::Def;
    if (hspan) doc.span = prototype::Span::from_ast_span(*hspan);
    docs_.insert_or_assign(name, std::move(doc));
    value = &list[3];
  }
  bool saved = in_tail_position();
  set_tail_position(false);
  TVK_TRY(compile_expr(*value));
  set_tail_position(saved);
  uint16_t k = TVK_TRY(add_constant(VMValue::symbol(name)));
  emit(OpCode::Dup);
  emit_x(OpCode::DefGlobal, k);
  predict_global_slot(name);
  return Ok();
}

// =============================================================================================
// and, or
// =============================================================================================

namespace {

// (and):        Const true          (or): Const nil
// (and a):      <a>
// (and a b c):  <a> Dup JumpIfFalse end Pop
//               <b> Dup JumpIfFalse end Pop
//               <c>
// end:
// `or` is the same with JumpIfTrue. Only the last operand keeps the tail flag.
CompileStatus compile_short_circuit(Compiler& c, const List& list, OpCode jump, VMValue empty) {
  size_t argc = list.len() - 1;
  if (argc == 0) return c.emit_constant(empty);
  if (argc == 1) return c.compile_expr(list[1]);
  bool saved = c.in_tail_position();
  std::vector<uint32_t> exits;
  exits.reserve(argc - 1);
  for (size_t i = 1; i <= argc; ++i) {
    bool last = i == argc;
    c.set_tail_position(last && saved);
    TVK_TRY(c.compile_expr(list[i]));
    if (!last) {
      c.emit(OpCode::Dup);
      exits.push_back(c.emit_jump(jump));
      c.emit(OpCode::Pop);
    }
  }
  c.set_tail_position(saved);
  for (uint32_t j : exits) TVK_TRY(c.patch_jump(j));
  return Ok();
}

}  // namespace

CompileStatus Compiler::compile_and(const List& list) {
  return compile_short_circuit(*this, list, OpCode::JumpIfFalse, VMValue::boolean(true));
}

CompileStatus Compiler::compile_or(const List& list) {
  return compile_short_circuit(*this, list, OpCode::JumpIfTrue, VMValue::nil());
}

// =============================================================================================
// assert
// =============================================================================================

// (assert test [message]):
//     <test>
//     JumpIfTrue ok
//     <message | Const "assertion failed">
//     GetGlobal k(assert-failed)
//     [span] Call 1
//     Jump end
// ok:
//     Const nil
// end:
// Both operands are compiled outside tail position; arguments after the message are ignored.
CompileStatus Compiler::compile_assert_with_span(const List& list, const OptSpan& span) {
  OptSpan s = span ? span : head_span(list);
  size_t argc = list.len() - 1;
  if (argc == 0) {
    return Err(CompileError::invalid_syntax("assert requires an expression").with_span(s));
  }
  bool saved = in_tail_position();
  set_tail_position(false);
  TVK_TRY(compile_expr(list[1]));
  uint32_t to_ok = emit_jump(OpCode::JumpIfTrue);
  if (argc >= 2) {
    TVK_TRY(compile_expr(list[2]));
  } else {
    TVK_TRY(emit_constant(string_constant("assertion failed")));
  }
  uint16_t k = TVK_TRY(add_constant(VMValue::symbol(intern("assert-failed"))));
  emit_x(OpCode::GetGlobal, k);
  record_span(s);
  emit(OpCode::Call, 1);
  uint32_t to_end = emit_jump(OpCode::Jump);
  TVK_TRY(patch_jump(to_ok));
  TVK_TRY(emit_constant(VMValue::nil()));
  TVK_TRY(patch_jump(to_end));
  set_tail_position(saved);
  return Ok();
}

}  // namespace tarvolk::vm
