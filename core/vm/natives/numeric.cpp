// The numeric natives: exact variadic arithmetic over Int and Ratio with Float contagion,
// equality and the ordering chains, the integer natives (quot, rem, mod, gcd, lcm, parity,
// bit operations, numerator, denominator), the C mathematics library functions and the five
// constants. None allocates: every result is an immediate value.
// Tested by tests/cpp/natives/numeric_test.cpp.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/vm/natives/args.h"
#include "core/vm/numeric.h"

namespace tarvolk::vm {

using namespace natives;
using numeric::ExactOp;
using numeric::Fraction;
using numeric::number_to_ratio;

namespace {

inline VMError type_error(std::string_view text) { return VMError::type_error(text); }

// =============================================================================================
// + - *
// =============================================================================================
//
// A single Float among the operands makes the whole operation a Float fold (every argument
// converted, left to right). Otherwise the working value is an exact 128-bit fraction reduced
// after every operand; only the final value must fit 64 bits ("ratio overflow" otherwise, also
// when an intermediate value leaves 128 bits).

bool has_float(Args args) {
  for (const VMValue& v : args) {
    if (v.is_float()) return true;
  }
  return false;
}

NativeResult float_fold(ExactOp op, Args args, double acc, size_t from, std::string_view message) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::optional<double> x = args[i].as_float();
    if (!x) return Err(type_error(message));
    acc = numeric::float_step(op, acc, *x);
  }
  return Ok(VMValue::floating(acc));
}

NativeResult exact_fold(ExactOp op, Args args, Fraction acc, size_t from, std::string_view message) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::optional<Fraction> x = number_to_ratio(args[i]);
    if (!x) return Err(type_error(message));
    if (!numeric::exact_step(op, acc, *x)) return Err(numeric::ratio_overflow());
  }
  return numeric::fraction_value(acc);
}

// +, * and - with at least two arguments (and + and * with any count).
NativeResult arith(ExactOp op, Args args, std::string_view message) {
  const bool sub = op == ExactOp::Sub;
  if (args.empty()) return Ok(VMValue::integer(op == ExactOp::Mul ? 1 : 0));
  if (has_float(args)) {
    if (sub) {
      const std::optional<double> first = args[0].as_float();
      if (!first) return Err(type_error(message));
      return float_fold(op, args, *first, 1, message);
    }
    return float_fold(op, args, op == ExactOp::Mul ? 1.0 : 0.0, 0, message);
  }
  if (sub) {
    const std::optional<Fraction> first = number_to_ratio(args[0]);
    if (!first) return Err(type_error(message));
    return exact_fold(op, args, *first, 1, message);
  }
  return exact_fold(op, args, Fraction{op == ExactOp::Mul ? 1 : 0, 1}, 0, message);
}

// =============================================================================================
// /
// =============================================================================================

// a / b: a Float on either side divides as Floats (a zero divisor of either sign is a division
// by zero); otherwise exactly.
NativeResult divide_two(const VMValue& a, const VMValue& b) {
  if (a.is_int() && b.is_int()) {
    const int64_t x = a.int_value(), y = b.int_value();
    if (y == 0) return Err(VMError::division_by_zero());
    // The smallest Int over -1 leaves the Int range: the general path reports it.
    if (y != -1 && x % y == 0) return Ok(VMValue::integer(x / y));
  }
  if (a.is_float() || b.is_float()) {
    const std::optional<double> x = a.as_float();
    if (!x) return Err(type_error("/ requires numbers"));
    const std::optional<double> y = b.as_float();
    if (!y) return Err(type_error("/ requires numbers"));
    if (*y == 0.0) return Err(VMError::division_by_zero());
    return Ok(VMValue::floating(*x / *y));
  }
  const std::optional<Fraction> p = number_to_ratio(a);
  const std::optional<Fraction> r = number_to_ratio(b);
  if (!p || !r) return Err(type_error("/ requires numbers"));
  if (r->n == 0) return Err(VMError::division_by_zero());
  // 64-bit parts: both products fit 128 bits.
  return numeric::ratio_from_i128(p->n * r->d, p->d * r->n);
}

// 1 / x; a Float divides without a zero test ((/ 0.0) is infinity).
NativeResult divide_one(const VMValue& x) {
  if (x.is_float()) return Ok(VMValue::floating(1.0 / x.float_value()));
  return divide_two(VMValue::integer(1), x);
}

