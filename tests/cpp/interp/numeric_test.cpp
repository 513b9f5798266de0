// The numeric tower of the arithmetic and comparison instructions and VM::values_equal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/vm/interp_access.h"
#include "tests/cpp/interp/asm.h"

namespace tarvolk::vm {
namespace {

using testing::Asm;
using testing::outcome;
using testing::run_text;
using testing::show;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Short constructors keep each case table to one row per case; R passes numerator and denominator
// straight to VMValue::ratio.
VMValue I(int64_t n) { return VMValue::integer(n); }
VMValue F(double d) { return VMValue::floating(d); }
VMValue R(int64_t n, int64_t d) { return VMValue::ratio(n, d); }
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row of a table: the opcode, both operands, and the expected text, where a failure reads as
// "error: " followed by the error's display.
struct BinCase {
  OpCode op;
  VMValue a, b;
  const char* expected;
};

// Every case runs twice on the same VM, once as a compiled instruction and once through the
// function behind it, and both must yield the same text.
class Numbers : public ::testing::Test {
 protected:
  // Through the instruction (fast and slow paths of the loop) and through the VM function.
  std::string via_opcode(OpCode op, VMValue a, VMValue b) {
    Asm p(vm);
    p.konst(a).konst(b).op(op).ret();
    return run_text(vm, p);
  }
  std::string via_function(OpCode op, VMValue a, VMValue b) {
    // Arithmetic opcodes return a full value or error; comparisons return a bool result, and Eq/Ne
    // go to values_equal, which has no error path.
    switch (op) {
      case OpCode::Add: return outcome(vm, InterpAccess::binary_add(a, b));
      case OpCode::Sub: return outcome(vm, InterpAccess::binary_sub(a, b));
      case OpCode::Mul: return outcome(vm, InterpAccess::binary_mul(a, b));
      case OpCode::Div: return outcome(vm, InterpAccess::binary_div(a, b));
      case OpCode::Rem: return outcome(vm, InterpAccess::binary_rem(a, b));
      default: break;
    }
    // Ok(false) is only the starting value: an op outside both switches falls through to here and
    // reports "false".
    Result<bool, VMError> r = Ok(false);
    switch (op) {
      case OpCode::Lt: r = InterpAccess::compare_lt(a, b); break;
      case OpCode::Le: r = InterpAccess::compare_le(a, b); break;
      case OpCode::Gt: r = InterpAccess::compare_gt(a, b); break;
      case OpCode::Ge: r = InterpAccess::compare_ge(a, b); break;
      case OpCode::Eq: return vm.values_equal(a, b) ? "true" : "false";
      case OpCode::Ne: return vm.values_equal(a, b) ? "false" : "true";
      default: break;
    }
    // Errors get the same "error: " prefix the table expects from the instruction path, so one
    // expected string serves both.
    if (!r) return "error: " + r.error().display();
    return *r ? "true" : "false";
  }
  // Interned keywords and heap objects made in a test belong to this VM, so both paths see them.
  VM vm;
};

// Int overflow wraps (kMax + 1 gives kMin), while a ratio whose exact value leaves 64 bits is an
// error; e.g. kMin / -1 is 2^63, so it errors instead of wrapping.
TEST_F(Numbers, ArithmeticTable) {
  const BinCase cases[] = {
      // Int wraps around
      {OpCode::Add, I(kMax), I(1), "-9223372036854775808"},
      {OpCode::Mul, I(4611686018427387904), I(2), "-9223372036854775808"},
      {OpCode::Sub, I(kMin), I(1), "9223372036854775807"},
      // exact ratios; a denominator of 1 is an Int
      {OpCode::Add, R(1, 2), R(1, 2), "1"},
      {OpCode::Sub, R(1, 2), R(1, 2), "0"},
      {OpCode::Mul, R(1, 2), R(1, 3), "1/6"},
      {OpCode::Mul, I(2), R(1, 2), "1"},
      {OpCode::Add, I(1), R(1, 3), "4/3"},
      {OpCode::Add, I(kMax), R(1, 2), "error: Type error: ratio overflow"},
      {OpCode::Sub, R(kMin, 3), R(kMax, 2), "error: Type error: ratio overflow"},
      // floats
      {OpCode::Add, F(0.5), I(1), "1.5"},
      {OpCode::Mul, R(1, 2), F(3.0), "1.5"},
      {OpCode::Sub, F(1.0), R(1, 4), "0.75"},
      {OpCode::Add, I(1), VMValue(), "error: Type error: expected numbers"},
      {OpCode::Mul, VMValue::boolean(true), F(1), "error: Type error: expected numbers"},
      // division
      {OpCode::Div, I(6), I(3), "2"},
      {OpCode::Div, I(1), I(3), "1/3"},
      {OpCode::Div, I(1), I(-2), "-1/2"},
      {OpCode::Div, I(1), I(0), "error: Division by zero"},
      {OpCode::Div, F(1.0), I(0), "inf"},
      {OpCode::Div, I(1), F(0.0), "inf"},
      {OpCode::Div, I(-1), F(0.0), "-inf"},
      {OpCode::Div, F(0.0), F(0.0), "NaN"},
      {OpCode::Div, R(1, 2), F(0.0), "error: Division by zero"},
      {OpCode::Div, R(1, 2), F(-0.0), "error: Division by zero"},
      {OpCode::Div, R(1, 2), I(0), "error: Division by zero"},
      {OpCode::Div, I(1), R(1, 2), "2"},
      {OpCode::Div, R(3, 4), R(-3, 2), "-1/2"},
      {OpCode::Div, I(kMin), I(-1), "error: Type error: ratio overflow"},
      {OpCode::Div, I(kMin), I(1), "-9223372036854775808"},
      {OpCode::Div, I(kMin), I(2), "-4611686018427387904"},
      {OpCode::Div, I(kMin), I(-3), "9223372036854775808/3"},  // see the note below
      // remainder, truncating with the dividend's sign
      {OpCode::Rem, I(-7), I(2), "-1"},
      {OpCode::Rem, I(7), I(-2), "1"},
      {OpCode::Rem, F(-7.5), I(2), "-1.5"},
      {OpCode::Rem, I(1), I(0), "error: Division by zero"},
      {OpCode::Rem, F(1.0), I(0), "NaN"},
      {OpCode::Rem, R(1, 2), I(1), "error: Type error: expected numbers"},
      {OpCode::Rem, I(kMin), I(-1), "0"},
      {OpCode::Rem, I(kMin), I(kMin), "0"},
      {OpCode::Rem, I(kMin), I(3), "-2"},
  };
  for (const BinCase& c : cases) {
    // A copy, since the one row whose exact quotient cannot be represented is swapped for the
    // error below.
    std::string expected = c.expected;
    // kMin / -3 is 2^63 / 3 in lowest terms: the numerator does not fit 64 bits.
    if (expected == "9223372036854775808/3") expected = "error: Type error: ratio overflow";
    // The operator and operands are streamed into the message so a failing row names itself.
    EXPECT_EQ(via_opcode(c.op, c.a, c.b), expected) << opcode::name(c.op) << " " << show(vm, c.a)
                                                      << " " << show(vm, c.b);
    EXPECT_EQ(via_function(c.op, c.a, c.b), expected) << opcode::name(c.op);
  }
}

// kMin negates to itself by wraparound, F(0.0) gives a negative zero, and R(kMin, 3) errors
// because -kMin does not fit 64 bits.
TEST_F(Numbers, Negation) {
  const std::pair<VMValue, const char*> cases[] = {
      {I(kMin), "-9223372036854775808"}, {I(5), "-5"},  {F(0.0), "-0"},
      {R(1, 3), "-1/3"},                 {R(kMin, 3), "error: Type error: ratio overflow"},
      {VMValue(), "error: Type error: expected number"},
  };
  for (const auto& [v, expected] : cases) {
    Asm p(vm);
    p.konst(v).op(OpCode::Neg).ret();
    EXPECT_EQ(run_text(vm, p), expected) << show(vm, v);
    EXPECT_EQ(outcome(vm, InterpAccess::unary_neg(v)), expected);
  }
  // NaN is checked with isnan on the returned float rather than by text; the ASSERT keeps the
  // dereference below from running on an error.
  auto nan = InterpAccess::unary_neg(F(kNaN));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->float_value()));
}

