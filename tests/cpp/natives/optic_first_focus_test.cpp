// Tests of the first-focus reads, settings and updates (view, sett and over through _first): a
// table of the examples and edge cases that their algorithms state, and a randomized comparison
// with a small model of those algorithms (FirstFocusModel), step by step as they are written,
// with the changes made since (a slice, map values or keys and a composition before the last step
// of a path try every focus in turn, as Each does): for optics with _first nested up to three
// levels over maps, vectors, sets, nil and data-type values, view, sett and over give what the
// model gives (results, error texts and the calls of f), bare and inside an exn handler alike.
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/vm/callback_scope.h"
#include "core/vm/natives/args.h"
#include "core/vm/natives/optic_model.h"
#include "optic_test_util.h"

namespace tarvolk::vm {
namespace {

using optic_testing::OpticRuntime;
using optic_testing::run_rows;

// =============================================================================================
// The examples and edge cases
// =============================================================================================

// f is logged: (take-calls) after a row gives the arguments it was called with.
TEST(OpticFirstFocusTest, ExamplesAndEdgeCases) {
  OpticRuntime r;
  run_rows(r, {
      // Reading.
      {"(view (_first (*> each :a)) [{:a nil} {:b 1} {:a 2}])", "2"},
      {"(view (_first (*> each :a)) #{{:a 1}})", "nil"},
      {"(view (_first (*> DEEP (_when map?))) [1 [{:k 1}]])", "{:k 1}"},
      {"(view (_first [DEEP :a]) [5 {:a 0}])", "0"},
      {"(view (_first [deep (_when (fn [x] (> x 1)))]) [{:a 0} 5])", "5"},
      {"(view (_first [deep (_when (fn [x] (> x 1)))]) [1 [2]])", "2"},
      {"(view (_first [deep :a]) [5 {:a nil} {:a 3}])", "3"},  // a nil focus is passed over
      // Setting.
      {"(sett (_first each) 9 [1 2 3])", "[9 2 3]"},
      {"(sett (_first each) 9 [nil 2])", "[nil 2]"},
      {"(sett (_first (*> each :a)) 9 [{:b 1} {:a 2} {:a 3}])", "[{:b 1} {:a 9} {:a 3}]"},
      {"(sett (_first (*> DEEP (_when map?))) :x [1 [{:k 1}]])", "[1 [:x]]"},
      {"(sett (_first [DEEP :a]) 1 [5 {:a 0}])",
       "error: Type error: key optic requires a map or variant"},
      {"(sett (_first [deep (_when (fn [x] (> x 1)))]) 0 [1 [2]])",
       "error: Type error: expected numbers"},
      {"(sett (_first (*> DEEP (_when (fn [m] (if (map? m) (= (:id m) 7) false))))) :x"
       " [{:id 1 :c [{:id 7}]} {:id 7}])",
       "[{:c [:x], :id 1} {:id 7}]"},
      // Kept from the first-focus read: the setting sets where the read finds a focus through
      // a _first inside it.
      {"(sett (_first [each (_first [deep :a])]) 1 [[5 6] {:a 0}])", "[[5 6] {:a 1}]"},
      {"(sett (_first [(_first [deep :a])]) 1 [5 6])", "[5 6]"},
      {"(sett (_first [(filtered :a) (_first [deep :c])]) 0 {:a 1 :b [2]})", "{:a 1, :b [2]}"},
      // Updating.
      {"(over (_first each) (logged inc) [1 2 3])", "[2 2 3]"},
      {"(take-calls)", "[1]"},
      {"(over (_first each) (logged inc) [])", "[]"},
      {"(over (_first each) (logged inc) #{1})", "#{1}"},
      {"(over (_first each) (logged inc) 7)", "7"},
      {"(take-calls)", "[]"},
      {"(over (_first each) (logged (fn [x] 0)) [nil 2])", "[0 2]"},
      {"(take-calls)", "[nil]"},
      {"(over (_first (*> :a)) (logged identity) {:a nil})", "{:a nil}"},
      {"(take-calls)", "[]"},
      {"(over :a (logged identity) {:a nil})", "{:a nil}"},
      {"(take-calls)", "[nil]"},
      {"(over (_first (*> (_slice 0 nil) :a)) inc [{:a 1 :b 1} {:a 5 :b 2}])",
       "[{:a 2, :b 1} {:a 5, :b 2}]"},
      {"(over (_first (*> _vals :a)) inc {:x {:a 1}})", "{:x {:a 2}}"},
      {"(over (_first (*> DEEP (_when (logged (fn [m] (if (map? m) (= (:id m) 2) false))))))"
       " (fn [m] (assoc m :hit true)) [{:id 1} [{:id 2}] {:id 2}])",
       "[{:id 1} [{:hit true, :id 2}] {:id 2}]"},
      // The test runs once more on the node found, when the result is set there.
      {"(take-calls)", "[[{:id 1} [{:id 2}] {:id 2}] {:id 1} 1 [{:id 2}] {:id 2} {:id 2}]"},
      {"(over (_first _keys) (logged inc) {})", "{}"},
      {"(take-calls)", "[]"},
      {"(over (_first deep) (logged (fn [x] [x])) 5)", "[5]"},
      {"(over (_first deep) (logged (fn [x] [x])) nil)", "[nil]"},
      {"(take-calls)", "[5 nil]"},
      {"(over (_first [deep :a]) inc [5 {:a 0}])",
       "error: Type error: key optic requires a map or variant"},
      {"(over (_first [:a deep]) vector {})", "{:a [nil]}"},
      {"(over (_first [each each]) inc [{:x 1} [1]])", "[{:x 1} [2]]"},
      {"(over (_first [deep (_when (fn [x] (> x 1)))]) inc [1 [2]])",
       "error: Type error: expected numbers"},
      {"(over (_first (_first [each (_first [deep :a])])) inc [[5 6] {:a 0}])",
       "[[5 6] {:a 1}]"},
      // A _first inside an update's _first: its focus is read, and f's result is set there,
      // as the setting sets it.
      {"(over (_first (_first each)) inc #{1})",
       "error: Type error: each optic requires a sequence"},
      {"(over (_first [:s (_first each)]) inc {:s [1 2]})", "{:s [2 2]}"},
  });
}

// =============================================================================================
// A model of the first-focus algorithms
// =============================================================================================

using R = Result<VMValue, VMError>;
using F = Result<std::pair<VMValue, bool>, VMError>;
using Kinds = std::vector<OpticKind>;
using K = OpticKind::Kind;

// The first-focus read, setting and update, recursive and step by step as written, on the
// services of the optic engine that they name (the single-focus read and setting of the other
// kinds, the filter test, the children of a node). Runs inside a host function whose callback
// scope keeps everything.
class FirstFocusModel {
 public:
  explicit FirstFocusModel(VM& vm) : vm_(vm) {}

