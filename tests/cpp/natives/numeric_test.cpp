// Tests of the numeric natives, called through the native table: exact arithmetic and its
// overflow limits, Float contagion, division by zero, equality and orderings, the integer
// natives at the 64-bit extremes, the float functions and the constants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/vm/interface.h"
#include "core/vm/numeric.h"
#include "core/vm/printer.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {
namespace {

// The 64-bit Int extremes used by most overflow cases. kMin has no positive counterpart: its
// negation is 2^63, one past kMax, so negating it, dividing it by -1 or taking its absolute value
// cannot give an Int.
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// Short builders that keep the case tables compact. R hands its numerator and denominator
// unchanged to VMValue::ratio.
VMValue I(int64_t i) { return VMValue::integer(i); }
VMValue F(double f) { return VMValue::floating(f); }
VMValue R(int64_t n, int64_t d) { return VMValue::ratio(n, d); }
// Shared argument values. kNaN, a quiet NaN from std::nan(""), is used to check that NaN flows
// through arithmetic, is unequal to itself and is refused by the orderings.
const VMValue kNil = VMValue::nil();
const VMValue kNaN = VMValue::floating(std::nan(""));

// Numbers with their kind visible: 3, 3/2 (a Ratio, also "1/1"), 3.0, -0.0, inf, NaN.
std::string render(const VMValue& v) {
  // Values other than Floats are shown with debug_text as they are. A Float text gets ".0"
  // appended only when it has no '.', 'n' or 'N'. A Float 3.0 whose text is "3" therefore shows as
  // "3.0" and cannot be mistaken for the Int 3, while "inf", "-inf" and "NaN" are left alone.
  if (!v.is_float()) return debug_text(v);
  std::string s = float_text(v.float_value());
  if (s.find_first_of(".nN") == std::string::npos) s += ".0";
  return s;
}

// Finds the native by a linear scan of the native table, comparing names. A name missing from the
// table is reported as a test failure through EXPECT_LT. The native is then invoked by its index
// with the arguments in a std::vector.
NativeResult call(VM& vm, std::string_view name, const std::vector<VMValue>& args) {
  uint32_t idx = 0;
  while (idx < vm.native_table().size() && vm.native_table()[idx].name != name) ++idx;
  EXPECT_LT(idx, vm.native_table().size()) << name;
  // Collection is inhibited for the whole native call and allowed again when the scope is
  // destroyed on return.
  GcInhibitScope no_gc(vm.heap());
  return vm.call_native_by_idx(idx, args);
}

// Turns a result into the text every expectation uses: render for a value, or "error: " followed
// by the error's display text.
std::string show(const NativeResult& r) {
  return r.is_ok() ? render(*r) : "error: " + r.error().display();
}

// One table row: the native's name, its argument list and the expected shown result.
struct Case {
  const char* fn;
  std::vector<VMValue> args;
  const char* expect;
};

// Calls each case and compares the shown result. The failure message rebuilds the call in source
// form, such as "(+ 1 2 3)", from the rendered arguments.
void run_cases(VM& vm, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string args;
    for (const VMValue& a : c.args) args += " " + render(a);
    EXPECT_EQ(show(call(vm, c.fn, c.args)), c.expect) << "(" << c.fn << args << ")";
  }
}

// Every exact overflow, whether of Ints or Ratios, is expected as this ratio overflow type error.
// Division by zero has its own error text, unlike the value error of quot, rem and mod.
const char* const kOverflow = "error: Type error: ratio overflow";
const char* const kDivZero = "error: Division by zero";

