// The first-focus walks along an optic path, on the frames of walk_path (optic_path.h): the
// read (ViewFirstWalk, behind optic_view_first in optic_model.cpp) and the walk shared by the
// setting (optic_set.cpp) and the update by function (optic_first.cpp) behind the First optic
// (FirstWalk), which runs the read's walk on its own frames where it reads a focus. Also the call
// of f on one focus, which the update by function (optic_over.cpp) shares. Tested by
// tests/cpp/natives/optic_first_focus_test.cpp, optic_update_test.cpp, optic_test.cpp and
// optic_pass_over_test.cpp.
//
// Runs inside a native whose CallbackScope keeps what it makes and what the functions it
// calls return (optic_model.h): new objects are held unrooted, and heap pointers are never kept
// across an allocation or a call.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/natives/optic_model.h"
#include "core/vm/natives/optic_path.h"

namespace tarvolk::vm {

// f applied to one focus. May allocate and call functions.
inline OpticResult call1(VM& vm, VMValue f, VMValue x) {
  const VMValue arg[1] = {x};
  return call_back(vm, f, arg);
}

// A first-focus result: the new target with its focus changed, or the target as it was.
inline FirstResult focus_found(VMValue v) {
  return Ok(std::make_pair(v, true));
}
inline FirstResult no_focus(VMValue target) {
  return Ok(std::make_pair(target, false));
}

// The start of a Slice over a live sequence (0 for anything else). Does not allocate.
inline size_t slice_start(const VM& vm, const OpticKind& slice, VMValue seq) {
  const SeqData* s = natives::as_seq(vm, seq);
  const int64_t n = s ? static_cast<int64_t>(s->data.size()) : 0;
  return static_cast<size_t>(slice_range(slice, n).first);
}

// The first-focus read along a path, on the frames of walk_path: an Each step tries the
// elements of a sequence in order, a Deep step the nodes of the data in pre-order (a node, then
// its children: data-type fields, map values, sequence elements; sets are not entered), each
// through the rest of the path, and the first one that gives a value that is not nil is the
// result. A TypeError met under Deep is no focus at that node (and while a Deep frame is open,
// the functions that the read calls raise theirs to it: PassOverHold). A First is walked as the
// innermost optic of its chain, in its place: at the last step, where the first focus found
// ends the read, as it is; before other steps, under a frame that takes the first focus found
// (nil ends the read there) and goes on with it through the rest, whatever that gives. Any
// other step reads its single focus and goes on with it; the last step is read by
// optic_view_first.
//
// down() leaves the candidates of a frame it opens to up(), as after a candidate that gave nil,
// so that they are not tried under its frame.
//
// With a FocusMemo, the walk notes each last composition or First that it passed with the
// target there, once the rest of the path from there has given a value that is not nil (the
// result handed to the frame that was on top when it passed, or the walk's result): the read of
// that composition or First in that target alone gives the same value. One whose rest failed (an
// error that a Deep frame below it passed over) is dropped when a result reaches a frame below
// it.
class ViewFirstWalk {
 public:
  using Value = VMValue;
  using Move = PathMove<VMValue>;
  // A frame tries the candidates of an Each or a Deep step, or holds the rest of the path
  // after a First (FirstFocus: while its inner optic is read, FirstRest: while the rest is).
  enum class How : uint8_t { Each, Deep, FirstFocus, FirstRest };
  struct Frame {
    How how = How::Each;
    PathCursor path;               // what each candidate goes through; First: the rest
    VMValue node;                  // Deep: the node being tried
    natives::ValueList pending;    // Deep: the nodes still to try, the next one last
    VMVector items;                // Each: the foci (step_foci)
    size_t next = 0;               // Each: the next focus to try
    size_t end = 0;                // Each: the end of the foci
    CallbackScope::Mark kept{};    // Each, Deep: what the native's scope kept when it began
    PassOverHold pass_over;        // Deep: its candidates' TypeErrors are no focus
  };

  ViewFirstWalk(VM& vm, PathSplicer& splicer, FocusMemo* memo)
      : vm_(vm), splicer_(splicer), memo_(memo) {}

