// Update by function through optics: the update walk along a path (the single-optic rules at
// its last step, the path rules before it, the Deep walk) and the native over. Tested by
// tests/cpp/natives/optic_update_test.cpp.
//
// Every call of f is call_back(f, [focus]). Runs inside a native whose CallbackScope keeps
// what it makes and what f returns (optic_model.h): new objects are held unrooted, and heap
// pointers are never kept across an allocation or a call (persistent handles and instances
// are copied first).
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

VMValue alloc_map(VM& vm, VMMap m) { return VMValue::heap_ref(vm.heap().alloc(std::move(m))); }

// The update through the First `first` followed by the steps at `rest`: the first-focus update
// along its inner optic and those steps (with `at`, where it wrote in the target).
[[gnu::noinline]] FirstResult over_first_then(VM& vm, PathSplicer& splicer,
                                              const OpticKind& first, PathCursor rest, VMValue f,
                                              VMValue target, Written* at) {
  TVK_OPTIC_NESTING_GUARD();
  const PathCursor path = TVK_OPTIC_TRY(splicer.splice_first(vm, first, rest));
  return optic_over_first_path(vm, splicer, path, f, target, at);
}

// The update through the First `first` alone: the first-focus update along its inner optic.
[[gnu::noinline]] OpticResult over_first(VM& vm, PathSplicer& splicer, const OpticKind& first,
                                         VMValue f, VMValue target) {
  TVK_OPTIC_NESTING_GUARD();
  const PathCursor path = TVK_OPTIC_TRY(splicer.splice_first(vm, first, PathCursor{}));
  const auto r = TVK_OPTIC_TRY(optic_over_first_path(vm, splicer, path, f, target, nullptr));
  return Ok(r.first);
}

// The frames of the update walk: what a step rebuilds around the results of its foci.
enum class Over : uint8_t {
  Key,       // a map (or nil, at the last step) with the key's value replaced
  Field,     // a data-type instance with field `pos` replaced
  Index,     // a sequence with element `pos` replaced
  Custom,    // the setter's result for the target and the result
  Slice,     // a sequence with the elements from `pos` replaced
  Children,  // every element of a sequence, every value of a map: rebuilt by rebuild_children
  Keys,      // every key of a map: a new map of (result, value)
  Set,       // every member of a set: a new set of the results
  Deep,      // a node of the Deep walk
};

// The update along a path, on the frames of walk_path. The last step follows the single-optic
// rules (Key on nil makes a map, Each maps a set, the single-optic messages), the steps before
// it the path rules; a Compose is spliced in, a First hands the rest of the path to the
// first-focus update. Deep updates a node (f, or the rest of the path, where a TypeError
// leaves the node as it was), then the children of the updated value, in pre-order, but for a
// nil that the rest of the path wrote. Where the rest of the path wrote in the node is told by
// position, as the setting walk tells it (optic_set.cpp): every call of f writes a focus.
class OverWalk {
 public:
  using Value = VMValue;
  using Frame = RebuildFrame;
  using Move = PathMove<VMValue>;
  static constexpr uint8_t kDeep = static_cast<uint8_t>(Over::Deep);

  OverWalk(VM& vm, PathSplicer& splicer, VMValue f) : vm_(vm), splicer_(splicer), f_(f) {}

