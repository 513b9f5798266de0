// Tests of the equality hash (core/vm/equality_hash.h) and of the structural equalities that
// match set members and map keys through it (core/vm/equality_walk.h): on random values made
// twice apart, the hash agrees with `=` and with the exact equality, and `=` gives what a plain
// member-by-member search gives; comparing sets of many members made apart keeps the walk's
// memory in proportion to the objects compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/equality_hash.h"
#include "core/vm/equality_rules.h"
#include "core/vm/equality_walk.h"
#include "core/vm/vm.h"
#include "vm_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::integer;
using testing::seq;
using testing::str;

VMValue heap_value(VM& vm, HeapObject obj) {
  return VMValue::heap_ref(vm.heap().alloc_no_gc(std::move(obj)));
}

VMValue set_of(VM& vm, const std::vector<VMValue>& members) {
  VMSet s;
  for (const VMValue& m : members) s = std::move(s).insert(m);
  return heap_value(vm, HeapObject(std::move(s)));
}

VMValue map_of(VM& vm, const std::vector<std::pair<VMValue, VMValue>>& entries) {
  VMMap m;
  for (const auto& [k, v] : entries) m = std::move(m).insert(k, v);
  return heap_value(vm, HeapObject(std::move(m)));
}

// The language's `=` as a plain recursive search, member by member: the meaning the walk
// must keep (with its shortcut: a sequence, set or map over identical nodes is equal, even when
// it holds a NaN). Small values only.
bool plain_equal(const Heap& heap, const VMValue& x, const VMValue& y) {
  if (!x.is_heap_ref() || !y.is_heap_ref()) return LanguageRules::scalars(x, y);
  if (x.heap_key() == y.heap_key()) return true;
  const HeapObject* a = heap.get(x.heap_key());
  const HeapObject* b = heap.get(y.heap_key());
  if (a == nullptr || b == nullptr || a->kind() != b->kind()) return false;
  auto all = [&](const std::vector<VMValue>& p, const std::vector<VMValue>& q) {
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!plain_equal(heap, p[i], q[i])) return false;
    return true;
  };
  // Every member of p equals some member of q (entries: key and value both).
  auto covered = [&](const auto& p, const auto& q, auto eq) {
    return std::all_of(p.begin(), p.end(), [&](const auto& e) {
      return std::any_of(q.begin(), q.end(), [&](const auto& o) { return eq(e, o); });
    });
  };
  switch (a->kind()) {
    case HeapKind::String:
      return a->as_string()->view() == b->as_string()->view();
    case HeapKind::Regex:
      return a->as_regex()->pattern() == b->as_regex()->pattern();
    case HeapKind::KeyBox:
      return plain_equal(heap, a->as_key_box()->value, b->as_key_box()->value);
    case HeapKind::Seq:
      return a->as_seq()->data.identical(b->as_seq()->data) ||
             all({a->as_seq()->data.begin(), a->as_seq()->data.end()},
                 {b->as_seq()->data.begin(), b->as_seq()->data.end()});
    case HeapKind::Variant:
      return a->as_variant()->tag == b->as_variant()->tag &&
             all(a->as_variant()->fields, b->as_variant()->fields);
    case HeapKind::Set: {
      if (a->as_set()->identical(*b->as_set())) return true;
      const std::vector<VMValue> p(a->as_set()->begin(), a->as_set()->end());
      const std::vector<VMValue> q(b->as_set()->begin(), b->as_set()->end());
      auto eq = [&](const VMValue& m, const VMValue& o) { return plain_equal(heap, m, o); };
      return p.size() == q.size() && covered(p, q, eq) && covered(q, p, eq);
    }
    case HeapKind::Map: {
      if (a->as_map()->identical(*b->as_map())) return true;
      std::vector<std::pair<VMValue, VMValue>> p, q;
      for (const auto& [k, v] : *a->as_map()) p.emplace_back(k, v);
      for (const auto& [k, v] : *b->as_map()) q.emplace_back(k, v);
      auto eq = [&](const auto& e, const auto& o) {
        return plain_equal(heap, e.first, o.first) && plain_equal(heap, e.second, o.second);
      };
      return p.size() == q.size() && covered(p, q, eq) && covered(q, p, eq);
    }
    default:
      return false;
  }
}

