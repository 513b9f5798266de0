// Expressions: literals, symbol reads, collection literals, list dispatch (special form, macro,
// call), and calls: effect operations, operators compiled to opcodes, direct native calls by
// table position, general calls. Tested by tests/cpp/compiler/codegen_test.cpp and
// eval_test.cpp.
#include <string>
#include <type_traits>

#include "core/vm/compiler/compiler.h"
#include "core/vm/source_scalar.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

using OptSpan = std::optional<span::Span>;

CompileError too_many_arguments(const OptSpan& span) {
  return CompileError::invalid_syntax("too many arguments (max 255)").with_span(span);
}

// ---- Operators compiled to one instruction -------------------------------------------------

enum class OperatorShape : uint8_t {
  Fold,    // 2 or more operands, left fold: a0 a1 op a2 op ...
  Unary,   // exactly 1 operand
  Binary,  // exactly 2 operands
};

struct OperatorRow {
  std::string_view name;
  OperatorShape shape;
  OpCode op;
};

// Recognised by name alone, before locals: `(let [+ -] (+ 5 3))` adds.
constexpr OperatorRow kOperators[] = {
    {"+", OperatorShape::Fold, OpCode::Add},     {"-", OperatorShape::Fold, OpCode::Sub},
    {"*", OperatorShape::Fold, OpCode::Mul},     {"/", OperatorShape::Fold, OpCode::Div},
    {"-", OperatorShape::Unary, OpCode::Neg},    {"rem", OperatorShape::Binary, OpCode::Rem},
    {"mod", OperatorShape::Binary, OpCode::Rem},  // truncates like rem; the native floors
    {"=", OperatorShape::Binary, OpCode::Eq},    {"not=", OperatorShape::Binary, OpCode::Ne},
    {"<", OperatorShape::Binary, OpCode::Lt},    {"<=", OperatorShape::Binary, OpCode::Le},
    {">", OperatorShape::Binary, OpCode::Gt},    {">=", OperatorShape::Binary, OpCode::Ge},
    {"not", OperatorShape::Unary, OpCode::Not},
};

// The operator row for `name` called with `argc` operands, or nullptr (then the call falls
// through to the native or general call: `(-)`, `(+ x)`, `(< a b c)`, `(not a b)`).
const OperatorRow* find_operator(std::string_view name, size_t argc) {
  if (name.size() > 4) return nullptr;
  for (const OperatorRow& row : kOperators) {
    if (row.name != name) continue;
    switch (row.shape) {
      case OperatorShape::Fold:
        if (argc >= 2) return &row;
        break;
      case OperatorShape::Unary:
        if (argc == 1) return &row;
        break;
      case OperatorShape::Binary:
        if (argc == 2) return &row;
        break;
    }
  }
  return nullptr;
}

}  // namespace

// =============================================================================================
// compile_expr
// =============================================================================================

// The recursive path (compile_expr -> compile_list_with_span -> a form or call -> compile_expr)
// is kept to small frames: every case with locals of its own lives in a function of its own,
// out of line, so deep forms use little C++ stack per level.

//   nil, bool, int, float, ratio:  Const k
//   string, regex:                 Const k   (k a fresh heap object of the unit)
//   keyword:                       Const k   (Keyword "ns/name")
//   symbol:                        GetLocal | GetUpvalue | GetGlobalSlot | GetGlobal
//   vector, map, set:              <elements> MakeVector|MakeMap|MakeSet n
//   ():                            MakeList 0
//   (head ...):                    compile_list_with_span
CompileStatus Compiler::compile_expr(const Value& expr) {
  NestingScope nesting(*this);
  if (nesting.exceeded()) return Err(nesting.error(expr));
  const Value& v = expr.strip_meta();
  switch (v.kind()) {
    case ValueKind::List:
      if (v.as_list().is_empty()) {
        emit_x(OpCode::MakeList, 0);
        return Ok();
      }
      return compile_list_with_span(v.as_list(), expr.meta_span());
    case ValueKind::Symbol:
      return compile_symbol_with_span(v.as_symbol(), expr.meta_span());
    case ValueKind::Vector:
      return compile_vector(v.as_vector(), expr.meta_span());
    case ValueKind::Map:
      return compile_map(v.as_map(), expr.meta_span());
    case ValueKind::Set:
      return compile_set(v.as_set(), expr.meta_span());
    default:
      return compile_literal(expr);
  }
}

