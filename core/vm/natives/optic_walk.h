// The first-focus walk along an optic path, shared by the setting (optic_set.cpp) and the
// update by function (optic_first.cpp) behind the First optic: the path steps are walked
// here, on the frames of walk_path (optic_path.h), and what happens at the focus is the
// caller's. Also the call of f on one focus, which the update by function (optic_over.cpp)
// shares. Tested by tests/cpp/natives/optic_update_test.cpp and optic_first_focus_test.cpp.
//
// Runs inside a native whose CallbackScope keeps what it makes and what the functions it
// calls return (optic_model.h): new objects are held unrooted, and heap pointers are never kept
// across an allocation or a call.
#pragma once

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

// Changes the first focus of a path in a target and reports whether there was one. The walk
// finds the focus that the first-focus read (optic_view_first) finds, and none where it finds
// none: the steps are those of the read, a nil focus is none, and a TypeError met while the walk
// looks for the focus under a Deep step means no focus at that node, whose children are tried
// next. Once the focus is found, every error ends the walk. What happens at the focus is
// `Focus`'s business:
//   FirstResult at_target(VMValue target) const        the path is empty: the target (not nil)
//                                                      is the focus
//   FirstResult at_last(const OpticKind& o, VMValue target, bool lenient, bool& found,
//                       Written* at) const             the path's last step (not a Compose):
//                                                      its first focus in the target, as
//                                                      read_first_focus reads it (with
//                                                      `lenient`), if any; `found` set once it
//                                                      is, `at`: where it wrote
//   Result<bool, VMError> enters(const OpticKind& compose, VMValue target) const
//                                                      whether a last Compose is walked as its
//                                                      parts (else it has no focus there)
//   static constexpr bool kUnreadTargetHasNoFocus      at_last is lenient (a last Each, Slice,
//                                                      Vals or Keys on a target it cannot read
//                                                      has no focus there, instead of failing)
//                                                      unless the walk tries the foci of an
//                                                      Each, Slice, Vals or Keys step (where
//                                                      the read fails)
//   OpticResult write_back(const OpticKind& s, VMValue target, VMValue v, Written* at) const
//                                                      the target with v at the focus of the
//                                                      step `s` (not a Compose) that the walk
//                                                      went through
// A filter step passes the target on when its test holds for it; Deep searches the target's
// nodes in pre-order (the data as it was, never what the walk returns, so the search ends);
// a Compose is spliced in; Each, Slice, Vals and Keys try their foci in order; a First at the
// last step is walked as the innermost optic of its chain, in its place (its first focus is
// that optic's); any other step goes through its focus and stores the result with the focus's
// write_back. May allocate and call functions.
//
// Stack: a function that the walk calls runs under walk_path, one of down() and up(), and at
// most next_candidate() and the focus's at_last() or at_target(); their frames are what one
// level of recursion through a first-focus update costs, so they hold no more than they need.
// down() leaves the candidates of a frame it opens to up(), as for a candidate without a focus,
// so that they are not tried under its frame.
template <class Focus>
class FirstWalk {
 public:
  using Value = std::pair<VMValue, bool>;
  using Move = PathMove<Value>;
  enum class How : uint8_t { Each, Back, Deep };
  struct Frame {
    How how = How::Back;
    PathCursor path;                  // what each candidate goes through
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

  // With `at`, the walk notes there where its latest write landed in the value it wrote into:
  // once it has found a focus and returned, in its target (the writes go outward from the
  // focus); where it finds none, it notes nothing.
  FirstWalk(VM& vm, PathSplicer& splicer, const Focus& focus, Written* at)
      : vm_(vm), splicer_(splicer), focus_(focus), at_(at) {}

