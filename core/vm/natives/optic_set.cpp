// Setting through optics: optic_set (one optic kind), the setting walk along a path, the
// first-focus setting behind First (over the walk of optic_walk.h) and the native sett.
// Tested by tests/cpp/natives/optic_update_test.cpp.
//
// Runs inside a native whose CallbackScope keeps what it makes and what the functions it calls
// return (optic_model.h): new objects are held unrooted, and heap pointers are not kept across
// allocations or calls (persistent handles are copied first).
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/natives/collections.h"
#include "core/vm/natives/optic_model.h"
#include "core/vm/natives/optic_path.h"
#include "core/vm/natives/optic_walk.h"

namespace tarvolk::vm {

using namespace natives;
using K = OpticKind::Kind;

namespace {

// A sequence of `n` copies of `v`.
[[gnu::noinline]] VMVector filled(size_t n, VMValue v) {
  VMVector::Builder b;
  for (size_t i = 0; i < n; ++i) b.push_back(v);
  return std::move(b).build();
}

// A new map (fresh hash keys) with the keys of `m`, each bound to `v`.
[[gnu::noinline]] VMValue map_with_all_values(VM& vm, const VMMap& m, VMValue v) {
  VMMap::Builder b;
  for (const auto& [k, x] : m) b.insert(k, v);
  return VMValue::heap_ref(vm.heap().alloc(std::move(b).build()));
}

VMValue alloc_map(VM& vm, VMMap m) { return VMValue::heap_ref(vm.heap().alloc(std::move(m))); }

// The setting along the path at `path`.
OpticResult set_path(VM& vm, PathSplicer& splicer, PathCursor path, VMValue new_val, VMValue data);

// optic_set of a Compose with parts: the setting along them. Out of line, as is the next one:
// the walks' frames stay off the stack of the setters of the other kinds, which run between a
// walk and the functions it calls.
[[gnu::noinline]] OpticResult set_composed(VM& vm, const OpticKind& compose, VMValue new_val,
                                           VMValue data) {
  PathSplicer splicer;
  const PathCursor path = TVK_OPTIC_TRY(splicer.splice(vm, compose, PathCursor{}));
  return set_path(vm, splicer, path, new_val, data);
}

// new_val set through the First `first` whose first focus the read noting in `memo` has found
// in `data`: the setting along the innermost optic of the First inside it (first_inside). Out of
// line: the frame of the read's caller holds none of it.
[[gnu::noinline]] OpticResult set_first_found(VM& vm, const OpticKind& first, VMValue new_val,
                                              VMValue data, Written* at, FocusMemo& memo) {
  const OpticKind inside = *first_inside(vm, first);  // optics do not change
  PathSplicer splicer;
  const PathCursor path = TVK_OPTIC_TRY(splicer.splice_innermost(vm, inside));
  const auto r = TVK_OPTIC_TRY(
      first_focus_walk(vm, splicer, path, data, FirstMode::Set, new_val, at, &memo));
  return Ok(r.first);
}

// optic_set of a First around a First (first_inside): the first focus of the inner First, which
// the outer one has too, read once here, off the stack of the walk (noting what it passes); where
// there is one, the setting along the inner First's innermost optic.
[[gnu::noinline]] OpticResult set_first_chain(VM& vm, const OpticKind& first, VMValue new_val,
                                              VMValue data, Written* at) {
  FocusMemo memo;
  const VMValue focused = TVK_OPTIC_TRY(first_focus_noting(vm, first, data, memo));
  if (focused.is_nil()) return Ok(data);
  return set_first_found(vm, first, new_val, data, at, memo);
}

// optic_set of a First not around a First: the first-focus setting along its inner optic (its
// parts, for a Compose).
[[gnu::noinline]] OpticResult set_first_along(VM& vm, const OpticKind& first, VMValue new_val,
                                              VMValue data, Written* at) {
  PathSplicer splicer;
  const PathCursor path = TVK_OPTIC_TRY(splicer.splice_first(vm, first, PathCursor{}));
  const auto r =
      TVK_OPTIC_TRY(first_focus_walk(vm, splicer, path, data, FirstMode::Set, new_val, at));
  return Ok(r.first);
}

// optic_set of a First. Its frame holds nothing that the reading or the walk below it needs.
[[gnu::noinline]] OpticResult set_first(VM& vm, const OpticKind& first, VMValue new_val,
                                        VMValue data, Written* at) {
  TVK_OPTIC_NESTING_GUARD();
  if (first_inside(vm, first) != nullptr) return set_first_chain(vm, first, new_val, data, at);
  return set_first_along(vm, first, new_val, data, at);
}

// optic_set of a filter kind: new_val where the test holds for the target, else the target.
[[gnu::noinline]] OpticResult set_filtered(VM& vm, const OpticKind& o, VMValue new_val,
                                           VMValue data, Written* at) {
  const bool holds = TVK_OPTIC_TRY(filter_test(vm, o, data));
  if (!holds) return Ok(data);
  note(at, Written::whole());
  return Ok(new_val);
}

// optic_set of a Custom: the setter's result (the getter is not called).
[[gnu::noinline]] OpticResult set_custom(VM& vm, const OpticKind& o, VMValue new_val,
                                         VMValue data) {
  const VMValue args[2] = {data, new_val};
  return call_back(vm, VMValue::heap_ref(o.set), args);
}

// =============================================================================================
// One optic kind
// =============================================================================================

// optic_set of the kinds that call no function: they set through the data alone, and note
// in `at` where they wrote. Out of line: their work is not on the stack of the functions that
// the other kinds call.
[[gnu::noinline]] OpticResult set_data(VM& vm, const OpticKind& o, VMValue new_val, VMValue data,
                                       Written* at) {
  switch (o.kind) {
    case K::Key: {
      const VMValue key = TVK_OPTIC_TRY(get_key_value(vm, o.key));
      if (data.is_nil()) {
        note(at, Written::key_of(key));
        return Ok(alloc_map(vm, vm.map_insert(VMMap(), key, new_val)));
      }
      if (const HeapObject* obj = live_object(vm, data)) {
        if (const VMMap* m = obj->as_map()) {
          note(at, Written::key_of(key));
          return Ok(alloc_map(vm, vm.map_insert(*m, key, new_val)));
        }
        if (const VariantInstance* inst = obj->as_variant()) {
          if (!key.is_keyword()) return Ok(data);
          const auto f = variant_field_lookup(vm, *inst, key.intern_key());
          if (!f) return Ok(data);
          note(at, Written::index(f->second));
          return Ok(variant_with_field(vm, *inst, f->second, new_val));
        }
      }
      return Err(VMError::type_error("key optic requires a map or variant"));
    }
    case K::Index: {
      const SeqData* s = as_seq(vm, data);
      if (s == nullptr) return Err(VMError::type_error("index optic requires a sequence"));
      const auto len = static_cast<int64_t>(s->data.size());
      const int64_t idx = o.index >= 0 ? o.index : o.index + len;
      if (idx < 0 || idx >= len) return Ok(data);
      note(at, Written::index(static_cast<size_t>(idx)));
      return Ok(with_seq_element(vm, data, static_cast<size_t>(idx), new_val));
    }
    case K::Slice: {
      const SeqData* s = as_seq(vm, data);
      if (s == nullptr) return Err(VMError::type_error("slice optic requires a sequence"));
      const SeqKind kind = s->kind;
      VMVector d = s->data;
      const auto [start, end] = slice_range(o, static_cast<int64_t>(d.size()));
      for (int64_t i = start; i < end; ++i) d = std::move(d).set(static_cast<size_t>(i), new_val);
      if (start < end) {
        note(at, Written::range(static_cast<size_t>(start), static_cast<size_t>(end)));
      }
      return Ok(new_seq(vm, std::move(d), kind));
    }
    case K::Each: {
      const SeqData* s = as_seq(vm, data);
      if (s == nullptr) return Err(VMError::type_error("each optic requires a sequence"));
      const SeqKind kind = s->kind;
      const size_t n = s->data.size();
      if (n > 0) note(at, Written::all());
      return Ok(new_seq(vm, filled(n, new_val), kind));
    }
    case K::Vals: {
      const VMMap* m = as_map(vm, data);
      if (m == nullptr) return Err(VMError::type_error("vals optic requires a map"));
      const VMMap map = *m;
      if (!map.empty()) note(at, Written::all());
      return Ok(map_with_all_values(vm, map, new_val));
    }
    case K::Keys:
      return Err(VMError::type_error("set not supported for keys optic"));
    case K::Deep: {
      // Only the top-level children are replaced.
      const HeapObject* obj = live_object(vm, data);
      if (const SeqData* s = obj ? obj->as_seq() : nullptr) {
        const SeqKind kind = s->kind;
        const size_t n = s->data.size();
        if (n > 0) note(at, Written::all());
        return Ok(new_seq(vm, filled(n, new_val), kind));
      }
      if (const VMMap* m = obj ? obj->as_map() : nullptr) {
        const VMMap map = *m;
        if (!map.empty()) note(at, Written::all());
        return Ok(map_with_all_values(vm, map, new_val));
      }
      note(at, Written::whole());
      return Ok(new_val);
    }
    case K::Some:
      if (data.is_nil()) return Ok(data);
      note(at, Written::whole());
      return Ok(new_val);
    default:
      return Ok(data);  // optic_set's
  }
}

}  // namespace

OpticResult optic_set(VM& vm, const OpticKind& o, VMValue new_val, VMValue data, Written* at) {
  if (at != nullptr) at->kind = Written::Kind::Nowhere;
  switch (o.kind) {
    case K::Compose:  // a new value in place of the target, as far as its positions tell
      note(at, Written::whole());
      if (o.parts.empty()) return Ok(new_val);
      return set_composed(vm, o, new_val, data);
    case K::Filtered:
    case K::When:
    case K::FalsyKey:
    case K::Compare:
      return set_filtered(vm, o, new_val, data, at);
    case K::First:
      return set_first(vm, o, new_val, data, at);
    case K::Custom:  // the setter's result: a new value in place of the target
      note(at, Written::whole());
      return set_custom(vm, o, new_val, data);
    default:
      return set_data(vm, o, new_val, data, at);
  }
}

// =============================================================================================
// Paths
// =============================================================================================

namespace {

// The frames of the setting walk.
enum class SetFrame : uint8_t {
  Back,   // the result written back through `step` (its setter) into the target
  Range,  // the elements from `pos` of a sequence replaced by their results
  Vals,   // every value of a map: a new map (fresh hash keys) of (key, result)
  Deep,   // a node of the Deep walk
};

// Whether `s` is a test: a filter, or Some.
bool is_test(const OpticKind& s) {
  switch (s.kind) {
    case K::Some:
    case K::Filtered:
    case K::When:
    case K::FalsyKey:
    case K::Compare:
      return true;
    default:
      return false;
  }
}

// The setting along a path, on the frames of walk_path. The last step sets through optic_set;
// before it, Slice, Each and Vals set the rest of the path in each focus, in order; Deep sets
// it in every node in pre-order (a node on which that fails with a TypeError stays as it is),
// then goes on into the children that the node had at the positions where the rest of the path
// wrote no focus, never into what it wrote, so it ends whatever the values written hold; a test
// (a filter, or Some) leaves a target that fails it as it is, and lets one that passes go on
// down the path; any other step reads its focus, sets the rest of the path in it, and stores the
// result with its setter. A missing focus is nil, so a Key step makes the maps that are missing.
//
// Where the rest of the path wrote at a Deep node is told by position: the walk counts the foci
// it writes (stores_), each frame notes the count when it begins (and a frame with several
// inputs, when each input begins), and the step that writes into the node names where
// (Written), counting only the positions under which a focus was written.
class SetWalk {
 public:
  using Value = VMValue;
  using Frame = RebuildFrame;
  using Move = PathMove<VMValue>;
  static constexpr uint8_t kDeep = static_cast<uint8_t>(SetFrame::Deep);