  // optic_view_first.
  R view_first(const OpticKind& o, VMValue d) {
    switch (o.kind) {
      case K::Slice:
      case K::Each:
      case K::Vals:
      case K::Keys:
      case K::Deep:
      case K::Key:
      case K::Index:
      case K::Some:
      case K::Custom:
      case K::Filtered:
      case K::When:
      case K::FalsyKey:
      case K::Compare:
        return optic_view(vm_, o, d);  // the first focus of a traversal is its single one
      case K::First: {
        const OpticKind inner = TVK_TRY(load(o.key, "first requires an optic"));
        return view_first(inner, d);
      }
      case K::Compose: {
        if (o.parts.empty()) return Ok(d);
        const Kinds parts = TVK_TRY(resolve(o));
        return view_first_composed(parts, d);
      }
    }
    return Ok(VMValue::nil());
  }

  R view_first_composed(std::span<const OpticKind> os, VMValue d) {
    if (os.empty()) return Ok(d);
    if (os.size() == 1) return view_first(os[0], d);
    const OpticKind& first = os[0];
    const auto rest = os.subspan(1);
    switch (first.kind) {
      case K::Each:
      case K::Slice:
      case K::Vals:
      case K::Keys: {
        const std::vector<VMValue> foci = TVK_TRY(step_foci(first, d));
        for (const VMValue x : foci) {
          const VMValue r = TVK_TRY(view_first_composed(rest, x));
          if (!r.is_nil()) return Ok(r);
        }
        return Ok(VMValue::nil());
      }
      case K::Compose:
        return view_first_composed(TVK_TRY(spliced(first, rest)), d);
      case K::Deep:
        return view_first_deep_composed(rest, d);
      default: {
        const VMValue v = TVK_TRY(view(first, d));
        if (v.is_nil()) return Ok(v);
        return view_first_composed(rest, v);
      }
    }
  }

