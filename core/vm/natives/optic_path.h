// Paths as the optic walks go along them: a cursor over the steps, with compositions spliced
// in where they are met (PathCursor, PathSplicer), and the driver that walks a path with an
// explicit stack of frames instead of C++ recursion (walk_path), so that a path of any length,
// and data of any depth, is walked on a fixed amount of C++ stack. Used by the update walks
// (optic_over.cpp, optic_set.cpp, optic_walk.h) and the first-focus read (optic_model.cpp).
// Tested by tests/cpp/natives/optic_update_test.cpp and optic_test.cpp (long paths, deep data).
#pragma once

#include <algorithm>
#include <cstddef>
#include <forward_list>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/vm/natives/optic_model.h"

namespace tarvolk::vm {

struct PathSegment;

// A position in a path: the step there and the steps after it. A cursor never rests on the
// exhausted end of a segment: it is either at a step or at the end of the whole path.
struct PathCursor {
  const PathSegment* seg = nullptr;
  size_t pos = 0;

  bool at_end() const { return seg == nullptr; }
  inline const OpticKind& step() const;
  // The cursor at the next step (at the end after the last one).
  inline PathCursor rest() const;
  bool is_last() const { return rest().at_end(); }
};

// Whether a walk takes the path at `c` without a frame: at its end, or at its last step unless
// that is a Compose (which is walked as its parts).
inline bool at_last_step(PathCursor c);

// A run of steps, followed by the steps at `next`.
struct PathSegment {
  PathView steps;
  PathCursor next;
};

const OpticKind& PathCursor::step() const { return seg->steps[pos]; }

PathCursor PathCursor::rest() const {
  if (pos + 1 < seg->steps.size()) return PathCursor{seg, pos + 1};
  return seg->next;
}

bool at_last_step(PathCursor c) {
  return c.at_end() || (c.is_last() && c.step().kind != OpticKind::Kind::Compose);
}

// The segments of the paths of one walk. Splicing puts a run of steps in front of a cursor
// without copying what follows, so a path whose steps are compositions nested to any depth is
// spliced in time proportional to its steps. Cursors point into the splicer (which must not
// move) and into the paths given to start(), which must outlive them.
class PathSplicer {
 public:
  PathSplicer() = default;
  PathSplicer(const PathSplicer&) = delete;
  PathSplicer& operator=(const PathSplicer&) = delete;

  // A cursor at the first step of `path`. Called at most once per splicer.
  PathCursor start(PathView path) {
    if (path.empty()) return PathCursor{};
    root_ = PathSegment{path, PathCursor{}};
    return PathCursor{&root_, 0};
  }

  // `steps` (kept here) followed by the steps at `next`.
  PathCursor prepend(OpticPath steps, PathCursor next) {
    if (steps.empty()) return next;
    Owned* o = &first_owned_;
    if (!first_owned_.steps.empty()) {
      owned_.emplace_front();
      o = &owned_.front();
    }
    o->steps = std::move(steps);
    o->segment = PathSegment{o->steps, next};
    return PathCursor{&o->segment, 0};
  }

  // The parts of the Compose `compose` in front of `next`. Fails as resolve_parts does.
  Result<PathCursor, VMError> splice(const VM& vm, const OpticKind& compose, PathCursor next) {
    OpticPath parts = TVK_OPTIC_TRY(resolve_parts(vm, compose.parts));
    return Ok(prepend(std::move(parts), next));
  }

  // `optic` in front of `next`: its parts when it is a Compose. Fails as resolve_parts does.
  Result<PathCursor, VMError> splice_optic(const VM& vm, OpticKind optic, PathCursor next) {
    if (optic.kind == OpticKind::Kind::Compose) return splice(vm, optic, next);
    OpticPath one;
    one.push_back(std::move(optic));
    return Ok(prepend(std::move(one), next));
  }

  // The inner optic of the First `first` in front of `next`: its parts when it is a Compose.
  // Fails with TypeError "first requires an optic", or as resolve_parts does. Out of line, as
  // is the next one: the caller's frame keeps nothing of the loading while it walks.
  [[gnu::noinline]] Result<PathCursor, VMError> splice_first(const VM& vm, const OpticKind& first,
                                                             PathCursor next) {
    OpticKind inner = TVK_OPTIC_TRY(load_optic(vm, first.key, "first requires an optic"));
    return splice_optic(vm, std::move(inner), next);
  }

