// The compiler core: construction from a machine, the top-level entry, CompileError texts,
// emission and jump patching, spans, the constant pool, scopes, locals, symbol resolution,
// global slots and the hand-over of the compilation unit.
// Tested by tests/cpp/compiler/compiler_core_test.cpp and the other compiler tests.
#include "core/vm/compiler/compiler.h"

#include <algorithm>
#include <string>

#include "core/support/lasting.h"
#include "core/support/stack_bounds.h"
#include "core/vm/natives/natives.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

// =============================================================================================
// CompileError
// =============================================================================================

std::string_view compile_error_template(CompileErrorKind kind) {
  // The table is built from the same .def file as the CompileErrorKind enum, in the same order, so
  // each kind's numeric value is the index of its text.
  static constexpr std::string_view kTexts[] = {
#define TVK_COMPILE_ERROR(name, text) text,
#include "core/vm/compiler/compile_error.def"
#undef TVK_COMPILE_ERROR
  };
  // The kind must be one of the enumerators; its underlying value indexes the table directly, with
  // no bounds check.
  return kTexts[static_cast<size_t>(kind)];
}

// Every constructed error owns a freshly allocated record, which keeps d_ non-null from
// construction on.
CompileError::CompileError(CompileErrorKind kind, std::string payload)
    : d_(std::make_unique<Data>()) {
  d_->kind = kind;
  d_->payload = std::move(payload);
}

CompileError CompileError::invalid_syntax(std::string message) {
  return CompileError(CompileErrorKind::InvalidSyntax, std::move(message));
}

// The copy is deep: the new error gets its own record, so spans, hints and related spans are never
// shared between copies.
CompileError::CompileError(const CompileError& o) : d_(std::make_unique<Data>(*o.d_)) {}

CompileError& CompileError::operator=(const CompileError& o) {
  // The assignment builds a fresh copy of the other record and then releases the old one.
  if (this != &o) d_ = std::make_unique<Data>(*o.d_);
  return *this;
}

CompileError::~CompileError() = default;

// An empty optional keeps whatever span the error already had; a present one replaces it.
CompileError&& CompileError::with_span(const std::optional<span::Span>& s) && {
  if (s) d_->span = s;
  return std::move(*this);
}

// A second call replaces the earlier hint rather than adding to it.
CompileError&& CompileError::with_hint(Hint h) && {
  d_->hint = std::move(h);
  return std::move(*this);
}

// Unlike span and hint, related spans accumulate in call order.
CompileError&& CompileError::with_related(RelatedSpan r) && {
  d_->related.push_back(std::move(r));
  return std::move(*this);
}

// Only the first "{}" is replaced. For a template "x {} y" and payload "p" the result is "x p y".
// A template without "{}" is returned as it stands and the payload is dropped.
std::string CompileError::display() const {
  std::string_view t = compile_error_template(d_->kind);
  const std::string& payload = d_->payload;
  size_t at = t.find("{}");
  if (at == std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size() + payload.size());
  out.append(t.substr(0, at));
  out.append(payload);
  out.append(t.substr(at + 2));
  return out;
}

// =============================================================================================
// Construction and the top level
// =============================================================================================

Compiler::Compiler(VM& vm) : vm_(&vm), interner_(&vm.interner()) {}

// Native positions, global slots and data-type constructors are read from the machine when
// needed (native_position, global_slot, find_variant_constructor), so nothing proportional to
// the machine's tables is copied per form.
Compiler Compiler::with_vm(VM& vm) { return Compiler(vm); }

// The field count is the length of the variant's field-name list. A name no registered type uses
// yields nullopt.
std::optional<Compiler::VariantCtor> Compiler::find_variant_constructor(InternKey name) const {
  const TypeRegistry& registry = vm_->type_registry();
  const std::optional<TypeRegistry::VariantRef> ref = registry.find_variant(name);
  if (!ref) return std::nullopt;
  const VariantDef& def = registry.get(ref->type_id)->variants[ref->variant_idx];
  return VariantCtor{ref->type_id, ref->variant_idx, def.field_names.size()};
}

CompileError Compiler::nested_too_deeply(const Value& at) {
  return CompileError::invalid_syntax("expression nested too deeply (max 1000 levels)")
      .with_span(at.meta_span());
}

// Nesting is checked first, so a form that is both too deep and short of stack reports the nesting
// message.
CompileError Compiler::NestingScope::error(const Value& at) const {
  if (c_.nesting_ > kMaxNesting) return nested_too_deeply(at);
  return CompileError::invalid_syntax(
             "stack exhausted: too little of the C++ stack is left to compile this expression")
      .with_span(at.meta_span());
}