  R view_first_deep_composed(std::span<const OpticKind> rest, VMValue node) {
    R r = view_first_composed(rest, node);
    if (r.is_err() && r.error().kind != VMErrorKind::TypeError) return r;
    if (r.is_ok() && !r.value().is_nil()) return r;
    const NodeChildren c = node_children(vm_, node);
    for (size_t i = 0; i < c.size(); ++i) {
      const VMValue v = TVK_TRY(view_first_deep_composed(rest, c.at(i)));
      if (!v.is_nil()) return Ok(v);
    }
    return Ok(VMValue::nil());
  }

  // optic_set_first_composed.
  F set_first_composed(std::span<const OpticKind> os, VMValue v, VMValue d) {
    if (os.empty()) return found(v);
    const OpticKind& first = os[0];
    if (os.size() == 1) {
      const VMValue focused = TVK_TRY(view_first(first, d));
      if (focused.is_nil()) return none(d);
      switch (first.kind) {
        case K::Each:
          if (natives::as_seq(vm_, d) == nullptr) {
            return Err(VMError::type_error("each optic requires a sequence"));
          }
          return found(with_seq_element(vm_, d, 0, v));
        case K::Vals:
          return found(with_first_map_value(vm_, d, v));
        case K::Slice:
          return found(with_seq_element(vm_, d, slice_start(first, d), v));
        case K::Deep:
          return found(v);
        case K::Keys:
          return Err(VMError::type_error("set not supported for keys optic"));
        case K::Compose:
          return set_first_composed(TVK_TRY(resolve(first)), v, d);
        default:
          return found(TVK_TRY(set(first, v, d)));
      }
    }
    const auto rest = os.subspan(1);
    switch (first.kind) {
      case K::Filtered:
      case K::When:
      case K::FalsyKey:
      case K::Compare:
        if (!TVK_TRY(filter_test(vm_, first, d))) return none(d);
        return set_first_composed(rest, v, d);
      case K::Deep:
        return set_first_deep(rest, v, d);
      case K::Compose:
        return set_first_composed(TVK_TRY(spliced(first, rest)), v, d);
      case K::Each:
      case K::Slice:
      case K::Vals:
      case K::Keys:
        return through_foci(first, d, [&](VMValue x) { return set_first_composed(rest, v, x); });
      default: {
        const VMValue nested = TVK_TRY(view(first, d));
        if (nested.is_nil()) return none(d);
        const auto [r, did] = TVK_TRY(set_first_composed(rest, v, nested));
        if (!did) return none(d);
        return found(TVK_TRY(set(first, r, d)));
      }
    }
  }

  F set_first_deep(std::span<const OpticKind> rest, VMValue v, VMValue d) {
    const auto [r, did] = TVK_TRY(set_first_composed(rest, v, d));
    if (did) return found(r);
    return in_children(d, [&](VMValue child) { return set_first_deep(rest, v, child); });
  }

  // optic_set, through a First by the first-focus setting.
  R set(const OpticKind& o, VMValue v, VMValue d) {
    if (o.kind != K::First) return optic_set(vm_, o, v, d);
    const OpticKind inner = TVK_TRY(load(o.key, "first requires an optic"));
    Kinds optics{inner};
    if (inner.kind == K::Compose) optics = TVK_TRY(resolve(inner));
    return Ok(TVK_TRY(set_first_composed(optics, v, d)).first);
  }

