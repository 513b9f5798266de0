// A small assembler for hand-built prototypes, and helpers shared by the interpreter tests
// (effects, closures, a compact value printer). Used by tests/cpp/interp/*_test.cpp and
// bench/interp_bench.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vm/opcode.h"
#include "core/vm/vm.h"

namespace tarvolk::vm::testing {

// Builds one prototype: words, constants, labels for jumps.
class Asm {
 public:
  explicit Asm(VM& vm) : vm_(vm) {}

  Asm& arity(uint8_t n) {
    p_.arity = n;
    if (p_.locals < n) p_.locals = n;
    return *this;
  }
  Asm& locals(uint8_t n) {
    p_.locals = n;
    return *this;
  }
  Asm& variadic() {
    p_.is_variadic = true;
    return *this;
  }
  Asm& name(std::string_view s) {
    p_.name = vm_.interner().intern(s);
    return *this;
  }
  // Source position of the next instruction.
  Asm& span(uint32_t start, uint32_t end, uint32_t line = 0, uint32_t col = 0) {
    prototype::Span s;
    s.start = start;
    s.end = end;
    s.line = line;
    s.col = col;
    p_.spans.emplace_back(static_cast<uint32_t>(p_.code.size()), s);
    return *this;
  }

  uint16_t k(VMValue v) {
    for (size_t i = 0; i < p_.constants.size(); ++i) {
      if (p_.constants[i] == v) return static_cast<uint16_t>(i);
    }
    p_.constants.push_back(v);
    return static_cast<uint16_t>(p_.constants.size() - 1);
  }
  uint16_t sym(std::string_view s) { return k(VMValue::symbol(vm_.interner().intern(s))); }
  VMValue kw(std::string_view s) { return VMValue::keyword(vm_.interner().intern(s)); }

  Asm& word(uint32_t w) {
    p_.code.push_back(w);
    return *this;
  }
  Asm& op(OpCode o, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0) {
    return word(opcode::encode(o, a, b, c));
  }
  Asm& opx(OpCode o, uint16_t x, uint8_t c = 0) { return word(opcode::encode_x(o, x, c)); }
  Asm& konst(VMValue v) { return opx(OpCode::Const, k(v)); }
  Asm& i(int64_t n) { return konst(VMValue::integer(n)); }
  Asm& nil() { return konst(VMValue()); }
  Asm& keyword(std::string_view s) { return konst(kw(s)); }
  Asm& local(uint8_t slot) { return op(OpCode::GetLocal, slot); }
  Asm& global(std::string_view s) { return opx(OpCode::GetGlobal, sym(s)); }
  Asm& def(std::string_view s) { return opx(OpCode::DefGlobal, sym(s)); }
  Asm& call(uint8_t argc) { return op(OpCode::Call, argc); }
  Asm& ret() { return op(OpCode::Return); }
  // MakeClosure over machine prototype `proto` (a new child of this one).
  Asm& closure(uint32_t proto, uint8_t upvalues = 0) {
    p_.children.push_back(proto);
    return opx(OpCode::MakeClosure, static_cast<uint16_t>(p_.children.size() - 1), upvalues);
  }
  Asm& perform(std::string_view effect, uint8_t argc) {
    return opx(OpCode::Perform, sym(effect), argc);
  }
  Asm& perform_op(std::string_view effect, std::string_view op_name, uint8_t argc) {
    const uint16_t e = sym(effect), o = sym(op_name);
    return op(OpCode::PerformOp, static_cast<uint8_t>(e), static_cast<uint8_t>(o), argc);
  }
  // with-handler, handler-value shape: the handler value must be on the stack.
  Asm& push_handler(std::string_view effect) { return opx(OpCode::PushHandler, sym(effect)); }
  Asm& pop_handler() { return op(OpCode::PopHandler); }
  Asm& native(std::string_view name, uint8_t argc) {
    const auto& t = vm_.native_table();
    for (size_t n = 0; n < t.size(); ++n) {
      if (t[n].name == name) return opx(OpCode::CallNative, static_cast<uint16_t>(n), argc);
    }
    return opx(OpCode::CallNative, 0xffff, argc);
  }

  size_t here() const { return p_.code.size(); }
  // A jump whose target is set later with bind().
  size_t jump(OpCode o) {
    p_.code.push_back(opcode::encode(o));
    return p_.code.size() - 1;
  }
  void bind(size_t at) { bind_to(at, here()); }
  void bind_to(size_t at, size_t target) {
    const auto off = static_cast<int16_t>(static_cast<int64_t>(target) - static_cast<int64_t>(at + 1));
    p_.code[at] = opcode::encode_jump(static_cast<OpCode>(p_.code[at] & 0xffu), off);
  }
  Asm& jump_to(OpCode o, size_t target) {
    const size_t at = jump(o);
    bind_to(at, target);
    return *this;
  }

  Prototype build() const { return p_; }
  uint32_t add() { return vm_.add_prototype(p_); }