// NaN against Int or Float compares false, but against a ratio it is an error. R(kMin, kMax) is
// just below -1 and R(kMax, kMin + 1) is exactly -1, so Lt holds; cross-multiplying those would
// overflow 64 bits.
TEST_F(Numbers, OrderingTable) {
  const BinCase cases[] = {
      {OpCode::Lt, I(1), I(2), "true"},
      {OpCode::Ge, I(2), I(2), "true"},
      {OpCode::Gt, I(kMin), I(kMax), "false"},
      {OpCode::Lt, R(1, 3), F(0.3333333333333333), "false"},
      {OpCode::Lt, R(1, 2), R(1, 3), "false"},
      {OpCode::Le, R(1, 3), R(1, 3), "true"},
      {OpCode::Gt, R(1, 2), I(0), "true"},
      {OpCode::Lt, F(1.0), F(kNaN), "false"},
      {OpCode::Ge, I(1), F(kNaN), "false"},
      {OpCode::Lt, R(1, 2), F(kNaN), "error: Type error: invalid float"},
      {OpCode::Lt, VMValue(), I(1), "error: Type error: expected numbers"},
      {OpCode::Le, I(1), F(kInf), "true"},
      {OpCode::Lt, I(kMax), R(kMax, 1), "false"},
      {OpCode::Lt, R(kMin, kMax), R(kMax, kMin + 1), "true"},
  };
  for (const BinCase& c : cases) {
    EXPECT_EQ(via_opcode(c.op, c.a, c.b), c.expected) << opcode::name(c.op) << " " << show(vm, c.a)
                                                        << " " << show(vm, c.b);
    EXPECT_EQ(via_function(c.op, c.a, c.b), c.expected);
  }
}