  [[gnu::noinline]] Result<Move, VMError> down(FrameStack<Frame>& frames, PathCursor c, VMValue x) {
    for (;;) {
      if (walks_first(c)) {
        const PathCursor rest = c.rest();
        if (rest.at_end() && memo_ != nullptr) {
          passed_.push_back(Passed{&c.step(), x, frames.size()});
        }
        c = TVK_OPTIC_TRY(splicer_.splice_innermost(vm_, c.step()));
        if (!rest.at_end()) {
          Frame& f = frames.push();
          f.how = How::FirstFocus;
          f.path = rest;
        }
        continue;
      }
      if (at_last_step(c)) return Ok(Move::up(TVK_OPTIC_TRY(direct(c, x))));
      const OpticKind& s = c.step();
      const PathCursor rest = c.rest();
      if (rest.at_end()) {  // a Compose
        if (memo_ != nullptr) passed_.push_back(Passed{&s, x, frames.size()});
        c = TVK_OPTIC_TRY(splicer_.splice(vm_, s, rest));
        continue;
      }
      switch (s.kind) {
        case OpticKind::Kind::Compose:
          c = TVK_OPTIC_TRY(splicer_.splice(vm_, s, rest));
          continue;
        case OpticKind::Kind::Each:
        case OpticKind::Kind::Slice:
        case OpticKind::Kind::Vals:
        case OpticKind::Kind::Keys: {
          StepFoci foci = TVK_OPTIC_TRY(step_foci(vm_, s, x));
          if (foci.begin == foci.end) return Ok(Move::up(VMValue::nil()));
          Frame& f = frames.push();
          f.path = rest;
          f.items = std::move(foci.items);
          f.next = foci.begin;
          f.end = foci.end;
          f.kept = kept_mark(vm_);
          return Ok(Move::up(VMValue::nil()));  // up() tries the candidates
        }
        case OpticKind::Kind::Deep: {
          Frame& f = frames.push();
          f.how = How::Deep;
          f.path = rest;
          f.pending.push_back(x);
          f.kept = kept_mark(vm_);
          f.pass_over = PassOverHold(vm_);
          return Ok(Move::up(VMValue::nil()));  // up() tries the candidates
        }
        default: {
          const VMValue v = TVK_OPTIC_TRY(optic_view(vm_, s, x));
          if (v.is_nil()) return Ok(Move::up(v));
          x = v;
          c = rest;
          continue;
        }
      }
    }
  }

  [[gnu::noinline]] Result<Move, VMError> up(FrameStack<Frame>& frames, VMValue r) {
    if (memo_ != nullptr) settle(frames.size(), r);
    Frame& t = frames.back();
    if (t.how == How::FirstFocus && !r.is_nil()) {
      t.how = How::FirstRest;
      return Ok(Move::descend(t.path, r));
    }
    if (!r.is_nil() || t.how == How::FirstFocus || t.how == How::FirstRest) {
      frames.pop_back();
      return Ok(Move::up(r));
    }
    if (t.how == How::Deep) push_children_reversed(vm_, t.node, t.pending, /*sets=*/false);
    return next_candidate(frames);
  }

  std::optional<VMValue> unwind(Frame& f, const VMError& e) {
    if (f.how == How::Deep && e.kind == VMErrorKind::TypeError) return VMValue::nil();
    return std::nullopt;
  }

  // The result `r` reaches the frames at `depth` (0: the walk's result): the compositions passed
  // above them are settled, those passed at that depth noted when `r` is not nil.
  void settle(size_t depth, VMValue r) {
    for (; !passed_.empty() && passed_.back().depth >= depth; passed_.pop_back()) {
      const Passed& p = passed_.back();
      if (p.depth == depth && !r.is_nil()) memo_->note(*p.step, p.target);
    }
  }

 private:
  // A last composition or First passed: which, in which target, and how many frames were open.
  struct Passed {
    const OpticKind* step;
    VMValue target;
    size_t depth;
  };

  // Whether the path at `c` is walked by down(): its last step is read here (direct), but for
  // a First that down() walks in its place.
  static bool walks(PathCursor c) { return !at_last_step(c) || walks_first(c); }
  // Whether the step at `c` is a First (which down() walks in its place).
  static bool walks_first(PathCursor c) {
    return !c.at_end() && c.step().kind == OpticKind::Kind::First;
  }