// =============================================================================================
// Ordering
// =============================================================================================

// -1, 0 or 1. A Float on either side compares as Floats (a NaN is "invalid float"); Ints and
// Ratios compare exactly by cross-multiplication.
Result<int, VMError> compare_numbers(const VMValue& a, const VMValue& b) {
  if (a.is_int() && b.is_int()) {
    const int64_t x = a.int_value(), y = b.int_value();
    return Ok(x < y ? -1 : (x > y ? 1 : 0));
  }
  if (a.is_float() || b.is_float()) {
    const std::optional<double> x = a.as_float(), y = b.as_float();
    if (!x || !y) return Err(type_error("comparison requires numbers"));
    if (std::isnan(*x) || std::isnan(*y)) return Err(type_error("invalid float"));
    return Ok(*x < *y ? -1 : (*x > *y ? 1 : 0));
  }
  const std::optional<Fraction> p = number_to_ratio(a), q = number_to_ratio(b);
  if (!p || !q) return Err(type_error("comparison requires numbers"));
  return Ok(numeric::compare_fractions(*p, *q));
}

// True when every adjacent pair's order satisfies `holds`; stops at the first pair that
// does not (later arguments are not examined) or fails to compare.
template <class Holds>
NativeResult order_chain(Args args, Holds holds) {
  for (size_t i = 1; i < args.size(); ++i) {
    const int ord = TVK_TRY(compare_numbers(args[i - 1], args[i]));
    if (!holds(ord)) return Ok(VMValue::boolean(false));
  }
  return Ok(VMValue::boolean(true));
}

// =============================================================================================
// Integer helpers
// =============================================================================================

struct IntPair {
  int64_t a, b;
};

// Exactly two Int arguments.
Result<IntPair, VMError> two_ints(Args args, std::string_view message) {
  TVK_TRY(exactly(args, 2));
  if (!args[0].is_int() || !args[1].is_int()) return Err(type_error(message));
  return Ok(IntPair{args[0].int_value(), args[1].int_value()});
}

// Exactly one Int argument.
Result<int64_t, VMError> one_int(Args args, std::string_view message) {
  TVK_TRY(exactly(args, 1));
  return expect_int(args[0], message);
}

VMError division_by_zero_value() { return VMError::value_error("division by zero"); }

uint64_t magnitude(int64_t x) {
  return x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
}

// gcd of the magnitudes, in unsigned arithmetic so that the smallest Int takes part with its
// true magnitude 2^63 (which is also the one result that does not fit an Int: the gcd of the
// smallest Int with 0 or with itself).
uint64_t gcd_helper(int64_t a, int64_t b) {
  uint64_t x = magnitude(a), y = magnitude(b);
  while (y != 0) {
    const uint64_t t = x % y;
    x = y;
    y = t;
  }
  return x;
}

// The integer natives never wrap: a true result outside the Int range fails with
// "<name> integer overflow".
VMError integer_overflow(std::string_view name) {
  std::string text(name);
  text += " integer overflow";
  return VMError::value_error(std::move(text));
}

// The non-negative magnitude `u` as an Int, or the native's overflow error.
NativeResult magnitude_result(uint64_t u, std::string_view name) {
  if (u > static_cast<uint64_t>(INT64_MAX)) return Err(integer_overflow(name));
  return Ok(VMValue::integer(static_cast<int64_t>(u)));
}

// Wrapping two's-complement conversion.
int64_t wrap(uint64_t u) { return static_cast<int64_t>(u); }

// =============================================================================================
// Float functions
// =============================================================================================

template <class F>
NativeResult float1(Args args, std::string_view message, F f) {
  TVK_TRY(exactly(args, 1));
  const std::optional<double> x = args[0].as_float();
  if (!x) return Err(type_error(message));
  return Ok(VMValue::floating(f(*x)));
}

template <class F>
NativeResult float2(Args args, std::string_view message, F f) {
  TVK_TRY(exactly(args, 2));
  const std::optional<double> x = args[0].as_float();
  if (!x) return Err(type_error(message));
  const std::optional<double> y = args[1].as_float();
  if (!y) return Err(type_error(message));
  return Ok(VMValue::floating(f(*x, *y)));
}

double asinh_formula(double x) {
  const double ax = std::fabs(x);
  const double inv = 1.0 / ax;
  return std::copysign(std::log1p(ax + ax / (std::hypot(1.0, inv) + inv)), x);
}

