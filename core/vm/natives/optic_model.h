// The optic engine shared by the optic natives: coercion of plain values into optics
// (get_optic), key boxes, the filter tests, the readers (view, view-all, first-focus search),
// the setters (optic_set.cpp), the updates by function (optic_over.cpp) and the first-focus
// updates (optic_first.cpp). Tested by tests/cpp/natives/optic_test.cpp and optic_update_test.cpp.
//
// Every function here runs inside a native, with collection inhibited: the objects it makes
// are held unrooted until the native returns, and each allocates with Heap::alloc and no extra
// roots. A `const HeapObject*` is valid only until the next heap insertion (or VM::apply), so
// the functions copy optic kinds and persistent handles out of the heap before they allocate.
//
// Depth: walks over the nesting of the data (Deep and the first-focus searches beneath it) are
// iterative. Recursion happens only along the structure of an optic (path steps, nested
// compositions, First inside First, vectors coerced into compositions) and through nested
// optic natives; one thread-wide OpticDepth counter bounds it with a catchable ValueError. The
// rebuilding Deep walks, whose data can grow as they go, bound their nesting the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/support/result.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

// A path: copies of optic kinds applied left to right.
using OpticPath = std::vector<OpticKind>;
using PathView = std::span<const OpticKind>;
using OpticResult = Result<VMValue, VMError>;
// A first-focus result: the new target and whether a focus was found (and set or updated).
using FirstResult = Result<std::pair<VMValue, bool>, VMError>;

// ---------------------------------------------------------------------------------------------
// Depth bound
// ---------------------------------------------------------------------------------------------

// Nesting levels of the optic recursion: one per recursive call of the engine, counted across
// nested optic natives on this thread. A level costs about 1.3 KB of C++ stack in an optimised
// build (up to 10 KB under AddressSanitizer), so the bound stays far from the stack's end.
inline constexpr uint32_t kMaxOpticDepth = 400;
// Open levels of a rebuilding Deep walk (heap memory, not C++ stack).
inline constexpr size_t kMaxDeepWalkDepth = 100000;

// ValueError "stack overflow: optic nested more than 400 levels deep" (and the Deep-walk
// variant). Never discarded by the walks that pass over failing elements.
VMError optic_depth_error();
VMError deep_walk_depth_error();

// Raises the thread's optic nesting count for its lifetime; ok() is false past the limit.
class OpticDepth {
 public:
  OpticDepth() : ok_(++depth_ <= kMaxOpticDepth) {}
  ~OpticDepth() { --depth_; }
  OpticDepth(const OpticDepth&) = delete;
  OpticDepth& operator=(const OpticDepth&) = delete;
  bool ok() const { return ok_; }

 private:
  static thread_local uint32_t depth_;
  bool ok_;
};

#define TVK_OPTIC_DEPTH_GUARD()                                            \
  ::tarvolk::vm::OpticDepth optic_depth_guard_;                           \
  if (!optic_depth_guard_.ok()) return Err(::tarvolk::vm::optic_depth_error())

// ---------------------------------------------------------------------------------------------
// Heap helpers
// ---------------------------------------------------------------------------------------------

// A new heap optic object / key box. Allocate (inhibited: no collection).
VMValue new_optic(VM& vm, OpticKind kind);
HeapKey new_key_box(VM& vm, VMValue value);
// The kind of a live heap optic object; nullptr for anything else. Valid until the next
// heap insertion.
const OpticKind* optic_at(const VM& vm, HeapKey key);
// A copy of the live optic's kind, else TypeError `message`.
Result<OpticKind, VMError> load_optic(const VM& vm, HeapKey key, std::string_view message);
// Copies of the kinds of a Compose's parts, else TypeError "compose requires optics" at the
// first part that is not a live optic.
Result<OpticPath, VMError> resolve_parts(const VM& vm, const std::vector<HeapKey>& parts);
// The boxed value of a live KeyBox, else TypeError "expected a key box".
Result<VMValue, VMError> get_key_value(const VM& vm, HeapKey key);
// A Slice bound normalised for a sequence of length n: max(0, b + n) when b is negative.
int64_t normalize_slice_bound(int64_t bound, int64_t n);
// The [start, end) range of a Slice over a sequence of length n (start may reach past end).
std::pair<int64_t, int64_t> slice_range(const OpticKind& slice, int64_t n);

// ---------------------------------------------------------------------------------------------
// Coercion, tests and reading (optic_model.cpp)
// ---------------------------------------------------------------------------------------------

// TypeError `text` raised by a reading optic on a target it cannot read, marked so
// (VMError::optic_target_mismatch): the only errors that the compositions of view-all pass
// over. Errors of called predicates and getters come back unmarked.
VMError target_mismatch(std::string_view text);
inline bool is_target_mismatch(const VMError& e) { return e.optic_target_mismatch.set; }

