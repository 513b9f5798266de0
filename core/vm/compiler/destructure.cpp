// Destructuring by straight-line code: `let` bindings and patterned handler parameters take a
// value apart with calls of the natives nth, get and drop (fixed table positions 0, 8, 67) into
// new locals; nothing is tested and missing parts become nil. Tested by
// tests/cpp/compiler/destructure_test.cpp.
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler/compiler.h"
#include "core/vm/compiler/pattern_syntax.h"
#include "core/vm/natives/natives.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

using OptSpan = std::optional<span::Span>;

void call_native(Compiler& c, uint32_t position, uint8_t argc) {
  c.emit_x(OpCode::CallNative, static_cast<uint16_t>(position), argc);
}

}  // namespace

// =============================================================================================
// Dispatch
// =============================================================================================

// `_`:             Pop
// name:            SetLocal slot              (a new local)
// [...]:           vector binding
// {...}:           map binding
// (Ctor p ...):    variant binding
CompileStatus Compiler::compile_pattern_binding(const Value& pattern) {
  NestingScope nest(*this);
  if (nest.exceeded()) return Err(nest.error(pattern));
  auto [p, span] = pattern.split_meta();
  if (p.is_Symbol() && !p.as_symbol().has_ns()) {
    if (p.as_symbol().name() == "_") {
      emit(OpCode::Pop);
      return Ok();
    }
    uint8_t slot = TVK_TRY(declare_local(intern(p.as_symbol().name())));
    emit(OpCode::SetLocal, slot);
    return Ok();
  }
  if (p.is_Vector()) return compile_vector_binding(p.as_vector(), span);
  if (p.is_Map()) return compile_map_binding(p.as_map(), span);
  if (p.is_List() && !p.as_list().is_empty()) {
    const List& l = p.as_list();
    const std::optional<VariantCtor> ctor = TVK_TRY(pattern_constructor(*this, l, span));
    if (ctor) {
      const List fields_list = l.rest();
      std::vector<Value> field_patterns(fields_list.begin(), fields_list.end());
      return compile_variant_destructure(*ctor, field_patterns, span);
    }
    return Err(CompileError::invalid_syntax(
                   "list patterns in let bindings are only supported for ADT variant "
                   "destructuring")
                   .with_span(span));
  }
  return Err(CompileError::invalid_syntax("only simple symbol patterns supported in let bindings")
                 .with_span(span));
}

// =============================================================================================
// Vectors
// =============================================================================================

// [p0 p1 & r :as all], the value on the stack:
//     Dup  SetLocal t                          (t: hidden local "__destruct_coll__")
//     [GetLocal t  SetLocal a]                 (a: the as-name)
//     GetLocal t  Const 0  [span] CallNative nth 2  <bind p0>
//     GetLocal t  Const 1  [span] CallNative nth 2  <bind p1>
//     [Const 2  GetLocal t  [span] CallNative drop 2  <bind r>]
//     Pop
CompileStatus Compiler::compile_vector_binding(const ValueVector& elements, const OptSpan& span) {
  std::vector<const Value*> required;
  const Value* rest = nullptr;
  std::optional<InternKey> as_name;  // a later :as replaces an earlier one
  auto on_item = [&](const Value& item) -> CompileStatus {
    required.push_back(&item);
    return Ok();
  };
  auto on_rest = [&](const Value& r) -> CompileStatus {
    rest = &r;
    return Ok();
  };
  auto on_as = [&](const Value& as) -> CompileStatus {
    as_name = intern(as.strip_meta().as_symbol().name());
    return Ok();
  };
  TVK_TRY(walk_vector_pattern(elements, /*element_spans=*/true, span, on_item, on_rest, on_as));

  uint8_t t = TVK_TRY(declare_local(intern("__destruct_coll__")));
  emit(OpCode::Dup);
  emit(OpCode::SetLocal, t);
  if (as_name) {
    emit(OpCode::GetLocal, t);
    uint8_t a = TVK_TRY(declare_local(*as_name));
    emit(OpCode::SetLocal, a);
  }
  for (size_t i = 0; i < required.size(); ++i) {
    emit(OpCode::GetLocal, t);
    TVK_TRY(emit_constant(VMValue::integer(static_cast<int64_t>(i))));
    record_span(span);
    call_native(*this, kNativeNth, 2);
    TVK_TRY(compile_pattern_binding(*required[i]));
  }
  if (rest != nullptr) {
    TVK_TRY(emit_constant(VMValue::integer(static_cast<int64_t>(required.size()))));
    emit(OpCode::GetLocal, t);
    record_span(span);
    call_native(*this, kNativeDrop, 2);
    TVK_TRY(compile_pattern_binding(*rest));
  }
  emit(OpCode::Pop);
  return Ok();
}

