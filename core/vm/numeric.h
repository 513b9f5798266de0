// Exact-number helpers shared by the machine's arithmetic instructions and the numeric
// natives: Int/Ratio operands as 128-bit fractions, overflow-checked 128-bit steps, and the
// normalisation of a 128-bit fraction into an Int or a reduced Ratio ("ratio overflow" when it
// leaves 64 bits). Nothing here allocates; every function is defined for every input (no
// signed overflow, no division by zero). Tested by tests/cpp/natives/numeric_test.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "core/support/result.h"
#include "core/vm/error.h"
#include "core/vm/value.h"

namespace tarvolk::vm::numeric {

using i128 = __int128;
using u128 = unsigned __int128;

// An exact working value n/d. Built from machine numbers d is positive; the steps below keep
// it so (a Ratio constant with a zero denominator gives d = 0, which the steps carry without
// dividing by it and ratio_from_i128 reports as a division by zero).
struct Fraction {
  i128 n = 0;
  i128 d = 1;
};

inline bool is_number(const VMValue& v) { return v.is_int() || v.is_float() || v.is_ratio(); }

// An Int n as n/1, a Ratio as its numerator over its denominator with the sign moved onto the
// numerator; nothing for any other value.
inline std::optional<Fraction> number_to_ratio(const VMValue& v) {
  if (v.is_int()) return Fraction{v.int_value(), 1};
  if (v.is_ratio()) {
    i128 n = v.numer(), d = v.denom();  // 64-bit parts: negating them in 128 bits is safe
    if (d < 0) {
      n = -n;
      d = -d;
    }
    return Fraction{n, d};
  }
  return std::nullopt;
}

// |x| without overflow (|INT128_MIN| = 2^127 fits the unsigned type).
inline u128 abs_u128(i128 x) {
  return x < 0 ? static_cast<u128>(0) - static_cast<u128>(x) : static_cast<u128>(x);
}

// Euclid's greatest common divisor; gcd(0, 0) is 0.
inline u128 gcd_u128(u128 a, u128 b) {
  while (b != 0) {
    const u128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Divides both parts by their common factor (the denominator stays positive).
inline void reduce(Fraction& f) {
  if (f.d == 1) return;
  const u128 g = gcd_u128(abs_u128(f.n), abs_u128(f.d));
  if (g > 1) {  // g > 1 divides without overflow; g = 0 only for 0/0
    f.n /= static_cast<i128>(g);
    f.d /= static_cast<i128>(g);
  }
}

enum class ExactOp : uint8_t { Add, Sub, Mul };

// x op y on floats.
inline double float_step(ExactOp op, double x, double y) {
  switch (op) {
    case ExactOp::Add:
      return x + y;
    case ExactOp::Sub:
      return x - y;
    case ExactOp::Mul:
      return x * y;
  }
  return x;
}

// acc op x in 128-bit arithmetic, reduced; false when an intermediate value leaves 128 bits
// (acc is then left in an arbitrary state).
inline bool exact_step(ExactOp op, Fraction& acc, const Fraction& x) {
  i128 n, d;
  if (op == ExactOp::Mul) {
    if (__builtin_mul_overflow(acc.n, x.n, &n) || __builtin_mul_overflow(acc.d, x.d, &d)) {
      return false;
    }
  } else if (acc.d == 1 && x.d == 1) {
    const bool ovf = op == ExactOp::Add ? __builtin_add_overflow(acc.n, x.n, &n)
                                        : __builtin_sub_overflow(acc.n, x.n, &n);
    if (ovf) return false;
    d = 1;
  } else {
    i128 a, b;
    if (__builtin_mul_overflow(acc.n, x.d, &a) || __builtin_mul_overflow(x.n, acc.d, &b) ||
        __builtin_mul_overflow(acc.d, x.d, &d)) {
      return false;
    }
    const bool ovf =
        op == ExactOp::Add ? __builtin_add_overflow(a, b, &n) : __builtin_sub_overflow(a, b, &n);
    if (ovf) return false;
  }
  acc.n = n;
  acc.d = d;
  reduce(acc);
  return true;
}

inline VMError ratio_overflow() { return VMError::type_error("ratio overflow"); }

// A 128-bit fraction as a machine number: lowest terms, positive denominator, an Int when the
// denominator is 1. TypeError "ratio overflow" when the numerator leaves [-2^63, 2^63 - 1] or
// the denominator exceeds 2^63 - 1; DivisionByZero for a zero denominator. Works on the
// magnitudes, so every pair of 128-bit inputs (the extremes included) is handled.
inline Result<VMValue, VMError> ratio_from_i128(i128 n, i128 d) {
  if (d == 0) return Err(VMError::division_by_zero());
  const bool negative = (n < 0) != (d < 0);
  u128 un = abs_u128(n), ud = abs_u128(d);
  const u128 g = gcd_u128(un, ud);
  if (g > 1) {
    un /= g;
    ud /= g;
  }
  constexpr u128 kMax = static_cast<u128>(INT64_MAX);
  if (ud > kMax || un > (negative ? kMax + 1 : kMax)) return Err(ratio_overflow());
  const uint64_t mag = static_cast<uint64_t>(un);
  // Two's-complement negation in unsigned arithmetic: 2^63 becomes the smallest Int.
  const int64_t num = static_cast<int64_t>(negative ? 0 - mag : mag);
  if (ud == 1) return Ok(VMValue::integer(num));
  return Ok(VMValue::ratio(num, static_cast<int64_t>(ud)));
}

inline Result<VMValue, VMError> fraction_value(const Fraction& f) { return ratio_from_i128(f.n, f.d); }

// -1, 0 or 1 as a.n/a.d compares with b.n/b.d, for fractions built from machine numbers
// (64-bit parts, so the cross products fit 128 bits).
inline int compare_fractions(const Fraction& a, const Fraction& b) {
  const i128 l = a.n * b.d, r = b.n * a.d;
  return l < r ? -1 : (l > r ? 1 : 0);
}

}  // namespace tarvolk::vm::numeric
