// The Heap: the machine's object store over a generational SlotArena, its mark-and-sweep
// collector, the five hash-consing tables (hashcons.cpp) and the import of a compiler's heap.
// Tested by tests/cpp/vm/heap_test.cpp, hashcons_test.cpp and import_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/support/fast_hash_map.h"
#include "core/support/memory_budget.h"
#include "core/support/slot_arena.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

// One heap slot's content.
struct GcCell {
  HeapObject obj;
  uint64_t content_hash = 0;  // valid when has_hash
  bool has_hash = false;      // set only on objects entered through hash-consing
  bool marked = false;        // the collector's mark; false outside a collection
  // Traced once and found to refer to no other object: a collection, never changed after it
  // is made, that holds only immediates. Later marks skip its elements.
  bool holds_no_refs = false;
  // What the memory account was charged for the blocks the object holds beyond its cell and
  // the counted allocators (outside_bytes); given back when the cell ends.
  uint32_t charged = 0;

  // Charges the account for obj's blocks: inside a FailScope, throws memory::LimitReached past
  // the limit (obj is destroyed then).
  explicit GcCell(HeapObject o) : obj(std::move(o)) { charge_outside(); }
  // The object cloned (HeapObject::clone), the hash fields as they are, charged anew.
  // Allocates.
  explicit GcCell(const GcCell& o)
      : obj(o.obj.clone()),
        content_hash(o.content_hash),
        has_hash(o.has_hash),
        marked(o.marked),
        holds_no_refs(o.holds_no_refs) {
    charge_outside();
  }
  // The charge goes with the object.
  GcCell(GcCell&& o) noexcept
      : obj(std::move(o.obj)),
        content_hash(o.content_hash),
        has_hash(o.has_hash),
        marked(o.marked),
        holds_no_refs(o.holds_no_refs),
        charged(std::exchange(o.charged, 0)) {}
  GcCell& operator=(GcCell&& o) noexcept {
    if (this != &o) {
      memory::release(charged);
      obj = std::move(o.obj);
      content_hash = o.content_hash;
      has_hash = o.has_hash;
      marked = o.marked;
      holds_no_refs = o.holds_no_refs;
      charged = std::exchange(o.charged, 0);
    }
    return *this;
  }
  GcCell& operator=(const GcCell&) = delete;
  ~GcCell() {
    if (charged != 0) memory::release(charged);
  }
  std::optional<uint64_t> hash() const {
    if (has_hash) return content_hash;
    return std::nullopt;
  }

  // The bytes of the blocks `obj` holds that no counted allocator charges: a variant's fields,
  // a closure's captured values, a continuation's record and stacks, an optic's record and
  // parts, an effect's operations (as the general allocator takes them: memory::block_bytes).
  // Strings, collections and compiled regular expressions charge their own memory.
  static size_t outside_bytes(const HeapObject& obj);
  // Charges the account for what the object holds now, after an in-place change of it (a
  // continuation's buffers grown or given away); never throws (the machine finds a breach at
  // its next allocation point).
  void recharge();
  // Whether the charge is what the object holds now (the check behind the callers that skip
  // recharge when no block changed).
  bool charge_is_current() const {
    return charged == std::min<size_t>(outside_bytes(obj), UINT32_MAX);
  }

 private:
  void charge_outside() {
    const size_t bytes = std::min<size_t>(outside_bytes(obj), UINT32_MAX);
    if (bytes == 0) return;
    memory::charge(bytes);
    charged = static_cast<uint32_t>(bytes);
  }
};

// Old key (in a compiler's heap) -> new key (in the machine's heap).
using KeyMap = FastHashMap<HeapKey, HeapKey>;

// Supplies the machine's root set to a collection. The VM registers itself; a heap without a
// root source (a compiler's heap) never collects on its own.
class RootSource {
 public:
  // Appends every root key to `out`. Must not allocate heap objects.
  virtual void gather_roots(std::vector<HeapKey>& out) = 0;
  // Marking reached objects that name the prototypes `refs` (closures, closure templates,
  // continuations): marks those not marked yet, with the prototypes their code makes closures
  // over, and appends the heap keys of their constants to `out`. Leaves `refs` empty. Must not
  // allocate heap objects.
  virtual void trace_code(std::vector<uint32_t>& refs, std::vector<HeapKey>& out) = 0;
  // The sweep has run: the prototypes that marking did not reach may go.
  virtual void sweep_code() = 0;
  // The sweep has run: what belongs to effects whose objects marking did not reach may go
  // (Heap::marked_effects lists those it reached).
  virtual void sweep_effects() = 0;