CompileStatus Compiler::compile_literal(const Value& expr) {
  const Value& v = expr.strip_meta();
  if (std::optional<VMValue> s = scalar_to_vm(v)) return emit_constant(*s);
  switch (v.kind()) {
    case ValueKind::String:
      return emit_constant(string_constant(v.as_string()));
    case ValueKind::Regex:
      return emit_constant(VMValue::heap_ref(heap_.insert_constant(HeapObject(v.as_regex()))));
    case ValueKind::Keyword:
      return emit_constant(VMValue::keyword(intern_full_name(v.as_keyword())));
    default:  // native function, optic, effect, atom
      return Err(CompileError(CompileErrorKind::UnsupportedExpression, std::string(v.type_name()))
                     .with_span(expr.meta_span()));
  }
}

// Local:   GetLocal slot
// Upvalue: GetUpvalue index
// Global with a slot:    GetGlobalSlot slot
// Global without slot:   [span] GetGlobal k("name")   (read by name, fails when undefined)
// The namespace of a symbol is ignored: `a/b` reads `b`.
CompileStatus Compiler::compile_symbol_with_span(const Symbol& sym, const OptSpan& span) {
  InternKey name = intern(sym.name());
  Resolution r = TVK_TRY(resolve_symbol(name));
  switch (r.kind) {
    case Resolution::Kind::Local:
      emit(OpCode::GetLocal, r.index);
      return Ok();
    case Resolution::Kind::Upvalue:
      emit(OpCode::GetUpvalue, r.index);
      return Ok();
    case Resolution::Kind::Global:
      break;
  }
  std::optional<uint32_t> slot = global_slot(name);
  if (slot && *slot <= 0xffff) {
    emit_x(OpCode::GetGlobalSlot, static_cast<uint16_t>(*slot));
    return Ok();
  }
  // No slot yet, or a slot beyond the 16-bit operand: by name.
  uint16_t k = TVK_TRY(add_constant(VMValue::symbol(name)));
  record_span(span);
  emit_x(OpCode::GetGlobal, k);
  return Ok();
}

// Each part outside tail position (a map entry is two: key, then value), in iteration order;
// then the constructor. A part's own error comes before "too large".
template <typename Parts>
CompileStatus Compiler::compile_collection(OpCode op, const Parts& parts, const char* too_large,
                                           const OptSpan& span) {
  bool saved = in_tail_position();
  set_tail_position(false);
  for (const auto& part : parts) {
    if constexpr (std::is_same_v<Parts, ValueMap>) {
      TVK_TRY(compile_expr(part.first));
      TVK_TRY(compile_expr(part.second));
    } else {
      TVK_TRY(compile_expr(part));
    }
  }
  set_tail_position(saved);
  if (parts.size() > kMaxElements) {
    return Err(CompileError::invalid_syntax(too_large).with_span(span));
  }
  emit_x(op, static_cast<uint16_t>(parts.size()));
  return Ok();
}

// <e0> <e1> ... MakeVector n       (elements outside tail position)
CompileStatus Compiler::compile_vector(const ValueVector& items, const OptSpan& span) {
  return compile_collection(OpCode::MakeVector, items, "vector too large", span);
}

// <k0> <v0> <k1> <v1> ... MakeMap n   (entries in the map's iteration order)
CompileStatus Compiler::compile_map(const ValueMap& entries, const OptSpan& span) {
  return compile_collection(OpCode::MakeMap, entries, "map too large", span);
}

// <m0> <m1> ... MakeSet n   (members in the set's iteration order)
CompileStatus Compiler::compile_set(const ValueSet& members, const OptSpan& span) {
  return compile_collection(OpCode::MakeSet, members, "set too large", span);
}

// =============================================================================================
// List dispatch
// =============================================================================================

// 1. head symbol naming a special form (namespace not looked at): that form
// 2. head symbol without namespace naming a macro: expand, compile the expansion
// 3. otherwise a call
CompileStatus Compiler::compile_list_with_span(const List& list, const OptSpan& span) {
  const Value& head = list[0].strip_meta();
  if (head.is_Symbol()) {
    const Symbol& sym = head.as_symbol();
    if (FormHandler form = find_special_form(sym.name())) return form(*this, list, span);
    if (!sym.has_ns() && !vm_->macros().empty()) {
      std::optional<InternKey> key = interner_->lookup(sym.name());
      if (key && vm_->macros().contains(*key)) {
        Value expansion = TVK_TRY(expand_macro(*key, list.rest(), list[0].meta_span()));
        return compile_expr(expansion);
      }
    }
  }
  return compile_call_with_span(list, span);
}