  SetWalk(VM& vm, PathSplicer& splicer, VMValue new_val)
      : vm_(vm), splicer_(splicer), new_val_(new_val) {}

  [[gnu::noinline]] Result<Move, VMError> down(FrameStack<Frame>& frames, PathCursor c, VMValue x) {
    // At a Deep node, the path here is the rest after Deep, and what it writes into the node
    // goes up with the node's update (handed_).
    const bool node = at_deep_node(frames, kDeep);
    if (node) handed_ = Written();
    for (;;) {
      if (at_last_step(c)) {
        Written w;
        const VMValue r = TVK_OPTIC_TRY(direct(c, x, w));
        if (node) handed_ = std::move(w);
        return Ok(Move::up(r));
      }
      const OpticKind& s = c.step();
      const PathCursor rest = c.rest();
      if (s.kind == K::Compose) {
        c = TVK_OPTIC_TRY(splicer_.splice(vm_, s, rest));
        continue;
      }
      if (is_test(s)) {
        if (!TVK_OPTIC_TRY(passes_test(vm_, s, x))) return Ok(Move::up(x));
        c = rest;
        continue;
      }
      Frame f;
      f.path = rest;
      f.target = x;
      f.mark = stores_;
      switch (s.kind) {
        case K::Slice:
        case K::Each: {
          if (as_seq(vm_, x) == nullptr) {
            return Err(VMError::type_error(s.kind == K::Slice ? "slice optic requires a sequence"
                                                              : "each optic requires a sequence"));
          }
          f.how = static_cast<uint8_t>(SetFrame::Range);
          open_fan(f, x);
          if (s.kind == K::Slice) {
            const auto [start, end] = slice_range(s, static_cast<int64_t>(f.fan->end));
            f.fan->end = static_cast<size_t>(std::max(start, end));
            f.pos = f.fan->next = static_cast<size_t>(start);
          }
          frames.push_back(std::move(f));
          return next_input(frames);
        }
        case K::Vals:
          if (as_map(vm_, x) == nullptr) {
            return Err(VMError::type_error("vals optic requires a map"));
          }
          f.how = static_cast<uint8_t>(SetFrame::Vals);
          open_fan(f, x);
          frames.push_back(std::move(f));
          return next_input(frames);
        case K::Deep:
          frames.push_back(deep_frame(vm_, kDeep, rest, x, stores_));
          return Ok(Move::descend(rest, x));
        default: {
          // A lens's setter ends what the scope keeps of the step (from f.kept) but its result.
          if (s.kind == K::Custom) f.kept = kept_mark(vm_);
          const VMValue nested = TVK_OPTIC_TRY(optic_view(vm_, s, x));
          if (at_last_step(rest)) {
            Written below;
            const VMValue r = TVK_OPTIC_TRY(direct(rest, nested, below));
            Written w;
            const VMValue v = TVK_OPTIC_TRY(optic_set(vm_, s, r, x, &w));
            if (s.kind == K::Custom) keep_only(vm_, f.kept, v);
            if (node) handed_ = below.kind != Written::Kind::Nowhere ? std::move(w) : Written();
            return Ok(Move::up(v));
          }
          f.how = static_cast<uint8_t>(SetFrame::Back);
          f.step = &s;
          frames.push_back(std::move(f));
          return Ok(Move::descend(rest, nested));
        }
      }
    }
  }