 protected:
  ~RootSource() = default;
};

class Heap {
 public:
  using Arena = SlotArena<GcCell>;

  static constexpr size_t kMinThreshold = 1024;

  Heap() = default;
  Heap(Heap&&) noexcept = default;
  Heap& operator=(Heap&&) noexcept = default;
  // Every object cloned under the same key (HeapObject::clone: nothing shared that is
  // counted without atomics), the same free slots, hash-consing tables, threshold and
  // statistics; no root source (the owner sets its own). Allocates.
  explicit Heap(const Heap& other);
  Heap& operator=(const Heap&) = delete;

  // ---- Store -------------------------------------------------------------------------------

  // A collection point: collects first when one is due (marking from the root source and
  // `extra_roots`), then inserts the object unmarked and without content hash. Natives call it
  // with no extra roots, which is sound only because collection is inhibited while they run.
  HeapKey alloc(HeapObject obj, std::span<const HeapKey> extra_roots = {});
  // Inserts without any collection check. Never collects.
  HeapKey alloc_no_gc(HeapObject obj);
  HeapKey insert_constant(HeapObject obj) { return alloc_no_gc(std::move(obj)); }

  // The object of a live key; nullptr when the key is stale or out of range. Pointers stay
  // valid until the next insertion. Never collects.
  const HeapObject* get(HeapKey key) const {
    const GcCell* c = arena_.get(to_arena(key));
    return c ? &c->obj : nullptr;
  }
  HeapObject* get_mut(HeapKey key) {
    GcCell* c = arena_.get(to_arena(key));
    return c ? &c->obj : nullptr;
  }
  const GcCell* cell(HeapKey key) const { return arena_.get(to_arena(key)); }
  // GcCell::recharge of a live key's cell (nothing for a stale key).
  void recharge(HeapKey key) {
    if (GcCell* c = arena_.get(to_arena(key))) c->recharge();
  }
  // Whether a live key's cell is charged for what its object holds now (true for a stale key).
  bool charge_is_current(HeapKey key) const {
    const GcCell* c = arena_.get(to_arena(key));
    return c == nullptr || c->charge_is_current();
  }
  bool contains(HeapKey key) const { return arena_.contains(to_arena(key)); }

  // f(HeapKey, const HeapObject&) for every live object in ascending slot order.
  template <class F>
  void iter_objects(F f) const {
    arena_.for_each([&](Arena::Key k, const GcCell& c) { f(from_arena(k), c.obj); });
  }

  // Occupied slots (the live count that the threshold is compared with).
  size_t live_count() const { return arena_.size(); }
  size_t slot_capacity() const { return arena_.capacity(); }

  // ---- What a native makes (CallbackScope, keeping everything) ------------------------------

  // While on, every object inserted and every canonical object that hash-consing hands out is
  // kept as a root until the list is cut back (drop_made). Off by default.
  void set_keeping_made(bool on) { keeping_made_ = on; }
  bool keeping_made() const { return keeping_made_; }
  size_t made_count() const { return made_.size(); }
  void drop_made(size_t count) { made_.resize(count); }

  // ---- Collection --------------------------------------------------------------------------

