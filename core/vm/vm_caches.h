// The machine's caches in one place: memos of the lookups the interpreter repeats, the rules
// that say when each forgets entries (VMCaches::forget_before_collection, forget_prototype)
// and the self-test that checks every entry against a fresh lookup (VM::stale_cache_entry,
// vm_caches.cpp; run at every collection in the GC-stress build).
// Tested by tests/cpp/vm/caches_test.cpp and reclaim_test.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/support/fast_hash_map.h"
#include "core/support/interner.h"
#include "core/support/memory_budget.h"
#include "core/vm/prototype.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

// A cache member that a copied machine starts empty (VM(CopyOf, ...)): its entries point into
// the storage of the machine that filled them.
template <class T>
struct NotCopied : T {
  NotCopied() = default;
  NotCopied(const NotCopied&) : T() {}
  NotCopied& operator=(const NotCopied&) = delete;
};

// The code the loop runs for a prototype: a copy followed by end markers (kEndMarker), so
// fetching needs no bounds test. On the memory account while it lives.
using LoopCode = std::vector<uint32_t, memory::CountingAllocator<uint32_t>>;

// By prototype number, filled when the loop first runs the prototype (VM::proto_at_slow): the
// prototype (nullptr while not filled, and for one that failed the loop's checks), the code the
// loop runs (VMCaches::code_copies) and the constants.
struct ProtoEntry {
  const Prototype* proto = nullptr;
  const uint32_t* code = nullptr;
  const VMValue* consts = nullptr;
  size_t room = 0;  // code length + the loop's slack: the room above the top it runs in
};
inline constexpr uint32_t kEndMarker = 0xffffffffu;
// The loop's copy of the first `n` words of `code` (a resumed body's copy ends early): invalid
// opcodes moved out of the fused range, and the first word of each sequence the loop runs as
// one instruction marked with its internal opcode. Defined with the loop (vm_interp.cpp).
void copy_for_loop(const std::vector<uint32_t>& code, size_t n, uint32_t* out);
// Room above the stack top. Every instruction the loop executes inline pushes at most one
// value, and between two checks (a frame is loaded, a backward jump) a frame runs at most its
// code length of instructions; so the loop makes sure of that much room at those points and
// pushes without testing. Helpers push through ValueStack, which grows on its own.
inline constexpr size_t kRoomSlack = 8;

// What Call and TailCall need to enter a closure inline, cached by the closure's key and the
// argument count: the first clause accepting argc has plain parameters, no rest parameter and
// no guard, and its prototype passed the loop's checks. A closure's clause list never changes
// and a key is never reused for another object, so an entry stays true while its key matches
// and the closure lives. Prototypes never move, so the pointers stay valid.
struct alignas(64) CallCacheEntry {
  uint64_t key = 0;  // HeapKey::packed of the closure; 0 (slot 0 is never live): empty
  uint32_t argc = 0;
  uint32_t proto_idx = 0;
  uint32_t locals = 0;
  const uint32_t* code = nullptr;  // the loop's copy (ProtoEntry::code)
  const VMValue* consts = nullptr;
  size_t code_room = 0;      // code length + the loop's slack (ProtoEntry::room)
  ptrdiff_t room_bytes = 0;  // (locals + code_room) values, in bytes: the room to enter it
};
inline constexpr size_t kCallCacheSize = 256;  // a power of two, indexed by slot number

// The global slot of an effect name that performs have read, with the effect object last read
// there and its id: the same key in the slot means the same effect.
struct EffectSlotEntry {
  uint64_t name = 0;  // the name's InternKey index + 1; 0 for an empty entry
  uint32_t slot = 0;
  EffectId id = 0;
  std::optional<HeapKey> effect;
};
inline constexpr size_t kEffectSlotCacheSize = 64;  // direct-mapped by the name's index

// The clause a dispatch table gave last for an operation name; the table (a handler's root)
// keeps the clause alive.
struct DispatchCacheEntry {
  std::optional<HeapKey> table;
  InternKey op_name;
  HeapKey closure;
};

// The caches forget entries at two moments only (forget_before_collection, forget_prototype).
// Everything else they hold stays true for the machine's life: a live prototype never changes
// or moves (a freed one's number goes to the next prototype installed, and the entries of that
// number go when it is freed), a global's slot never changes once reserved, a closure's clause
// list and a map's content never change, and a heap key is never handed out twice. A copied
// machine starts the NotCopied members empty (they point into the source).
struct VMCaches {
  // A collection is about to run (VM::gather_roots): it may free the closures, dispatch tables
  // and effect objects that entries are keyed by. Those entries are dropped, all of them (what
  // dies is known only after the sweep). The effect-name index is kept: its entries whose
  // object died go after the sweep (forget_dead_effects). Neither allocates nor collects.
  void forget_before_collection();
  // The sweep has run (VM::sweep_code): the effect-name index forgets the objects it freed, so
  // that it holds only live effects (an engine that defines an effect again and again keeps
  // one entry, not one per definition). Neither allocates nor collects.
  void forget_dead_effects(const Heap& heap);
  // Forgets the entries of prototype `idx`, which the machine has freed (VM::free_prototype):
  // its code copy goes at once; its entries in the maps keyed by (prototype, position) go at
  // the next forget_freed_keyed, which the machine calls before it installs again. The call
  // cache needs nothing: a closure over a freed prototype cannot exist. Neither allocates nor
  // collects.
  void forget_prototype(uint32_t idx);
  void forget_freed_keyed();
  // Records that bounded_code or abort_ip got an entry of prototype `idx`. Allocates.
  void note_keyed(uint32_t idx) {
    if (idx >= keyed.size()) keyed.resize(idx + 1, kNotKeyed);
    keyed[idx] = kKeyed;
  }
  static constexpr uint8_t kNotKeyed = 0, kKeyed = 1, kKeyedFreed = 2;

  // Prototype checks and the loop's code copies, by prototype number, filled on demand
  // (VM::proto_at_slow; both as long as the table once a prototype is filled); code bounded at
  // a frame's return_at_ip, by (proto << 32 | end).
  NotCopied<std::vector<ProtoEntry>> protos;
  NotCopied<std::vector<LoopCode>> code_copies;
  NotCopied<FastHashMap<uint64_t, LoopCode>> bounded_code;
  // Closures entered inline by Call, TailCall and handler clauses (VM::fill_call_cache).
  NotCopied<std::array<CallCacheEntry, kCallCacheSize>> call{};
  // MakeClosure's one-clause lists by prototype (VM::single_clause_list).
  std::vector<ClauseList> single_clause;
  // (prototype << 32 | ip after PushHandler) -> the handler's abort_ip (VM::abort_ip_after).
  FastHashMap<uint64_t, uint32_t> abort_ip;
  // By prototype number: whether bounded_code or abort_ip may have entries of it (note_keyed),
  // and whether it was freed since with those entries still there (forget_prototype), so that
  // forget_freed_keyed looks through the maps only when that is so.
  std::vector<uint8_t> keyed;
  bool keyed_freed = false;
  // Effect names read by performs (VM::effect_global) and the dispatch table used last.
  std::array<EffectSlotEntry, kEffectSlotCacheSize> effect_slots{};
  DispatchCacheEntry dispatch;
  // Effect id -> the Effect object that names it: the lowest-slot effect object with that id
  // among those bound to globals (VM::set_global) or found by a heap walk. Never a root: an
  // entry goes with its object (forget_dead_effects), so every entry names a live effect.
  FastHashMap<EffectId, HeapKey> effect_objects;
};

}  // namespace tarvolk::vm