// Covers the empty-call identities (0 for + and -, 1 for *) and Ratio results that become Ints
// when the denominator reduces to 1, as in 1/2 + 1/2 = 1. It also checks that only the final exact
// value must fit, so kMax + 1 - 1 succeeds while kMax + 1 fails.
TEST(NumericNativesTest, ExactArithmetic) {
  VM vm;
  run_cases(vm, {
      {"+", {}, "0"},
      {"*", {}, "1"},
      {"-", {}, "0"},
      {"+", {I(5)}, "5"},
      {"*", {R(3, 4)}, "3/4"},
      {"+", {I(1), I(2), I(3)}, "6"},
      {"*", {I(2), I(3), I(4)}, "24"},
      {"-", {I(10), I(3), I(2)}, "5"},
      {"+", {R(1, 2), R(1, 2)}, "1"},
      {"+", {R(1, 3), R(1, 6)}, "1/2"},
      {"-", {I(1), R(1, 3), R(1, 3)}, "1/3"},
      {"*", {R(2, 3), R(3, 2)}, "1"},
      {"*", {R(-2, 3), I(3)}, "-2"},
      {"-", {R(1, 2)}, "-1/2"},
      {"-", {I(7)}, "-7"},
      {"-", {I(kMin)}, "-9223372036854775808"},  // Int negation wraps
      {"-", {F(0.0)}, "-0.0"},
      // Only the final value must fit 64 bits.
      {"+", {I(kMax), I(1), I(-1)}, "9223372036854775807"},
      {"*", {I(kMax), I(kMax), R(1, kMax)}, "9223372036854775807"},
      {"-", {I(kMin), I(1), I(-1)}, "-9223372036854775808"},
      {"+", {R(1, kMax), R(-1, kMax)}, "0"},
      {"+", {R(1, kMax), R(1, kMax - 1)}, kOverflow},
      // Overflow is an error, never a wrap.
      {"+", {I(kMax), I(1)}, kOverflow},
      {"+", {I(kMax), I(0), I(1)}, kOverflow},
      {"-", {I(0), I(kMin)}, kOverflow},
      {"*", {I(-1), I(kMin)}, kOverflow},
      {"*", {I(-1), I(kMin), I(1)}, kOverflow},
      {"-", {R(kMin, 3)}, kOverflow},
      // Intermediate values beyond 128 bits are reported, not wrapped.
      {"*", {I(kMax), I(kMax), I(kMax)}, kOverflow},
      {"*", {I(kMin), I(kMin), I(kMin), I(0)}, kOverflow},
      {"+", {R(1, kMax), R(1, kMax - 1), R(1, kMax - 2), R(1, kMax - 3)}, kOverflow},
      {"+", {I(kMin), I(kMin)}, kOverflow},
      {"-", {I(kMin), I(kMax)}, kOverflow},
      {"*", {I(kMin), I(-1)}, kOverflow},
      {"*", {I(kMin), I(1)}, "-9223372036854775808"},
  });
}

// Any Float argument makes the result a Float. The -0.0 rows pin down the sign of zero: + starts
// from 0.0, so 0.0 + -0.0 gives 0.0; * keeps -0.0; one-argument - negates -0.0 to 0.0.
TEST(NumericNativesTest, FloatContagion) {
  VM vm;
  run_cases(vm, {
      {"+", {I(1), F(2.0)}, "3.0"},
      {"+", {R(1, 2), F(0.5)}, "1.0"},
      {"*", {R(1, 3), F(3.0)}, "1.0"},
      {"+", {F(-0.0)}, "0.0"},  // the Float sum starts from 0.0
      {"*", {F(-0.0)}, "-0.0"},
      {"-", {F(-0.0)}, "0.0"},
      {"-", {I(1), F(0.5), R(1, 4)}, "0.25"},
      {"-", {F(5.0), I(1)}, "4.0"},
      // Ints that would overflow exactly become Floats once a Float is present.
      {"+", {I(kMax), I(1), F(0.0)}, "9223372036854776000.0"},
      {"*", {F(1.0), kNaN}, "NaN"},
  });
}

// A non-number in any position gives the error text of that native, including for a single
// argument and for nil or a boolean. The string is allocated with alloc_no_gc, so making it cannot
// start a collection.
TEST(NumericNativesTest, ArithmeticKindErrors) {
  VM vm;
  const VMValue s = VMValue::heap_ref(vm.heap().alloc_no_gc(SharedString("x")));
  run_cases(vm, {
      {"+", {I(1), s}, "error: Type error: + requires numbers"},
      {"+", {s, F(1.0)}, "error: Type error: + requires numbers"},
      {"+", {kNil}, "error: Type error: + requires numbers"},
      {"-", {s}, "error: Type error: - requires numbers"},
      {"-", {s, I(1)}, "error: Type error: - requires numbers"},
      {"-", {I(1), F(1.0), kNil}, "error: Type error: - requires numbers"},
      {"*", {F(1.0), kNil}, "error: Type error: * requires numbers"},
      {"*", {I(2), VMValue::boolean(true)}, "error: Type error: * requires numbers"},
      {"/", {I(1), s}, "error: Type error: / requires numbers"},
      {"/", {s, F(1.0)}, "error: Type error: / requires numbers"},
      {"/", {s}, "error: Type error: / requires numbers"},
  });
}