  // The read along the path at `c` where at_last_step(c): the target at its end, the first
  // focus through its last step.
  OpticResult direct(PathCursor c, VMValue x) {
    if (c.at_end()) return Ok(x);
    return optic_view_first(vm_, c.step(), x);
  }

  // The top frame tries its next candidate (here, when that needs no frame); the first one
  // that gives a value other than nil is the result; nil when none is left. A TypeError from a
  // candidate under Deep is no focus there. What the native's scope kept for the candidates
  // tried before is released: none of it is needed. In up()'s frame.
  [[gnu::always_inline]] Result<Move, VMError> next_candidate(FrameStack<Frame>& frames) {
    Frame& t = frames.back();
    for (;;) {
      forget_since(vm_, t.kept);  // what the candidates before left behind
      VMValue candidate;
      if (t.how == How::Deep) {
        if (t.pending.empty()) break;
        candidate = t.node = t.pending.back();
        t.pending.pop_back();
      } else {
        if (t.next == t.end) break;
        candidate = t.items[t.next++];
      }
      if (walks(t.path)) return Ok(Move::descend(t.path, candidate));
      OpticResult r = direct(t.path, candidate);
      if (r.is_err()) {
        if (t.how != How::Deep || r.error().kind != VMErrorKind::TypeError) {
          return Err(std::move(r).error());
        }
      } else if (!r.value().is_nil()) {
        const VMValue found = r.value();
        frames.pop_back();
        return Ok(Move::up(found));
      }
      if (t.how == How::Deep) push_children_reversed(vm_, t.node, t.pending, /*sets=*/false);
    }
    frames.pop_back();
    return Ok(Move::up(VMValue::nil()));
  }

  VM& vm_;
  PathSplicer& splicer_;
  FocusMemo* memo_;              // where passed compositions are noted, or none
  std::vector<Passed> passed_;  // the compositions passed and not yet settled
};

// What a first-focus walk puts at the focus it finds: a value (the setting), or f's result (the
// update by function).
enum class FirstMode : uint8_t { Set, Update };

// The last step `o` of a first-focus walk (not a Compose, and not a First): the focus there in
// `target`, changed; nothing is changed where there is none. With `at`, where it wrote. By the
// setting's rules (optic_set.cpp): new_val in place of the focus that the first-focus read finds.
FirstResult set_first_at_last(VM& vm, const OpticKind& o, VMValue new_val, VMValue target,
                              Written* at);
// By the update's (optic_first.cpp), f applied to: the first element of a live sequence, nil
// included, through Each, or the element at the start of a Slice's range;
FirstResult over_first_element(VM& vm, const OpticKind& o, VMValue f, VMValue target,
                               Written* at);
// the value (Vals) or the key (Keys) of a live map's first entry;
FirstResult over_first_entry(VM& vm, const OpticKind& o, VMValue f, VMValue target, Written* at);
// the target itself (Deep, and an empty path), nil included;
FirstResult over_first_target(VM& vm, VMValue f, VMValue target, Written* at);
// the focus that the first-focus read finds, nil being none, through any other kind.
FirstResult over_first_by_setter(VM& vm, const OpticKind& o, VMValue f, VMValue target,
                                 Written* at);

// Changes the first focus of a path in a target and reports whether there was one, step by step
// as the first-focus setting and update go:
// - an empty path: the target is the focus, whatever it is;
// - a last Compose: the setting walks its parts in its place where the first-focus read finds a
//   focus through it, and finds none elsewhere; the update walks them at once;
// - a last First: where the first-focus read finds a focus through it, its innermost optic in its
//   place; the update, having read that focus, applies f to it there and from then on sets f's
//   result as the setting would (and reports a focus found, whatever the setting finds);
// - any other last step: set_first_at_last or over_first_at_last;
// - a filter passes the target on (nil too) when its test holds, else no focus;
// - Deep tries the rest of the path in the target's nodes in pre-order: the target, then its
//   children (data-type fields, sequence elements, map values; sets are not entered), the data
//   as it was, never what the walk returns, so the search ends;
// - a Compose is spliced in;
// - Each, Slice, Vals and Keys try their foci in order (StepFoci: an Each on anything but a
//   sequence has none), the first that has a focus through the rest of the path is written back
//   (Keys cannot be);
// - Key, Index, Some, First and Custom go through their one focus (optic_view; nil is no focus,
//   but the update goes on through a key or index that it misses, with nil), and the rest of the
//   path's result is written back with optic_set (a First's is the first-focus setting).
// Every error ends the walk: unlike the first-focus read, the walk passes over no TypeError.
//
// The reads of a last Compose's or First's focus run on the walk's own frames and driver, by
// the read's walk (ViewFirstWalk, with its own frames) under a Gate frame: its TypeErrors under
// Deep are passed over as the read passes them, and the C++ stack under a function that it
// calls is the walk's, not a walk inside a walk. They note in the walk's memo the ones they
// passed inside, so that a nesting of them is read once. May allocate and call functions.
//
// Stack: a function that the walk calls runs under walk_path, one of down() and up(), and at
// most next_candidate() (or the read's down() or up() and its own) and direct(); their frames
// are what one level of recursion through a first-focus update costs, so they hold no more
// than they need. down() leaves the candidates of a frame it opens to up(), as for a candidate
// without a focus, so that they are not tried under its frame.
class FirstWalk {
 public:
  using Value = std::pair<VMValue, bool>;
  using Move = PathMove<Value>;
  // Gate: the read of a last Compose's or First's focus is under way (`switching`: the update
  // applies f to it and sets the result from then on); Entered: the path is walked in its place,
  // the focus being there (`switching`: f has been applied, a focus is reported found).
  enum class How : uint8_t { Each, Back, Deep, Gate, Entered };
  struct Frame {
    How how = How::Back;
    bool switching = false;           // Gate, Entered: see How
    PathCursor path;                  // what each candidate goes through; Gate: the read's path
    VMValue target;                   // the value a focus found is written back into
    const OpticKind* step = nullptr;  // Back: the step that writes it back; Each: the step
    VMVector items;                   // Each: the step's foci (step_foci)
    size_t next = 0;                  // Each: the next focus to try
    size_t end = 0;                   // Each: the end of the foci
    VMValue node;                     // the candidate being tried
    // Deep: the children of each node on the way down to the one being tried, with the
    // position after the one taken.
    std::vector<std::pair<NodeChildren, size_t>> levels;
    bool root_pending = false;        // Deep: the target itself is still to be tried
    CallbackScope::Mark kept{};       // Each, Deep: what the native's scope kept when it began
  };

