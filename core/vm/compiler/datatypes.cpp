// Data types: defdata registers the type in the machine at compile time (with the single
// instance of every zero-field variant), teaches the compiler its constructors, and emits the
// definitions of the constructors, the variant predicates and the type predicate.
// Tested by tests/cpp/compiler/datatypes_test.cpp.
#include <memory>
#include <string>
#include <vector>

#include "core/vm/compiler/compiler.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

using OptSpan = std::optional<span::Span>;

// MakeVariant carries the TypeId in its 16-bit operand and the variant index in 8 bits.
constexpr size_t kMaxTypes = 0x10000;
constexpr size_t kMaxVariants = 256;
constexpr size_t kMaxFields = 255;

CompileError syntax(std::string message, const OptSpan& span) {
  return CompileError::invalid_syntax(std::move(message)).with_span(span);
}

struct VariantInfo {
  InternKey name;
  std::vector<InternKey> fields;
};

// MakeClosure / MakeMultiClosure, Dup, DefGlobal k(name), Pop; the name gets a global slot.
CompileStatus define_global(Compiler& c, InternKey name) {
  c.emit(OpCode::Dup);
  const uint16_t k = TVK_TRY(c.add_constant(VMValue::symbol(name)));
  c.emit_x(OpCode::DefGlobal, k);
  c.predict_global_slot(name);
  c.emit(OpCode::Pop);
  return Ok();
}

// One predicate clause prototype answering `answer`, with the one local x__match (the clause
// patterns bind no fields, so a variant of 255 fields still fits the local slots). Returns its
// number in the unit.
CompileResult<uint32_t> predicate_clause(Compiler& c, InternKey name, bool answer) {
  c.push_function(name, 1);
  c.begin_scope();
  TVK_TRY(c.declare_local(c.intern("x__match")));
  TVK_TRY(c.emit_constant(VMValue::boolean(answer)));
  c.emit(OpCode::Return);
  return Ok(c.add_finished_prototype(c.finish_function()));
}

ClauseInfo variant_clause(uint32_t proto, TypeId type_id, uint8_t variant, size_t field_count) {
  CompiledPattern p;
  p.kind = CompiledPattern::Kind::Variant;
  p.type_id = type_id;
  p.variant_idx = variant;
  for (size_t j = 0; j < field_count; ++j) {
    p.field_patterns.push_back(CompiledPattern::wildcard());
  }
  ClauseInfo info;
  info.proto_idx = proto;
  info.arity = 1;
  info.patterns.push_back(std::move(p));
  return info;
}

ClauseInfo fallback_clause(uint32_t proto) {
  ClauseInfo info;
  info.proto_idx = proto;
  info.arity = 1;
  info.patterns.push_back(CompiledPattern::wildcard());
  return info;
}

// MakeMultiClosure over a template of `clauses`, then the global definition.
CompileStatus define_predicate(Compiler& c, InternKey name, std::vector<ClauseInfo> clauses) {
  ClosureTemplate tmpl;
  tmpl.clauses = std::make_shared<const std::vector<ClauseInfo>>(std::move(clauses));
  const HeapKey key = c.heap_mut().insert_constant(HeapObject(std::move(tmpl)));
  const uint16_t k = TVK_TRY(c.add_constant(VMValue::heap_ref(key)));
  c.emit_x(OpCode::MakeMultiClosure, k, 0);
  return define_global(c, name);
}

}  // namespace