// A zero divisor, Int or Float, gives Division by zero, but the one-argument Float reciprocal does
// not test for zero. Exactness holds until the step that meets a Float: 1/2/2 stays the Ratio 1/4.
// Near kMin, 2 / kMin reduces to -1/2^62 and fits, while -1 / kMin would need the denominator
// 2^63.
TEST(NumericNativesTest, Division) {
  VM vm;
  run_cases(vm, {
      {"/", {}, "error: Wrong number of arguments: expected 1, got 0"},
      {"/", {I(6), I(4)}, "3/2"},
      {"/", {I(6), I(3)}, "2"},
      {"/", {I(-6), I(4)}, "-3/2"},
      {"/", {I(6), I(-4)}, "-3/2"},
      {"/", {I(2)}, "1/2"},
      {"/", {I(-2)}, "-1/2"},
      {"/", {R(-3, 4)}, "-4/3"},
      {"/", {F(0.5)}, "2.0"},
      {"/", {F(0.0)}, "inf"},  // no zero test for the Float reciprocal
      {"/", {F(-0.0)}, "-inf"},
      {"/", {R(1, 2), R(1, 4)}, "2"},
      {"/", {I(1), I(2), I(2)}, "1/4"},
      {"/", {I(1), I(2), F(0.5)}, "1.0"},  // promotes only at the step with a Float
      {"/", {I(3), F(2.0)}, "1.5"},
      {"/", {R(1, 2), F(0.25)}, "2.0"},
      {"/", {F(1.0), kNaN}, "NaN"},
      {"/", {I(1), I(0)}, kDivZero},
      {"/", {I(0)}, kDivZero},
      {"/", {F(1.0), I(0)}, kDivZero},
      {"/", {I(1), F(0.0)}, kDivZero},
      {"/", {I(1), F(-0.0)}, kDivZero},
      {"/", {F(0.0), F(0.0)}, kDivZero},
      {"/", {R(1, 2), I(0)}, kDivZero},
      {"/", {I(1), I(0), I(5)}, kDivZero},
      // The smallest Int's extremes.
      {"/", {I(1), I(kMax), I(2)}, kOverflow},
      {"/", {I(kMin), I(-1)}, kOverflow},
      {"/", {I(kMin)}, kOverflow},  // the denominator 2^63 does not fit
      {"/", {I(kMin), I(2)}, "-4611686018427387904"},
      {"/", {I(kMin), I(kMin)}, "1"},
      {"/", {I(kMax), I(kMin)}, kOverflow},
      {"/", {I(-1), I(kMin)}, kOverflow},
      {"/", {I(2), I(kMin)}, "-1/4611686018427387904"},
      {"/", {R(kMin, kMax), R(kMin, kMax)}, "1"},
  });
}

// Numbers compare across kinds by value: 1 = 1.0, 1/2 = 0.5 and 2 = 4/2. The two "a" strings are
// separate heap objects and are equal by content. NaN is unequal to itself, and 0.0 = -0.0. For
// the kMax row, the double literal and kMax converted to double are both 2^63, so they are equal.
TEST(NumericNativesTest, Equality) {
  VM vm;
  const VMValue a1 = VMValue::heap_ref(vm.heap().alloc_no_gc(SharedString("a")));
  const VMValue a2 = VMValue::heap_ref(vm.heap().alloc_no_gc(SharedString("a")));
  run_cases(vm, {
      {"=", {}, "true"},
      {"=", {I(5)}, "true"},
      {"=", {a1}, "true"},
      {"=", {I(1), F(1.0), I(1)}, "true"},
      {"=", {R(1, 2), F(0.5)}, "true"},
      {"=", {I(2), R(4, 2)}, "true"},
      {"=", {kNaN, kNaN}, "false"},
      {"=", {F(0.0), F(-0.0)}, "true"},
      {"=", {I(1), I(2), a1}, "false"},  // stops at the first unequal pair
      {"=", {a1, a2}, "true"},
      {"=", {kNil, VMValue::boolean(false)}, "false"},
      {"=", {I(kMax), F(9223372036854775807.0)}, "true"},  // Int converted to Float
  });
}