  // `value` is the new value (Set) or f (Update). With `memo`, what the reads of the target have
  // noted already (else the walk makes a memo of its own when it first reads). With `at`, the
  // walk notes there where its latest write landed in the value it wrote into: once it has found
  // a focus and returned, in its target (the writes go outward from the focus); where it finds
  // none, it notes nothing.
  FirstWalk(VM& vm, PathSplicer& splicer, FirstMode mode, VMValue value, FocusMemo* memo,
            Written* at)
      : vm_(vm), splicer_(splicer), memo_(memo), at_(at), value_(value), mode_(mode) {}

  // The driver's calls, handed to the read while one is under way. Inline: the driver's frame
  // holds them; the walks' own steps are out of line.
  [[gnu::always_inline]] Result<Move, VMError> down(FrameStack<Frame>& frames, PathCursor c,
                                                    VMValue x) {
    if (reading()) return read(reading_->walk.down(reading_->frames, c, x));
    return step_down(frames, c, x);
  }
  [[gnu::always_inline]] Result<Move, VMError> up(FrameStack<Frame>& frames, Value r) {
    if (reading()) return read(reading_->walk.up(reading_->frames, r.first));
    return step_up(frames, r);
  }

  [[gnu::noinline]] Result<Move, VMError> step_down(FrameStack<Frame>& frames, PathCursor c,
                                                    VMValue x) {
    using K = OpticKind::Kind;
    for (;;) {
      if (first_last(c) || (!at_last_step(c) && c.is_last())) {
        // A last First, or a last Compose: walked in its place, where it has a focus.
        const OpticKind& s = c.step();
        const bool first = s.kind == K::First;
        const PathCursor inner = TVK_OPTIC_TRY(first ? splicer_.splice_innermost(vm_, s)
                                                     : splicer_.splice(vm_, s, PathCursor{}));
        if (mode_ == FirstMode::Update && !first) {
          c = inner;
          continue;
        }
        if (mode_ == FirstMode::Set && memo().knows(s, x)) {
          c = inner;
          continue;
        }
        return Ok(gate(frames, inner, x));
      }
      if (at_last_step(c)) return Ok(Move::up(TVK_OPTIC_TRY(direct(c, x))));
      const OpticKind& s = c.step();
      const PathCursor rest = c.rest();
      switch (s.kind) {
        case K::Filtered:
        case K::When:
        case K::FalsyKey:
        case K::Compare:  // the filter's focus (its only one) is the target itself
          if (!TVK_OPTIC_TRY(filter_test(vm_, s, x))) return Ok(Move::up(Value(x, false)));
          c = rest;
          continue;
        case K::Deep: {
          Frame& f = frames.push();
          f.how = How::Deep;
          f.path = rest;
          f.target = f.node = x;
          f.root_pending = true;
          f.kept = kept_mark(vm_);
          return Ok(Move::up(Value(x, false)));  // up() tries the candidates
        }
        case K::Compose:
          c = TVK_OPTIC_TRY(splicer_.splice(vm_, s, rest));
          continue;
        case K::Each:
        case K::Slice:
        case K::Vals:
        case K::Keys: {
          StepFoci foci = TVK_OPTIC_TRY(step_foci(vm_, s, x));
          if (foci.begin == foci.end) return Ok(Move::up(Value(x, false)));
          Frame& f = frames.push();
          f.how = How::Each;
          f.path = rest;
          f.target = x;
          f.step = &s;
          f.items = std::move(foci.items);
          f.next = foci.begin;
          f.end = foci.end;
          f.kept = kept_mark(vm_);
          return Ok(Move::up(Value(x, false)));  // up() tries the candidates
        }
        default: {
          // Key, Index, Some, First, Custom: through their one focus.
          const VMValue v = TVK_OPTIC_TRY(optic_view(vm_, s, x));
          const bool into_nil =
              mode_ == FirstMode::Update && (s.kind == K::Key || s.kind == K::Index);
          if (v.is_nil() && !into_nil) return Ok(Move::up(Value(x, false)));
          if (at_last_step(rest)) {
            const auto [r, found] = TVK_OPTIC_TRY(direct(rest, v));
            if (!found) return Ok(Move::up(Value(x, false)));
            return Ok(Move::up(Value(TVK_OPTIC_TRY(write_back(s, x, r)), true)));
          }
          Frame& f = frames.push();
          f.path = rest;
          f.target = x;
          f.step = &s;
          return Ok(Move::descend(rest, v));
        }
      }
    }
  }