double acosh_formula(double x) {
  if (x < 1.0) return std::nan("");
  return std::log(x + std::sqrt(x - 1.0) * std::sqrt(x + 1.0));
}

double atanh_formula(double x) { return 0.5 * std::log1p(2.0 * x / (1.0 - x)); }

// The quiet NaN with sign bit 0 and only the top fraction bit set.
constexpr uint64_t kQuietNanBits = 0x7ff8000000000000ull;

}  // namespace

// =============================================================================================
// Arithmetic natives
// =============================================================================================

NativeResult native_add(VM&, Args args) {
  if (args.size() == 2 && args[0].is_int() && args[1].is_int()) {
    int64_t r;
    if (__builtin_add_overflow(args[0].int_value(), args[1].int_value(), &r)) {
      return Err(numeric::ratio_overflow());
    }
    return Ok(VMValue::integer(r));
  }
  return arith(ExactOp::Add, args, "+ requires numbers");
}

NativeResult native_sub(VM&, Args args) {
  if (args.size() == 2 && args[0].is_int() && args[1].is_int()) {
    int64_t r;
    if (__builtin_sub_overflow(args[0].int_value(), args[1].int_value(), &r)) {
      return Err(numeric::ratio_overflow());
    }
    return Ok(VMValue::integer(r));
  }
  if (args.size() == 1) {
    const VMValue x = args[0];
    // An Int negates with wrap-around: the smallest Int is its own negation.
    if (x.is_int()) return Ok(VMValue::integer(wrap(uint64_t{0} - static_cast<uint64_t>(x.int_value()))));
    if (x.is_float()) return Ok(VMValue::floating(-x.float_value()));
    if (const std::optional<Fraction> f = number_to_ratio(x)) {
      return numeric::ratio_from_i128(-f->n, f->d);
    }
    return Err(type_error("- requires numbers"));
  }
  return arith(ExactOp::Sub, args, "- requires numbers");
}

NativeResult native_mul(VM&, Args args) {
  if (args.size() == 2 && args[0].is_int() && args[1].is_int()) {
    int64_t r;
    if (__builtin_mul_overflow(args[0].int_value(), args[1].int_value(), &r)) {
      return Err(numeric::ratio_overflow());
    }
    return Ok(VMValue::integer(r));
  }
  return arith(ExactOp::Mul, args, "* requires numbers");
}

// (/ x) is the reciprocal; otherwise a left fold of divide_two, each step promoting to Float
// only when one of its own operands is a Float.
NativeResult native_div(VM&, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args.size() == 1) return divide_one(args[0]);
  VMValue acc = args[0];
  for (size_t i = 1; i < args.size(); ++i) acc = TVK_TRY(divide_two(acc, args[i]));
  return Ok(acc);
}

// Language equality of every adjacent pair; never fails.
NativeResult native_eq(VM& vm, Args args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!vm.values_equal(args[i - 1], args[i])) return Ok(VMValue::boolean(false));
  }
  return Ok(VMValue::boolean(true));
}

NativeResult native_lt(VM&, Args args) {
  return order_chain(args, [](int o) { return o < 0; });
}
NativeResult native_le(VM&, Args args) {
  return order_chain(args, [](int o) { return o <= 0; });
}
NativeResult native_gt(VM&, Args args) {
  return order_chain(args, [](int o) { return o > 0; });
}
NativeResult native_ge(VM&, Args args) {
  return order_chain(args, [](int o) { return o >= 0; });
}

// =============================================================================================
// Integer natives
// =============================================================================================

// Truncating quotient; the smallest Int over -1 (2^63) does not fit an Int.
NativeResult native_quot(VM&, Args args) {
  const auto [a, b] = TVK_TRY(two_ints(args, "quot requires integers"));
  if (b == 0) return Err(division_by_zero_value());
  if (b == -1 && a == INT64_MIN) return Err(integer_overflow("quot"));
  return Ok(VMValue::integer(a / b));
}

// Remainder of the truncating division (sign of the dividend); anything rem -1 is 0.
NativeResult native_rem(VM&, Args args) {
  const auto [a, b] = TVK_TRY(two_ints(args, "rem requires integers"));
  if (b == 0) return Err(division_by_zero_value());
  if (b == -1) return Ok(VMValue::integer(0));
  return Ok(VMValue::integer(a % b));
}