// =============================================================================================
// Maps
// =============================================================================================

// {:keys [a] :or {a <expr>} :as m  p key}, the map on the stack throughout:
//     [Dup  SetLocal m]
//     Dup  Const :a  [<expr>]  [span] CallNative get 2|3  SetLocal a
//     ... (:strs with string keys, :syms with symbol keys)
//     Dup  Const key  CallNative get 2  <bind p>
//     Pop
// A default is an expression run every time, before the lookup; it sees the names bound
// before its own.
CompileStatus Compiler::compile_map_binding(const ValueMap& entries, const OptSpan& span) {
  std::optional<InternKey> as_name;
  auto on_as = [&](const Value& as) -> CompileStatus {
    as_name = intern(as.strip_meta().as_symbol().name());
    return Ok();
  };
  const MapPatternParts parts = TVK_TRY(split_map_pattern(*this, entries, on_as));

  if (as_name) {
    emit(OpCode::Dup);
    uint8_t a = TVK_TRY(declare_local(*as_name));
    emit(OpCode::SetLocal, a);
  }
  auto bind_name = [&](const std::string& n, VMValue key) -> CompileStatus {
    emit(OpCode::Dup);
    TVK_TRY(emit_constant(key));
    const Value* dflt = nullptr;
    for (const auto& [dk, dv] : parts.defaults) {
      const Value& d = dk.strip_meta();
      if (d.is_Symbol() && d.as_symbol().name() == n) {
        dflt = &dv;
        break;
      }
    }
    if (dflt != nullptr) TVK_TRY(compile_expr(*dflt));
    record_span(span);
    call_native(*this, kNativeGet, dflt != nullptr ? 3 : 2);
    uint8_t slot = TVK_TRY(declare_local(intern(n)));
    emit(OpCode::SetLocal, slot);
    return Ok();
  };
  for (const std::string& n : parts.key_names) TVK_TRY(bind_name(n, VMValue::keyword(intern(n))));
  for (const std::string& n : parts.str_names) TVK_TRY(bind_name(n, string_constant(n)));
  for (const std::string& n : parts.sym_names) TVK_TRY(bind_name(n, VMValue::symbol(intern(n))));
  for (const auto& [pat, key] : parts.regular) {
    emit(OpCode::Dup);
    VMValue kc = TVK_TRY(value_to_constant(*key));
    TVK_TRY(emit_constant(kc));
    call_native(*this, kNativeGet, 2);
    TVK_TRY(compile_pattern_binding(*pat));
  }
  emit(OpCode::Pop);
  return Ok();
}

// =============================================================================================
// Variants
// =============================================================================================

// (Ctor p0 p1), the value on the stack:
//     Dup  SetLocal t                                   (t: "__destruct_variant__")
//     GetLocal t  Const :field0  [span] CallNative get 2  <bind p0>
//     GetLocal t  Const :field1  [span] CallNative get 2  <bind p1>
//     Pop
// Nothing checks the value's variant: get gives the field of any instance that has one of
// that name, and nil otherwise.
CompileStatus Compiler::compile_variant_destructure(const VariantCtor& ctor,
                                                    std::span<const Value> fields,
                                                    const OptSpan& span) {
  const TypeDef* type = vm().type_registry().get(ctor.type_id);
  if (type == nullptr || ctor.variant_idx >= type->variants.size()) {
    return Err(
        CompileError::invalid_syntax("unknown type in variant destructuring").with_span(span));
  }
  // A copy: compiling the field patterns may run macros that register types.
  const std::vector<InternKey> field_names = type->variants[ctor.variant_idx].field_names;
  uint8_t t = TVK_TRY(declare_local(intern("__destruct_variant__")));
  emit(OpCode::Dup);
  emit(OpCode::SetLocal, t);
  for (size_t i = 0; i < fields.size() && i < field_names.size(); ++i) {
    emit(OpCode::GetLocal, t);
    TVK_TRY(emit_constant(VMValue::keyword(field_names[i])));
    record_span(span);
    call_native(*this, kNativeGet, 2);
    TVK_TRY(compile_pattern_binding(fields[i]));
  }
  emit(OpCode::Pop);
  return Ok();
}

}  // namespace tarvolk::vm