  [[gnu::noinline]] Result<Move, VMError> step_up(FrameStack<Frame>& frames, Value r) {
    Frame& t = frames.back();
    switch (t.how) {
      case How::Back: {
        const VMValue target = t.target;
        const OpticKind& step = *t.step;
        frames.pop_back();
        if (!r.second) return Ok(Move::up(Value(target, false)));
        return Ok(Move::up(Value(TVK_OPTIC_TRY(write_back(step, target, r.first)), true)));
      }
      case How::Gate:
        return read_done(frames, r.first);
      case How::Entered:
        // The walk of a First's innermost optic where the update applied f: a focus was found.
        if (t.switching) r.second = true;
        frames.pop_back();
        return Ok(Move::up(r));
      default:
        if (r.second) return focus_in(frames, r.first);
        return next_candidate(frames);
    }
  }

  // Every error ends the walk, but for a TypeError that the read under a Gate passes over.
  std::optional<Value> unwind(Frame& f, const VMError& e) {
    if (f.how != How::Gate || !reading()) return std::nullopt;
    ReadMove m;
    if (unwind_frames(reading_->walk, reading_->frames, e, m)) return Value(m.value, false);
    reading_on_ = false;
    return std::nullopt;
  }

 private:
  using ReadMove = PathMove<VMValue>;
  // The read of a last Compose's or First's focus: its walk and frames, made at the first.
  struct Reading {
    Reading(VM& vm, PathSplicer& splicer, FocusMemo* memo) : walk(vm, splicer, memo) {}
    ViewFirstWalk walk;
    FrameStack<ViewFirstWalk::Frame> frames;
  };