CompileStatus Compiler::compile_args(const List& args) {
  for (const Value& a : args) TVK_TRY(compile_expr(a));
  return Ok();
}

// Effect operation (head ns/op):  <args> [span] PerformOp k(ns) k(op) n
// Operator:                       <a0> <a1> [span] op <a2> [span] op ...
// Native (head names a native and resolves as a global):
//                                 <args> [span] CallNative position n
// General:                        <args> <head> [span] Call n
// Arguments, operands and the callee are compiled outside tail position; the flag is restored
// once the call is compiled (so `(and (< i 3) (recur ...))` keeps recur in tail position).
CompileStatus Compiler::compile_call_with_span(const List& list, const OptSpan& span) {
  bool saved = in_tail_position();
  set_tail_position(false);
  CompileStatus r = compile_call_parts(list, span);
  if (r.is_ok()) set_tail_position(saved);
  return r;
}

CompileStatus Compiler::compile_call_parts(const List& list, const OptSpan& span) {
  const Value& head = list[0].strip_meta();
  if (head.is_Symbol()) {
    const Symbol& sym = head.as_symbol();
    if (sym.has_ns()) return compile_effect_op_call(sym, list, span);
    if (const OperatorRow* row = find_operator(sym.name(), list.len() - 1)) {
      return compile_operator_call(row->op, row->shape == OperatorShape::Unary, list, span);
    }
    if (std::optional<uint16_t> pos = native_position(sym.name())) {
      Resolution r = TVK_TRY(resolve_symbol(intern(sym.name())));
      if (r.kind == Resolution::Kind::Global) return compile_native_call(*pos, list, span);
    }
  }
  return compile_general_call(list, span);
}

// <a0> [span] op                        (unary)
// <a0> <a1> [span] op <a2> [span] op    (binary, left fold)
CompileStatus Compiler::compile_operator_call(OpCode op, bool unary, const List& list,
                                              const OptSpan& span) {
  size_t i = 0;
  for (const Value& a : list.rest()) {
    TVK_TRY(compile_expr(a));
    if (unary || i >= 1) {
      record_span(span);
      emit(op);
    }
    ++i;
  }
  return Ok();
}

// <args> [span] CallNative position n
CompileStatus Compiler::compile_native_call(uint16_t position, const List& list,
                                            const OptSpan& span) {
  size_t argc = list.len() - 1;
  if (argc > kMaxArgs) return Err(too_many_arguments(span));
  TVK_TRY(compile_args(list.rest()));
  record_span(span);
  emit_x(OpCode::CallNative, position, static_cast<uint8_t>(argc));
  return Ok();
}

// <args> <head> [span] Call n
CompileStatus Compiler::compile_general_call(const List& list, const OptSpan& span) {
  size_t argc = list.len() - 1;
  if (argc > kMaxArgs) return Err(too_many_arguments(span));
  TVK_TRY(compile_args(list.rest()));
  TVK_TRY(compile_expr(list[0]));
  record_span(span);
  emit(OpCode::Call, static_cast<uint8_t>(argc));
  return Ok();
}

// <args> [span] PerformOp A=k(Symbol effect) B=k(Symbol op) C=n
// Both constants must lie within the 8-bit operands.
CompileStatus Compiler::compile_effect_op_call(const Symbol& head, const List& list,
                                               const OptSpan& span) {
  List args = list.rest();
  if (args.len() > kMaxArgs) return Err(too_many_arguments(span));
  TVK_TRY(compile_args(args));
  InternKey effect = intern(*head.ns());
  InternKey op = intern(head.name());
  uint16_t e = TVK_TRY(add_constant(VMValue::symbol(effect)));
  uint16_t o = TVK_TRY(add_constant(VMValue::symbol(op)));
  if (e > 255 || o > 255) {
    return Err(CompileError(CompileErrorKind::TooManyConstants).with_span(span));
  }
  record_span(span);
  emit(OpCode::PerformOp, static_cast<uint8_t>(e), static_cast<uint8_t>(o),
       static_cast<uint8_t>(args.len()));
  return Ok();
}

}  // namespace tarvolk::vm