  [[gnu::noinline]] Result<Move, VMError> up(FrameStack<Frame>& frames, VMValue r) {
    Frame& t = frames.back();
    switch (static_cast<SetFrame>(t.how)) {
      case SetFrame::Deep:
        return deep_up(vm_, frames, r, handed_, listed_.get(), /*original=*/true, stores_,
                       deep_open_);
      case SetFrame::Back: {
        const bool wrote = stores_ > t.mark;
        Written w;
        const VMValue v = TVK_OPTIC_TRY(optic_set(vm_, *t.step, r, t.target, &w));
        if (t.step->kind == K::Custom) keep_only(vm_, t.kept, v);
        frames.pop_back();
        if (at_deep_node(frames, kDeep)) handed_ = wrote ? std::move(w) : Written();
        return Ok(Move::up(v));
      }
      case SetFrame::Range:
      case SetFrame::Vals:
        t.fan->results.push_back(r);
        t.fan->wrote.push_back(stores_ > t.fan->mark);
        return next_input(frames);
    }
    return Ok(Move::up(r));
  }

  std::optional<VMValue> unwind(Frame& f, const VMError& e) {
    if (f.how == kDeep && f.updating && e.kind == VMErrorKind::TypeError) {
      stores_ = f.mark;  // the rest of the path leaves this node as it was: nothing written
      handed_ = Written();
      return f.target;
    }
    deep_dropped(f, kDeep, deep_open_);
    return std::nullopt;
  }