  // Whether the step at `c` is a First at the last step.
  static bool first_last(PathCursor c) {
    return !c.at_end() && c.is_last() && c.step().kind == OpticKind::Kind::First;
  }

  bool reading() const { return reading_on_; }

  // The read of the focus of a last Compose or First in `x`, along its parts or innermost optic
  // (`inner`), begins, under a Gate frame.
  [[gnu::noinline]] Move gate(FrameStack<Frame>& frames, PathCursor inner, VMValue x) {
    if (reading_ == nullptr) reading_ = std::make_unique<Reading>(vm_, splicer_, &memo());
    Frame& g = frames.push();
    g.how = How::Gate;
    g.switching = mode_ == FirstMode::Update;
    g.path = inner;
    g.target = x;
    reading_on_ = true;
    return Move::descend(inner, x);
  }

  // A move of the read: on down its path; a result for its frames; or, with none left, its
  // result, which ends it (read_done, through up()).
  [[gnu::always_inline]] Result<Move, VMError> read(Result<ReadMove, VMError> m) {
    if (!m) return failed_as<Move>(m);
    ReadMove& move = m.value();
    if (move.down) return Ok(Move::descend(move.path, move.target));
    if (reading_->frames.empty()) reading_on_ = false;  // up() hands it to the Gate
    return Ok(Move::up(Value(move.value, false)));
  }

  // The read under the Gate on top has given `focused` (nil: none). No focus: the Gate's target
  // comes back as it was. Else the path is walked in its place, the update having applied f to
  // the focus and set its result from then on.
  [[gnu::noinline]] Result<Move, VMError> read_done(FrameStack<Frame>& frames, VMValue focused) {
    reading_->walk.settle(0, focused);
    Frame& g = frames.back();
    const VMValue x = g.target;
    if (focused.is_nil()) {
      frames.pop_back();
      return Ok(Move::up(Value(x, false)));
    }
    if (g.switching) {
      value_ = TVK_OPTIC_TRY(call1(vm_, value_, focused));
      mode_ = FirstMode::Set;
    }
    g.how = How::Entered;
    return Ok(Move::descend(g.path, x));
  }

  // The walk along the path at `c` where at_last_step(c): at its end the target itself is the
  // focus, at its last step the mode's own rules. Out of line, as is write_back(), which calls
  // functions too: the frames of down() and next_candidate() do not hold what they need.
  [[gnu::noinline]] FirstResult direct(PathCursor c, VMValue x) {
    using K = OpticKind::Kind;
    if (c.at_end()) {
      if (mode_ == FirstMode::Set) {
        note(at_, Written::whole());
        return focus_found(value_);
      }
      return over_first_target(vm_, value_, x, at_);
    }
    const OpticKind& o = c.step();
    if (mode_ == FirstMode::Set) return set_first_at_last(vm_, o, value_, x, at_);
    switch (o.kind) {
      case K::Each:
      case K::Slice:
        return over_first_element(vm_, o, value_, x, at_);
      case K::Vals:
      case K::Keys:
        return over_first_entry(vm_, o, value_, x, at_);
      case K::Deep:
        return over_first_target(vm_, value_, x, at_);
      default:
        return over_first_by_setter(vm_, o, value_, x, at_);
    }
  }

  // The memo of the walk's reads, made when first needed.
  FocusMemo& memo() {
    if (memo_ == nullptr) {
      own_memo_ = std::make_unique<FocusMemo>();
      memo_ = own_memo_.get();
    }
    return *memo_;
  }