// Top level:
//   <form>
//   Return
CompileResult<uint32_t> Compiler::compile(const Value& form) {
  // The builder stack, nesting counter and stack floor are reset on each call. Prototypes, heap
  // and docs are not reset, so several forms compiled by one Compiler accumulate in one unit.
  functions_.clear();
  functions_.reserve(4);  // the top level and a few nested functions without moving builders
  nesting_ = 0;
  // The floor is computed from the current stack, leaving kStackReserve bytes below it for
  // non-recursive work such as macro expansion.
  stack_floor_ = stack_floor(kStackReserve);
  // The top-level builder is unnamed with arity 0, which makes the result a zero-argument
  // prototype.
  push_function(std::nullopt, 0);
  TVK_TRY(compile_expr(form));
  emit(OpCode::Return);
  // finish_function pops the top-level builder; its position in prototypes_ is the number
  // returned. Nested functions finished earlier hold lower numbers.
  return Ok(add_finished_prototype(finish_function()));
}

// This consumes the compiler; the prototypes, heap and docs move into the unit.
CompilationUnit Compiler::finish() && {
  CompilationUnit unit;
  unit.prototypes = std::move(prototypes_);
  unit.heap = std::move(heap_);
  unit.docs = std::move(docs_);
  return unit;
}

Prototype Compiler::finish_function() {
  TVK_ASSERT(!functions_.empty());  // "no function to finish"
  // The builder is moved out before pop_back, because popping would destroy it.
  FunctionBuilder fb = std::move(functions_.back());
  functions_.pop_back();
  Prototype p;
  p.name = fb.name;
  p.arity = fb.arity;
  p.is_variadic = fb.is_variadic;
  // Both counts are kept within their fields' range by declare_local_with_span / add_upvalue.
  p.locals = static_cast<decltype(p.locals)>(fb.local_count);
  p.upvalues = static_cast<uint8_t>(fb.upvalues.size());
  p.code = std::move(fb.code);
  p.constants = std::move(fb.constants);
  p.spans = std::move(fb.spans);
  p.upvalue_desc = std::move(fb.upvalues);
  p.children = std::move(fb.children);
  return p;
}

// A prototype's number is its index. Since prototypes are only appended, numbers handed out
// earlier stay valid.
uint32_t Compiler::add_finished_prototype(Prototype proto) {
  prototypes_.push_back(std::move(proto));
  return static_cast<uint32_t>(prototypes_.size() - 1);
}

// =============================================================================================
// Emission
// =============================================================================================

namespace {

// These are the bounds of the signed 16-bit jump offset.
constexpr int64_t kMaxJumpForward = 32767;
constexpr int64_t kMaxJumpBack = -32768;

CompileError jump_too_far() {
  return CompileError::invalid_syntax("code too large: jump over more than 32767 instructions");
}

}  // namespace

CompileStatus Compiler::emit_constant(VMValue v) {
  uint16_t idx = TVK_TRY(add_constant(v));
  emit_const(idx);
  return Ok();
}

CompileStatus Compiler::emit_make_closure(uint32_t proto, uint8_t upvalues) {
  std::vector<uint32_t>& children = current_fn().children;
  // The check runs before the push, so at most 65536 children exist and the operand, size minus 1,
  // is at most 65535.
  if (children.size() > 0xffffu) {
    return Err(CompileError(CompileErrorKind::LimitReached,
                            "too many nested functions in one function (max 65536)"));
  }
  children.push_back(proto);
  emit_x(OpCode::MakeClosure, static_cast<uint16_t>(children.size() - 1), upvalues);
  return Ok();
}

// The offset is relative to the instruction after the jump. For a jump at index 10 with 15 words
// emitted, the offset is 15 - 10 - 1 = 4, and 11 + 4 lands on 15, the next word to be emitted.
CompileStatus Compiler::patch_jump(uint32_t index) {
  std::vector<uint32_t>& code = current_fn().code;
  TVK_ASSERT(index < code.size());
  TVK_ASSERT(opcode::from_u8(opcode::op_byte(code[index])).has_value());
  int64_t offset = static_cast<int64_t>(code.size()) - static_cast<int64_t>(index) - 1;
  if (offset > kMaxJumpForward) return Err(jump_too_far());
  code[index] = opcode::encode_jump(static_cast<OpCode>(opcode::op_byte(code[index])),
                                    static_cast<int16_t>(offset));
  return Ok();
}