  [[gnu::noinline]] Result<Move, VMError> down(FrameStack<Frame>& frames, PathCursor c, VMValue x) {
    // At a Deep node, the path here is the rest after Deep, and what it writes into the node
    // goes up with the node's update (handed_).
    const bool node = at_deep_node(frames, kDeep);
    if (node) handed_ = Written();
    for (;;) {
      if (c.at_end()) {
        const VMValue r = TVK_OPTIC_TRY(call1(vm_, f_, x));
        ++stores_;
        if (node) handed_ = Written::whole();
        return Ok(Move::up(r));
      }
      const OpticKind& s = c.step();
      const PathCursor rest = c.rest();
      const bool last = rest.at_end();
      switch (s.kind) {
        case K::Compose:
          c = TVK_OPTIC_TRY(splicer_.splice(vm_, s, rest));
          continue;
        case K::Some:
        case K::Filtered:
        case K::When:
        case K::FalsyKey:
        case K::Compare:
          if (!TVK_OPTIC_TRY(passes_test(vm_, s, x))) return Ok(Move::up(x));
          c = rest;
          continue;
        case K::Key:
          return down_key(frames, s, rest, last, x);
        case K::Index: {
          const SeqData* seq = as_seq(vm_, x);
          if (seq == nullptr) {
            return Err(VMError::type_error(last ? "index optic requires a sequence"
                                                : "index requires sequence"));
          }
          const auto len = static_cast<int64_t>(seq->data.size());
          const int64_t p = s.index >= 0 ? s.index : s.index + len;
          if (p < 0 || p >= len) return Ok(Move::up(x));
          const VMValue element = seq->data[static_cast<size_t>(p)];
          return enter(frames, Slot{Over::Index, rest, x, VMValue(), static_cast<size_t>(p)},
                       element);
        }
        case K::Slice: {
          if (as_seq(vm_, x) == nullptr) {
            return Err(VMError::type_error("slice optic requires a sequence"));
          }
          Frame f = fan_out(Over::Slice, rest, x);
          const auto [start, end] = slice_range(s, static_cast<int64_t>(f.fan->end));
          f.pos = f.fan->next = static_cast<size_t>(start);
          f.fan->end = static_cast<size_t>(std::max(start, end));
          return open(frames, std::move(f));
        }
        case K::Each:
          if (as_seq(vm_, x) != nullptr) return open(frames, fan_out(Over::Children, rest, x));
          if (last && as_set(vm_, x) != nullptr) return open(frames, set_members(rest, x));
          return Err(VMError::type_error(last ? "each optic requires a sequence or set"
                                              : "each requires sequence"));
        case K::Vals:
          if (as_map(vm_, x) == nullptr) {
            return Err(
                VMError::type_error(last ? "vals optic requires a map" : "vals requires map"));
          }
          return open(frames, fan_out(Over::Children, rest, x));
        case K::Keys:
          if (as_map(vm_, x) == nullptr) {
            return Err(VMError::type_error("keys optic requires a map"));
          }
          return open(frames, fan_out(Over::Keys, rest, x));
        case K::Deep:
          frames.push_back(deep_frame(vm_, kDeep, rest, x, stores_));
          return Ok(Move::descend(rest, x));
        case K::First: {  // the whole remaining path is restricted to its first focus
          Written* at = node ? &handed_ : nullptr;
          const auto [v, found] =
              TVK_OPTIC_TRY(over_first_then(vm_, splicer_, s, rest, f_, x, at));
          stores_ += found;
          return Ok(Move::up(v));
        }
        case K::Custom: {
          const CallbackScope::Mark kept = kept_mark(vm_);
          const VMValue g = TVK_OPTIC_TRY(call1(vm_, VMValue::heap_ref(s.get), x));
          return enter(frames, Slot{Over::Custom, rest, x, VMValue::heap_ref(s.set), 0}, g, kept);
        }
      }
      return Ok(Move::up(x));
    }
  }

  [[gnu::noinline]] Result<Move, VMError> up(FrameStack<Frame>& frames, VMValue r) {
    Frame& t = frames.back();
    switch (static_cast<Over>(t.how)) {
      case Over::Deep:
        return deep_up(vm_, frames, r, handed_, listed_.get(), /*original=*/false, stores_,
                       deep_open_);
      case Over::Slice:
      case Over::Children:
      case Over::Keys:
      case Over::Set:
        t.fan->results.push_back(r);
        t.fan->wrote.push_back(stores_ > t.fan->mark);
        return next_input(frames);
      default: {
        const bool wrote = stores_ > t.mark;
        const Slot at{static_cast<Over>(t.how), t.path, t.target, t.key, t.pos};
        const VMValue built = TVK_OPTIC_TRY(complete(at, r));
        if (at.how == Over::Custom) keep_only(vm_, t.kept, built);
        frames.pop_back();
        if (at_deep_node(frames, kDeep)) handed_ = wrote ? written_at(at) : Written();
        return Ok(Move::up(built));
      }
    }
  }

  std::optional<VMValue> unwind(Frame& f, const VMError& e) {
    if (f.how == kDeep && f.updating && !f.path.at_end() && e.kind == VMErrorKind::TypeError) {
      stores_ = f.mark;  // the rest of the path leaves this node as it was: nothing written
      handed_ = Written();
      return f.target;
    }
    deep_dropped(f, kDeep, deep_open_);
    return std::nullopt;
  }

 private:
  static Frame frame(Over how, PathCursor path, VMValue target) {
    Frame f;
    f.how = static_cast<uint8_t>(how);
    f.path = path;
    f.target = target;
    return f;
  }

  // A frame over all the children of `target` (a sequence's elements, a map's entries).
  Frame fan_out(Over how, PathCursor path, VMValue target) {
    Frame f = frame(how, path, target);
    f.fan = std::make_unique<FanOut>();
    f.fan->inputs = node_children(vm_, target);
    f.fan->end = f.fan->inputs.size();
    f.fan->results.reserve(f.fan->end);
    return f;
  }

