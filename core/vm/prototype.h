// Prototype (one compiled function), the compact prototype::Span, source-position lookup, the
// relocation of heap keys in constants at import, and the machine's PrototypeTable (numbered
// slots, reused once freed, with the marks of the collector's tracing of code).
// Tested by tests/cpp/vm/import_test.cpp and reclaim_test.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/span.h"
#include "core/support/interner.h"
#include "core/support/memory_budget.h"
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
// `children`: the prototypes that this one's MakeClosure instructions make closures over, by
// operand (MakeClosure X names children[X]). In a compilation unit they are the unit's numbers;
// installing the unit in a machine (VM::import_unit) maps them to the slots its prototypes get
// there. The list is also what the collector follows from a prototype it keeps to the code that
// prototype may still make closures over.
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
  std::vector<uint32_t> children;
  // A handler clause whose last parameter (the continuation it is handed) is only ever read
  // to be called in tail position: never stored, passed on, captured or assigned. Once such a
  // clause has resumed its continuation, nothing refers to the continuation any more, so the
  // machine may use the object again for the next capture. Set by the compiler.
  bool confines_continuation = false;

  // The span recorded for instruction `ip`: the last entry with the largest index <= ip.
  // Binary search; no allocation.
  std::optional<prototype::Span> span_for_ip(uint32_t ip) const;

  // The prototype that MakeClosure with operand `x` creates a closure over; none when the
  // operand is beyond the list.
  std::optional<uint32_t> closure_target(uint32_t x) const {
    if (x >= children.size()) return std::nullopt;
    return children[x];
  }

  // Rewrites the heap references among the constants through the import's key map.
  void remap_heap_keys(const KeyMap& map);
  // What the general allocator holds for the prototype's tables (memory::block_bytes of each),
  // the record itself not included.
  size_t table_bytes() const;
};

// Whether every read of local `slot` in `code` is a GetLocal whose value the next instruction
// calls in tail position (the callee is the top of the stack): a TailCall, or a Call followed,
// through unconditional jumps, by Return. No instruction may write the slot.
// Closures that capture a local read it with GetLocal too, so a captured slot fails the test.
bool local_only_tail_called(std::span<const uint32_t> code, uint8_t slot);

// A machine's prototypes by number. A number names one slot: live (a prototype, never changed,
// at a stable address) or free. The machine frees the prototypes that nothing can run any more
// (VM::sweep_code, VM::drop_unit) and gives their numbers to the next ones it installs, so the
// table follows the live code. Each prototype is held through an atomic count, so a copied
// machine shares them (a pointer copy each) and may live on another thread; what a prototype
// holds is on the memory account until the last machine lets it go. Fixed prototypes (the
// library, hand-made ones: VM::fix_prototypes, VM::add_prototype) are never freed.
class PrototypeTable {
 public:
  static constexpr uint32_t kNoPrototype = UINT32_MAX;

  PrototypeTable() = default;
  // The same slots, sharing the prototypes. Allocates.
  PrototypeTable(const PrototypeTable& other)
      : slots_(other.slots_), free_(other.free_), inserted_(other.inserted_) {
    free_.reserve(slots_.capacity());
  }
  PrototypeTable& operator=(const PrototypeTable&) = delete;

  // The number of slots, live or free: every prototype number is below it.
  size_t size() const { return slots_.size(); }
  size_t live() const { return slots_.size() - free_.size(); }
  bool contains(size_t i) const { return i < slots_.size() && slots_[i].proto != nullptr; }
  // The prototype of a live slot.
  const Prototype& operator[](size_t i) const { return *slots_[i].proto; }

  // The numbers that the next `n` calls of insert will take, in order: the most recently
  // freed first, then new ones at the end. Allocates.
  std::vector<uint32_t> next_numbers(size_t n) const;
  // Puts `p` in the next free slot (or a new one) and charges the memory account for it;
  // returns its number. Allocates.
  uint32_t insert(Prototype p);
  // Empties a live slot, not fixed, for a later insert (a copied machine that shares the
  // prototype keeps it). Neither allocates nor collects.
  void free(uint32_t i);

  bool fixed(size_t i) const { return i < slots_.size() && slots_[i].fixed; }
  // The order in which the prototype of slot `i` was inserted: later inserts have larger
  // serials (a reused slot gets a new one). 0 for a number beyond the table.
  uint64_t serial(size_t i) const { return i < slots_.size() ? slots_[i].serial : 0; }
  void fix(uint32_t i) { slots_[i].fixed = true; }

  // Marks slot `i` with `epoch`: true when it is live, not fixed and was not marked with it
  // yet (the collector then traces the prototype). Never allocates.
  bool mark(size_t i, uint32_t epoch) {
    if (i >= slots_.size()) return false;
    Slot& s = slots_[i];
    if (s.proto == nullptr || s.fixed || s.marked == epoch) return false;
    s.marked = epoch;
    return true;
  }
  bool marked(size_t i, uint32_t epoch) const { return slots_[i].marked == epoch; }
  // Clears every mark (before an epoch counter starts over).
  void clear_marks() {
    for (Slot& s : slots_) s.marked = 0;
  }

 private:
  struct Slot {
    std::shared_ptr<const Prototype> proto;  // null: free
    uint64_t serial = 0;                     // see serial()
    uint32_t marked = 0;                     // the epoch of the collection that reached it
    bool fixed = false;
  };
  std::vector<Slot, memory::CountingAllocator<Slot>> slots_;
  std::vector<uint32_t, memory::CountingAllocator<uint32_t>> free_;  // free numbers, newest last
  uint64_t inserted_ = 0;  // inserts so far: the last serial given
};

}  // namespace tarvolk::vm