 private:
  // The setting along the path at `c` where at_last_step(c): new_val at its end, or where its
  // last step's test holds, else optic_set through that step; counts a focus written, and notes
  // in `at` where the setting wrote in `x`.
  OpticResult direct(PathCursor c, VMValue x, Written& at) {
    if (!c.at_end()) {
      const OpticKind& s = c.step();
      if (!is_test(s)) {
        const VMValue r = TVK_OPTIC_TRY(optic_set(vm_, s, new_val_, x, &at));
        if (at.kind != Written::Kind::Nowhere) ++stores_;
        return Ok(r);
      }
      if (!TVK_OPTIC_TRY(passes_test(vm_, s, x))) return Ok(x);
    }
    ++stores_;
    at = Written::whole();
    return Ok(new_val_);
  }

  // Every child of `x` (a sequence or a map) an input of the frame `f`.
  void open_fan(Frame& f, VMValue x) {
    f.fan = std::make_unique<FanOut>();
    f.fan->inputs = node_children(vm_, x);
    f.fan->end = f.fan->inputs.size();
    f.fan->results.reserve(f.fan->end);
  }

  // The top frame's next input goes down its path (or is set here when that needs no frame);
  // when none is left, the frame pops with the target rebuilt around the results.
  Result<Move, VMError> next_input(FrameStack<Frame>& frames) {
    Frame& t = frames.back();
    FanOut& fan = *t.fan;
    while (fan.next < fan.end) {
      const VMValue input = fan.inputs.at(fan.next++);
      if (!at_last_step(t.path)) {
        fan.mark = stores_;
        return Ok(Move::descend(t.path, input));
      }
      Written w;
      fan.results.push_back(TVK_OPTIC_TRY(direct(t.path, input, w)));
      fan.wrote.push_back(w.kind != Written::Kind::Nowhere);
    }
    VMValue built;
    if (static_cast<SetFrame>(t.how) == SetFrame::Range) {
      VMVector d = fan.inputs.seq;
      for (size_t i = 0; i < fan.results.size(); ++i) {
        d = std::move(d).set(t.pos + i, fan.results[i]);
      }
      built = new_seq(vm_, std::move(d), fan.inputs.seq_kind);
    } else {
      built = rebuild_children(vm_, fan.inputs, std::move(fan.results));
    }
    const size_t from = t.pos;
    std::unique_ptr<FanOut> done = std::move(t.fan);
    frames.pop_back();
    if (at_deep_node(frames, kDeep)) {
      handed_ = Written::inputs_from(from);
      listed_ = std::move(done);
    }
    return Ok(Move::up(built));
  }