  // A frame over the members of the set `target`, in iteration order.
  Frame set_members(PathCursor path, VMValue target) {
    Frame f = frame(Over::Set, path, target);
    f.fan = std::make_unique<FanOut>();
    for (const VMValue m : *as_set(vm_, target)) f.fan->inputs.values.push_back(m);
    f.fan->end = f.fan->inputs.size();
    f.fan->results.reserve(f.fan->end);
    return f;
  }

  // Where a step with one focus puts the focus's result: the step's kind of frame, the path
  // the focus goes down, the target, the key (Key) or setter (Custom), the position (Index,
  // field).
  struct Slot {
    Over how;
    PathCursor path;
    VMValue target;
    VMValue key;
    size_t pos;
  };

  // Where a step with one focus writes in its target: the key's entry, the field or element at
  // `pos`, or, through a lens's setter, a new value in the target's place.
  static Written written_at(const Slot& at) {
    switch (at.how) {
      case Over::Key:
        return Written::key_of(at.key);
      case Over::Field:
      case Over::Index:
        return Written::index(at.pos);
      default:
        return Written::whole();
    }
  }

  // The focus goes down the path under a frame, or, when the path is empty, f's result
  // completes the step at once. A lens's setter ends what the scope keeps of the step (from
  // `kept`) but its result.
  Result<Move, VMError> enter(FrameStack<Frame>& frames, const Slot& at, VMValue focus,
                              CallbackScope::Mark kept = {}) {
    if (at.path.at_end()) {
      const bool node = at_deep_node(frames, kDeep);
      const VMValue r = TVK_OPTIC_TRY(call1(vm_, f_, focus));
      ++stores_;
      const VMValue built = TVK_OPTIC_TRY(complete(at, r));
      if (at.how == Over::Custom) keep_only(vm_, kept, built);
      if (node) handed_ = written_at(at);
      return Ok(Move::up(built));
    }
    Frame f = frame(at.how, at.path, at.target);
    f.key = at.key;
    f.pos = at.pos;
    f.mark = stores_;
    f.kept = kept;
    frames.push_back(std::move(f));
    return Ok(Move::descend(at.path, focus));
  }

  // The target of a step with one focus rebuilt around the focus's result.
  OpticResult complete(const Slot& at, VMValue r) {
    switch (at.how) {
      case Over::Key: {
        const VMMap* m = as_map(vm_, at.target);
        const VMMap map = m != nullptr ? *m : VMMap();  // nil: the last step makes a map
        return Ok(alloc_map(vm_, vm_.map_insert(map, at.key, r)));
      }
      case Over::Field: {
        const VariantInstance inst = *as_variant(vm_, at.target);
        return Ok(variant_with_field(vm_, inst, static_cast<uint8_t>(at.pos), r));
      }
      case Over::Index:
        return Ok(with_seq_element(vm_, at.target, at.pos, r));
      case Over::Custom: {
        const VMValue args[2] = {at.target, r};
        return call_back(vm_, at.key, args);
      }
      default:
        return Ok(r);  // frames with several inputs are rebuilt by rebuild()
    }
  }

  // Pushes a new fan-out frame and goes on with its first input.
  Result<Move, VMError> open(FrameStack<Frame>& frames, Frame&& f) {
    frames.push_back(std::move(f));
    return next_input(frames);
  }

  // The top frame's next input goes down the frame's path (inputs whose rest of the path is
  // empty get f's result here); when none is left, the frame pops with its rebuilt target.
  Result<Move, VMError> next_input(FrameStack<Frame>& frames) {
    Frame& t = frames.back();
    FanOut& fan = *t.fan;
    while (fan.next < fan.end) {
      const size_t i = fan.next++;
      const VMValue input =
          static_cast<Over>(t.how) == Over::Keys ? fan.inputs.keys[i] : fan.inputs.at(i);
      if (!t.path.at_end()) {
        fan.mark = stores_;
        return Ok(Move::descend(t.path, input));
      }
      fan.results.push_back(TVK_OPTIC_TRY(call1(vm_, f_, input)));
      ++stores_;
      fan.wrote.push_back(true);
    }
    const VMValue built = rebuild(t);
    // The positions of a sequence's elements and a map's values that the inputs wrote in; the
    // keys of a map leave its values where they were, and a set has no positions.
    const Over how = static_cast<Over>(t.how);
    const size_t from = t.pos;
    std::unique_ptr<FanOut> done = std::move(t.fan);
    frames.pop_back();
    if (at_deep_node(frames, kDeep)) {
      const bool positions = how == Over::Slice || how == Over::Children;
      handed_ = positions ? Written::inputs_from(from) : Written();
      listed_ = std::move(done);
    }
    return Ok(Move::up(built));
  }