// (defdata Type (Variant [field ...]) ...):
//   per variant:  MakeClosure ctor 0, Dup, DefGlobal k(Variant), Pop
//   per variant:  MakeMultiClosure k(template) 0, Dup, DefGlobal k("Variant?"), Pop
//   the type:     MakeMultiClosure k(template) 0, Dup, DefGlobal k("Type?"), Pop
//   Const nil
CompileStatus Compiler::compile_defdata(const List& list) {
  List args = list.rest();
  if (args.is_empty()) return Err(syntax("defdata requires a type name", list[0].meta_span()));
  const Value& type_v = args[0].strip_meta();
  if (!type_v.is_Symbol()) {
    return Err(syntax("defdata name must be a symbol", args[0].meta_span()));
  }
  const std::string type_name(type_v.as_symbol().name());

  // 1. Every check before anything is registered or emitted.
  std::vector<VariantInfo> infos;
  for (const Value& spec_w : args.rest()) {
    const Value& spec = spec_w.strip_meta();
    if (!spec.is_List()) {
      return Err(syntax("variant spec must be a list like (Name [field1 field2])",
                        spec_w.meta_span()));
    }
    const List& sl = spec.as_list();
    if (sl.is_empty()) return Err(syntax("empty variant spec", spec_w.meta_span()));
    const Value& vname = sl[0].strip_meta();
    if (!vname.is_Symbol()) return Err(syntax("variant name must be a symbol", sl[0].meta_span()));
    VariantInfo info;
    info.name = intern(vname.as_symbol().name());
    if (sl.len() >= 2) {
      const Value& fields = sl[1].strip_meta();
      if (!fields.is_Vector()) {
        return Err(syntax("variant fields must be a vector", sl[1].meta_span()));
      }
      for (const Value& f : fields.as_vector()) {
        const Value& fs = f.strip_meta();
        if (!fs.is_Symbol()) return Err(syntax("field name must be a symbol", f.meta_span()));
        info.fields.push_back(intern(fs.as_symbol().name()));
      }
      if (info.fields.size() > kMaxFields) {
        return Err(syntax("variant has too many fields (max 255)", sl[1].meta_span()));
      }
    }
    infos.push_back(std::move(info));
  }
  if (infos.size() > kMaxVariants) {
    return Err(syntax("data type has too many variants (max 256)", list[0].meta_span()));
  }
  TypeRegistry& registry = vm_->type_registry_mut();
  if (registry.type_count() >= kMaxTypes) {
    return Err(CompileError(CompileErrorKind::LimitReached, "too many data types (max 65536)")
                   .with_span(list[0].meta_span()));
  }

  // 2. Registration, with the single instance of every zero-field variant.
  const TypeId type_id = static_cast<TypeId>(registry.type_count());
  std::vector<VariantDef> defs;
  for (size_t i = 0; i < infos.size(); ++i) {
    VariantDef d;
    d.name = infos[i].name;
    d.field_names = infos[i].fields;
    for (size_t j = 0; j < infos[i].fields.size(); ++j) {
      d.field_index[infos[i].fields[j]] = static_cast<uint8_t>(j);
    }
    if (infos[i].fields.empty()) {
      d.singleton_key = vm_->heap().alloc_no_gc(HeapObject(
          VariantInstance::make(type_id, static_cast<uint8_t>(i), std::vector<VMValue>{})));
    }
    defs.push_back(std::move(d));
  }
  auto registered = registry.register_type(intern(type_name), std::move(defs));
  if (registered.is_err()) {
    return Err(syntax(std::move(registered).error(), list[0].meta_span()));
  }
  TVK_ASSERT(registered.value() == type_id);

  // 3. The constructors are known from here on through the registry.

  // 4. Constructors.
  for (size_t i = 0; i < infos.size(); ++i) {
    const size_t n = infos[i].fields.size();
    push_function(infos[i].name, static_cast<uint8_t>(n));
    begin_scope();
    for (InternKey f : infos[i].fields) TVK_TRY(declare_local(f));
    for (size_t j = 0; j < n; ++j) emit(OpCode::GetLocal, static_cast<uint8_t>(j));
    emit_x(OpCode::MakeVariant, static_cast<uint16_t>(type_id), static_cast<uint8_t>(i));
    emit(OpCode::Return);
    const uint32_t p = add_finished_prototype(finish_function());
    TVK_TRY(emit_make_closure(p, 0));
    TVK_TRY(define_global(*this, infos[i].name));
  }

  // 5. Variant predicates.
  for (size_t i = 0; i < infos.size(); ++i) {
    const InternKey pred =
        intern(std::string(interner_->resolve(infos[i].name)) + "?");
    const size_t n = infos[i].fields.size();
    const uint32_t yes = TVK_TRY(predicate_clause(*this, pred, true));
    const uint32_t no = TVK_TRY(predicate_clause(*this, pred, false));
    std::vector<ClauseInfo> clauses;
    clauses.push_back(variant_clause(yes, type_id, static_cast<uint8_t>(i), n));
    clauses.push_back(fallback_clause(no));
    TVK_TRY(define_predicate(*this, pred, std::move(clauses)));
  }

  // 6. The type predicate.
  const InternKey type_pred = intern(type_name + "?");
  std::vector<ClauseInfo> clauses;
  for (size_t i = 0; i < infos.size(); ++i) {
    const size_t n = infos[i].fields.size();
    const uint32_t yes = TVK_TRY(predicate_clause(*this, type_pred, true));
    clauses.push_back(variant_clause(yes, type_id, static_cast<uint8_t>(i), n));
  }
  const uint32_t no = TVK_TRY(predicate_clause(*this, type_pred, false));
  clauses.push_back(fallback_clause(no));
  TVK_TRY(define_predicate(*this, type_pred, std::move(clauses)));

  // 7. The form's value.
  return emit_constant(VMValue::nil());
}

}  // namespace tarvolk::vm