// With zero or one argument every ordering answers true without looking at the kind, even for a
// string or nil. A chain stops at its first false pair, and a NaN anywhere gives the invalid float
// error. The (kMax-1)/kMax against (kMax-2)/(kMax-1) rows need an exact Ratio comparison: as
// Floats both round to 1.0, yet 1 - 1/kMax is greater than 1 - 1/(kMax-1).
TEST(NumericNativesTest, Orderings) {
  VM vm;
  const VMValue s = VMValue::heap_ref(vm.heap().alloc_no_gc(SharedString("x")));
  const char* const kNotNumbers = "error: Type error: comparison requires numbers";
  const char* const kInvalid = "error: Type error: invalid float";
  run_cases(vm, {
      {"<", {}, "true"},
      {"<", {s}, "true"},
      {">=", {kNil}, "true"},
      {"<", {I(1), I(2), I(3)}, "true"},
      {"<", {I(1), I(3), I(2)}, "false"},
      {"<", {I(2), I(1), s}, "false"},  // later arguments are not examined
      {"<", {I(1), s}, kNotNumbers},
      {"<", {s, I(1)}, kNotNumbers},
      {"<", {I(1), kNil, F(1.0)}, kNotNumbers},
      {"<", {F(1.0), kNil}, kNotNumbers},
      {"<", {I(1), kNaN}, kInvalid},
      {">", {kNaN, R(1, 2)}, kInvalid},
      {"<=", {kNaN, kNaN}, kInvalid},
      {"<", {R(1, 3), F(0.3333333333333333)}, "false"},  // compared as Floats: equal
      {"<=", {R(1, 3), F(0.3333333333333333)}, "true"},
      {"<", {R(1, 3), R(1, 2)}, "true"},
      {"<", {R(1, 3), R(1, 3)}, "false"},
      {"<", {I(kMin), I(kMax)}, "true"},
      {"<", {R(-kMax, 2), I(kMin)}, "false"},
      {">", {R(-kMax, 2), I(kMin)}, "true"},
      {"<", {R(kMax - 1, kMax), R(kMax - 2, kMax - 1)}, "false"},
      {">", {R(kMax - 1, kMax), R(kMax - 2, kMax - 1)}, "true"},
      {"<=", {I(1), I(1), I(2)}, "true"},
      {"<=", {I(2), I(1)}, "false"},
      {">", {I(3), I(2), I(1)}, "true"},
      {">", {I(3), I(3)}, "false"},
      {">=", {I(3), I(3), I(1)}, "true"},
      {">=", {I(1), I(2)}, "false"},
      {"<", {I(1), F(1.5), R(2, 1), I(3)}, "true"},
      {">=", {F(-0.0), F(0.0)}, "true"},
      {"<", {F(-HUGE_VAL), I(kMin)}, "true"},
  });
}

// quot truncates toward zero, rem takes the dividend's sign and mod the divisor's: -7 and 2 give
// -3, -1 and 1. For mod kMax kMin, the remainder is kMax because |kMax| < |kMin|; the signs
// differ, so adding kMin gives -1. For mod kMin kMax, the remainder is -1 and adding kMax gives
// kMax - 1.
TEST(NumericNativesTest, IntegerDivision) {
  VM vm;
  const char* const kValueZero = "error: Value error: division by zero";
  run_cases(vm, {
      {"quot", {I(-7), I(2)}, "-3"},
      {"rem", {I(-7), I(2)}, "-1"},
      {"mod", {I(-7), I(2)}, "1"},
      {"mod", {I(7), I(-2)}, "-1"},
      {"mod", {I(7), I(2)}, "1"},
      {"mod", {I(-8), I(2)}, "0"},
      {"quot", {I(7), I(-2)}, "-3"},
      {"rem", {I(7), I(-2)}, "1"},
      {"quot", {I(1), I(0)}, kValueZero},
      {"rem", {I(1), I(0)}, kValueZero},
      {"mod", {I(1), I(0)}, kValueZero},
      {"quot", {I(1)}, "error: Wrong number of arguments: expected 2, got 1"},
      {"mod", {I(1), I(2), I(3)}, "error: Wrong number of arguments: expected 2, got 3"},
      {"quot", {F(1.0), I(2)}, "error: Type error: quot requires integers"},
      {"rem", {I(1), R(1, 2)}, "error: Type error: rem requires integers"},
      {"mod", {I(1), kNil}, "error: Type error: mod requires integers"},
      // The 64-bit extremes neither trap nor wrap where the true result fits.
      {"quot", {I(kMin), I(-1)}, "error: Value error: quot integer overflow"},
      {"quot", {I(kMax), I(-1)}, "-9223372036854775807"},
      {"rem", {I(kMin), I(-1)}, "0"},
      {"mod", {I(kMin), I(-1)}, "0"},
      {"mod", {I(1), I(kMax)}, "1"},
      {"mod", {I(-1), I(kMax)}, "9223372036854775806"},
      {"mod", {I(kMin), I(kMax)}, "9223372036854775806"},
      {"mod", {I(kMax), I(kMin)}, "-1"},
      {"quot", {I(kMin), I(2)}, "-4611686018427387904"},
  });
}

