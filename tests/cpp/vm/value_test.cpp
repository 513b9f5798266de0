// Tests of machine values: map-key equality and hashing, accessors, diagnostic text, opcode
// words and error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/vm/error.h"
#include "core/vm/opcode.h"
#include "core/vm/value.h"

namespace tarvolk::vm {
namespace {

// Map-key equality compares payload bits rather than numeric value. So 0.0 and -0.0 differ, NaN
// equals itself, and an integer never matches a float or ratio of the same value. A heap reference
// with the same index but another generation also differs, and native indices stay distinct past
// 16 bits (70000 against 70000 - 65536 = 4464).
TEST(VMValueTest, MapKeyEqualityComparesPayloadBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    VMValue a, b;
    bool equal;
  } cases[] = {
      {VMValue::floating(0.0), VMValue::floating(-0.0), false},
      {VMValue::floating(nan), VMValue::floating(nan), true},
      {VMValue::integer(1), VMValue::floating(1.0), false},
      {VMValue::integer(1), VMValue::ratio(1, 1), false},
      {VMValue::ratio(1, 3), VMValue::ratio(1, 3), true},
      {VMValue::ratio(1, 3), VMValue::ratio(1, 4), false},
      {VMValue::heap_ref({3, 1}), VMValue::heap_ref({3, 3}), false},
      {VMValue::symbol({4}), VMValue::keyword({4}), false},
      {VMValue::boolean(false), VMValue::nil(), false},
      {VMValue::native_fn(70000), VMValue::native_fn(70000 - 65536), false},
  };
  for (const Case& c : cases) {
    // debug_text of both values goes into the failure message, so a failing case names its pair.
    EXPECT_EQ(c.a == c.b, c.equal) << debug_text(c.a) << " vs " << debug_text(c.b);
    if (c.equal) {
      // Hashes are compared only for equal pairs, because unequal keys may share a hash.
      EXPECT_EQ(c.a.key_hash(), c.b.key_hash());
    }
  }
}

// Persistent sets and maps use the same bit equality. Inserting NaN twice leaves one element, and
// a map keyed by 0.0 has no entry for -0.0.
TEST(VMValueTest, PersistentSetsUseBitEquality) {
  VMSet s;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  s = s.insert(VMValue::floating(nan)).insert(VMValue::floating(nan));
  EXPECT_EQ(s.size(), 1u);
  VMMap m;
  m = m.insert(VMValue::floating(0.0), VMValue::integer(1));
  EXPECT_FALSE(m.contains(VMValue::floating(-0.0)));
  EXPECT_TRUE(m.contains(VMValue::floating(0.0)));
}

// Only nil and false are falsy; integer 0 is truthy. as_float converts a ratio but gives nothing
// for a heap reference.
TEST(VMValueTest, Accessors) {
  EXPECT_FALSE(VMValue::nil().is_truthy());
  EXPECT_FALSE(VMValue::boolean(false).is_truthy());
  EXPECT_TRUE(VMValue::integer(0).is_truthy());
  EXPECT_DOUBLE_EQ(*VMValue::ratio(1, 3).as_float(), 1.0 / 3.0);
  EXPECT_FALSE(VMValue::heap_ref({1, 1}).as_float());
  EXPECT_EQ(*VMValue::integer(-7).as_int(), -7);
  EXPECT_EQ(VMValue::heap_ref({5, 9}).heap_key(), (HeapKey{5, 9}));
  const VariantInstance v = VariantInstance::make(2, 3, {});
  // The tag packs type id and variant index: 2 * 256 + 3 = 515, which type_id() and
  // variant_index() take apart again.
  EXPECT_EQ(v.tag, 515u);
  EXPECT_EQ(v.type_id(), 2u);
  EXPECT_EQ(v.variant_index(), 3);
}

// Floats print in shortest form: 2.0 as "2" and 1e21 in full digits, and the sign of -0 is kept.
// Symbols, keywords and heap references print their raw keys, the heap key as index "v"
// generation.
TEST(VMValueTest, DiagnosticText) {
  struct Case {
    VMValue v;
    const char* text;
  } cases[] = {
      {VMValue::nil(), "nil"},
      {VMValue::boolean(true), "true"},
      {VMValue::integer(-5), "-5"},
      {VMValue::floating(2.0), "2"},
      {VMValue::floating(0.1), "0.1"},
      {VMValue::floating(1e21), "1000000000000000000000"},
      {VMValue::floating(-0.0), "-0"},
      {VMValue::floating(std::numeric_limits<double>::infinity()), "inf"},
      {VMValue::floating(-std::numeric_limits<double>::infinity()), "-inf"},
      {VMValue::floating(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {VMValue::ratio(1, 3), "1/3"},
      {VMValue::symbol({4}), "sym(InternKey(4))"},
      {VMValue::keyword({4}), ":InternKey(4)"},
      {VMValue::heap_ref({3, 1}), "heap(HeapKey(3v1))"},
      {VMValue::native_fn(12), "native(12)"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.v), c.text);
}

TEST(OpcodeTest, WordLayout) {
  using namespace opcode;
  // The opcode numbers are pinned, with MakeVariant at 42 as the last one, which is why
  // from_u8(43) yields nothing.
  EXPECT_EQ(static_cast<int>(OpCode::Const), 0);
  EXPECT_EQ(static_cast<int>(OpCode::MakeClosure), 29);
  EXPECT_EQ(static_cast<int>(OpCode::MakeVariant), 42);
  EXPECT_EQ(name(OpCode::PerformOp), "PerformOp");
  EXPECT_FALSE(from_u8(43));
  EXPECT_EQ(*from_u8(42), OpCode::MakeVariant);
  const uint32_t w = encode(OpCode::PerformOp, 1, 2, 3);
  // encode puts the opcode in the low byte and a, b, c in the next three: 39 | 1<<8 | 2<<16 |
  // 3<<24.
  EXPECT_EQ(w, 39u | 1u << 8 | 2u << 16 | 3u << 24);
  const Decoded d = decode(w);
  EXPECT_EQ(d.op, 39);
  EXPECT_EQ(d.a, 1);
  EXPECT_EQ(d.b, 2);
  EXPECT_EQ(d.c, 3);
  // x() joins a and b into one 16-bit operand, a low: 1 + 256 * 2 = 513.
  EXPECT_EQ(d.x(), 1 + 256 * 2);
  // A jump offset round-trips as a signed 16-bit value, and encode_x keeps its 16-bit operand
  // apart from c (0xfffe and 7).
  EXPECT_EQ(arg_i16(encode_jump(OpCode::Jump, -1)), -1);
  EXPECT_EQ(arg_u16(encode_x(OpCode::MakeClosure, 0xfffe, 7)), 0xfffe);
  EXPECT_EQ(arg_c(encode_x(OpCode::MakeClosure, 0xfffe, 7)), 7);
}

// Each error's display text, keyword and catchability are checked. Stack underflow, invalid
// opcode, invalid continuation and unhandled effects or operations cannot be caught.
TEST(VMErrorTest, DisplayTextsAndKeywords) {
  struct Case {
    VMError e;
    const char* text;
    // The keyword is what error_type() gives, which can differ from the display wording, as in
    // "arity-error".
    const char* keyword;
    bool catchable;
  } cases[] = {
      {VMError::type_error("expected symbol"), "Type error: expected symbol", "type-error", true},
      {VMError::value_error("x"), "Value error: x", "value-error", true},
      {VMError::stack_underflow(), "Stack underflow", "stack-underflow", false},
      {VMError::invalid_opcode(200), "Invalid opcode: 200", "invalid-opcode", false},
      {VMError::undefined_global("x"), "Undefined variable: x", "undefined-variable", true},
      {VMError::not_callable(), "Value is not callable", "not-callable", true},
      {VMError::arity_mismatch(2, 3), "Wrong number of arguments: expected 2, got 3",
       "arity-error", true},
      {VMError::arity_mismatch(300, 257), "Wrong number of arguments: expected 44, got 1",
       "arity-error", true},
      {VMError::index_out_of_bounds(-1, 4), "Index -1 out of bounds for length 4",
       "index-out-of-bounds", true},
      {VMError::invalid_continuation(), "Invalid continuation", "invalid-continuation", false},
      {VMError::effect_not_handled(3, std::nullopt), "Unhandled effect: effect #3",
       "effect-not-handled", false},
      {VMError::effect_not_handled(3, "E"), "Unhandled effect: E", "effect-not-handled", false},
      {VMError::operation_not_handled(3, "E", "op"), "Unhandled operation 'E/op' ",
       "operation-not-handled", false},
      {VMError::operation_not_handled(3, std::nullopt, "op"),
       "Unhandled operation 'op' on effect #3", "operation-not-handled", false},
      {VMError::division_by_zero(), "Division by zero", "division-by-zero", true},
      {VMError::assertion_failed("no"), "Assertion failed: no", "assertion-failed", true},
      {VMError::no_matching_clause(), "No matching clause", "no-matching-clause", true},
  };
  for (const Case& c : cases) {
    // The arity case shows counts in their low 8 bits: 300 becomes 44 and 257 becomes 1.
    EXPECT_EQ(c.e.display(), c.text);
    EXPECT_EQ(c.e.error_type(), c.keyword);
    EXPECT_EQ(c.e.is_catchable(), c.catchable) << c.text;
  }
  // A rich error with no location and an empty stack trace displays just the inner error's text.
  RichVMError rich{VMError::division_by_zero(), std::nullopt, {}};
  EXPECT_EQ(rich.display(), "Division by zero");
}

}  // namespace
}  // namespace tarvolk::vm