// The new word goes at code_len(). For target 3 and code_len 10 the offset is -8, and 11 - 8 = 3.
CompileStatus Compiler::emit_jump_back(OpCode op, uint32_t target) {
  int64_t offset = static_cast<int64_t>(target) - static_cast<int64_t>(code_len()) - 1;
  if (offset < kMaxJumpBack) return Err(jump_too_far());
  current_fn().code.push_back(opcode::encode_jump(op, static_cast<int16_t>(offset)));
  return Ok();
}

// The span is keyed by the index the next emitted word will have, so it must be recorded before
// that word is emitted.
void Compiler::record_span(const std::optional<span::Span>& span) {
  if (!span) return;
  FunctionBuilder& fb = current_fn();
  fb.spans.emplace_back(static_cast<uint32_t>(fb.code.size()),
                        prototype::Span::from_ast_span(*span));
}

// =============================================================================================
// Constants
// =============================================================================================

CompileResult<uint16_t> Compiler::add_constant(VMValue v) {
  FunctionBuilder& fb = current_fn();
  std::vector<VMValue>& pool = fb.constants;
  // Pools of up to kScannedConstants entries are searched linearly. At the ninth entry and beyond,
  // the hash index is used instead, rebuilt from the whole pool whenever its size differs from the
  // pool's.
  if (pool.size() <= FunctionBuilder::kScannedConstants) {
    for (size_t i = 0; i < pool.size(); ++i) {
      if (pool[i] == v) return Ok(static_cast<uint16_t>(i));
    }
  } else {
    // The index lags behind a pool that grew past the scan or was copied in whole.
    if (fb.constant_index.size() != pool.size()) {
      fb.constant_index.clear();
      for (size_t i = 0; i < pool.size(); ++i) {
        // try_emplace keeps the first index when the pool holds equal values, matching what the
        // linear scan would return.
        fb.constant_index.try_emplace(pool[i], static_cast<uint32_t>(i));
      }
    }
    auto it = fb.constant_index.find(v);
    if (it != fb.constant_index.end()) return Ok(static_cast<uint16_t>(it->second));
  }
  // Pools of up to 65536 entries are allowed, so every index, 0 to 65535, fits the 16-bit operand.
  if (pool.size() >= kMaxConstants) {
    return Err(CompileError(CompileErrorKind::TooManyConstants));
  }
  uint32_t idx = static_cast<uint32_t>(pool.size());
  if (pool.empty()) pool.reserve(4);  // one allocation for the few constants most forms have
  pool.push_back(v);
  // The index is only maintained once it exists; while the pool is short it stays empty and the
  // scan serves.
  if (!fb.constant_index.empty()) fb.constant_index.emplace(v, idx);
  return Ok(static_cast<uint16_t>(idx));
}

// Each call inserts a new heap object. Since constants compare heap references by key, two calls
// with the same text give two pool entries.
VMValue Compiler::string_constant(std::string_view text) {
  return VMValue::heap_ref(heap_.insert_constant(HeapObject(SharedString(text))));
}

// =============================================================================================
// Scopes, locals, resolution
// =============================================================================================

void Compiler::begin_scope() {
  FunctionBuilder& fb = current_fn();
  Scope s;
  // A scope's depth is the number of scopes open before it, so the outermost scope has depth 0.
  s.depth = static_cast<uint32_t>(fb.scopes.size());
  fb.scopes.push_back(std::move(s));
}

void Compiler::end_scope() {
  FunctionBuilder& fb = current_fn();
  // Ending a scope with none open does nothing. Ending one removes its names but leaves
  // local_count unchanged, so slots are never reused.
  if (!fb.scopes.empty()) fb.scopes.pop_back();
}

CompileResult<uint8_t> Compiler::declare_local_with_span(InternKey name,
                                                         const std::optional<span::Span>& span) {
  FunctionBuilder& fb = current_fn();
  // With no scope open the slot is still consumed, but the name is not recorded and so cannot be
  // resolved.
  if (fb.local_count >= kMaxLocals) {
    return Err(CompileError(CompileErrorKind::TooManyLocals).with_span(span));
  }
  // The cast fits because local_count is below kMaxLocals, which is at most 256.
  uint8_t slot = static_cast<uint8_t>(fb.local_count);
  ++fb.local_count;
  if (!fb.scopes.empty()) {
    compiler::Local l;
    l.name = name;
    l.slot = slot;
    l.depth = static_cast<uint32_t>(fb.scopes.size());
    l.span = span;
    fb.scopes.back().locals.push_back(std::move(l));
  }
  return Ok(slot);
}