// Random pairs of values built apart from one description: every object made twice (except
// the parts drawn from a pool of earlier pairs, shared as they were, as one object on both
// sides, or as one object and a copy over its nodes), numbers given as equal numbers of
// another kind, lists as vectors, sets and maps filled in other orders, with equal members or
// entries made apart added on both sides. Now and then one leaf differs, so that a pair is not
// equal.
class Pairs {
 public:
  Pairs(VM& vm, uint64_t seed, bool loose) : vm_(vm), rng_(seed), loose_(loose) {}

  std::pair<VMValue, VMValue> make(int depth) {
    if (!pool_.empty() && pick(6) == 0) {
      const auto& p = pool_[pick(pool_.size())];
      switch (pick(3)) {
        case 0: return {p.first, p.first};
        case 1: return {p.first, make_again(p.first)};
        default: return p;
      }
    }
    std::pair<VMValue, VMValue> made = depth == 0 || pick(3) == 0 ? scalar() : collection(depth);
    if (made.first.is_heap_ref()) pool_.push_back(made);
    return made;
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::pair<VMValue, VMValue> scalar() {
    constexpr int64_t kBig = int64_t{1} << 53;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t i = static_cast<int64_t>(pick(5));
    std::pair<VMValue, VMValue> p;
    switch (pick(loose_ ? 12 : 7)) {
      case 0: p = {integer(i), integer(i)}; break;
      case 1: p = {VMValue::floating(0.25 * i), VMValue::floating(0.25 * i)}; break;
      case 2: p = {VMValue::ratio(1, 3), VMValue::ratio(1, 3)}; break;
      case 3: p = {testing::kw(vm_, i % 2 ? "a" : "b"), testing::kw(vm_, i % 2 ? "a" : "b")}; break;
      case 4: p = {str(vm_, std::string(1, static_cast<char>('p' + i))),
                   str(vm_, std::string(1, static_cast<char>('p' + i)))}; break;
      case 5: p = {VMValue::nil(), VMValue::nil()}; break;
      case 6: p = {VMValue::floating(nan), VMValue::floating(nan)}; break;  // never equal
      // The language's equal numbers of other kinds.
      case 7: p = {integer(i), VMValue::floating(static_cast<double>(i))}; break;
      case 8: p = {VMValue::floating(0.0), VMValue::floating(-0.0)}; break;
      case 9: p = {VMValue::ratio(1, 2), VMValue::floating(0.5)}; break;
      case 10: p = {integer(kBig + 1), VMValue::floating(static_cast<double>(kBig))}; break;
      default: p = {VMValue::floating(static_cast<double>(kBig)), integer(kBig)}; break;
    }
    if (pick(2) == 0) std::swap(p.first, p.second);
    if (pick(40) == 0) p.second = integer(i + 1);  // a leaf that differs
    return p;
  }

  std::pair<VMValue, VMValue> collection(int depth) {
    // Mostly a few elements; now and then, near the top, more than a side searched whole.
    const size_t n = depth >= 3 && pick(4) == 0 ? 9 + pick(12) : pick(5);
    std::vector<VMValue> as, bs;
    for (size_t k = 0; k < n; ++k) {
      auto [x, y] = make(depth - 1);
      as.push_back(x);
      bs.push_back(y);
    }
    switch (pick(loose_ ? 7 : 5)) {
      case 0:
      case 1: {
        const SeqKind kind = pick(2) ? SeqKind::List : SeqKind::Vector;
        return {seq_of(as, kind), seq_of(bs, kind)};
      }
      case 2: {
        // Members repeated apart on both sides: a set may then hold two equal members.
        if (n > 0 && pick(2) == 0) {
          auto [x, y] = make(0);
          as.push_back(x);
          bs.push_back(y);
          const size_t at = pick(n);
          as.push_back(make_again(as[at]));
          bs.push_back(make_again(bs[at]));
        }
        std::shuffle(bs.begin(), bs.end(), rng_);
        return {set_of(vm_, as), set_of(vm_, bs)};
      }
      case 3: {
        std::vector<std::pair<VMValue, VMValue>> ea, eb;
        for (size_t k = 0; k < n; ++k) {
          auto [x, y] = make(depth - 1);
          ea.emplace_back(as[k], x);
          eb.emplace_back(bs[k], y);
        }
        std::shuffle(eb.begin(), eb.end(), rng_);
        return {map_of(vm_, ea), map_of(vm_, eb)};
      }
      case 4: {
        const uint32_t tag = (7u << 8) | static_cast<uint32_t>(pick(2));
        return {heap_value(vm_, HeapObject(VariantInstance{tag, as})),
                heap_value(vm_, HeapObject(VariantInstance{tag, bs}))};
      }
      case 5: {
        // Regexes and key boxes compare by content under `=`.
        auto re = [&] { return heap_value(vm_, HeapObject(Regex::compile("a+").value())); };
        if (n == 0) return {re(), re()};
        return {heap_value(vm_, HeapObject(KeyBox{as[0]})),
                heap_value(vm_, HeapObject(KeyBox{bs[0]}))};
      }
      default:
        // A list on one side, a vector on the other.
        return {seq_of(as, SeqKind::List), seq_of(bs, SeqKind::Vector)};
    }
  }

  VMValue seq_of(const std::vector<VMValue>& items, SeqKind kind) {
    VMVector data = VMVector::from_range(items.begin(), items.end());
    return heap_value(vm_, HeapObject(SeqData{std::move(data), kind}));
  }

  // Another object with the same content: a string's text copied, a sequence, set or map
  // over the same nodes (as a canonical copy is); anything else as it is.
  VMValue make_again(const VMValue& v) {
    if (!v.is_heap_ref()) return v;
    const HeapObject* o = vm_.heap().get(v.heap_key());
    if (const SharedString* s = o->as_string()) return str(vm_, s->view());
    if (const SeqData* s = o->as_seq()) return heap_value(vm_, HeapObject(SeqData(*s)));
    if (const VMSet* s = o->as_set()) return heap_value(vm_, HeapObject(VMSet(*s)));
    if (const VMMap* m = o->as_map()) return heap_value(vm_, HeapObject(VMMap(*m)));
    return v;
  }

  VM& vm_;
  std::mt19937_64 rng_;
  bool loose_;
  std::vector<std::pair<VMValue, VMValue>> pool_;
};

// `=` gives what the plain search gives, and equal values hash alike under both rule sets
// (and under the content hash of hash-consing, where both have one).
TEST(EqualityHash, AgreesWithEqualityOnRandomValues) {
  for (const bool loose : {true, false}) {
    SCOPED_TRACE(loose ? "equal under =" : "exactly equal");
    VM vm;
    GcInhibitScope no_gc(vm.heap());
    Pairs pairs(vm, loose ? 7 : 11, loose);
    int equal = 0, exact = 0;
    for (int round = 0; round < 3000; ++round) {
      const auto [a, b] = pairs.make(4);
      const bool eq = vm.values_equal(a, b);
      ASSERT_EQ(eq, plain_equal(vm.heap(), a, b)) << round;
      ASSERT_EQ(eq, vm.values_equal(b, a)) << round;
      if (eq) {
        ++equal;
        ASSERT_EQ(EqualityHash<LanguageRules>(vm.heap()).value(a),
                  EqualityHash<LanguageRules>(vm.heap()).value(b))
            << round;
      }
      if (vm.heap().exact_values_equal(a, b)) {  // a NaN is exactly equal to itself
        ++exact;
        ASSERT_EQ(EqualityHash<ExactRules>(vm.heap()).value(a),
                  EqualityHash<ExactRules>(vm.heap()).value(b))
            << round;
        const auto ha = vm.heap().hash_vmvalue(a), hb = vm.heap().hash_vmvalue(b);
        if (ha && hb) {
          ASSERT_EQ(*ha, *hb) << round;
        }
      }
    }
    // Most pairs are equal, and not only those of one object.
    EXPECT_GT(equal, 1500);
    EXPECT_GT(loose ? equal : exact, 1500);
  }
}

// Numbers equal under `=` hash alike, alone and inside collections; a collection that holds a
// NaN equals only itself, and one that holds the same such collection equals its copy.
TEST(EqualityHash, NumbersAndNaN) {
  VM vm;
  GcInhibitScope no_gc(vm.heap());
  EqualityHash<LanguageRules> h(vm.heap());
  constexpr int64_t kBig = int64_t{1} << 53;
  const std::pair<VMValue, VMValue> equal[] = {
      {integer(1), VMValue::floating(1.0)},
      {VMValue::floating(0.0), VMValue::floating(-0.0)},
      {integer(0), VMValue::floating(-0.0)},
      {VMValue::ratio(1, 2), VMValue::floating(0.5)},
      {VMValue::ratio(-3, 4), VMValue::floating(-0.75)},
      {integer(kBig + 1), VMValue::floating(static_cast<double>(kBig))},
      {integer(-kBig), VMValue::floating(-static_cast<double>(kBig))},
  };
  for (const auto& [x, y] : equal) {
    SCOPED_TRACE(debug_text(x) + " " + debug_text(y));
    ASSERT_TRUE(vm.values_equal(x, y));
    EXPECT_EQ(h.value(x), h.value(y));
    EXPECT_EQ(h.value(seq(vm, {x})), h.value(seq(vm, {y}, SeqKind::List)));
    EXPECT_EQ(h.value(set_of(vm, {x, integer(9)})), h.value(set_of(vm, {integer(9), y})));
    EXPECT_EQ(h.value(map_of(vm, {{x, y}})), h.value(map_of(vm, {{y, x}})));
  }
  const VMValue nan = VMValue::floating(std::numeric_limits<double>::quiet_NaN());
  const VMValue n1 = seq(vm, {nan}), n2 = seq(vm, {nan});
  EXPECT_FALSE(vm.values_equal(n1, n2));
  EXPECT_TRUE(vm.values_equal(n1, n1));
  EXPECT_TRUE(vm.values_equal(seq(vm, {n1}), seq(vm, {n1})));
  EXPECT_EQ(h.value(seq(vm, {n1})), h.value(seq(vm, {n1})));
  EXPECT_NE(h.value(n1), h.value(n2)) << "hashed by identity";
}

// Two sets of 10^4 members made apart (equal, or all but one equal, or with members whose
// hashes collide in groups of 256: Ints above 2^53 that round to one float): the walk's
// remembered answers and hashes stay within a few per object, however many pairs it tries.
TEST(EqualityHash, MemoryStaysSmallForManyMembersMadeApart) {
  constexpr int64_t kN = 10000;
  constexpr int64_t kHigh = int64_t{1} << 60;
  VM vm;
  GcInhibitScope no_gc(vm.heap());
  auto members = [&](int64_t first, int64_t last_differs) {
    std::vector<VMValue> out;
    for (int64_t i = 0; i < kN; ++i) {
      const int64_t x = first + i + (i == kN - 1 ? last_differs : 0);
      out.push_back(seq(vm, {integer(x), str(vm, "m")}));
    }
    return out;
  };
  struct Case {
    const char* what;
    int64_t first, last_differs;
    bool equal;
  } cases[] = {
      {"equal", 0, 0, true},
      {"the last differs", 0, 1, false},
      {"colliding hashes", kHigh, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VMValue a = set_of(vm, members(c.first, 0));
    const VMValue b = set_of(vm, members(c.first, c.last_differs));
    EqualityWalk<LanguageRules> walk(vm.heap());
    EXPECT_EQ(walk.values(a, b), c.equal);
    // 2 kN members and 2 kN strings, besides the two sets.
    EXPECT_LE(walk.remembered_objects(), static_cast<size_t>(2 * kN));
    EXPECT_LE(walk.hashed_objects(), static_cast<size_t>(2 * kN + 2));
    // The same for maps whose keys are those members.
    std::vector<std::pair<VMValue, VMValue>> ea, eb;
    for (const VMValue& m : members(c.first, 0)) ea.emplace_back(m, integer(1));
    for (const VMValue& m : members(c.first, c.last_differs)) eb.emplace_back(m, integer(1));
    EqualityWalk<LanguageRules> maps(vm.heap());
    EXPECT_EQ(maps.values(map_of(vm, ea), map_of(vm, eb)), c.equal);
    EXPECT_LE(maps.remembered_objects(), static_cast<size_t>(2 * kN));
    EXPECT_LE(maps.hashed_objects(), static_cast<size_t>(2 * kN + 2));
  }
}

}  // namespace
}  // namespace tarvolk::vm