  [[gnu::noinline]] Result<Move, VMError> down(FrameStack<Frame>& frames, PathCursor c, VMValue x) {
    using K = OpticKind::Kind;
    for (;;) {
      if (first_in_place(c)) {
        c = TVK_OPTIC_TRY(splicer_.splice_innermost(vm_, c.step()));
        continue;
      }
      if (at_last_step(c)) return Ok(Move::up(TVK_OPTIC_TRY(direct(c, x))));
      const OpticKind& s = c.step();
      const PathCursor rest = c.rest();
      if (rest.at_end()) {  // a Compose: its parts in its place, where the focus enters it
        if (!TVK_OPTIC_TRY(enters(s, x))) return Ok(Move::up(Value(x, false)));
        c = TVK_OPTIC_TRY(splicer_.splice(vm_, s, rest));
        continue;
      }
      switch (s.kind) {
        case K::Filtered:
        case K::When:
        case K::FalsyKey:
        case K::Compare:  // the filter's focus (its only one) is the target itself, nil none
          if (!TVK_OPTIC_TRY(filter_test(vm_, s, x)) || x.is_nil()) {
            return Ok(Move::up(Value(x, false)));
          }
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
          ++each_open_;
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
          if (v.is_nil()) return Ok(Move::up(Value(x, false)));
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

  [[gnu::noinline]] Result<Move, VMError> up(FrameStack<Frame>& frames, Value r) {
    Frame& t = frames.back();
    if (t.how == How::Back) {
      const VMValue target = t.target;
      const OpticKind& step = *t.step;
      frames.pop_back();
      if (!r.second) return Ok(Move::up(Value(target, false)));
      return Ok(Move::up(Value(TVK_OPTIC_TRY(write_back(step, target, r.first)), true)));
    }
    if (r.second) return focus_in(frames, r.first);
    return next_candidate(frames);
  }

  // A TypeError met while looking for the focus under a Deep step: no focus at the node being
  // tried (up() goes on with its children), as in the read.
  std::optional<Value> unwind(Frame& f, const VMError& e) {
    if (!found_ && f.how == How::Deep && e.kind == VMErrorKind::TypeError) {
      return Value(f.target, false);
    }
    if (f.how == How::Each) --each_open_;
    return std::nullopt;
  }

 private:
  // Whether the step at `c` is a last First that down() walks in its place.
  static bool first_in_place(PathCursor c) {
    return !c.at_end() && c.is_last() &&
           c.step().kind == OpticKind::Kind::First;
  }

  // The walk along the path at `c` where at_last_step(c): at its end the target itself, at its
  // last step that step's first focus in the target (the read's), each a focus unless nil;
  // what is done there is the focus's own. Out of line, as are enters() and write_back(),
  // which call functions too: the frames of down() and next_candidate() do not hold what they
  // need; and its own frame holds nothing, so that at_last() runs as if called in its place.
  [[gnu::noinline]] FirstResult direct(PathCursor c, VMValue x) {
    if (!c.at_end()) {
      const bool lenient = Focus::kUnreadTargetHasNoFocus && each_open_ == 0;
      return focus_.at_last(c.step(), x, lenient, found_, at_);
    }
    if (x.is_nil()) return no_focus(x);
    found_ = true;
    note(at_, Written::whole());
    return focus_.at_target(x);
  }

  // Pops the top frame (an Each or a Deep frame).
  void drop_top(FrameStack<Frame>& frames) {
    if (frames.back().how == How::Each) --each_open_;
    frames.pop_back();
  }

  [[gnu::noinline]] Result<bool, VMError> enters(const OpticKind& compose, VMValue x) {
    return focus_.enters(compose, x);
  }

  // The top frame (Each or Deep) tries its next candidate (here, when that needs no frame):
  // the next element; the root, then, after a node without a focus, that node's children and
  // the nodes after them in pre-order. The first focus found is written back; with none left,
  // the target comes back as it was. What the native's scope kept for the candidates tried
  // before is released: none of it is needed.
  Result<Move, VMError> next_candidate(FrameStack<Frame>& frames) {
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
      if (!at_last_step(t.path) || first_in_place(t.path)) {
        return Ok(Move::descend(t.path, t.node));
      }
      const auto [r, found] = TVK_OPTIC_TRY(direct(t.path, t.node));
      if (found) return focus_in(frames, r);
    }
    const VMValue target = t.target;
    drop_top(frames);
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
    drop_top(frames);
    return Ok(Move::up(Value(v, true)));
  }

  // The target with its one focus through `step` replaced by v (the focus's setter).
  [[gnu::noinline]] OpticResult write_back(const OpticKind& step, VMValue target, VMValue v) {
    return focus_.write_back(step, target, v, at_);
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
  const Focus& focus_;
  bool found_ = false;    // the focus is found: what follows are writes, whose errors end the walk
  size_t each_open_ = 0;  // the Each frames open
  Written* const at_;     // where to note where the latest write landed, or nowhere
};

// The first focus of the last step `o` in `x` (nil for none), as the first-focus read finds it
// (optic_view_first); with `lenient`, a traversal (Each, Slice, Vals, Keys) that cannot read `x`
// (a target mismatch) has none instead of failing. Does not allocate.
[[gnu::noinline]] inline OpticResult read_first_focus(VM& vm, const OpticKind& o, VMValue x,
                                                      bool lenient) {
  using K = OpticKind::Kind;
  OpticResult r = optic_view_first(vm, o, x);
  if (lenient && r.is_err() && is_target_mismatch(r.error()) &&
      (o.kind == K::Each || o.kind == K::Slice || o.kind == K::Vals || o.kind == K::Keys)) {
    return Ok(VMValue::nil());
  }
  return r;
}

// The first-focus walk of `Focus` along the path at `path`; with `at`, where it wrote in the
// target (nothing noted when it found no focus).
template <class Focus>
FirstResult first_focus_walk(VM& vm, PathSplicer& splicer, PathCursor path, VMValue target,
                             const Focus& focus, Written* at) {
  FirstWalk<Focus> walk(vm, splicer, focus, at);
  return walk_path(walk, path, target);
}

}  // namespace tarvolk::vm