// Floored modulo: 0 or the sign of the divisor. Computed as the truncating remainder moved
// by one divisor when the signs differ, which is ((a rem b) + b) rem b without its
// intermediate overflow (r and b then have opposite signs, so r + b fits).
NativeResult native_mod(VM&, Args args) {
  const auto [a, b] = TVK_TRY(two_ints(args, "mod requires integers"));
  if (b == 0) return Err(division_by_zero_value());
  if (b == -1) return Ok(VMValue::integer(0));
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return Ok(VMValue::integer(r));
}

NativeResult native_gcd(VM&, Args args) {
  const auto [a, b] = TVK_TRY(two_ints(args, "gcd requires integers"));
  return magnitude_result(gcd_helper(a, b), "gcd");
}

// 0 when either is 0; otherwise (|a| / gcd) * |b| on the unsigned magnitudes, which must fit
// an Int.
NativeResult native_lcm(VM&, Args args) {
  const auto [a, b] = TVK_TRY(two_ints(args, "lcm requires integers"));
  if (a == 0 || b == 0) return Ok(VMValue::integer(0));
  const uint64_t g = gcd_helper(a, b);  // at least 1 here
  uint64_t product;
  if (__builtin_mul_overflow(magnitude(a) / g, magnitude(b), &product)) {
    return Err(integer_overflow("lcm"));
  }
  return magnitude_result(product, "lcm");
}

NativeResult native_even(VM&, Args args) {
  if (args.empty() || !args[0].is_int()) return Err(type_error("even? requires an integer"));
  return Ok(VMValue::boolean((args[0].int_value() & 1) == 0));
}

NativeResult native_odd(VM&, Args args) {
  if (args.empty() || !args[0].is_int()) return Err(type_error("odd? requires an integer"));
  return Ok(VMValue::boolean((args[0].int_value() & 1) != 0));
}

NativeResult native_bit_and(VM&, Args args) {
  const auto [a, b] = TVK_TRY(two_ints(args, "bit-and requires integers"));
  return Ok(VMValue::integer(a & b));
}
NativeResult native_bit_or(VM&, Args args) {
  const auto [a, b] = TVK_TRY(two_ints(args, "bit-or requires integers"));
  return Ok(VMValue::integer(a | b));
}
NativeResult native_bit_xor(VM&, Args args) {
  const auto [a, b] = TVK_TRY(two_ints(args, "bit-xor requires integers"));
  return Ok(VMValue::integer(a ^ b));
}
NativeResult native_bit_not(VM&, Args args) {
  const int64_t a = TVK_TRY(one_int(args, "bit-not requires an integer"));
  return Ok(VMValue::integer(~a));
}

// The count is taken modulo 64; bits shifted out are lost.
NativeResult native_bit_shift_left(VM&, Args args) {
  const auto [a, n] = TVK_TRY(two_ints(args, "bit-shift-left requires integers"));
  return Ok(VMValue::integer(wrap(static_cast<uint64_t>(a) << (n & 63))));
}

// Arithmetic shift (copies of the sign bit shifted in), the count modulo 64.
NativeResult native_bit_shift_right(VM&, Args args) {
  const auto [a, n] = TVK_TRY(two_ints(args, "bit-shift-right requires integers"));
  return Ok(VMValue::integer(a >> (n & 63)));
}

NativeResult native_numerator(VM&, Args args) {
  TVK_TRY(exactly(args, 1));
  const VMValue x = args[0];
  if (x.is_ratio()) return Ok(VMValue::integer(x.numer()));
  if (x.is_int()) return Ok(x);
  return Err(type_error("numerator requires a ratio or integer"));
}

NativeResult native_denominator(VM&, Args args) {
  TVK_TRY(exactly(args, 1));
  const VMValue x = args[0];
  if (x.is_ratio()) return Ok(VMValue::integer(x.denom()));
  if (x.is_int()) return Ok(VMValue::integer(1));
  return Err(type_error("denominator requires a ratio or integer"));
}

// =============================================================================================
// Float natives: arguments converted to Float, results always Float, no domain checks
// =============================================================================================