// gcd is never negative whatever the signs, and gcd(0, 0) is 0. lcm works on absolute values and
// is 0 when either argument is 0. Results of exactly 2^62, such as gcd(kMin, kMin/2) and
// lcm(kMin/2, 2), still fit. lcm(kMin, kMin/2) is 2^63 and overflows.
TEST(NumericNativesTest, GcdAndLcm) {
  VM vm;
  run_cases(vm, {
      {"gcd", {I(0), I(0)}, "0"},
      {"gcd", {I(-12), I(18)}, "6"},
      {"gcd", {I(12), I(0)}, "12"},
      {"gcd", {I(0), I(-12)}, "12"},
      {"gcd", {I(17), I(5)}, "1"},
      {"gcd", {I(6), I(kMin)}, "2"},
      {"gcd", {I(kMin), I(6)}, "2"},
      {"gcd", {I(kMin), I(kMin / 2)}, "4611686018427387904"},
      {"gcd", {I(kMax), I(kMax)}, "9223372036854775807"},
      {"lcm", {I(4), I(6)}, "12"},
      {"lcm", {I(-4), I(6)}, "12"},
      {"lcm", {I(0), I(5)}, "0"},
      {"lcm", {I(5), I(0)}, "0"},
      {"lcm", {I(kMin / 2), I(2)}, "4611686018427387904"},
      {"lcm", {I(kMax), I(-1)}, "9223372036854775807"},
      {"lcm", {I(kMin), I(kMin / 2)}, "error: Value error: lcm integer overflow"},
      {"gcd", {I(1), F(1.0)}, "error: Type error: gcd requires integers"},
      {"lcm", {I(1)}, "error: Wrong number of arguments: expected 2, got 1"},
  });
}

// A true result outside the Int range is an error, never a wrapped number.
TEST(NumericNativesTest, GcdAndLcmNeverWrap) {
  // Each true result exceeds kMax. For example, 2^32 and 2^32 + 1 are coprime, so their lcm is
  // 2^64 + 2^32, and lcm(kMax, 2) is 2^64 - 2.
  VM vm;
  const char* const kGcd = "error: Value error: gcd integer overflow";
  const char* const kLcm = "error: Value error: lcm integer overflow";
  run_cases(vm, {
      {"gcd", {I(kMin), I(0)}, kGcd},  // 2^63
      {"gcd", {I(0), I(kMin)}, kGcd},
      {"gcd", {I(kMin), I(kMin)}, kGcd},
      {"lcm", {I(4294967296), I(4294967297)}, kLcm},  // beyond 64 bits
      {"lcm", {I(kMax), I(2)}, kLcm},                 // beyond 63 bits
      {"lcm", {I(kMax), I(kMax - 1)}, kLcm},
      {"lcm", {I(kMin), I(1)}, kLcm},  // 2^63
      {"lcm", {I(kMin), I(7)}, kLcm},
      {"lcm", {I(-1), I(kMin)}, kLcm},
  });
}

// even? and odd? look only at the first argument. Shift counts behave modulo 64 in these cases: 64
// shifts by 0, 65 by 1 and -1 by 63, so 3 shifted left by 63 leaves only the low bit, in the sign
// position, giving kMin. bit-shift-right keeps the sign: -8 gives -4 and kMin shifted by 63 gives
// -1. An Int has itself as numerator and 1 as denominator.
TEST(NumericNativesTest, ParityBitsAndParts) {
  VM vm;
  run_cases(vm, {
      {"odd?", {I(-3)}, "true"},
      {"even?", {I(-3)}, "false"},
      {"even?", {I(0)}, "true"},
      {"odd?", {I(kMin)}, "false"},
      {"even?", {I(2), kNil}, "true"},  // further arguments ignored
      {"even?", {}, "error: Type error: even? requires an integer"},
      {"even?", {F(2.0)}, "error: Type error: even? requires an integer"},
      {"odd?", {}, "error: Type error: odd? requires an integer"},
      {"odd?", {R(1, 2)}, "error: Type error: odd? requires an integer"},
      {"bit-and", {I(12), I(10)}, "8"},
      {"bit-or", {I(12), I(10)}, "14"},
      {"bit-xor", {I(12), I(10)}, "6"},
      {"bit-not", {I(0)}, "-1"},
      {"bit-not", {I(kMax)}, "-9223372036854775808"},
      {"bit-not", {I(1), I(2)}, "error: Wrong number of arguments: expected 1, got 2"},
      {"bit-not", {F(1.0)}, "error: Type error: bit-not requires an integer"},
      {"bit-and", {I(1), F(1.0)}, "error: Type error: bit-and requires integers"},
      {"bit-or", {kNil, I(1)}, "error: Type error: bit-or requires integers"},
      {"bit-xor", {I(1)}, "error: Wrong number of arguments: expected 2, got 1"},
      {"bit-shift-left", {I(1), I(64)}, "1"},
      {"bit-shift-left", {I(1), I(65)}, "2"},
      {"bit-shift-left", {I(1), I(63)}, "-9223372036854775808"},
      {"bit-shift-left", {I(-1), I(1)}, "-2"},
      {"bit-shift-left", {I(3), I(-1)}, "-9223372036854775808"},
      {"bit-shift-right", {I(-8), I(1)}, "-4"},
      {"bit-shift-right", {I(1), I(-1)}, "0"},  // shifts by 63
      {"bit-shift-right", {I(kMin), I(-1)}, "-1"},
      {"bit-shift-right", {I(kMin), I(kMin)}, "-9223372036854775808"},  // shifts by 0
      {"bit-shift-left", {I(1), F(1.0)}, "error: Type error: bit-shift-left requires integers"},
      {"bit-shift-right", {F(1.0), I(1)}, "error: Type error: bit-shift-right requires integers"},
      {"numerator", {I(3)}, "3"},
      {"denominator", {I(3)}, "1"},
      {"numerator", {R(-3, 4)}, "-3"},
      {"denominator", {R(-3, 4)}, "4"},
      {"numerator", {F(2.0)}, "error: Type error: numerator requires a ratio or integer"},
      {"denominator", {kNil}, "error: Type error: denominator requires a ratio or integer"},
      {"numerator", {}, "error: Wrong number of arguments: expected 1, got 0"},
  });
}