  // Inhibition depth 0 and the live count at or above the threshold or the memory account
  // asking for a collection. Built with TARVOLK_GC_STRESS: always while not inhibited, as long
  // as what survived the last collection weighs less than kStressWeight; a bigger live heap
  // is collected at the usual pace, so that a test that builds much data (through callbacks,
  // say) does not cost the square of its size.
  bool needs_gc() const {
    if (gc_inhibit_depth_ != 0) return false;
#if defined(TARVOLK_GC_STRESS)
    if (live_weight_ < kStressWeight) return true;
#endif
    return arena_.size() >= gc_threshold_ || memory::under_pressure();
  }
  static constexpr size_t kStressWeight = 8192;
  // Collects when due; the root set is gathered only then. Returns whether it collected.
  bool maybe_collect(std::span<const HeapKey> extra_roots = {}) {
    if (!needs_gc()) return false;
    collect(extra_roots);
    return true;
  }
  // Marks from the root source, `extra_roots` and the heap references among `extra_values`
  // (read where they lie: a long argument list is not copied into the root list) (following
  // the code that marked objects name: RootSource::trace_code), sweeps, forgets freed
  // canonical objects, lets the root source free the code that marking did not reach
  // (RootSource::sweep_code), sets the threshold and tells the memory account
  // (memory::note_collection). Does not check inhibition.
  void collect(std::span<const HeapKey> extra_roots = {},
               std::span<const VMValue> extra_values = {});
  // The phases, public for tests: mark from exactly the given keys and values, then sweep.
  void mark(std::span<const HeapKey> roots, std::span<const VMValue> values = {});
  void sweep();
  // Marks from the root source as a collection does (what marking notes, below, included),
  // calls visit(const HeapObject&) for every object marked, then clears the marks: frees
  // nothing, so keys that a caller holds outside the roots stay good. Walks every slot once
  // besides the marking. Does not check inhibition. `visit` must not throw.
  template <class F>
  void mark_without_sweep(F&& visit) {
    mark_from_roots({});
    arena_.for_each([&](Arena::Key, GcCell& c) {
      if (!c.marked) return;
      visit(std::as_const(c.obj));
      c.marked = false;
    });
  }

  // What marking notes besides objects. The ids of the Effect objects that the last marking
  // reached, one entry per object, in no order (kept until the next marking). And, while on
  // (begin_function_marks(n)), the functions named by values: each function index below n that
  // a value in a marked object holds (an element, member, entry, field, captured or kept
  // value) is noted; the root source notes those among its own root values (mark_function).
  // Off, nothing is noted. begin_function_marks allocates n bits; the others do not allocate.
  std::span<const EffectId> marked_effects() const { return marked_effects_; }
  void begin_function_marks(size_t n) { function_marks_.assign(n, false); }
  void end_function_marks() { std::vector<bool>().swap(function_marks_); }
  bool noting_functions() const { return !function_marks_.empty(); }
  void mark_function(uint32_t idx) {
    if (idx < function_marks_.size()) function_marks_[idx] = true;
  }
  bool function_marked(uint32_t idx) const {
    return idx < function_marks_.size() && function_marks_[idx];
  }

  // Gives back the slot array's room far above the highest object (SlotArena::trim), after
  // a collection freed a big structure. Moves every object: only where nothing holds a pointer
  // from get() (an idle engine; the machine's allocation points: VM::relieve_memory, which
  // memory_point, stack_room and a native callee's return run). Never
  // collects; allocates the smaller array (nothing changes when that fails).
  void trim() { arena_.trim(); }

  void inhibit_gc() { ++gc_inhibit_depth_; }
  void allow_gc() {
    if (gc_inhibit_depth_ > 0) --gc_inhibit_depth_;
  }
  uint32_t gc_inhibit_depth() const { return gc_inhibit_depth_; }
  size_t gc_threshold() const { return gc_threshold_; }
  // Collections run so far (statistics, tests).
  uint64_t collections() const { return collections_; }
  // Weight of the survivors of the last collection (see the pacing note in heap.cpp).
  size_t live_weight() const { return live_weight_; }
  // Elements, members and entries that marking has examined so far, over every collection
  // (statistics, tests: the marking work of a program).
  uint64_t traced_elements() const { return traced_elements_; }
  // The most entries the marking work list held in the last collection (tests: it never
  // exceeds the live objects).
  size_t mark_work_peak() const { return work_peak_; }

  void set_root_source(RootSource* source) { root_source_ = source; }

  // Whether the slot array has room for the objects to come, the check of the machine's
  // allocation points: it is not nearly full; or it grows now (SlotArena::grow), when the growth
  // fits under the memory limit (the reserve's while it stands) and the system grants it; or,
  // after the machine reported the limit (note_limit_met), its last slots serve the handler of
  // that error, until all but a 256th of its room is taken. Otherwise the machine reports the
  // limit, and the slots left serve the handler: the growth, twice the array, could take more
  // than the budget or the process has, and an insertion into the full array would take it
  // where no failure can be met. A growth the system refused is tried again only with `retry`
  // or after a collection (which may have given back address space). May move every object,
  // as an insertion does.
  bool make_slot_room(bool retry);
  // The machine reported the memory limit: until a collection leaves the slot array with room,
  // its last slots serve the handler of the error (make_slot_room).
  void note_limit_met() { limit_met_ = true; }

