// The numeric tower of the machine instructions (Int wrap-around, exact 128-bit Ratio
// arithmetic with "ratio overflow", floats, orderings) and VM::values_equal, the language's
// structural equality. Nothing here allocates or collects.
// Tested by tests/cpp/interp/numeric_test.cpp.
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/vm/equality_rules.h"
#include "core/vm/equality_walk.h"
#include "core/vm/numeric.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

using numeric::ExactOp;
using numeric::Fraction;
using numeric::i128;
using numeric::is_number;
using numeric::number_to_ratio;
using numeric::ratio_from_i128;
using numeric::ratio_overflow;

constexpr int64_t kMinInt = INT64_MIN;

VMError expected_numbers() { return VMError::type_error("expected numbers"); }

// Two's-complement wrap-around without signed overflow.
inline int64_t wrap(uint64_t u) { return static_cast<int64_t>(u); }
inline int64_t wrap_add(int64_t a, int64_t b) {
  return wrap(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return wrap(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrap_mul(int64_t a, int64_t b) {
  return wrap(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

Result<VMValue, VMError> exact(ExactOp op, const Fraction& a, const Fraction& b) {
  i128 num, den;
  if (op == ExactOp::Mul) {
    // |parts| <= 2^63, so each product stays within 2^126.
    num = a.n * b.n;
    den = a.d * b.d;
  } else {
    const i128 x = a.n * b.d;
    const i128 y = b.n * a.d;
    const bool overflow = op == ExactOp::Add ? __builtin_add_overflow(x, y, &num)
                                             : __builtin_sub_overflow(x, y, &num);
    if (overflow) return Err(ratio_overflow());
    den = a.d * b.d;
  }
  return ratio_from_i128(num, den);
}

Result<VMValue, VMError> arith(ExactOp op, const VMValue& a, const VMValue& b) {
  if (a.is_int() && b.is_int()) {
    const int64_t x = a.int_value(), y = b.int_value();
    switch (op) {
      case ExactOp::Add:
        return Ok(VMValue::integer(wrap_add(x, y)));
      case ExactOp::Sub:
        return Ok(VMValue::integer(wrap_sub(x, y)));
      case ExactOp::Mul:
        return Ok(VMValue::integer(wrap_mul(x, y)));
    }
  }
  if (!is_number(a) || !is_number(b)) return Err(expected_numbers());
  if (a.is_float() || b.is_float()) {
    return Ok(VMValue::floating(numeric::float_step(op, *a.as_float(), *b.as_float())));
  }
  return exact(op, *number_to_ratio(a), *number_to_ratio(b));
}

// The exact quotient of two Int/Ratio operands.
Result<VMValue, VMError> exact_div(const Fraction& a, const Fraction& b) {
  if (b.n == 0) return Err(VMError::division_by_zero());
  return ratio_from_i128(a.n * b.d, a.d * b.n);
}

enum class Ord : int8_t { Less = -1, Equal = 0, Greater = 1 };
enum class Test : uint8_t { Lt, Le, Gt, Ge };

bool apply_test(Test t, Ord o) {
  switch (t) {
    case Test::Lt:
      return o == Ord::Less;
    case Test::Le:
      return o != Ord::Greater;
    case Test::Gt:
      return o == Ord::Greater;
    case Test::Ge:
      return o != Ord::Less;
  }
  return false;
}

bool float_test(Test t, double x, double y) {
  switch (t) {
    case Test::Lt:
      return x < y;
    case Test::Le:
      return x <= y;
    case Test::Gt:
      return x > y;
    case Test::Ge:
      return x >= y;
  }
  return false;
}

// VM::compare_ratio: a Float on either side compares as floats (a NaN is "invalid float"),
// everything else exactly by cross-multiplication.
Result<bool, VMError> compare_ratio(const VMValue& a, const VMValue& b, Test t) {
  if (a.is_float() || b.is_float()) {
    const std::optional<double> x = a.as_float(), y = b.as_float();
    if (!x || !y) return Err(expected_numbers());
    if (std::isnan(*x) || std::isnan(*y)) return Err(VMError::type_error("invalid float"));
    const Ord o = *x < *y ? Ord::Less : (*x > *y ? Ord::Greater : Ord::Equal);
    return Ok(apply_test(t, o));
  }
  const std::optional<Fraction> pa = number_to_ratio(a), pb = number_to_ratio(b);
  if (!pa || !pb) return Err(expected_numbers());
  return Ok(apply_test(t, static_cast<Ord>(numeric::compare_fractions(*pa, *pb))));
}

Result<bool, VMError> compare(const VMValue& a, const VMValue& b, Test t) {
  if (a.is_int() && b.is_int()) {
    const int64_t x = a.int_value(), y = b.int_value();
    const Ord o = x < y ? Ord::Less : (x > y ? Ord::Greater : Ord::Equal);
    return Ok(apply_test(t, o));
  }
  if ((a.is_float() || a.is_int()) && (b.is_float() || b.is_int())) {
    // Float with Float, Int with Float: IEEE comparison, false whenever a NaN is involved.
    return Ok(float_test(t, *a.as_float(), *b.as_float()));
  }
  return compare_ratio(a, b, t);
}

}  // namespace

// =============================================================================================
// Arithmetic
// =============================================================================================

Result<VMValue, VMError> VM::binary_add(VMValue a, VMValue b) { return arith(ExactOp::Add, a, b); }
Result<VMValue, VMError> VM::binary_sub(VMValue a, VMValue b) { return arith(ExactOp::Sub, a, b); }
Result<VMValue, VMError> VM::binary_mul(VMValue a, VMValue b) { return arith(ExactOp::Mul, a, b); }

Result<VMValue, VMError> VM::binary_div(VMValue a, VMValue b) {
  if (!is_number(a) || !is_number(b)) return Err(expected_numbers());
  if (a.is_int() && b.is_int()) {
    const int64_t x = a.int_value(), y = b.int_value();
    if (y == 0) return Err(VMError::division_by_zero());
    // The smallest Int divided by -1 is 2^63: outside the Int range, like every other exact
    // quotient that does not fit (and the plain operator would trap).
    if (x == kMinInt && y == -1) return Err(ratio_overflow());
    if (x % y == 0) return Ok(VMValue::integer(x / y));
    return ratio_from_i128(x, y);
  }
  if (a.is_ratio() && b.is_float()) {
    const double y = b.float_value();
    if (y == 0.0) return Err(VMError::division_by_zero());  // 0.0 and -0.0
    return Ok(VMValue::floating(*a.as_float() / y));
  }
  if (a.is_float() || b.is_float()) return Ok(VMValue::floating(*a.as_float() / *b.as_float()));
  return exact_div(*number_to_ratio(a), *number_to_ratio(b));
}

Result<VMValue, VMError> VM::binary_rem(VMValue a, VMValue b) {
  const bool a_ok = a.is_int() || a.is_float();
  const bool b_ok = b.is_int() || b.is_float();
  if (!a_ok || !b_ok) return Err(expected_numbers());
  if (a.is_int() && b.is_int()) {
    const int64_t x = a.int_value(), y = b.int_value();
    if (y == 0) return Err(VMError::division_by_zero());
    // x % -1 is 0 for every x; the plain operator traps for the smallest Int.
    if (y == -1) return Ok(VMValue::integer(0));
    return Ok(VMValue::integer(x % y));
  }
  return Ok(VMValue::floating(std::fmod(*a.as_float(), *b.as_float())));
}

Result<VMValue, VMError> VM::unary_neg(VMValue a) {
  if (a.is_int()) return Ok(VMValue::integer(wrap_sub(0, a.int_value())));
  if (a.is_float()) return Ok(VMValue::floating(-a.float_value()));
  if (a.is_ratio()) {
    const Fraction p = *number_to_ratio(a);
    return ratio_from_i128(-p.n, p.d);
  }
  return Err(VMError::type_error("expected number"));
}

Result<bool, VMError> VM::compare_lt(VMValue a, VMValue b) { return compare(a, b, Test::Lt); }
Result<bool, VMError> VM::compare_le(VMValue a, VMValue b) { return compare(a, b, Test::Le); }
Result<bool, VMError> VM::compare_gt(VMValue a, VMValue b) { return compare(a, b, Test::Gt); }
Result<bool, VMError> VM::compare_ge(VMValue a, VMValue b) { return compare(a, b, Test::Ge); }

// =============================================================================================
// Equality
// =============================================================================================
//
// The walk is EqualityWalk (equality_walk.h) under LanguageRules (equality_rules.h): any
// nesting depth, shared structure at the cost of its distinct pairs, sets and maps matched
// through a hash that agrees with `=` (a member may equal a member that is not the same
// object).

bool VM::values_equal(VMValue a, VMValue b) {
  // Immediate values need no walk.
  if (!a.is_heap_ref() || !b.is_heap_ref()) return LanguageRules::scalars(a, b);
  return EqualityWalk<LanguageRules>(heap_).values(a, b);
}

// The walk's tables and stack grow with the values (a frame per level of nesting): where code
// runs it, they meet the budget as inside the native `=` (with_room), and a comparison that
// opens no frame costs what it did: only two collections enter the budget's scope.
std::optional<bool> VM::equal_within_budget(VMValue a, VMValue b) {
  const auto scoped = [](auto&& compare) {
    memory::FailScope may_fail(true);
    return compare();
  };
  const VMValue held[2] = {a, b};
  return with_room(held,
                   [&] { return EqualityWalk<LanguageRules>(heap_).values_in(a, b, scoped); });
}

}  // namespace tarvolk::vm