// Keyword, symbol or string -> Key (new key box); Int -> Index; vector -> Compose of its
// coerced elements (each a new heap optic); heap optic -> a copy of its kind; else TypeError
// "expected an optic". Allocates.
Result<OpticKind, VMError> get_optic(VM& vm, VMValue value);

// The comparison of Compare: numbers (Int, Float) as doubles for the orderings, language
// equality for Eq and Neq. Does not allocate.
bool compare_vm_values(VM& vm, VMValue a, VMValue b, heap::CompareOp op);
// Whether the test of a Filtered, When, FalsyKey or Compare optic holds for `target`; may call
// the predicate through VM::apply (its errors returned).
Result<bool, VMError> filter_test(VM& vm, const OpticKind& optic, VMValue target);

// The single focus of `data`, or nil.
OpticResult optic_view(VM& vm, const OpticKind& optic, VMValue data);
// Appends every focus of `data` in order to `out` (nothing appended on failure).
Result<void, VMError> optic_view_all(VM& vm, const OpticKind& optic, VMValue data,
                                     std::vector<VMValue>& out);
// The first focus found, or nil; stops at the first focus.
OpticResult optic_view_first(VM& vm, const OpticKind& optic, VMValue data);
OpticResult optic_view_first_composed(VM& vm, PathView optics, VMValue data);
OpticResult optic_view_first_deep_composed(VM& vm, PathView rest, VMValue data);
// Appends every value nested in `data` (depth first, pre-order; sequences, sets, map values,
// data-type fields) to `results`. Iterative; does not allocate heap objects.
void collect_deep_vm(const VM& vm, VMValue data, std::vector<VMValue>& results);

// ---------------------------------------------------------------------------------------------
// Setting (optic_set.cpp)
// ---------------------------------------------------------------------------------------------

OpticResult optic_set(VM& vm, const OpticKind& optic, VMValue new_val, VMValue data);
OpticResult optic_set_composed(VM& vm, PathView optics, VMValue new_val, VMValue data);
FirstResult optic_set_first_composed(VM& vm, PathView optics, VMValue new_val, VMValue data);

// ---------------------------------------------------------------------------------------------
// Update by function (optic_over.cpp) and first-focus update (optic_first.cpp)
// ---------------------------------------------------------------------------------------------

OpticResult optic_over(VM& vm, const OpticKind& optic, VMValue f, VMValue target);
OpticResult optic_over_composed(VM& vm, PathView path, VMValue f, VMValue target);
OpticResult optic_over_deep_composed(VM& vm, PathView rest, VMValue f, VMValue target);

// `inner` is the key of First's inner optic ("first requires an optic").
OpticResult optic_over_first(VM& vm, HeapKey inner, VMValue f, VMValue target);
FirstResult optic_over_first_inner(VM& vm, const OpticKind& optic, VMValue f, VMValue target);
FirstResult optic_over_first_composed(VM& vm, PathView path, VMValue f, VMValue target);

// ---------------------------------------------------------------------------------------------
// Shared walking helpers
// ---------------------------------------------------------------------------------------------

// The children of a node as the first-focus searches and the Deep updates see them: elements
// of a live sequence, values of a live map (iteration order), fields of a live data-type
// instance; sets and everything else have none.
struct NodeChildren {
  enum class Kind : uint8_t { None, Seq, Map, Variant };
  Kind kind = Kind::None;
  SeqKind seq_kind = SeqKind::List;
  VMVector seq;               // Seq: the elements
  VMMap map;                  // Map: the node's map (kept for rebuilding with its hash keys)
  std::vector<VMValue> keys;  // Map: keys in iteration order
  std::vector<VMValue> values;  // Map values / variant fields; Seq uses `seq`
  uint32_t tag = 0;           // Variant
  size_t size() const { return kind == Kind::Seq ? seq.size() : values.size(); }
  VMValue at(size_t i) const { return kind == Kind::Seq ? seq[i] : values[i]; }
};
NodeChildren node_children(const VM& vm, VMValue node);
// The node rebuilt with child i replaced: a sequence of the same kind, the map with that
// key's value replaced (hash keys kept), a hash-consed instance with the same tag. Allocates.
VMValue replace_child(VM& vm, const NodeChildren& c, size_t i, VMValue v);

// For each child of `updated` (a node's new value), whether it is not the child that the node
// (`before`, its children as they were) held at that position, map key or field: the values
// that an update stored. Does not allocate heap objects.
std::vector<bool> stored_children(const NodeChildren& before, const NodeChildren& updated);