  // ---- Hash-consing (hashcons.cpp); none of these collects --------------------------------

  HeapKey intern_string(SharedString text);
  HeapKey intern_seq(SeqData seq);
  HeapKey intern_set(VMSet set);
  HeapKey intern_map(VMMap map);
  HeapKey intern_variant(VariantInstance inst);

  // Canonicalisation of a live object without content hash: the canonical object with equal
  // content (entering a shallow copy of this one when there is none); nullopt when the key is
  // stale, the object is of another kind, or its content has no hash.
  std::optional<HeapKey> intern_copy_of(HeapKey key);

  // The content hash of an object about to be interned (Seq, Set, Map, Variant), computed
  // afresh; none for other kinds and for content without a hash. Any nesting depth; time in
  // proportion to the distinct objects without a stored hash.
  std::optional<uint64_t> compute_collection_hash(const HeapObject& obj) const;
  // H(v): the content hash of one value.
  std::optional<uint64_t> hash_vmvalue(const VMValue& v) const;
  // The exact equality that confirms a hash match (hash-consing, keys): same variant, payloads
  // equal, heap references identical or structurally equal; a list never equals a vector, unlike
  // the language's `=` (VM::values_equal). Any nesting depth; iteration-order independent.
  // exact_values_equal is the value form; the tests hold it against VM::values_equal.
  bool exact_values_equal(const VMValue& a, const VMValue& b) const;
  bool structurally_equal(const HeapObject& a, const HeapObject& b) const;
  // Number of entries over the five tables (tests).
  size_t intern_table_size() const;

  // ---- Import of a compiler's heap (heap.cpp) ----------------------------------------------

  // Moves every object of `other` into this heap without collecting, rewrites the references
  // inside the moved objects, and maps each hashed object onto an equal canonical object this
  // heap already holds (bottom-up, so one content keeps one canonical object); the duplicates
  // are dropped. Enters only the remaining new hashed objects in the intern tables. Returns
  // old key -> new key for every key of `other`.
  KeyMap import_from(Heap&& other);
  static void remap_value(VMValue& v, const KeyMap& map);
  static void remap_heap_refs(HeapObject& obj, const KeyMap& map);

  static Arena::Key to_arena(HeapKey k) {
    Arena::Key a;
    a.index = k.index;
    a.version = k.version;
    return a;
  }
  static HeapKey from_arena(Arena::Key a) { return HeapKey{a.index, a.version}; }

 private:
  enum class Table : uint8_t { Seq = 0, Set, Map, Variant, String };

  class HashWalk;  // the walk behind H (hashcons.cpp)

  // `k`, kept as a root while keeping_made_ is on.
  HeapKey made(HeapKey k) {
    if (keeping_made_) [[unlikely]] made_.push_back(k);
    if (arena_.nearly_full()) [[unlikely]] note_nearly_full();
    return k;
  }
  // Grows the nearly full slot array ahead of need, or asks for a collection when it cannot
  // (make_slot_room without retry).
  [[gnu::cold]] void note_nearly_full();
  HeapKey insert_hashed(HeapObject obj, uint64_t hash, Table table);
  HeapKey intern_object(HeapObject obj, Table table);
  static std::optional<Table> table_for(HeapKind k);
  FastHashMap<uint64_t, HeapKey>& table(Table t) { return tables_[static_cast<size_t>(t)]; }
  const FastHashMap<uint64_t, HeapKey>& table(Table t) const {
    return tables_[static_cast<size_t>(t)];
  }
  static uint64_t string_table_hash(std::string_view text);

