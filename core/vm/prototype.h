// Prototype (one compiled function), the compact prototype::Span, source-position lookup, the
// relocation steps of an import (heap keys in constants, closure prototype numbers) and the
// machine's PrototypeTable.
// Tested by tests/cpp/vm/import_test.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/span.h"
#include "core/support/interner.h"
#include "core/vm/heap.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

namespace prototype {

// The compact source position kept in prototypes and documentation entries. Offsets, line
// and column narrowed to 32 bits (saturating, never wrapping); widened back for errors.
struct Span {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t line = 0;
  uint32_t col = 0;
  std::optional<InternKey> source_id;

  friend bool operator==(const Span&, const Span&) = default;

  static Span from_ast_span(const span::Span& s);
  span::Span widen() const;
};

}  // namespace prototype

// How one upvalue of a closure over the prototype is captured.
struct UpvalueDesc {
  enum class Kind : uint8_t { Local = 0, Upvalue = 1 };
  Kind kind = Kind::Local;
  uint8_t index = 0;  // the local slot (Local) or the enclosing closure's upvalue (Upvalue)

  static UpvalueDesc local(uint8_t slot) { return {Kind::Local, slot}; }
  static UpvalueDesc upvalue(uint8_t idx) { return {Kind::Upvalue, idx}; }
  friend bool operator==(const UpvalueDesc&, const UpvalueDesc&) = default;
};

// One compiled function.
//
// `proto_base`: the MakeClosure operand X names prototype `proto_base + X`. A unit's
// prototypes start with base 0 (X is the unit-relative number); importing adds the machine's
// prototype count to the base instead of rewriting the 16-bit operands, so closures keep
// working however many prototypes a long-lived machine accumulates (the 16-bit operand only
// bounds the number of prototypes within one compilation unit).
struct Prototype {
  std::optional<InternKey> name;
  uint8_t arity = 0;
  bool is_variadic = false;
  uint8_t locals = 0;
  uint8_t upvalues = 0;
  std::vector<uint32_t> code;
  std::vector<VMValue> constants;
  std::vector<std::pair<uint32_t, prototype::Span>> spans;  // non-decreasing instruction index
  std::vector<UpvalueDesc> upvalue_desc;
  uint32_t proto_base = 0;
  // A handler clause whose last parameter (the continuation it is handed) is only ever read
  // to be called in tail position: never stored, passed on, captured or assigned. Once such a
  // clause has resumed its continuation, nothing refers to the continuation any more, so the
  // machine may use the object again for the next capture. Set by the compiler.
  bool confines_continuation = false;

  // The span recorded for instruction `ip`: the last entry with the largest index <= ip.
  // Binary search; no allocation.
  std::optional<prototype::Span> span_for_ip(uint32_t ip) const;

  // The machine prototype that MakeClosure with operand `x` creates a closure over.
  uint32_t closure_target(uint32_t x) const { return proto_base + x; }

  // Rewrites the heap references among the constants through the import's key map.
  void remap_heap_keys(const KeyMap& map);
  // Shifts the prototype numbers that MakeClosure names by `offset` (see proto_base).
  void offset_proto_refs(uint32_t offset) { proto_base += offset; }
};

// Whether every read of local `slot` in `code` is a GetLocal whose value the next instruction
// calls in tail position (the callee is the top of the stack): a TailCall, or a Call followed,
// through unconditional jumps, by Return. No instruction may write the slot.
// Closures that capture a local read it with GetLocal too, so a captured slot fails the test.
bool local_only_tail_called(std::span<const uint32_t> code, uint8_t slot);

// A machine's prototypes by number: appended, never changed, at stable addresses; only the
// newest are ever removed (VM::reclaim_prototypes), so a number is never reused while something
// holds it. Each is held through an atomic count, so a copied machine shares them (a pointer
// copy each) and may live on another thread.
class PrototypeTable {
 public:
  size_t size() const { return items_.size(); }
  const Prototype& operator[](size_t i) const { return *items_[i]; }
  // Allocates.
  void push_back(Prototype p) { items_.push_back(std::make_shared<const Prototype>(std::move(p))); }
  // Drops the prototypes from number `n` on (a copied machine that shares them keeps its own).
  void truncate(size_t n) { items_.resize(n); }

 private:
  std::vector<std::shared_ptr<const Prototype>> items_;
};

}  // namespace tarvolk::vm