  VM& vm_;
  PathSplicer& splicer_;
  VMValue new_val_;
  size_t deep_open_ = 0;  // Deep frames walking children
  uint64_t stores_ = 0;   // foci written so far
  Written handed_;        // where the rest of the path wrote at the Deep node being updated
  std::unique_ptr<FanOut> listed_;  // the inputs that handed_ lists
};

OpticResult set_path(VM& vm, PathSplicer& splicer, PathCursor path, VMValue new_val,
                     VMValue data) {
  SetWalk walk(vm, splicer, new_val);
  return walk_path(walk, path, data);
}

}  // namespace

// =============================================================================================
// First focus
// =============================================================================================

[[gnu::noinline]] FirstResult set_first_at_last(VM& vm, const OpticKind& o, VMValue new_val,
                                                VMValue data, Written* at) {
  // The focus that the first-focus read finds: the first element of a sequence (a set is
  // refused), the element at the start of a Slice, the value of a map's first entry, the target
  // itself (Deep); through Keys it cannot be set; through the others, optic_set.
  const VMValue focused = TVK_OPTIC_TRY(optic_view_first(vm, o, data));
  if (focused.is_nil()) return no_focus(data);
  switch (o.kind) {
    case K::Each:
      if (as_seq(vm, data) == nullptr) {
        return type_failure<FirstResult::value_type>("each optic requires a sequence");
      }
      note(at, Written::index(0));
      return focus_found(with_seq_element(vm, data, 0, new_val));
    case K::Vals:
      note(at, Written::entry(first_map_entry(*as_map(vm, data)).first));
      return focus_found(with_first_map_value(vm, data, new_val));
    case K::Slice: {
      const size_t start = slice_start(vm, o, data);
      note(at, Written::index(start));
      return focus_found(with_seq_element(vm, data, start, new_val));
    }
    case K::Deep:
      note(at, Written::whole());
      return focus_found(new_val);
    case K::Keys:
      return type_failure<FirstResult::value_type>("set not supported for keys optic");
    default:
      return focus_found(TVK_OPTIC_TRY(optic_set(vm, o, new_val, data, at)));
  }
}

OpticResult optic_set_first_found(VM& vm, const OpticKind& first, VMValue new_val, VMValue data,
                                  FocusMemo& memo) {
  return set_first_found(vm, first, new_val, data, nullptr, memo);
}

// =============================================================================================
// Native
// =============================================================================================

namespace {

OpticResult set_all_foci(VM& vm, const OpticKind& o, VMValue new_val, VMValue data) {
  return optic_set(vm, o, new_val, data);
}

}  // namespace

// (sett optic new-value target)
NativeResult native_sett(VM& vm, Args args) { return optic_native<set_all_foci, 3>(vm, args); }

}  // namespace tarvolk::vm