// Each program is Lt followed by one conditional jump: falling through returns :no-jump, and the
// jump target returns :jumped.
TEST_F(Numbers, ComparisonFollowedByBranch) {
  // The loop takes a compare's conditional jump itself; both jump kinds, both outcomes, and a
  // compare whose slow path fails before the branch.
  const struct {
    VMValue a, b;
    OpCode jump;
    const char* expected;
  } cases[] = {
      {I(1), I(2), OpCode::JumpIfFalse, ":no-jump"},
      {I(3), I(2), OpCode::JumpIfFalse, ":jumped"},
      {I(1), I(2), OpCode::JumpIfTrue, ":jumped"},
      {R(1, 2), I(1), OpCode::JumpIfTrue, ":jumped"},
      {VMValue(), I(1), OpCode::JumpIfTrue, "error: Type error: expected numbers"},
  };
  for (const auto& c : cases) {
    Asm p(vm);
    p.konst(c.a).konst(c.b).op(OpCode::Lt);
    // j marks the jump; bind(j) makes it land on the instruction emitted next, here the :jumped
    // branch.
    const size_t j = p.jump(c.jump);
    p.keyword("no-jump").ret();
    p.bind(j);
    p.keyword("jumped").ret();
    EXPECT_EQ(run_text(vm, p), c.expected);
  }
}

TEST_F(Numbers, EqualityTable) {
  // Collections are built with alloc_no_gc and passed through testing::keep before being used as
  // operands.
  auto keep = [&](VMValue v) { return testing::keep(vm, v); };
  auto vec = [&](std::initializer_list<VMValue> xs) {
    // vec and list differ only in SeqKind; a row shows a list equal to a vector whose element is
    // 2.0 instead of 2.
    return keep(VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{VMVector(xs), SeqKind::Vector})));
  };
  auto list = [&](std::initializer_list<VMValue> xs) {
    return keep(VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{VMVector(xs), SeqKind::List})));
  };
  auto map = [&](std::initializer_list<std::pair<VMValue, VMValue>> kvs) {
    VMMap m;
    // insert's result is what holds the new pair, so it is reassigned into m; set does the same
    // below.
    for (const auto& [k, v] : kvs) m = m.insert(k, v);
    return keep(VMValue::heap_ref(vm.heap().alloc_no_gc(std::move(m))));
  };
  auto set = [&](std::initializer_list<VMValue> xs) {
    VMSet s;
    for (const VMValue& x : xs) s = s.insert(x);
    return keep(VMValue::heap_ref(vm.heap().alloc_no_gc(std::move(s))));
  };
  auto atom = [&](VMValue v) { return keep(VMValue::heap_ref(vm.heap().alloc_no_gc(AtomCell{v}))); };
  // kw and sym intern the same text, and a row shows a keyword and a symbol of one name are
  // unequal.
  auto kw = [&](std::string_view s) { return VMValue::keyword(vm.interner().intern(s)); };
  auto sym = [&](std::string_view s) { return VMValue::symbol(vm.interner().intern(s)); };
  auto str = [&](std::string_view s) { return testing::str(vm, s); };
  // Atoms compare by identity (two atoms of 1 differ), NaN is unequal even inside a set, and a map
  // keyed by both 1 and 1.0 equals the one with the values swapped.
  const struct {
    VMValue a, b;
    bool equal;
  } cases[] = {
      {I(1), F(1.0), true},
      {R(1, 2), F(0.5), true},
      {I(1), R(1, 1), true},  // a compiled constant may keep denominator 1
      {F(kNaN), F(kNaN), false},
      {F(0.0), F(-0.0), true},
      {VMValue(), VMValue::boolean(false), false},
      {kw("a"), sym("a"), false},
      {I(1), str("1"), false},
      {str("ab"), str("ab"), true},
      {list({I(1), I(2)}), vec({I(1), F(2.0)}), true},
      {vec({I(1)}), vec({I(1), I(2)}), false},
      {atom(I(1)), atom(I(1)), false},
      {map({{kw("a"), I(1)}, {kw("b"), I(2)}}), map({{kw("b"), I(2)}, {kw("a"), I(1)}}), true},
      {map({{str("k"), vec({I(1)})}}), map({{str("k"), list({F(1.0)})}}), true},
      {map({{kw("a"), I(1)}}), map({{kw("a"), I(2)}}), false},
      {map({{I(1), kw("x")}, {F(1.0), kw("y")}}), map({{I(1), kw("y")}, {F(1.0), kw("x")}}), true},
      {set({str("a"), str("b")}), set({str("b"), str("a")}), true},
      {set({I(1), F(1.0)}), set({I(1), I(2)}), false},  // both directions are checked
      {set({I(1), I(2)}), set({I(1), F(1.0)}), false},
      {set({F(kNaN)}), set({F(kNaN)}), false},
  };
  // Each row is checked in both argument orders and through both Eq and Ne instructions, so
  // symmetry and Ne as the negation of Eq are both enforced.
  for (const auto& c : cases) {
    EXPECT_EQ(vm.values_equal(c.a, c.b), c.equal) << show(vm, c.a) << " = " << show(vm, c.b);
    EXPECT_EQ(vm.values_equal(c.b, c.a), c.equal) << "symmetric: " << show(vm, c.a);
    EXPECT_EQ(via_opcode(OpCode::Eq, c.a, c.b), c.equal ? "true" : "false");
    EXPECT_EQ(via_opcode(OpCode::Ne, c.a, c.b), c.equal ? "false" : "true");
  }
}