TEST(NumericNativesTest, FloatFunctions) {
  VM vm;
  run_cases(vm, {
      {"floor", {F(-1.5)}, "-2.0"},
      {"floor", {I(3)}, "3.0"},
      {"floor", {R(7, 2)}, "3.0"},
      {"ceil", {R(1, 2)}, "1.0"},
      {"ceil", {F(-0.5)}, "-0.0"},
      {"round", {F(0.5)}, "1.0"},
      {"round", {F(2.5)}, "3.0"},
      {"round", {F(-2.5)}, "-3.0"},
      {"round", {R(-1, 2)}, "-1.0"},
      {"sqrt", {I(-1)}, "NaN"},
      {"sqrt", {I(4)}, "2.0"},
      {"sqrt", {I(2)}, "1.4142135623730951"},
      {"pow", {I(2), I(10)}, "1024.0"},
      {"pow", {I(2), R(1, 2)}, "1.4142135623730951"},
      {"pow", {I(0), I(-1)}, "inf"},
      {"exp", {I(0)}, "1.0"},
      {"log", {I(0)}, "-inf"},
      {"log", {I(-1)}, "NaN"},
      {"log2", {I(8)}, "3.0"},
      {"log10", {I(1000)}, "3.0"},
      {"sin", {I(0)}, "0.0"},
      {"cos", {I(0)}, "1.0"},
      {"tan", {F(-0.0)}, "-0.0"},
      {"asin", {I(2)}, "NaN"},
      {"acos", {I(1)}, "0.0"},
      {"atan", {I(0)}, "0.0"},
      {"atan2", {I(1), I(0)}, "1.5707963267948966"},  // (atan2 y x)
      {"atan2", {I(0), I(-1)}, "3.141592653589793"},
      {"sinh", {I(0)}, "0.0"},
      {"cosh", {I(0)}, "1.0"},
      {"tanh", {F(HUGE_VAL)}, "1.0"},
      {"asinh", {I(0)}, "0.0"},
      {"asinh", {F(-0.0)}, "-0.0"},
      {"asinh", {F(HUGE_VAL)}, "inf"},
      {"asinh", {F(-HUGE_VAL)}, "-inf"},
      {"asinh", {kNaN}, "NaN"},
      {"acosh", {F(0.5)}, "NaN"},
      {"acosh", {I(1)}, "0.0"},
      {"acosh", {kNaN}, "NaN"},
      {"atanh", {I(0)}, "0.0"},
      {"atanh", {I(1)}, "inf"},
      {"atanh", {I(2)}, "NaN"},
      {"hypot", {I(3), I(4)}, "5.0"},
      {"hypot", {kNaN, F(HUGE_VAL)}, "inf"},
      {"signum", {I(-5)}, "-1"},
      {"signum", {I(0)}, "0"},
      {"signum", {I(kMin)}, "-1"},
      {"signum", {F(-0.0)}, "-1.0"},
      {"signum", {F(0.0)}, "1.0"},
      {"signum", {F(2.5)}, "1.0"},
      {"signum", {kNaN}, "NaN"},
      {"signum", {R(1, 2)}, "error: Type error: signum requires a number"},
      {"signum", {}, "error: Wrong number of arguments: expected 1, got 0"},
      {"pow", {I(1)}, "error: Wrong number of arguments: expected 2, got 1"},
      {"atan2", {I(1), kNil}, "error: Type error: atan2 requires numbers"},
      {"hypot", {kNil, I(1)}, "error: Type error: hypot requires numbers"},
      {"pow", {I(1), I(2), I(3)}, "error: Wrong number of arguments: expected 2, got 3"},
  });
}