NativeResult native_floor(VM&, Args a) {
  return float1(a, "floor requires a number", [](double x) { return std::floor(x); });
}
NativeResult native_ceil(VM&, Args a) {
  return float1(a, "ceil requires a number", [](double x) { return std::ceil(x); });
}
// Halves away from zero.
NativeResult native_round(VM&, Args a) {
  return float1(a, "round requires a number", [](double x) { return std::round(x); });
}
NativeResult native_pow(VM&, Args a) {
  return float2(a, "pow requires numbers", [](double x, double y) { return std::pow(x, y); });
}
NativeResult native_sqrt(VM&, Args a) {
  return float1(a, "sqrt requires a number", [](double x) { return std::sqrt(x); });
}
NativeResult native_exp(VM&, Args a) {
  return float1(a, "exp requires a number", [](double x) { return std::exp(x); });
}
NativeResult native_log(VM&, Args a) {
  return float1(a, "log requires a number", [](double x) { return std::log(x); });
}
NativeResult native_log2(VM&, Args a) {
  return float1(a, "log2 requires a number", [](double x) { return std::log2(x); });
}
NativeResult native_log10(VM&, Args a) {
  return float1(a, "log10 requires a number", [](double x) { return std::log10(x); });
}
NativeResult native_sin(VM&, Args a) {
  return float1(a, "sin requires a number", [](double x) { return std::sin(x); });
}
NativeResult native_cos(VM&, Args a) {
  return float1(a, "cos requires a number", [](double x) { return std::cos(x); });
}
NativeResult native_tan(VM&, Args a) {
  return float1(a, "tan requires a number", [](double x) { return std::tan(x); });
}
NativeResult native_asin(VM&, Args a) {
  return float1(a, "asin requires a number", [](double x) { return std::asin(x); });
}
NativeResult native_acos(VM&, Args a) {
  return float1(a, "acos requires a number", [](double x) { return std::acos(x); });
}
NativeResult native_atan(VM&, Args a) {
  return float1(a, "atan requires a number", [](double x) { return std::atan(x); });
}
// (atan2 y x)
NativeResult native_atan2(VM&, Args a) {
  return float2(a, "atan2 requires numbers", [](double y, double x) { return std::atan2(y, x); });
}
NativeResult native_sinh(VM&, Args a) {
  return float1(a, "sinh requires a number", [](double x) { return std::sinh(x); });
}
NativeResult native_cosh(VM&, Args a) {
  return float1(a, "cosh requires a number", [](double x) { return std::cosh(x); });
}
NativeResult native_tanh(VM&, Args a) {
  return float1(a, "tanh requires a number", [](double x) { return std::tanh(x); });
}
NativeResult native_asinh(VM&, Args a) { return float1(a, "asinh requires a number", asinh_formula); }
NativeResult native_acosh(VM&, Args a) { return float1(a, "acosh requires a number", acosh_formula); }
NativeResult native_atanh(VM&, Args a) { return float1(a, "atanh requires a number", atanh_formula); }
NativeResult native_hypot(VM&, Args a) {
  return float2(a, "hypot requires numbers", [](double x, double y) { return std::hypot(x, y); });
}

// An Int gives -1, 0 or 1; a Float NaN for NaN and otherwise 1.0 with the sign of x (so -0.0
// gives -1.0); a Ratio is not accepted.
NativeResult native_signum(VM&, Args args) {
  TVK_TRY(exactly(args, 1));
  const VMValue x = args[0];
  if (x.is_int()) {
    const int64_t i = x.int_value();
    return Ok(VMValue::integer(i < 0 ? -1 : (i > 0 ? 1 : 0)));
  }
  if (x.is_float()) {
    const double f = x.float_value();
    if (std::isnan(f)) return Ok(x);
    return Ok(VMValue::floating(std::copysign(1.0, f)));
  }
  return Err(type_error("signum requires a number"));
}

// =============================================================================================
// Constants: arguments ignored, whatever their count
// =============================================================================================

NativeResult native_pi(VM&, Args) { return Ok(VMValue::floating(3.141592653589793)); }
NativeResult native_e(VM&, Args) { return Ok(VMValue::floating(2.718281828459045)); }
NativeResult native_infinity(VM&, Args) { return Ok(VMValue::floating(HUGE_VAL)); }
NativeResult native_neg_infinity(VM&, Args) { return Ok(VMValue::floating(-HUGE_VAL)); }
NativeResult native_nan(VM&, Args) {
  double nan;
  std::memcpy(&nan, &kQuietNanBits, sizeof nan);
  return Ok(VMValue::floating(nan));
}

}  // namespace tarvolk::vm