  // The innermost optic of the chain of Firsts from the First `first` (its parts when it is a
  // Compose) in front of the end of the path. Fails as innermost_of_first or resolve_parts
  // does.
  [[gnu::noinline]] Result<PathCursor, VMError> splice_innermost(const VM& vm,
                                                                 const OpticKind& first) {
    OpticKind inner;
    TVK_OPTIC_TRY(innermost_of_first(vm, first, inner));
    return splice_optic(vm, std::move(inner), PathCursor{});
  }

 private:
  struct Owned {
    OpticPath steps;
    PathSegment segment;
  };
  PathSegment root_;
  Owned first_owned_;  // the first run spliced in, without an allocation of its own
  std::forward_list<Owned> owned_;
};

// What a walk does next: go down a path into a target, or hand a result up to the frame that
// waits for it.
template <class V>
struct PathMove {
  bool down = false;
  PathCursor path;
  VMValue target;
  V value{};

  static PathMove descend(PathCursor p, VMValue x) { return PathMove{true, p, x, V{}}; }
  static PathMove up(V v) { return PathMove{false, PathCursor{}, VMValue(), std::move(v)}; }
};

// The frames of a walk, a stack whose first frames live inside it, so that the walk of a
// short path allocates no stack of frames. A reference to a frame is valid until the next
// push_back.
inline constexpr size_t kInlineFrameBytes = 256;
template <class Frame>
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() {
    while (size_ > 0) pop_back();
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Frame& back() { return size_ <= kInline ? *slot(size_ - 1) : spill_.back(); }
  void push_back(Frame&& f) {
    if (size_ < kInline) {
      new (slot(size_)) Frame(std::move(f));
    } else {
      spill_.push_back(std::move(f));
    }
    ++size_;
  }
  // A new frame on top, made in place (so that the caller's own frame holds no copy).
  Frame& push() {
    Frame* f = size_ < kInline ? new (slot(size_)) Frame() : &spill_.emplace_back();
    ++size_;
    return *f;
  }
  void pop_back() {
    --size_;
    if (size_ < kInline) {
      slot(size_)->~Frame();
    } else {
      spill_.pop_back();
    }
  }

 private:
  static constexpr size_t kInline = std::max<size_t>(1, kInlineFrameBytes / sizeof(Frame));
  Frame* slot(size_t i) {
    return std::launder(reinterpret_cast<Frame*>(inline_ + i * sizeof(Frame)));
  }

  alignas(Frame) std::byte inline_[kInline * sizeof(Frame)];
  // The frames past the inline ones (as many as the path and the data are deep; charged once
  // large, as a native's temporaries are).
  memory::TemporaryVector<Frame> spill_;
  size_t size_ = 0;
};

// The frames that an error raised above them passes, dropped from the top down to the first
// that takes a result in its place (true: `move` hands that result up), or all of them (false).
// Out of line, as is failed_as: the walk's own C++ frame keeps no room for errors.
template <class Walk>
[[gnu::noinline]] bool unwind_frames(Walk& walk, FrameStack<typename Walk::Frame>& frames,
                                     const VMError& error, PathMove<typename Walk::Value>& move) {
  for (; !frames.empty(); frames.pop_back()) {
    if (std::optional<typename Walk::Value> v = walk.unwind(frames.back(), error)) {
      move = PathMove<typename Walk::Value>::up(std::move(*v));
      return true;
    }
  }
  return false;
}

// Walks `path` into `target` with the frames of `Walk` on a FrameStack:
//   using Value; struct Frame;
//   Result<PathMove<Value>, VMError> down(FrameStack<Frame>&, PathCursor, VMValue)
//       the path at the target: a result, or the first input of a frame it pushed
//   Result<PathMove<Value>, VMError> up(FrameStack<Frame>&, Value)
//       the result for the top frame: its next input, or its own result (it pops itself)
//   std::optional<Value> unwind(Frame&, const VMError&)
//       for an error raised above a frame: the result that the frame takes in its place,
//       or nothing to pass the error on (the frame is then dropped)
// One C++ level, whatever the length of the path and the depth of the data. Walks mark down()
// and up() noinline, so that the C++ stack under a function that a walk calls holds the
// driver and one of them, whatever the optic. Inline: the driver shares the frame of the
// function that starts the walk.
template <class Walk>
[[gnu::always_inline]] inline Result<typename Walk::Value, VMError> walk_path(Walk& walk,
                                                                              PathCursor path,
                                                                              VMValue target) {
  using Value = typename Walk::Value;
  FrameStack<typename Walk::Frame> frames;
  PathMove<Value> move = PathMove<Value>::descend(path, target);
  for (;;) {
    if (!move.down && frames.empty()) return Ok(std::move(move.value));
    Result<PathMove<Value>, VMError> next = move.down
                                                ? walk.down(frames, move.path, move.target)
                                                : walk.up(frames, std::move(move.value));
    if (next) {
      move = std::move(next).value();
    } else if (!unwind_frames(walk, frames, next.error(), move)) {
      return failed_as<Value>(next);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Frames of the update walks
// ---------------------------------------------------------------------------------------------

// The inputs of a frame that goes down its path once for each of them. One per level a walk
// goes down: on the memory account, as are the frames.
struct FanOut : memory::Counted {
  NodeChildren inputs;           // the inputs (a set's members in `values`); Deep: the
                                 // children of the updated value
  std::vector<bool> wrote;       // per input walked so far: whether the rest of the path
                                 // wrote a focus in it; Deep: the children taken as they are
  NodeChildren originals;        // Deep, setting: the children that the node had
  size_t next = 0;               // the next input
  size_t end = 0;                // the end of the inputs
  uint64_t mark = 0;             // the walk's count of writes when the input now walked began
  natives::ValueList results;    // of the inputs walked so far
};

// Where a write through (the rest of) a path landed in the value that it was made in, told by
// position, never by comparing values: nowhere (no focus there), the value as a whole (a new
// value in its place), every child, one child (a sequence position or data-type field; a map
// key as a setter was given it, or as the map holds it), the sequence positions [from, to), or
// the inputs of a frame with several (Listed: the frame's FanOut, handed along with it, holds
// its inputs and the flags of those that the rest of the path wrote in; its first input is at
// position `from` of a sequence). The Deep walks ask it of the update of each node. Trivially
// copied.
struct Written {
  enum class Kind : uint8_t { Nowhere, Whole, All, Index, Key, Entry, Range, Listed };
  Kind kind = Kind::Nowhere;
  size_t from = 0;
  size_t to = 0;
  VMValue key;

  static Written of(Kind kind, size_t from = 0, size_t to = 0) {
    Written w;
    w.kind = kind;
    w.from = from;
    w.to = to;
    return w;
  }
  static Written whole() { return of(Kind::Whole); }
  static Written all() { return of(Kind::All); }
  static Written index(size_t i) { return of(Kind::Index, i); }
  static Written range(size_t from, size_t to) { return of(Kind::Range, from, to); }
  static Written key_of(VMValue k) {
    Written w = of(Kind::Key);
    w.key = k;
    return w;
  }
  static Written entry(VMValue held_key) {
    Written w = of(Kind::Entry);
    w.key = held_key;
    return w;
  }
  static Written inputs_from(size_t from) { return of(Kind::Listed, from); }
};
static_assert(std::is_trivially_copyable_v<Written>);

// Notes in `at`, if there is one, where a write landed.
inline void note(Written* at, const Written& w) {
  if (at != nullptr) *at = w;
}

// For each child of an updated node (`c`, the children of its new value), whether `w` names
// its position (Listed: with the inputs of `listed`): a map key by the key that the map holds
// for it (canonicalised, as the setters store it). Whole names every child when `whole_is_all`,
// none otherwise. Does not allocate heap objects.
std::vector<bool> written_children(VM& vm, const Written& w, const FanOut* listed,
                                   const NodeChildren& c, bool whole_is_all);

// A frame of an update walk (optic_over.cpp, optic_set.cpp): a target rebuilt around the
// results that its inputs give through `path`, or one node of a Deep walk. `how` is the walk's
// own kind of frame; the fields that a kind does not use stay empty.
struct RebuildFrame {
  uint8_t how = 0;
  bool updating = false;            // Deep: the node's own update is awaited
  PathCursor path;                  // what each input goes through
  VMValue target;                   // the value rebuilt; Deep: the node, then its updated value
  const OpticKind* step = nullptr;  // the step that writes the result back
  VMValue key;                      // the key of a Key step, the setter of a Custom step
  size_t pos = 0;                   // an Index position, a Slice start, a field index
  uint64_t mark = 0;                // the walk's count of writes when the frame was pushed
  CallbackScope::Mark kept{};       // a lens step: what the scope kept before its getter ran
  std::unique_ptr<FanOut> fan;      // a frame with several inputs
  PassOverHold pass_over;           // Deep: while the node's update through a path is awaited
};

// The frame of a node of a Deep walk: it waits first for the node's own update through `path`,
// where a TypeError leaves the node as it was (when the path has steps: f alone is applied
// to the node, its errors ending the walk).
inline RebuildFrame deep_frame(VM& vm, uint8_t how, PathCursor path, VMValue node,
                               uint64_t mark) {
  RebuildFrame f;
  f.how = how;
  f.path = path;
  f.target = node;
  f.updating = true;
  f.mark = mark;
  if (!path.at_end()) f.pass_over = PassOverHold(vm);
  return f;
}

// Whether the top frame is a Deep frame of kind `deep_how` that awaits its node's update: a
// value handed up to it is that update, and where the rest of the path wrote goes with it.
inline bool at_deep_node(FrameStack<RebuildFrame>& frames, uint8_t deep_how) {
  return !frames.empty() && frames.back().how == deep_how && frames.back().updating;
}

// The Deep frame on top of `frames` receives `r`: the node's update (the rest of the path
// having written where `w` says, with `listed`), or the result of its latest child; `mark` is
// the walk's count of foci written so far. Which children are walked
// is decided by position alone: a child that the rest of the path wrote is never walked when it
// is nil, or, with `original` (the setting), whatever it is; with `original` the other children
// walked are those that the node had (the child at the same position, map key or field), and a
// child that the update added elsewhere is taken as it is, so that the walk goes through the
// data as it was and ends; without it (the update by function), the updated value's children. A
// nil that the update stored is left alone because walking it would only make a map out of it
// (a last Key on nil), whose nil the walk would meet again, without end. A node written as a
// whole (by a lens's setter, through a last test, by a Deep in the rest) has every child written,
// but f applied to the node itself (no rest after Deep) none: the children of f's result are all
// walked, as the update by function walks them everywhere. The next move is the
// next child (in a frame of its own, its update counted from `mark`) or the value rebuilt
// around the children's results (the frame pops, and if it pops onto another Deep frame's
// node, `w` becomes where it wrote there). `open` counts the frames walking children;
// an update whose results keep growing fails past kMaxDeepWalkDepth.
inline Result<PathMove<VMValue>, VMError> deep_up(VM& vm, FrameStack<RebuildFrame>& frames,
                                                  VMValue r, Written& w,
                                                  const FanOut* listed, bool original,
                                                  uint64_t mark, size_t& open) {
  using Move = PathMove<VMValue>;
  RebuildFrame& t = frames.back();
  // The frame pops with `v`: a Deep walk done at the node of another (a Deep in the rest of that
  // one's path) wrote that node as a whole where it wrote any focus.
  const auto done = [&frames, &w, mark](VMValue v) {
    const uint8_t how = frames.back().how;
    const bool wrote = mark > frames.back().mark;
    frames.pop_back();
    if (at_deep_node(frames, how)) w = wrote ? Written::whole() : Written();
    return Ok(Move::up(v));
  };
  if (t.updating) {
    NodeChildren c = node_children(vm, r);
    if (c.kind == NodeChildren::Kind::None) return done(r);
    if (open >= kMaxDeepWalkDepth) return Err(deep_walk_depth_error());
    ++open;
    t.pass_over.release();
    t.fan = std::make_unique<FanOut>();
    std::vector<bool> kept = written_children(vm, w, listed, c, original || !t.path.at_end());
    if (original) {
      t.fan->originals = node_children(vm, t.target);
    } else {
      for (size_t i = 0; i < kept.size(); ++i) kept[i] = kept[i] && c.at(i).is_nil();
    }
    t.fan->wrote = std::move(kept);
    t.updating = false;
    t.target = r;
    t.fan->results.reserve(c.size());
    t.fan->end = c.size();
    t.fan->inputs = std::move(c);
  } else {
    t.fan->results.push_back(r);
  }
  FanOut& fan = *t.fan;
  while (fan.next < fan.end) {
    const size_t i = fan.next++;
    VMValue child = fan.inputs.at(i);
    if (fan.wrote[i]) {
      fan.results.push_back(child);
      continue;
    }
    if (original) {
      const std::optional<VMValue> had = original_child(fan.originals, fan.inputs, i);
      if (!had) {
        fan.results.push_back(child);
        continue;
      }
      child = *had;
    }
    const PathCursor path = t.path;
    frames.push_back(deep_frame(vm, t.how, path, child, mark));  // `t` is not used after this
    return Ok(Move::descend(path, child));
  }
  const VMValue built = rebuild_children(vm, fan.inputs, std::move(fan.results));
  --open;
  return done(built);
}

// A frame that an update walk drops on an error: the count of Deep frames walking children.
inline void deep_dropped(const RebuildFrame& f, uint8_t deep_how, size_t& open) {
  if (f.how == deep_how && !f.updating) --open;
}

}  // namespace tarvolk::vm