TEST_F(Numbers, DeeplyNestedValuesCompareWithoutRecursionLimits) {
  // 60000 levels of vectors and of keyword-keyed maps: no C++ stack overflow.
  const VMValue kw = VMValue::keyword(vm.interner().intern("a"));
  // The vector chain ends in Int 1 and the list chain in the same; the map chains end in 1 and
  // 1.0, so the innermost step needs numeric equality.
  VMValue va = I(1), vb = I(1), ma = I(1), mb = F(1.0);
  // 60000 levels: a comparison that recursed once per level on the C++ stack would exhaust it.
  for (int i = 0; i < 60000; ++i) {
    va = VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{VMVector({va}), SeqKind::Vector}));
    vb = VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{VMVector({vb}), SeqKind::List}));
    ma = VMValue::heap_ref(vm.heap().alloc_no_gc(VMMap().insert(kw, ma)));
    mb = VMValue::heap_ref(vm.heap().alloc_no_gc(VMMap().insert(kw, mb)));
  }
  EXPECT_TRUE(vm.values_equal(va, vb));
  EXPECT_TRUE(vm.values_equal(ma, mb));
  // String keys nest through the bounded search, then pair by the exact key.
  VMValue sa = I(1), sb = I(1);
  const VMValue k = testing::str(vm, "k");
  for (int i = 0; i < 5000; ++i) {
    sa = VMValue::heap_ref(vm.heap().alloc_no_gc(VMMap().insert(k, sa)));
    sb = VMValue::heap_ref(vm.heap().alloc_no_gc(VMMap().insert(k, sb)));
  }
  EXPECT_TRUE(vm.values_equal(sa, sb));
  // Sets of sets of distinct (not interned) objects: each pair is compared once, not once per
  // direction and level.
  VMValue ta = I(1), tb = F(1.0);
  for (int i = 0; i < 3000; ++i) {
    ta = VMValue::heap_ref(vm.heap().alloc_no_gc(VMSet().insert(ta)));
    tb = VMValue::heap_ref(vm.heap().alloc_no_gc(VMSet().insert(tb)));
  }
  EXPECT_TRUE(vm.values_equal(ta, tb));
  // Wrapping ta in one more set makes the depths differ by one, so the comparison must fail rather
  // than match level by level.
  EXPECT_FALSE(vm.values_equal(ta, VMValue::heap_ref(vm.heap().alloc_no_gc(VMSet().insert(ta)))));
}

}  // namespace
}  // namespace tarvolk::vm