 private:
  VM& vm_;
  Prototype p_;
};

// A fresh user effect bound as a global of that name; its operations are not declared (the
// machine does not check them).
inline HeapKey make_effect(VM& vm, std::string_view name) {
  const InternKey n = vm.interner().intern(name);
  Effect e;
  e.id = vm.fresh_effect_id();
  e.name = n;
  const HeapKey k = vm.heap().alloc_no_gc(std::move(e));
  vm.set_global(n, VMValue::heap_ref(k));
  return k;
}

// Keeps a value the test holds alive across collections (GC-stress builds collect at every
// collection point): its key joins the machine's external roots.
inline VMValue keep(VM& vm, VMValue v) {
  if (v.is_heap_ref()) {
    std::vector<HeapKey> roots = vm.external_roots();
    roots.push_back(v.heap_key());
    vm.set_external_roots(std::move(roots));
  }
  return v;
}

inline VMValue str(VM& vm, std::string_view s) { return keep(vm, vm.alloc_string(s)); }

// A compact text of a value for assertions: numbers, nil, booleans, :keywords, symbols,
// "strings", (lists), [vectors], {maps} with entries sorted by their text, #{sets}, #variant.
inline std::string show(const VM& vm, VMValue v) {
  switch (v.tag()) {
    case ValueTag::Nil:
    case ValueTag::Bool:
    case ValueTag::Int:
    case ValueTag::Float:
    case ValueTag::Ratio:
      return debug_text(v);
    case ValueTag::Symbol:
      return std::string(vm.interner().resolve(v.intern_key()));
    case ValueTag::Keyword:
      return ":" + std::string(vm.interner().resolve(v.intern_key()));
    case ValueTag::NativeFn:
      return "native" + std::to_string(v.native_index());
    case ValueTag::Unbound:
      return "unbound";
    case ValueTag::HeapRef:
      break;
  }
  const HeapObject* o = vm.heap().get(v.heap_key());
  if (o == nullptr) return "dead";
  auto join = [&](std::vector<std::string> parts, bool sort) {
    if (sort) std::sort(parts.begin(), parts.end());
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
    return out;
  };
  switch (o->kind()) {
    case HeapKind::String:
      return "\"" + std::string(o->as_string()->view()) + "\"";
    case HeapKind::Seq: {
      std::vector<std::string> parts;
      for (const VMValue& e : o->as_seq()->data) parts.push_back(show(vm, e));
      const bool list = o->as_seq()->kind == SeqKind::List;
      return (list ? "(" : "[") + join(parts, false) + (list ? ")" : "]");
    }
    case HeapKind::Map: {
      std::vector<std::string> parts;
      for (const auto& [k, x] : *o->as_map()) parts.push_back(show(vm, k) + " " + show(vm, x));
      return "{" + join(parts, true) + "}";
    }
    case HeapKind::Set: {
      std::vector<std::string> parts;
      for (const VMValue& e : *o->as_set()) parts.push_back(show(vm, e));
      return "#{" + join(parts, true) + "}";
    }
    case HeapKind::Closure:
      return "#closure";
    case HeapKind::Continuation:
      return "#continuation";
    case HeapKind::Variant: {
      std::vector<std::string> parts;
      for (const VMValue& e : o->as_variant()->fields) parts.push_back(show(vm, e));
      return "#variant" + std::to_string(o->as_variant()->tag) + "(" + join(parts, false) + ")";
    }
    default:
      return "#object";
  }
}

}  // namespace tarvolk::vm::testing

namespace tarvolk::vm::testing {

// The outcome of a run as text: the value (show) or "error: " and the error's display text.
inline std::string outcome(const VM& vm, const Result<VMValue, RichVMError>& r) {
  if (r) return show(vm, *r);
  return "error: " + r.error().display();
}
inline std::string outcome(const VM& vm, const Result<VMValue, VMError>& r) {
  if (r) return show(vm, *r);
  return "error: " + r.error().display();
}

// Runs a fresh top-level prototype and reports its outcome.
inline std::string run_text(VM& vm, Asm& a) { return outcome(vm, vm.run(a.add(), {})); }

// A function prototype of `arity` parameters (and `locals` slots when more) whose code `build`
// emits; its number.
inline uint32_t add_fn(VM& vm, uint8_t arity, const std::function<void(Asm&)>& build,
                       uint8_t locals = 0) {
  Asm a(vm);
  a.arity(arity);
  if (locals > arity) a.locals(locals);
  build(a);
  return a.add();
}

// Runs the code `build` emits, followed by Return, as a fresh top-level prototype and reports
// its outcome.
inline std::string run_built(VM& vm, const std::function<void(Asm&)>& build) {
  Asm a(vm);
  build(a);
  a.ret();
  return run_text(vm, a);
}

// The machine is back at rest: nothing on the stacks (what a failed run must leave).
inline bool at_rest(const VM& vm) {
  return vm.stack().empty() && vm.frames().empty() && vm.handlers().empty();
}

}  // namespace tarvolk::vm::testing