  // Marking (heap.cpp). mark_key marks a live unmarked object and queues it for tracing;
  // mark_value marks what one value refers to (an object, or a function noted);
  // trace_object marks what one object refers to. None allocates heap objects.
  void mark_key(HeapKey k);
  void mark_value(const VMValue& v);
  TracedWalk trace_object(const HeapObject& obj);
  // Clears every stamp that marking put on a trie node (the end of mark, also when it fails).
  void clear_stamps();
  // Gathers the roots (the root source's, `extra_roots`, what is kept as made) and marks from
  // them and the heap references among `extra_values`; on a failure no mark is left behind.
  void mark_from_roots(std::span<const HeapKey> extra_roots,
                       std::span<const VMValue> extra_values = {});
  // Notes the prototypes of a traced clause list for the root source (trace_code).
  void note_code(const ClauseList& clauses);

  Arena arena_;
  size_t gc_threshold_ = kMinThreshold;
  uint32_t gc_inhibit_depth_ = 0;
  // seq_intern, set_intern, map_intern, variant_intern, string_intern
  FastHashMap<uint64_t, HeapKey> tables_[5];
  RootSource* root_source_ = nullptr;
  // The mark work list: marked objects not yet traced, each entered once (so at most the live
  // objects); kept between collections and counted in the memory account. Cells stay put while
  // marking runs (nothing is inserted).
  std::vector<GcCell*, memory::CountingAllocator<GcCell*>> work_;
  // The trie nodes that marking stamped (PersistentVector and hamt nodes), at most one entry
  // per live node; cleared when marking ends, kept and counted as work_ is.
  std::vector<void*, memory::CountingAllocator<void*>> vector_stamps_;
  std::vector<void*, memory::CountingAllocator<void*>> hamt_stamps_;
  // The ids of the Effect objects marked (marked_effects), kept and counted as work_ is; the
  // function indices noted while noting is on (begin_function_marks).
  std::vector<EffectId, memory::CountingAllocator<EffectId>> marked_effects_;
  std::vector<bool> function_marks_;
  // The gathered root list of collect(), off the account: its room is kept between
  // collections up to kKeptRoots keys, given back beyond.
  std::vector<HeapKey> roots_;
  static constexpr size_t kKeptRoots = size_t{1} << 18;
  memory::CountedVector<HeapKey> made_;  // kept while keeping_made_ (roots; on the account)
  // Prototype numbers named by the objects traced since the root source last took them, and
  // the keys their code holds (mark); the clause list noted last, noted once for a run of
  // closures that share it.
  std::vector<uint32_t> code_refs_;
  const void* noted_clauses_ = nullptr;
  std::vector<HeapKey> code_keys_;
  bool keeping_made_ = false;
  // The system refused the slot array's growth since the last one that succeeded or the last
  // collection (make_slot_room): no new attempt at each insertion meanwhile.
  bool growth_refused_ = false;
  bool limit_met_ = false;  // note_limit_met, until a collection leaves the array with room
  // make_slot_room found no room: the machine is to report the limit at its next allocation
  // point, so each collection asks for another (see collect).
  bool room_lacking_ = false;
  size_t mark_weight_ = 0;  // the weight of what marking has found so far
  size_t refs_met_ = 0;     // heap references met while tracing the current object
  size_t work_peak_ = 0;    // the work list's most entries in the last collection
  size_t live_weight_ = 0;
  uint64_t collections_ = 0;
  uint64_t traced_elements_ = 0;
};

// Raises the inhibition depth for its lifetime (collection cannot run inside).
class GcInhibitScope {
 public:
  explicit GcInhibitScope(Heap& heap) : heap_(heap) { heap_.inhibit_gc(); }
  ~GcInhibitScope() { heap_.allow_gc(); }
  GcInhibitScope(const GcInhibitScope&) = delete;
  GcInhibitScope& operator=(const GcInhibitScope&) = delete;

 private:
  Heap& heap_;
};

// Lowers the inhibition by one for its lifetime (the native's own bracket, while a native calls
// back: CallbackScope), and raises it again at its end. Nothing to do at depth 0.
class GcAllowScope {
 public:
  explicit GcAllowScope(Heap& heap) : heap_(heap), lowered_(heap.gc_inhibit_depth() > 0) {
    if (lowered_) heap_.allow_gc();
  }
  ~GcAllowScope() {
    if (lowered_) heap_.inhibit_gc();
  }
  GcAllowScope(const GcAllowScope&) = delete;
  GcAllowScope& operator=(const GcAllowScope&) = delete;

 private:
  Heap& heap_;
  const bool lowered_;
};

}  // namespace tarvolk::vm
