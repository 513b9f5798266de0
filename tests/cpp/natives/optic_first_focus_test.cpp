// A randomized comparison of the first-focus updates with the first-focus read: for optics
// with _first nested up to three levels over data of maps, vectors, sets, nil and data-type
// values, sett and over change the data exactly at the focus that view finds, or leave it as it
// was where view finds none.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/vm/natives/args.h"
#include "optic_test_util.h"

namespace tarvolk::vm {
namespace {

using optic_testing::OpticRuntime;

// Texts of random data and optics. The data's scalars are distinct (numbers, keywords and
// strings numbered as they are made), so that the focus that view finds names one place in it;
// maps have keys from a few that the optics use.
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
        ":a", ":b", ":s", ":r", ":w", "0", "1", "-1", "each", "each", "_vals",
        "(_slice 1 nil)", "(_slice 0 2)", "deep", "deep", "_some", "(filtered map?)",
        "(filtered :a)", "(_when number?)", "(_when vector?)", "(_when bumps?)",
        "(filtered set?)"};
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

// How `after` differs from `before`: the places where a value equal to `focus` was replaced by
// `mark`, and whether one of them is a set's member.
struct Change {
  int places = 0;
  bool in_set = false;
};

// Whether `after` is `before` but for values equal to `focus` replaced by `mark` (counted in
// `change`): everywhere else the same kinds, lengths, keys, tags and equal values.
bool changed_only_at(VM& vm, VMValue before, VMValue after, VMValue focus, VMValue mark,
                     Change& change) {
  if (vm.values_equal(before, after)) return true;
  if (after == mark) {
    ++change.places;
    return vm.values_equal(before, focus);
  }
  const HeapObject* b = natives::live_object(vm, before);
  const HeapObject* a = natives::live_object(vm, after);
  if (a == nullptr || b == nullptr || a->kind() != b->kind()) return false;
  switch (b->kind()) {
    case HeapKind::Seq: {
      const SeqData& bs = *b->as_seq();
      const SeqData& as = *a->as_seq();
      if (bs.kind != as.kind || bs.data.size() != as.data.size()) return false;
      for (size_t i = 0; i < bs.data.size(); ++i) {
        if (!changed_only_at(vm, bs.data[i], as.data[i], focus, mark, change)) return false;
      }
      return true;
    }
    case HeapKind::Map: {
      const VMMap& bm = *b->as_map();
      const VMMap& am = *a->as_map();
      if (bm.size() != am.size()) return false;
      for (const auto& [k, v] : bm) {
        const VMValue* w = am.find(k);
        if (w == nullptr || !changed_only_at(vm, v, *w, focus, mark, change)) return false;
      }
      return true;
    }
    case HeapKind::Variant: {
      const VariantInstance& bv = *b->as_variant();
      const VariantInstance& av = *a->as_variant();
      if (bv.tag != av.tag || bv.fields.size() != av.fields.size()) return false;
      for (size_t i = 0; i < bv.fields.size(); ++i) {
        if (!changed_only_at(vm, bv.fields[i], av.fields[i], focus, mark, change)) return false;
      }
      return true;
    }
    case HeapKind::Set: {
      // One member equal to the focus gone, the mark in its place.
      std::vector<VMValue> gone;
      std::vector<VMValue> added;
      const auto missing = [&vm](const VMSet& from, const VMSet& in, std::vector<VMValue>& out) {
        for (const VMValue x : from) {
          bool found = false;
          for (const VMValue y : in) found = found || vm.values_equal(x, y);
          if (!found) out.push_back(x);
        }
      };
      missing(*b->as_set(), *a->as_set(), gone);
      missing(*a->as_set(), *b->as_set(), added);
      change.places += static_cast<int>(gone.size());
      change.in_set = true;
      return gone.size() == 1 && added.size() == 1 && vm.values_equal(gone[0], focus) &&
             added[0] == mark;
    }
    default:
      return false;
  }
}

TEST(OpticFirstFocusTest, UpdatesWriteWhereTheReadFindsTheFocus) {
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
  const int cases = 20000;
#else
  const int cases = 2000;  // unoptimised and instrumented builds are many times slower
#endif
  OpticRuntime r;
  ASSERT_EQ(r.eval("(def bumps? (fn [x] (< 0 (+ x 1)))) (def mark :tvk-mark)"
                   " (def to-mark (logged (fn [x] mark))) nil"),
            "nil");
  VM& vm = r.rt().vm();
  const auto global = [&vm](const char* name) {
    return *vm.get_global(vm.interner().intern(name));
  };
  Generator gen(20261215);
  int found = 0;
  int none = 0;
  int failed = 0;
  for (int i = 0; i < cases; ++i) {
    const std::string optic = gen.first_optic(2);
    const std::string data = gen.data(3);
    const std::string where = optic + " on " + data;
    ASSERT_EQ(r.eval("(def d " + data + ") (def s :unset) (def o :unset) nil"), "nil") << where;
    const std::string view = r.eval("(def v (view " + optic + " d)) :done");
    const std::string sett = r.eval("(def s (sett " + optic + " mark d)) :done");
    const std::string over = r.eval("(def o (over " + optic + " to-mark d)) :done");
    ASSERT_EQ(r.eval("(def calls-made (take-calls)) :done"), ":done");
    GcInhibitScope no_gc(vm.heap());
    const VMValue d = global("d");
    if (view != ":done") {
      // The read fails: the updates fail too, or find nothing.
      ++failed;
      EXPECT_TRUE(sett != ":done" || global("s") == d) << where << ": " << view;
      EXPECT_TRUE(over != ":done" || global("o") == d) << where << ": " << view;
      continue;
    }
    const VMValue v = global("v");
    if (over != ":done") {
      ADD_FAILURE() << where << ": over failed where view did not: " << over;
      continue;
    }
    const std::string calls = r.eval("calls-made");
    if (v.is_nil()) {
      ++none;
      EXPECT_EQ(sett, ":done") << where;
      EXPECT_TRUE(global("s") == d) << where << ": sett changed the data";
      EXPECT_TRUE(global("o") == d) << where << ": over changed the data";
      EXPECT_EQ(calls, "[]") << where;
      continue;
    }
    ++found;
    EXPECT_EQ(calls, "[" + r.eval("v") + "]") << where;  // f on the focus, once
    Change change;
    EXPECT_TRUE(changed_only_at(vm, d, global("o"), v, global("mark"), change) &&
                change.places == 1)
        << where << ": over gave " << r.eval("o") << " for the focus " << r.eval("v");
    if (change.in_set) {
      EXPECT_EQ(sett, "error: Type error: each optic requires a sequence") << where;
    } else {
      EXPECT_EQ(sett, ":done") << where;
      EXPECT_TRUE(vm.values_equal(global("s"), global("o")))
          << where << ": sett gave " << r.eval("s") << ", over " << r.eval("o");
    }
  }
  // The optics and data made have a focus often, none often, and fail to be read sometimes.
  EXPECT_GT(found, cases / 10);
  EXPECT_GT(none, cases / 10);
  EXPECT_GT(failed, cases / 50);
}

}  // namespace
}  // namespace tarvolk::vm