  // optic_over_first_inner.
  F over_first_inner(const OpticKind& o, VMValue f, VMValue t) {
    switch (o.kind) {
      case K::Each:
      case K::Slice: {
        const SeqData* s = natives::as_seq(vm_, t);
        if (s == nullptr) return none(t);
        const size_t n = s->data.size();
        const size_t at = o.kind == K::Each ? 0 : slice_start(o, t);
        const bool empty = o.kind == K::Each ? n == 0 : at >= slice_end(o, t);
        if (empty) return none(t);
        const VMValue r = TVK_TRY(call(f, s->data[at]));
        return found(with_seq_element(vm_, t, at, r));
      }
      case K::Vals:
      case K::Keys: {
        const VMMap* m = natives::as_map(vm_, t);
        if (m == nullptr || m->empty()) return none(t);
        const VMMap map = *m;
        const auto [k, v] = first_map_entry(map);
        if (o.kind == K::Vals) return found(with_first_map_value(vm_, t, TVK_TRY(call(f, v))));
        const VMValue r = TVK_TRY(call(f, k));
        return found(VMValue::heap_ref(vm_.heap().alloc(map.erase(k).insert(r, v))));
      }
      case K::Deep:
        return found(TVK_TRY(call(f, t)));
      case K::Compose:
        return over_first_composed(TVK_TRY(resolve(o)), f, t);
      default: {
        const VMValue x = TVK_TRY(view_first(o, t));
        if (x.is_nil()) return none(t);
        const VMValue r = TVK_TRY(call(f, x));
        return found(TVK_TRY(set(o, r, t)));
      }
    }
  }

  F over_first_composed(std::span<const OpticKind> path, VMValue f, VMValue t) {
    if (path.empty()) return found(TVK_TRY(call(f, t)));
    const OpticKind& first = path[0];
    if (path.size() == 1) return over_first_inner(first, f, t);
    const auto rest = path.subspan(1);
    switch (first.kind) {
      case K::Filtered:
      case K::When:
      case K::FalsyKey:
      case K::Compare:
        if (!TVK_TRY(filter_test(vm_, first, t))) return none(t);
        return over_first_composed(rest, f, t);
      case K::Deep:
        return over_first_deep(rest, f, t);
      case K::Compose:
        return over_first_composed(TVK_TRY(spliced(first, rest)), f, t);
      case K::Each:
      case K::Slice:
      case K::Vals:
      case K::Keys:
        return through_foci(first, t, [&](VMValue x) { return over_first_composed(rest, f, x); });
      case K::Key:
      case K::Index: {
        const VMValue nested = TVK_TRY(view(first, t));
        const auto [r, changed] = TVK_TRY(over_first_composed(rest, f, nested));
        if (!changed) return none(t);
        return found(TVK_TRY(set(first, r, t)));
      }
      default: {
        const VMValue v = TVK_TRY(view(first, t));
        if (v.is_nil()) return none(t);
        const auto [r, changed] = TVK_TRY(over_first_composed(rest, f, v));
        if (!changed) return none(t);
        return found(TVK_TRY(set(first, r, t)));
      }
    }
  }

  // optic_over of a First: optic_over_first.
  R over(const OpticKind& first, VMValue f, VMValue t) {
    const OpticKind inner = TVK_TRY(load(first.key, "first requires an optic"));
    return Ok(TVK_TRY(over_first_inner(inner, f, t)).first);
  }

  F over_first_deep(std::span<const OpticKind> rest, VMValue f, VMValue t) {
    const auto [r, changed] = TVK_TRY(over_first_composed(rest, f, t));
    if (changed) return found(r);
    return in_children(t, [&](VMValue child) { return over_first_deep(rest, f, child); });
  }

 private:
  static F found(VMValue v) { return Ok(std::make_pair(v, true)); }
  static F none(VMValue v) { return Ok(std::make_pair(v, false)); }