// Every one-argument float function: a Float for each numeric kind, its own TypeError text
// for anything else, ArityMismatch for a wrong count.
TEST(NumericNativesTest, OneArgumentFloatFunctionsShareTheRules) {
  // Each of the 20 names must turn an Int, a Ratio and a Float into a Float. ASSERT_TRUE ends the
  // test at the first failing call, because the next line dereferences the result.
  VM vm;
  const VMValue s = VMValue::heap_ref(vm.heap().alloc_no_gc(SharedString("x")));
  const char* names[] = {"floor", "ceil", "round", "sqrt",  "exp",   "log",   "log2",
                         "log10", "sin",  "cos",   "tan",   "asin",  "acos",  "atan",
                         "sinh",  "cosh", "tanh",  "asinh", "acosh", "atanh"};
  for (const char* n : names) {
    for (const VMValue& x : {I(1), R(1, 2), F(0.5)}) {
      NativeResult r = call(vm, n, {x});
      ASSERT_TRUE(r.is_ok()) << n << " " << show(r);
      EXPECT_TRUE(r->is_float()) << n;
    }
    // The expected type error text is built from the native's own name, so every function must
    // report itself.
    EXPECT_EQ(show(call(vm, n, {s})), std::string("error: Type error: ") + n + " requires a number");
    EXPECT_EQ(show(call(vm, n, {})), "error: Wrong number of arguments: expected 1, got 0") << n;
    EXPECT_EQ(show(call(vm, n, {I(1), I(1)})), "error: Wrong number of arguments: expected 1, got 2")
        << n;
  }
}

// The inverse hyperbolic functions follow their log1p formulas: close to the library's own.
TEST(NumericNativesTest, InverseHyperbolicFormulas) {
  VM vm;
  // Tolerances are relative to the library's value: 1e-14 for asinh and acosh, 1e-12 for atanh.
  // atanh is checked only for |x| < 1 and acosh only for 1 <= x < 1e300. The extra 1e-300 for
  // acosh matters at x = 1, where acosh is 0 and a purely relative bound would demand an exact 0.
  for (double x : {1e-300, 1e-8, 0.25, 0.5, 0.9, 1.0, 1.5, 3.0, 1e3, 1e150, 1e300}) {
    for (double sx : {x, -x}) {
      const double a = call(vm, "asinh", {F(sx)})->float_value();
      EXPECT_NEAR(a, std::asinh(sx), std::fabs(std::asinh(sx)) * 1e-14) << "asinh " << sx;
      if (std::fabs(sx) < 1.0) {
        const double t = call(vm, "atanh", {F(sx)})->float_value();
        EXPECT_NEAR(t, std::atanh(sx), std::fabs(std::atanh(sx)) * 1e-12) << "atanh " << sx;
      }
      if (sx >= 1.0 && sx < 1e300) {
        const double c = call(vm, "acosh", {F(sx)})->float_value();
        EXPECT_NEAR(c, std::acosh(sx), std::fabs(std::acosh(sx)) * 1e-14 + 1e-300) << "acosh " << sx;
      }
    }
  }
}

// The constants ignore any arguments, so pi with 1 and 2 and -Infinity with nil still answer the
// constant.
TEST(NumericNativesTest, Constants) {
  VM vm;
  run_cases(vm, {
      {"pi", {}, "3.141592653589793"},
      {"pi", {I(1), I(2)}, "3.141592653589793"},
      {"e", {}, "2.718281828459045"},
      {"Infinity", {}, "inf"},
      {"-Infinity", {kNil}, "-inf"},
      {"NaN", {}, "NaN"},
  });
  // Compares the exact bit pattern returned by NaN, not merely that it is a NaN, so the native
  // must yield one particular encoding.
  EXPECT_EQ(call(vm, "NaN", {})->float_bits(), 0x7ff8000000000000ull);
}