  // The top frame (Each or Deep) tries its next candidate (here, when that needs no frame):
  // the next element; the root, then, after a node without a focus, that node's children and
  // the nodes after them in pre-order. The first focus found is written back; with none left,
  // the target comes back as it was. What the native's scope kept for the candidates tried
  // before is released: none of it is needed. In up()'s frame.
  [[gnu::always_inline]] Result<Move, VMError> next_candidate(FrameStack<Frame>& frames) {
    Frame& t = frames.back();
    for (;;) {
      forget_since(vm_, t.kept);  // what the candidates before left behind
      if (t.how == How::Each) {
        if (t.next == t.end) break;
        t.node = t.items[t.next++];
      } else if (t.root_pending) {
        t.root_pending = false;
      } else {
        if (NodeChildren c = node_children(vm_, t.node); c.kind != NodeChildren::Kind::None) {
          t.levels.emplace_back(std::move(c), 0);
        }
        while (!t.levels.empty() && t.levels.back().second >= t.levels.back().first.size()) {
          t.levels.pop_back();
        }
        if (t.levels.empty()) break;
        auto& [children, next] = t.levels.back();
        t.node = children.at(next++);
      }
      if (!at_last_step(t.path) || first_last(t.path)) return Ok(Move::descend(t.path, t.node));
      const auto [r, found] = TVK_OPTIC_TRY(direct(t.path, t.node));
      if (found) return focus_in(frames, r);
    }
    const VMValue target = t.target;
    frames.pop_back();
    return Ok(Move::up(Value(target, false)));
  }

  // The top frame's candidate had its focus changed to `v`: the frame's target with that
  // candidate replaced (the Deep node's ancestors rebuilt around it).
  Result<Move, VMError> focus_in(FrameStack<Frame>& frames, VMValue v) {
    Frame& t = frames.back();
    if (t.how == How::Each) {
      v = TVK_OPTIC_TRY(write_focus(*t.step, t.target, t.next - 1, v));
    } else if (!t.levels.empty()) {  // else the node found is the target, written in its place
      for (size_t i = t.levels.size(); i-- > 0;) {
        v = replace_child(vm_, t.levels[i].first, t.levels[i].second - 1, v);
      }
      if (at_ != nullptr) *at_ = child_at(t.levels[0].first, t.levels[0].second - 1);
    }
    frames.pop_back();
    return Ok(Move::up(Value(v, true)));
  }

  // The target with its one focus through `step` replaced by v (the step's setter; a First's
  // is the first-focus setting).
  [[gnu::noinline]] OpticResult write_back(const OpticKind& step, VMValue target, VMValue v) {
    return optic_set(vm_, step, v, target, at_);
  }

  // The position of child i of a node with children `c`.
  static Written child_at(const NodeChildren& c, size_t i) {
    return c.kind == NodeChildren::Kind::Map ? Written::entry(c.keys[i]) : Written::index(i);
  }

  // The target with focus i of the Each, Slice, Vals or Keys `step` (step_foci) replaced by v:
  // a sequence's element i, the value of a map's i-th entry; Keys cannot be set.
  [[gnu::noinline]] OpticResult write_focus(const OpticKind& step, VMValue target, size_t i,
                                            VMValue v) {
    if (step.kind == OpticKind::Kind::Keys) {
      return Err(VMError::type_error("set not supported for keys optic"));
    }
    if (step.kind != OpticKind::Kind::Vals) {
      note(at_, Written::index(i));
      return Ok(with_seq_element(vm_, target, i, v));
    }
    const NodeChildren c = node_children(vm_, target);
    if (at_ != nullptr) *at_ = child_at(c, i);
    return Ok(replace_child(vm_, c, i, v));
  }

  VM& vm_;
  PathSplicer& splicer_;
  FocusMemo* memo_;                       // what the reads have noted, once there is one
  std::unique_ptr<FocusMemo> own_memo_;   // the walk's own memo, if it made one
  std::unique_ptr<Reading> reading_;      // the reads' walk and frames, once there was one
  Written* const at_;  // where to note where the latest write landed, or nowhere
  VMValue value_;      // the new value (Set), or f (Update)
  FirstMode mode_;
  bool reading_on_ = false;  // a read is under way, under the Gate frame on top
};

// The first-focus walk along the path at `path` in `target`, putting `value` (Set) or f's result
// (Update, with f as `value`) at the first focus; with `memo`, what a read of the target has
// noted already; with `at`, where it wrote in the target (nothing noted when it found no focus).
// Inline: the walk's frames are its caller's.
[[gnu::always_inline]] inline FirstResult first_focus_walk(VM& vm, PathSplicer& splicer,
                                                          PathCursor path, VMValue target,
                                                          FirstMode mode, VMValue value,
                                                          Written* at,
                                                          FocusMemo* memo = nullptr) {
  FirstWalk walk(vm, splicer, mode, value, memo, at);
  return walk_path(walk, path, target);
}

}  // namespace tarvolk::vm