  // optic_view, through a First by the first-focus read, through a Compose part by part.
  R view(const OpticKind& o, VMValue d) {
    if (o.kind == K::First) return view_first(o, d);
    if (o.kind != K::Compose) return optic_view(vm_, o, d);
    VMValue current = d;
    for (const HeapKey part : o.parts) {
      const OpticKind step = TVK_TRY(load(part, "compose requires optics"));
      current = TVK_TRY(view(step, current));
    }
    return Ok(current);
  }

  Result<OpticKind, VMError> load(HeapKey key, const char* message) {
    const OpticKind* o = optic_at(vm_, key);
    if (o == nullptr) return Err(VMError::type_error(message));
    return Ok(OpticKind(*o));
  }

  Result<Kinds, VMError> resolve(const OpticKind& compose) {
    Kinds parts;
    for (const HeapKey part : compose.parts) {
      parts.push_back(TVK_TRY(load(part, "compose requires optics")));
    }
    return Ok(std::move(parts));
  }

  // The parts of `compose` followed by `rest`.
  Result<Kinds, VMError> spliced(const OpticKind& compose, std::span<const OpticKind> rest) {
    Kinds path = TVK_TRY(resolve(compose));
    path.insert(path.end(), rest.begin(), rest.end());
    return Ok(std::move(path));
  }

  // The foci that a step with several tries in turn: the elements of a live sequence (Each; none
  // in anything else), those of a Slice's range (none in nil), the values or keys of a map.
  Result<std::vector<VMValue>, VMError> step_foci(const OpticKind& s, VMValue d) {
    std::vector<VMValue> out;
    if (s.kind == K::Each || s.kind == K::Slice) {
      const SeqData* seq = natives::as_seq(vm_, d);
      if (seq == nullptr) {
        if (s.kind == K::Each || d.is_nil()) return Ok(std::move(out));
        return Err(VMError::type_error("slice requires a sequence"));
      }
      const size_t from = s.kind == K::Each ? 0 : slice_start(s, d);
      const size_t to = s.kind == K::Each ? seq->data.size() : slice_end(s, d);
      for (size_t i = from; i < to; ++i) out.push_back(seq->data[i]);
      return Ok(std::move(out));
    }
    const VMMap* m = natives::as_map(vm_, d);
    if (m == nullptr) {
      return Err(VMError::type_error(s.kind == K::Vals ? "vals requires a map"
                                                       : "keys requires a map"));
    }
    for (const auto& [k, v] : *m) out.push_back(s.kind == K::Keys ? k : v);
    return Ok(std::move(out));
  }

  // `each` on the foci of the Each, Slice, Vals or Keys `s` in `d` in turn; the first that
  // reports a focus found is written back in `d`.
  template <class Each>
  F through_foci(const OpticKind& s, VMValue d, Each each) {
    const std::vector<VMValue> foci = TVK_TRY(step_foci(s, d));
    for (size_t i = 0; i < foci.size(); ++i) {
      const auto [r, did] = TVK_TRY(each(foci[i]));
      if (!did) continue;
      switch (s.kind) {
        case K::Keys:
          return Err(VMError::type_error("set not supported for keys optic"));
        case K::Vals:
          return found(replace_child(vm_, node_children(vm_, d), i, r));
        default: {
          const size_t from = s.kind == K::Each ? 0 : slice_start(s, d);
          return found(with_seq_element(vm_, d, from + i, r));
        }
      }
    }
    return none(d);
  }

  // `each` on the children of `node` in turn; the first that reports a focus found is put back.
  template <class Each>
  F in_children(VMValue node, Each each) {
    const NodeChildren c = node_children(vm_, node);
    for (size_t i = 0; i < c.size(); ++i) {
      const auto [r, did] = TVK_TRY(each(c.at(i)));
      if (did) return found(replace_child(vm_, c, i, r));
    }
    return none(node);
  }

  size_t slice_start(const OpticKind& s, VMValue d) {
    const SeqData* seq = natives::as_seq(vm_, d);
    return static_cast<size_t>(slice_range(s, static_cast<int64_t>(seq->data.size())).first);
  }
  size_t slice_end(const OpticKind& s, VMValue d) {
    const SeqData* seq = natives::as_seq(vm_, d);
    const auto [start, end] = slice_range(s, static_cast<int64_t>(seq->data.size()));
    return static_cast<size_t>(std::max(start, end));
  }

