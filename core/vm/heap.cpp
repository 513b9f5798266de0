// The heap's store, its mark-and-sweep collector with live-data pacing (the code that marked
// objects name is traced through the root source), and the import of a compiler's heap (move,
// reference rewriting, canonical merging). Tested by tests/cpp/vm/heap_test.cpp, import_test.cpp
// and reclaim_test.cpp.
#include "core/vm/heap.h"

#include <algorithm>

#include "core/support/node_pool.h"

namespace tarvolk::vm {

// =============================================================================================
// Store
// =============================================================================================

Heap::Heap(const Heap& other)
    : arena_(other.arena_),
      gc_threshold_(other.gc_threshold_),
      gc_inhibit_depth_(other.gc_inhibit_depth_),
      tables_{other.tables_[0], other.tables_[1], other.tables_[2], other.tables_[3],
              other.tables_[4]},
      work_peak_(other.work_peak_),
      live_weight_(other.live_weight_),
      collections_(other.collections_),
      traced_elements_(other.traced_elements_) {}

// The copy constructor names every field but the root source, the scratch lists, the
// marking's scratch counts, the refusal of a growth (the copy's array is another allocation)
// and the limit met (the copy's machine has reported none); a new field changes the size:
// copy it there (or say why not), then update the figure.
#if defined(__x86_64__) && defined(__GLIBCXX__)  // where the figure was taken
static_assert(sizeof(Heap) == 640, "a new Heap field: see the rule above");
#endif

size_t GcCell::outside_bytes(const HeapObject& obj) {
  using memory::block_bytes;
  switch (obj.kind()) {
    case HeapKind::Closure:
      return block_bytes(obj.as_closure()->upvalues.capacity() * sizeof(VMValue));
    case HeapKind::Variant:
      return block_bytes(obj.as_variant()->fields.capacity() * sizeof(VMValue));
    case HeapKind::Continuation: {
      const Continuation* c = obj.as_continuation();
      return block_bytes(sizeof(Continuation)) +
             block_bytes(c->stack_segment.capacity() * sizeof(VMValue)) +
             block_bytes(c->frames.capacity() * sizeof(CallFrame)) +
             block_bytes(c->handlers.capacity() * sizeof(Handler));
    }
    case HeapKind::Optic:
      return block_bytes(sizeof(OpticKind)) +
             block_bytes(obj.as_optic()->parts.capacity() * sizeof(HeapKey));
    case HeapKind::Effect:
      return block_bytes(obj.as_effect()->ops.capacity() *
                         sizeof(decltype(Effect::ops)::value_type));
    default:
      return 0;
  }
}

void GcCell::recharge() {
  memory::FailScope no_fail(false);
  const uint32_t was = charged;
  charged = 0;
  charge_outside();
  memory::release(was);
}

bool Heap::make_slot_room(bool retry) {
  room_lacking_ = false;
  if (!arena_.nearly_full()) return true;
  if ((retry || !growth_refused_) && memory::has_room_for(arena_.growth_bytes())) {
    growth_refused_ = !arena_.grow();
    if (!growth_refused_) return true;
  }
  room_lacking_ = !limit_met_ || arena_.nearly_full(8);
  return !room_lacking_;
}

void Heap::note_nearly_full() {
  if (!make_slot_room(false)) memory::ask_for_collection();
}

HeapKey Heap::alloc(HeapObject obj, std::span<const HeapKey> extra_roots) {
  maybe_collect(extra_roots);
  return made(from_arena(arena_.insert(GcCell(std::move(obj)))));
}

HeapKey Heap::alloc_no_gc(HeapObject obj) {
  return made(from_arena(arena_.insert(GcCell(std::move(obj)))));
}

// =============================================================================================
// Collector
// =============================================================================================
//
// Pacing. The threshold compares with the live object count, as the collector promises: a new
// heap collects once 1024 objects live, and after a collection the threshold is twice what
// survived, at least 1024. "What survived" is measured in marking work, not in objects: an
// object weighs 1 plus one unit per 32 elements, members or entries that tracing it had to
// examine, so a collection that had to mark a 10^6-entry map of heap references (one object)
// sets the next threshold as if ~31000 objects had survived. Marking work per collection is
// then proportional to the allocation done since the previous one, and building a big
// collection one persistent update at a time stays linear. Vectors, maps and sets skip the
// parts of their tries that hold no heap reference, so a big vector or map of immediates weighs
// 1: marking it costs nothing however often a new version of it is made (each `conj` makes a
// fresh object), and its discarded versions are freed soon, while their nodes are still in the
// cache. For objects with fewer than 32 elements weight and count agree. The root list
// weighs one unit per 32 roots. A sequence (or variant) found to hold only immediates is
// remembered as such (GcCell::holds_no_refs): later collections weigh it 1 and skip it, so a
// long list of numbers costs one walk in its life. Kept versions of a collection share their
// nodes, and marking visits a shared node once (see Marking below), so they weigh the
// distinct nodes they hold, not the sum of their sizes.
//
// The sweep meets the objects that were live or made since the last one, and reads one word
// of the arena's bitmap per 64 slots below its high-water mark, which comes down only to the
// highest slot still in use: one live object high up (defined while a big structure filled
// the arena, say) keeps that part long after the structure is gone. So the threshold also
// leaves room for one allocation per 16 bitmap words (a word costs a small part of an
// allocation): the sweep's cost stays within the allocations before it, however big the arena
// once was, while collections stay frequent enough that the garbage they free is still in the
// cache. (The memory account paces collections by the bytes allocated too:
// memory::note_collection.)

// Marking. An object is marked when it is first met and enters the work list then, once: the
// list never holds more entries than there are live objects, however many references lead to
// each (a chain of versions where version i holds versions 0..i-1 is n objects, not n^2/2
// entries). Persistent collections are walked with for_each_traced_once, so a trie node shared
// by many kept versions is visited once per collection: marking costs the distinct live nodes,
// not the sum of the versions' sizes, and so does the weight it measures. The nodes stamped
// for that are listed as they are stamped, and their stamps cleared when marking ends.

inline void Heap::mark_key(HeapKey k) {
  ++refs_met_;
  GcCell* c = arena_.get(to_arena(k));
  if (c == nullptr || c->marked) return;
  c->marked = true;
  if (c->holds_no_refs) {
    ++mark_weight_;
    return;
  }
  work_.push_back(c);
}

// A function counts as a reference met, so that a collection holding one is traced at every
// collection (never remembered as holding no references): noting functions needs every value
// that names one visited.
inline void Heap::mark_value(const VMValue& v) {
  if (v.is_heap_ref()) {
    mark_key(v.heap_key());
  } else if (v.is_native_fn()) {
    ++refs_met_;
    mark_function(v.native_index());
  }
}

// Marks every object that `obj` refers to; reports the elements, members or entries it
// examined (the marking work beyond the object itself) and whether it skipped shared nodes
// that another version's walk had visited. Does not allocate heap objects (the work list may
// grow).
TracedWalk Heap::trace_object(const HeapObject& obj) {
  const auto mark_value = [this](const VMValue& v) { this->mark_value(v); };
  const auto mark = [this](HeapKey k) { mark_key(k); };
  const auto examined = [](size_t n) { return TracedWalk{n, false}; };
  const auto vector_stamp = [this](void* node) { vector_stamps_.push_back(node); };
  const auto hamt_stamp = [this](void* node) { hamt_stamps_.push_back(node); };
  switch (obj.kind()) {
    case HeapKind::String:
    case HeapKind::Regex:
      return {};
    case HeapKind::Effect:
      marked_effects_.push_back(obj.as_effect()->id);
      return {};
    case HeapKind::ClosureTemplate:
      note_code(obj.as_closure_template()->clauses);
      return {};
    case HeapKind::Seq:
      return obj.as_seq()->data.for_each_traced_once(mark_value, vector_stamp);
    case HeapKind::Set:
      return obj.as_set()->for_each_traced_once(mark_value, hamt_stamp);
    case HeapKind::Map:
      return obj.as_map()->for_each_traced_once(
          [&](const VMValue& k, const VMValue& v) {
            mark_value(k);
            mark_value(v);
          },
          hamt_stamp);
    case HeapKind::Closure: {
      note_code(obj.as_closure()->clauses);
      const auto& upvalues = obj.as_closure()->upvalues;
      for (const VMValue& v : upvalues) mark_value(v);
      return examined(upvalues.size());
    }
    case HeapKind::Continuation: {
      const Continuation* c = obj.as_continuation();
      // Spent or kept for reuse when it has no frames: nothing left to resume.
      if (!c->frames.empty()) code_refs_.push_back(c->body_proto);
      for (const CallFrame& f : c->frames) code_refs_.push_back(f.proto_idx);
      for (const VMValue& v : c->stack_segment) mark_value(v);
      for (const CallFrame& f : c->frames) for_each_heap_key(f, mark);
      for (const Handler& h : c->handlers) for_each_heap_key(h, mark);
      return examined(c->stack_segment.size());
    }
    case HeapKind::Atom:
      mark_value(obj.as_atom()->value);
      return {};
    case HeapKind::KeyBox:
      mark_value(obj.as_key_box()->value);
      return {};
    case HeapKind::Optic: {
      const OpticKind* o = obj.as_optic();
      using K = OpticKind::Kind;
      switch (o->kind) {
        case K::Key:
        case K::Filtered:
        case K::When:
        case K::First:
        case K::FalsyKey:
          mark_key(o->key);
          return {};
        case K::Compose:
          for (HeapKey k : o->parts) mark_key(k);
          return examined(o->parts.size());
        case K::Custom:
          mark_key(o->get);
          mark_key(o->set);
          return {};
        case K::Compare:
          mark_key(o->key);
          mark_value(o->value);
          return {};
        default:
          return {};
      }
    }
    case HeapKind::Variant: {
      const auto& fields = obj.as_variant()->fields;
      for (const VMValue& v : fields) mark_value(v);
      return examined(fields.size());
    }
  }
  return {};
}

void Heap::clear_stamps() {
  for (void* n : vector_stamps_) VMVector::clear_stamp(n);
  for (void* n : hamt_stamps_) hamt::clear_stamp(n);
  vector_stamps_.clear();
  hamt_stamps_.clear();
}

void Heap::note_code(const ClauseList& clauses) {
  if (!clauses || clauses.get() == noted_clauses_) return;
  noted_clauses_ = clauses.get();
  for (const ClauseInfo& c : *clauses) {
    code_refs_.push_back(c.proto_idx);
    if (c.guard_proto_idx) code_refs_.push_back(*c.guard_proto_idx);
  }
}

namespace {

// The kinds whose references are fixed when the object is made (the collections): one whose
// trace found none never has one. (An Effect holds none, but is traced whenever it is marked:
// marking lists the effects it reaches.)
bool never_changes(HeapKind k) {
  return k == HeapKind::Seq || k == HeapKind::Set || k == HeapKind::Map || k == HeapKind::Variant;
}

}  // namespace

void Heap::mark(std::span<const HeapKey> roots, std::span<const VMValue> values) {
  // The work list and the stamp lists are on the account but never fail the collection for
  // it: what they take is bounded by the live objects and nodes, and the machine finds a
  // breach at its next allocation point.
  memory::FailScope no_fail(false);
  struct Unstamp {  // also when a list could not grow
    Heap& heap;
    ~Unstamp() { heap.clear_stamps(); }
  } unstamp{*this};
  work_.clear();
  work_peak_ = 0;
  marked_effects_.clear();
  // Gathering the roots is marking work too: a big root list (a deep stack, the values a
  // native keeps across its callbacks) weighs its length / 32.
  mark_weight_ = (roots.size() + values.size()) / 32;
  code_refs_.clear();
  noted_clauses_ = nullptr;
  for (HeapKey k : roots) mark_key(k);
  for (const VMValue& v : values) mark_value(v);
  for (;;) {
    while (!work_.empty()) {
      work_peak_ = std::max(work_peak_, work_.size());
      GcCell* c = work_.back();
      work_.pop_back();
      refs_met_ = 0;
      const TracedWalk t = trace_object(c->obj);
      traced_elements_ += t.visited;
      mark_weight_ += 1 + t.visited / 32;
      // Only a walk that saw every element can tell that there is no reference among them.
      if (refs_met_ == 0 && !t.skipped && never_changes(c->obj.kind())) c->holds_no_refs = true;
    }
    // The code that the marked closures, templates and continuations name keeps its
    // constants: they are marked as roots are.
    if (code_refs_.empty() || root_source_ == nullptr) break;
    code_keys_.clear();
    root_source_->trace_code(code_refs_, code_keys_);
    mark_weight_ += code_keys_.size() / 32;
    for (HeapKey k : code_keys_) mark_key(k);
  }
  code_refs_.clear();
  live_weight_ = mark_weight_;
}

void Heap::sweep() {
  arena_.retain([&](Arena::Key k, GcCell& c) {
    if (c.marked) {
      c.marked = false;
      return true;
    }
    // A freed canonical object leaves its table (only when the table still names it).
    if (c.has_hash) {
      if (auto t = table_for(c.obj.kind())) {
        auto& tab = table(*t);
        auto it = tab.find(c.content_hash);
        if (it != tab.end() && it->second == from_arena(k)) tab.erase(it);
      }
    }
    return false;
  });
  gc_threshold_ =
      std::max({kMinThreshold, 2 * live_weight_, arena_.size() + arena_.high_water() / 1024});
}

void Heap::mark_from_roots(std::span<const HeapKey> extra_roots,
                           std::span<const VMValue> extra_values) {
  roots_.clear();
  roots_.insert(roots_.end(), extra_roots.begin(), extra_roots.end());
  if (root_source_ != nullptr) root_source_->gather_roots(roots_);
  roots_.insert(roots_.end(), made_.begin(), made_.end());
  try {
    mark(roots_, extra_values);
  } catch (...) {
    // A list could not grow: no object may keep a mark that a later collection would take for
    // "already traced" (its children would be freed), so the collection is abandoned (mark
    // has cleared the stamps).
    arena_.for_each([](Arena::Key, GcCell& c) { c.marked = false; });
    throw;
  }
  if (roots_.capacity() > kKeptRoots) std::vector<HeapKey>().swap(roots_);
}

void Heap::collect(std::span<const HeapKey> extra_roots, std::span<const VMValue> extra_values) {
  mark_from_roots(extra_roots, extra_values);
  sweep();
  // Past the budget, the nodes the sweep freed into the pool's cache would keep their charge
  // (up to node_pool::kMaxCachedBytes): they go back, so that the account shows what is live
  // (the reserve of an earlier error ends by it, and the limit's error is not raised for it).
  if (memory::past_budget()) node_pool::give_back_cached();
  growth_refused_ = false;  // what the collection freed may let the growth through
  if (!arena_.nearly_full()) room_lacking_ = false;
  // Twice the room of "nearly full": the few objects a handler drops do not end its slack.
  if (!arena_.nearly_full(5)) limit_met_ = false;
  if (root_source_ != nullptr) {
    root_source_->sweep_code();
    root_source_->sweep_effects();
  }
  ++collections_;
  memory::note_collection();
  // Still without room: the machine's next allocation point decides (make_slot_room), also
  // when an ordinary collection point ran this collection and took the account's request.
  if (room_lacking_) memory::ask_for_collection();
}

// =============================================================================================
// Import
// =============================================================================================

void Heap::remap_value(VMValue& v, const KeyMap& map) {
  if (!v.is_heap_ref()) return;
  auto it = map.find(v.heap_key());
  if (it != map.end()) v = VMValue::heap_ref(it->second);
}

namespace {

bool maps_value(const VMValue& v, const KeyMap& map) {
  return v.is_heap_ref() && map.contains(v.heap_key());
}
void remap_key(HeapKey& k, const KeyMap& map) {
  auto it = map.find(k);
  if (it != map.end()) k = it->second;
}

}  // namespace

void Heap::remap_heap_refs(HeapObject& obj, const KeyMap& map) {
  if (map.empty()) return;
  switch (obj.kind()) {
    case HeapKind::String:
    case HeapKind::ClosureTemplate:
    case HeapKind::Regex:
    case HeapKind::Effect:
      return;
    case HeapKind::Seq: {
      SeqData* s = obj.as_seq();
      for (size_t i = 0; i < s->data.size(); ++i) {
        if (maps_value(s->data[i], map)) {
          VMValue v = s->data[i];
          remap_value(v, map);
          s->data = s->data.set(i, v);
        }
      }
      return;
    }
    case HeapKind::Set: {
      // Members hash by key: rebuild when any member moves.
      VMSet* s = obj.as_set();
      bool any = false;
      s->for_each([&](const VMValue& v) { any = any || maps_value(v, map); });
      if (!any) return;
      VMSet out;
      s->for_each([&](const VMValue& v) {
        VMValue m = v;
        remap_value(m, map);
        out = std::move(out).insert(m);
      });
      *s = std::move(out);
      return;
    }
    case HeapKind::Map: {
      VMMap* m = obj.as_map();
      bool any = false;
      m->for_each([&](const VMValue& k, const VMValue& v) {
        any = any || maps_value(k, map) || maps_value(v, map);
      });
      if (!any) return;
      VMMap out;
      m->for_each([&](const VMValue& k, const VMValue& v) {
        VMValue nk = k, nv = v;
        remap_value(nk, map);
        remap_value(nv, map);
        out = std::move(out).insert(nk, nv);
      });
      *m = std::move(out);
      return;
    }
    case HeapKind::Closure:
      for (VMValue& v : obj.as_closure()->upvalues) remap_value(v, map);
      return;
    case HeapKind::Continuation: {
      Continuation* c = obj.as_continuation();
      for (VMValue& v : c->stack_segment) remap_value(v, map);
      const auto remap = [&](HeapKey& k) { remap_key(k, map); };
      for (CallFrame& f : c->frames) for_each_heap_key(f, remap);
      for (Handler& h : c->handlers) for_each_heap_key(h, remap);
      return;
    }
    case HeapKind::Atom:
      remap_value(obj.as_atom()->value, map);
      return;
    case HeapKind::KeyBox:
      remap_value(obj.as_key_box()->value, map);
      return;
    case HeapKind::Optic: {
      OpticKind* o = obj.as_optic();
      remap_key(o->key, map);
      for (HeapKey& k : o->parts) remap_key(k, map);
      remap_key(o->get, map);
      remap_key(o->set, map);
      remap_value(o->value, map);
      return;
    }
    case HeapKind::Variant:
      for (VMValue& v : obj.as_variant()->fields) remap_value(v, map);
      return;
  }
}

KeyMap Heap::import_from(Heap&& other) {
  KeyMap map;
  map.reserve(other.live_count());
  std::vector<HeapKey> moved;  // new keys in the other heap's ascending slot order
  moved.reserve(other.live_count());
  other.arena_.drain([&](Arena::Key old_key, GcCell&& cell) {
    cell.marked = false;
    HeapKey nk = from_arena(arena_.insert(std::move(cell)));
    map.emplace(from_arena(old_key), nk);
    moved.push_back(nk);
  });
  for (auto& t : other.tables_) t.clear();

  for (HeapKey k : moved) remap_heap_refs(arena_.get(to_arena(k))->obj, map);

  // Canonical merging. Children are inserted before the objects that hold them, so the slot
  // order is bottom-up: a hashed object is compared after its children were merged, and the
  // objects that refer to a merged duplicate are pointed at the surviving canonical object.
  KeyMap replaced;  // new key of a dropped duplicate -> the machine's canonical object
  for (HeapKey k : moved) {
    GcCell* c = arena_.get(to_arena(k));
    remap_heap_refs(c->obj, replaced);
    if (!c->has_hash) continue;
    auto t = table_for(c->obj.kind());
    if (!t) continue;
    auto& tab = table(*t);
    auto it = tab.find(c->content_hash);
    if (it != tab.end() && it->second != k) {
      const GcCell* existing = arena_.get(to_arena(it->second));
      if (existing != nullptr && existing->has_hash && structurally_equal(existing->obj, c->obj)) {
        replaced.emplace(k, it->second);
        continue;
      }
    }
    tab[c->content_hash] = k;  // a newer object with the same hash takes the entry
  }
  if (!replaced.empty()) {
    for (auto& [dup, canonical] : replaced) arena_.remove(to_arena(dup));
    // References that point forward (rare) are rewritten now.
    for (HeapKey k : moved) {
      if (GcCell* c = arena_.get(to_arena(k))) remap_heap_refs(c->obj, replaced);
    }
    for (auto& [old_key, new_key] : map) remap_key(new_key, replaced);
  }
  return map;
}

}  // namespace tarvolk::vm