// The node rebuilt from new values of all its children: a new sequence of the same kind, a
// new map (fresh hash keys) filled by plain insertion of (key, value) in the old iteration
// order, a hash-consed instance with the same tag. Allocates.
VMValue rebuild_children(VM& vm, const NodeChildren& c, std::vector<VMValue> values);
// The first entry of a non-empty map / member of a non-empty set, in iteration order.
std::pair<VMValue, VMValue> first_map_entry(const VMMap& map);
VMValue first_set_member(const VMSet& set);
// A copy of a live sequence with element i (in range) replaced, of the same kind (the value
// itself when it is not one). Allocates.
VMValue with_seq_element(VM& vm, VMValue seq, size_t i, VMValue v);
// A copy of a live, non-empty map whose first entry in iteration order has the value v
// (the map's hash keys kept; the value itself when it is not one). Allocates.
VMValue with_first_map_value(VM& vm, VMValue map, VMValue v);

// Which children of an updated node the Deep update walk goes on into.
enum class DeepChildren : uint8_t {
  // Every child of the new value: `over deep f` applies f to each value nested in f's results.
  OfResult,
  // Only the children that the node had before the update and that the update left in place
  // (the same value at the same position, map key or field): a value that the update stored
  // is never walked, so a path after Deep that matches what it stored cannot repeat without end.
  Original,
};

// The Deep update walk: each node is replaced by update_node(node), then the children of that
// new value chosen by `children` are walked the same way (pre-order) and the value is rebuilt
// around them; the other children are kept as they are. Iterative; with OfResult update_node
// may return ever deeper data, so the nesting is bounded by kMaxDeepWalkDepth. Errors of
// update_node end the walk.
template <class UpdateNode>
OpticResult deep_update_walk(VM& vm, VMValue root, DeepChildren children, UpdateNode update_node) {
  struct Frame {
    NodeChildren children;
    std::vector<bool> stored;  // Original, when the update changed the node: kept as they are
    size_t next = 0;
    std::vector<VMValue> results;
  };
  std::vector<Frame> stack;
  // Updates a node; a value without children is final, one with children opens a frame.
  auto visit = [&](VMValue node) -> Result<std::optional<VMValue>, VMError> {
    const VMValue current = TVK_TRY(update_node(node));
    NodeChildren c = node_children(vm, current);
    if (c.kind == NodeChildren::Kind::None) return Ok(std::optional<VMValue>(current));
    if (stack.size() >= kMaxDeepWalkDepth) return Err(deep_walk_depth_error());
    Frame f;
    if (children == DeepChildren::Original && !(current == node)) {
      f.stored = stored_children(node_children(vm, node), c);
    }
    f.results.reserve(c.size());
    f.children = std::move(c);
    stack.push_back(std::move(f));
    return Ok(std::optional<VMValue>());
  };
  {
    const std::optional<VMValue> v = TVK_TRY(visit(root));
    if (v) return Ok(*v);
  }
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const size_t i = top.next++;
      const VMValue child = top.children.at(i);
      if (!top.stored.empty() && top.stored[i]) {
        top.results.push_back(child);
        continue;
      }
      const std::optional<VMValue> v = TVK_TRY(visit(child));  // may push a frame
      if (v) stack.back().results.push_back(*v);
      continue;
    }
    const VMValue built = rebuild_children(vm, top.children, std::move(top.results));
    stack.pop_back();
    if (stack.empty()) return Ok(built);
    stack.back().results.push_back(built);
  }
}

// Depth-first, pre-order search for the first node on which `try_node` reports a focus; the
// ancestors of that node are rebuilt around its new value. Iterative, and it walks only the
// data as it was (never what try_node returns), so it needs no depth bound; errors end it.
template <class TryNode>
FirstResult first_deep_search(VM& vm, VMValue root, TryNode try_node) {
  struct Frame {
    NodeChildren children;
    size_t next = 0;
  };
  {
    auto r = try_node(root);
    if (!r) return r;
    if (r.value().second) return r;
  }
  std::vector<Frame> stack;
  {
    NodeChildren c = node_children(vm, root);
    if (c.kind != NodeChildren::Kind::None) stack.push_back(Frame{std::move(c), 0});
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children.size()) {
      stack.pop_back();
      continue;
    }
    const VMValue child = top.children.at(top.next++);
    auto r = try_node(child);
    if (!r) return r;
    if (r.value().second) {
      VMValue v = r.value().first;
      for (size_t i = stack.size(); i-- > 0;) {
        v = replace_child(vm, stack[i].children, stack[i].next - 1, v);
      }
      return Ok(std::make_pair(v, true));
    }
    NodeChildren c = node_children(vm, child);
    if (c.kind != NodeChildren::Kind::None) stack.push_back(Frame{std::move(c), 0});
  }
  return Ok(std::make_pair(root, false));
}

}  // namespace tarvolk::vm