namespace {

// The latest local named `name` in the open scopes of `fb`, innermost scope first.
const compiler::Local* find_local(const FunctionBuilder& fb, InternKey name) {
  // Searching innermost scope first and latest local first makes later declarations shadow earlier
  // ones of the same name.
  for (auto s = fb.scopes.rbegin(); s != fb.scopes.rend(); ++s) {
    for (auto l = s->locals.rbegin(); l != s->locals.rend(); ++l) {
      if (l->name == name) return &*l;
    }
  }
  return nullptr;
}

}  // namespace

bool Compiler::is_local(InternKey name) const {
  return find_local(current_fn(), name) != nullptr;
}

CompileResult<uint8_t> Compiler::add_upvalue(FunctionBuilder& fb, UpvalueDesc desc) {
  // Capturing the same descriptor twice returns the existing index. New entries stop at 255, so
  // indices run from 0 to 254.
  for (size_t i = 0; i < fb.upvalues.size(); ++i) {
    if (fb.upvalues[i] == desc) return Ok(static_cast<uint8_t>(i));
  }
  if (fb.upvalues.size() >= kMaxUpvalues) {
    return Err(CompileError::invalid_syntax("too many upvalues"));
  }
  fb.upvalues.push_back(desc);
  return Ok(static_cast<uint8_t>(fb.upvalues.size() - 1));
}

CompileResult<Resolution> Compiler::resolve_symbol(InternKey name) {
  return resolve_in(functions_.size() - 1, name);
}

// Resolution in builder `fi`; the enclosing builder is fi - 1. Recursion is bounded by the
// function nesting, itself bounded by kMaxNesting.
CompileResult<Resolution> Compiler::resolve_in(size_t fi, InternKey name) {
  if (const compiler::Local* l = find_local(functions_[fi], name)) {
    return Ok(Resolution::local(l->slot));
  }
  // Builder 0 is the top level; a name it does not hold as a local is treated as global.
  if (fi == 0) return Ok(Resolution::global(name));
  Resolution outer = TVK_TRY(resolve_in(fi - 1, name));
  switch (outer.kind) {
    case Resolution::Kind::Local: {
      // Every local of that name in every scope of the enclosing builder is marked captured,
      // shadowed ones included.
      for (Scope& s : functions_[fi - 1].scopes) {
        for (compiler::Local& l : s.locals) {
          if (l.name == name) l.captured = true;
        }
      }
      // For x local to builder 0 and used in builder 2, builder 1 gets upvalue local(slot of x) at
      // index i, and builder 2 gets upvalue(i). Each level in between captures the variable in
      // turn.
      uint8_t idx = TVK_TRY(add_upvalue(functions_[fi], UpvalueDesc::local(outer.index)));
      return Ok(Resolution::upvalue(idx));
    }
    case Resolution::Kind::Upvalue: {
      uint8_t idx = TVK_TRY(add_upvalue(functions_[fi], UpvalueDesc::upvalue(outer.index)));
      return Ok(Resolution::upvalue(idx));
    }
    case Resolution::Kind::Global:
      return Ok(outer);
  }
  TVK_UNREACHABLE();
}

// =============================================================================================
// Names, globals, natives
// =============================================================================================

InternKey Compiler::intern(std::string_view text) {
  return interner_->intern(text);
}

std::optional<uint32_t> Compiler::global_slot(InternKey name) const {
  return vm_->global_slot(name);
}

// The slot is reserved in the machine immediately, before the definition runs.
void Compiler::predict_global_slot(InternKey name) {
  vm_->reserve_global_slot(name);
}

uint64_t Compiler::next_gensym() {
  return vm_->next_gensym();
}

std::optional<uint16_t> Compiler::native_position(std::string_view name) const {
  // The static table is the same for every machine: its name -> position map is built once.
  using Positions = FastHashMap<std::string_view, uint16_t, NameHash>;
  // The map is built on the first call and shared afterwards. A position is the entry's index in
  // the native table; for duplicate names emplace keeps the first.
  static const Lasting<Positions> kPositions([] {
    Positions m;
    std::span<const NativeEntry> table = build_native_table();
    for (size_t i = 0; i < table.size(); ++i) {
      m.emplace(table[i].name, static_cast<uint16_t>(i));
    }
    return m;
  }());
  auto it = kPositions->find(name);
  if (it == kPositions->end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvolk::vm