  R call(VMValue f, VMValue x) {
    const VMValue arg[1] = {x};
    return call_back(vm_, f, arg);
  }

  VM& vm_;
};

// The model as the host functions (model-view o d), (model-sett o v d) and (model-over o f d),
// where o is an optic that view, sett and over take.
void define_model(OpticRuntime& r) {
  const auto model = [](auto op) {
    return [op](VM& vm, std::span<const VMValue> args) -> NativeResult {
      CallbackScope scope(vm, args, CallbackScope::Keeps::Everything);
      const OpticKind o = TVK_TRY(get_optic(vm, args[0]));
      FirstFocusModel m(vm);
      return op(m, o, args);
    };
  };
  using Args = std::span<const VMValue>;
  r.rt().define_fn("model-view", model([](FirstFocusModel& m, const OpticKind& o, Args a) {
                     return m.view_first(o, a[1]);
                   }));
  r.rt().define_fn("model-sett", model([](FirstFocusModel& m, const OpticKind& o, Args a) {
                     return m.set(o, a[1], a[2]);
                   }));
  r.rt().define_fn("model-over", model([](FirstFocusModel& m, const OpticKind& o, Args a) {
                     return m.over(o, a[1], a[2]);
                   }));
}

// =============================================================================================
// The randomized comparison
// =============================================================================================

// Texts of random data and optics. The data's scalars are distinct (numbers, keywords and
// strings numbered as they are made); maps have keys from a few that the optics use.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string data(int depth) {
    switch (pick(depth > 0 ? 10 : 4)) {
      case 0: return std::to_string(100 + next_++);
      case 1: return ":k" + std::to_string(next_++);
      case 2: return "nil";
      case 3: return "\"s" + std::to_string(next_++) + "\"";
      case 4:
      case 5: {
        std::string v = "[";
        for (int n = pick(4); n > 0; --n) v += data(depth - 1) + " ";
        return v + "]";
      }
      case 6:
      case 9: {
        static const char* const kKeys[] = {":a", ":b", ":c", ":s"};
        std::string m = "{";
        for (const char* k : kKeys) {
          if (pick(2) == 0) m += std::string(k) + " " + data(depth - 1) + " ";
        }
        return m + "}";
      }
      case 7: {
        std::string s = "#{";
        for (int n = pick(3); n > 0; --n) s += std::to_string(100 + next_++) + " ";
        return s + "}";
      }
      case 8:
        if (pick(2) == 0) return "(Circle " + data(depth - 1) + ")";
        return "(Rect " + data(depth - 1) + " " + data(depth - 1) + ")";
    }
    return "nil";
  }

  // (_first path), with up to `firsts` more _first nested inside.
  std::string first_optic(int firsts) { return "(_first " + path(2, firsts) + ")"; }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string path(int depth, int& firsts) {
    if (pick(3) == 0) return step(depth, firsts);
    std::string p = "[";
    for (int n = 1 + pick(3); n > 0; --n) p += step(depth, firsts) + " ";
    return p + "]";
  }

  std::string step(int depth, int& firsts) {
    static const char* const kSteps[] = {
        ":a", ":b", ":s", ":r", ":w", "0", "1", "-1", "each", "each", "_vals", "_keys",
        "(_slice 1 nil)", "(_slice 0 2)", "deep", "deep", "_some", "(filtered map?)",
        "(filtered :a)", "(_when number?)", "(_when vector?)", "(_when bumps?)",
        "(_when nil?)", "(filtered set?)", "ab-lens", "[]"};
    const int n = static_cast<int>(std::size(kSteps));
    const int k = pick(n + 4);
    if (k >= n && firsts > 0 && depth > 0 && k < n + 2) {
      --firsts;
      return "(_first " + path(depth - 1, firsts) + ")";
    }
    if (k >= n && depth > 0) return path(depth - 1, firsts);
    return kSteps[k % n];
  }