  VMValue rebuild(Frame& t) {
    FanOut& fan = *t.fan;
    switch (static_cast<Over>(t.how)) {
      case Over::Slice: {
        VMVector d = fan.inputs.seq;
        for (size_t i = 0; i < fan.results.size(); ++i) {
          d = std::move(d).set(t.pos + i, fan.results[i]);
        }
        return new_seq(vm_, std::move(d), fan.inputs.seq_kind);
      }
      case Over::Keys: {
        VMMap::Builder b;
        for (size_t i = 0; i < fan.results.size(); ++i) {
          b.insert(fan.results[i], fan.inputs.values[i]);
        }
        return alloc_map(vm_, std::move(b).build());
      }
      case Over::Set: {
        VMSet::Builder b;
        for (const VMValue r : fan.results) b.insert(r);
        return VMValue::heap_ref(vm_.heap().alloc(std::move(b).build()));
      }
      default:
        return rebuild_children(vm_, fan.inputs, std::move(fan.results));
    }
  }

  // Key: the entry of a map (nil when absent), the named field of a data-type instance; at the
  // last step a nil target becomes a map.
  Result<Move, VMError> down_key(FrameStack<Frame>& frames, const OpticKind& s, PathCursor rest,
                                 bool last, VMValue x) {
    const VMValue key = TVK_OPTIC_TRY(get_key_value(vm_, s.key));
    const HeapObject* obj = live_object(vm_, x);
    if (const VMMap* m = obj ? obj->as_map() : nullptr) {
      const VMValue old = vm_.map_get(*m, key).value_or(VMValue::nil());
      return enter(frames, Slot{Over::Key, rest, x, key, 0}, old);
    }
    if (const VariantInstance* inst = obj ? obj->as_variant() : nullptr) {
      if (!key.is_keyword()) return Ok(Move::up(x));
      const auto field = variant_field_lookup(vm_, *inst, key.intern_key());
      if (!field) return Ok(Move::up(x));
      return enter(frames, Slot{Over::Field, rest, x, key, field->second}, field->first);
    }
    if (last && x.is_nil()) return enter(frames, Slot{Over::Key, rest, x, key, 0}, x);
    return Err(VMError::type_error(last ? "key optic requires a map or variant"
                                        : "key requires map or variant"));
  }

  VM& vm_;
  PathSplicer& splicer_;
  VMValue f_;
  size_t deep_open_ = 0;  // Deep frames walking children
  uint64_t stores_ = 0;   // foci written (calls of f) so far
  Written handed_;        // where the rest of the path wrote at the Deep node being updated
  std::unique_ptr<FanOut> listed_;  // the inputs that handed_ lists
};

}  // namespace

namespace {

// The update through a First around a First (first_inside): the first focus of the inner First
// (which the outer one has too) read once here, off the stack of the walk, noting what the read
// passes; f's result set there, along the inner First's innermost optic, as the update does
// through a First at the last step of its path.
[[gnu::noinline]] OpticResult over_first_chain(VM& vm, const OpticKind& first, VMValue f,
                                               VMValue target) {
  TVK_OPTIC_NESTING_GUARD();
  FocusMemo memo;
  const VMValue x = TVK_OPTIC_TRY(first_focus_noting(vm, first, target, memo));
  if (x.is_nil()) return Ok(target);
  const VMValue r = TVK_OPTIC_TRY(call1(vm, f, x));
  return optic_set_first_found(vm, first, r, target, memo);
}

// The update through a First alone: the first-focus update along its inner optic, without the
// frames of the update walk (which would hand it the whole path at once).
[[gnu::noinline]] OpticResult over_first_alone(VM& vm, const OpticKind& first, VMValue f,
                                               VMValue target) {
  if (first_inside(vm, first) != nullptr) return over_first_chain(vm, first, f, target);
  PathSplicer splicer;
  return over_first(vm, splicer, first, f, target);
}

// The update walk through any other optic. Out of line, as is the one above: the frames of a
// function that the update calls hold only the walk that calls it.
[[gnu::noinline]] OpticResult over_walk(VM& vm, const OpticKind& o, VMValue f, VMValue target) {
  PathSplicer splicer;
  OverWalk walk(vm, splicer, f);
  return walk_path(walk, splicer.start(PathView(&o, 1)), target);
}

}  // namespace

OpticResult optic_over(VM& vm, const OpticKind& o, VMValue f, VMValue target) {
  if (o.kind == K::First) return over_first_alone(vm, o, f, target);
  return over_walk(vm, o, f, target);
}

// (over optic f target)
NativeResult native_over(VM& vm, Args args) { return optic_native<optic_over, 3>(vm, args); }

}  // namespace tarvolk::vm