// The shared normalisation at the edges of the 128-bit range (no overflow, no trap).
TEST(NumericHelpersTest, RatioFromI128Extremes) {
  using numeric::i128;
  // Shifting an unsigned 1 into bit 127 and converting the result gives the smallest i128. Its
  // bitwise complement is the largest.
  const i128 kI128Min = static_cast<i128>(static_cast<numeric::u128>(1) << 127);
  const i128 kI128Max = ~kI128Min;
  auto show_r = [](Result<VMValue, VMError> r) {
    return r.is_ok() ? render(*r) : "error: " + r.error().display();
  };
  // ratio_from_i128 reduces and checks that the result fits 64 bits: kMin/kMin reduces to 1, but
  // kMin/-2 is 2^126. The sign moves to the numerator, so 6/-4 becomes -3/2, and 2^63/-1 becomes
  // -2^63, which fits as kMin. A zero numerator gives 0 whatever the denominator, and a zero
  // denominator gives Division by zero.
  EXPECT_EQ(show_r(numeric::ratio_from_i128(kI128Min, kI128Min)), "1");
  EXPECT_EQ(show_r(numeric::ratio_from_i128(kI128Min, -2)), kOverflow);
  EXPECT_EQ(show_r(numeric::ratio_from_i128(kI128Max, kI128Max)), "1");
  EXPECT_EQ(show_r(numeric::ratio_from_i128(-(i128{1} << 63), 1)), "-9223372036854775808");
  EXPECT_EQ(show_r(numeric::ratio_from_i128(i128{1} << 63, -1)), "-9223372036854775808");
  EXPECT_EQ(show_r(numeric::ratio_from_i128(i128{1} << 63, 1)), kOverflow);
  EXPECT_EQ(show_r(numeric::ratio_from_i128(6, -4)), "-3/2");
  EXPECT_EQ(show_r(numeric::ratio_from_i128(0, -4)), "0");
  EXPECT_EQ(show_r(numeric::ratio_from_i128(1, 0)), kDivZero);
  EXPECT_EQ(show_r(numeric::ratio_from_i128(kI128Min + 1, 1)), kOverflow);

  // exact_step answers false when the step's result cannot be held: kI128Max + 1 and kI128Min * -1
  // both exceed the i128 range. On success it updates acc in place, so 1/3 - 1/6 leaves 1/6, which
  // fraction_value turns into a Ratio.
  numeric::Fraction acc{kI128Max, 1};
  EXPECT_FALSE(numeric::exact_step(numeric::ExactOp::Add, acc, numeric::Fraction{1, 1}));
  acc = numeric::Fraction{kI128Min, 1};
  EXPECT_FALSE(numeric::exact_step(numeric::ExactOp::Mul, acc, numeric::Fraction{-1, 1}));
  acc = numeric::Fraction{1, 3};
  ASSERT_TRUE(numeric::exact_step(numeric::ExactOp::Sub, acc, numeric::Fraction{1, 6}));
  EXPECT_EQ(show_r(numeric::fraction_value(acc)), "1/6");
}

// The natives reached from programs, the arithmetic ones also as values (not compiled to
// instructions).
TEST(NumericNativesSourceTest, OperatorsAsValues) {
  // Binding an operator to the local f makes each call go through the native as a value. The
  // results can therefore differ from inline forms, as the mod row notes.
  Runtime rt;
  const struct {
    const char* src;
    const char* expect;
  } cases[] = {
      {"(let [f +] (f 9223372036854775807 1))", "error: Type error: ratio overflow"},
      {"(let [f +] (f 9223372036854775807 1 -1))", "9223372036854775807"},
      {"(let [f /] (f 6 4))", "3/2"},
      {"(let [f /] (f 1 0))", "error: Division by zero"},
      {"(let [f quot] (f 1 0))", "error: Value error: division by zero"},
      {"(let [f <] (f 1 2 3))", "true"},
      {"(let [f =] (f 1 1.0 1))", "true"},
      {"(let [f *] (f 2/3 3/2))", "1"},
      {"(let [f -] (f -9223372036854775808))", "-9223372036854775808"},
      {"(let [f pi] (f 1 2))", "3.141592653589793"},
      {"(let [f mod] (f -7 2))", "1"},  // an inline (mod ...) truncates instead
      {"(let [x (floor -1.5)] [(float? x) (= x -2)])", "[true true]"},
      {"(let [f <] (f 1 (NaN)))", "error: Type error: invalid float"},
      {"(= (NaN) (NaN))", "false"},
      {"(bit-shift-right 1 -1)", "0"},
      {"(gcd -12 18)", "6"},
      {"(numerator 2.0)", "error: Type error: numerator requires a ratio or integer"},
  };
  // Each source string is evaluated in the same Runtime, so earlier cases could affect later ones.
  // A value is printed with value_to_pr_string, and an error gets the same "error: " prefix as
  // show.
  for (const auto& c : cases) {
    auto r = rt.eval_str(c.src);
    const std::string got =
        r.is_ok() ? value_to_pr_string(rt.vm(), *r) : "error: " + r.error().display();
    EXPECT_EQ(got, c.expect) << c.src;
  }
}

}  // namespace
}  // namespace tarvolk::vm