  std::mt19937 rng_;
  int next_ = 0;
};

TEST(OpticFirstFocusTest, ReadsSettingsAndUpdatesFollowTheModel) {
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
  const int cases = 20000;
#else
  const int cases = 2000;  // unoptimised and instrumented builds are many times slower
#endif
  OpticRuntime r;
  define_model(r);
  // bumps? fails with a TypeError on anything but a number; the lens reads and writes :a.
  ASSERT_EQ(r.eval("(def bumps? (fn [x] (< 0 (+ x 1)))) (def mark :tvk-mark)"
                   " (def ab-lens (lens (fn [s] (if (map? s) (get s :a) s))"
                   " (fn [s v] (if (map? s) (assoc s :a v) v))))"
                   " (def to-mark (logged (fn [x] mark))) nil"),
            "nil");
  VM& vm = r.rt().vm();
  const auto global = [&vm](const char* name) {
    return *vm.get_global(vm.interner().intern(name));
  };
  // Each call, bare, inside a handler that gives back the error's text and inside one that
  // resumes with :resumed: the same result where there is no error, the error's text where there
  // is one (the TypeErrors that the reads pass over under deep are no errors).
  const auto run = [&r](const std::string& name, const std::string& call) {
    const std::string bare = r.eval("(def " + name + " " + call + ") :done");
    const std::string caught = r.eval("(with-handler [exn] " + call +
                                      " :handle (raise [e k] [:caught (:message e)]))");
    if (bare == ":done") {
      const std::string value = r.eval(name);
      EXPECT_EQ(caught, value) << call;
      EXPECT_EQ(r.eval("(with-handler [exn] " + call + " :handle (raise [e k] (k :resumed)))"),
                value)
          << call;
    } else {
      EXPECT_EQ(caught, "[:caught \"" + bare.substr(std::string("error: ").size()) + "\"]")
          << call;
    }
    return bare;
  };
  Generator gen(20261215);
  int found = 0;
  int none = 0;
  int failed = 0;
  for (int i = 0; i < cases; ++i) {
    const std::string optic = gen.first_optic(2);
    const std::string data = gen.data(3);
    const std::string where = optic + " on " + data;
    ASSERT_EQ(r.eval("(def d " + data + ") nil"), "nil") << where;
    const std::string view = run("v", "(view " + optic + " d)");
    const std::string model_view = r.eval("(def mv (model-view " + optic + " d)) :done");
    const std::string sett = run("s", "(sett " + optic + " mark d)");
    const std::string model_sett = r.eval("(def ms (model-sett " + optic + " mark d)) :done");
    r.eval("(take-calls)");
    const std::string over = r.eval("(def o (over " + optic + " to-mark d)) :done");
    const std::string calls = r.eval("(take-calls)");
    const std::string model_over = r.eval("(def mo (model-over " + optic + " to-mark d)) :done");
    const std::string model_calls = r.eval("(take-calls)");
    EXPECT_EQ(view, model_view) << where;
    EXPECT_EQ(sett, model_sett) << where;
    EXPECT_EQ(over, model_over) << where;
    EXPECT_EQ(calls, model_calls) << where;
    GcInhibitScope no_gc(vm.heap());
    if (view == ":done" && model_view == ":done") {
      EXPECT_TRUE(vm.values_equal(global("v"), global("mv"))) << where;
      ++(global("v").is_nil() ? none : found);
    } else {
      ++failed;
    }
    if (sett == ":done" && model_sett == ":done") {
      EXPECT_TRUE(vm.values_equal(global("s"), global("ms"))) << where;
    }
    if (over == ":done" && model_over == ":done") {
      EXPECT_TRUE(vm.values_equal(global("o"), global("mo"))) << where;
    }
  }
  // The optics and data made have a focus often, none often, and fail to be read sometimes.
  EXPECT_GT(found, cases / 10);
  EXPECT_GT(none, cases / 10);
  EXPECT_GT(failed, cases / 50);
}

}  // namespace
}  // namespace tarvolk::vm
