// Number classification of the reader: every atom rule with its boundaries.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "core/reader.h"

namespace tarvolk {
namespace {

// Printed form of one read token: "int 5", "ratio 1/2", "float 1.5", "symbol ns|name",
// "ERR <message>".
std::string classify(std::string_view src) {
  // The whole source is read, not just one atom, so input that yields zero or several forms shows
  // as "forms: N" rather than as a classification. Errors show only the bare reader message,
  // without the "Reader error: " prefix that display() adds.
  auto r = Reader(src).read_all();
  if (r.is_err()) return "ERR " + *r.error().reader_message();
  if (r.value().size() != 1) return "forms: " + std::to_string(r.value().size());
  // strip_meta removes the span wrapper that the reader puts around each top-level form, so kind()
  // and the accessors below see the atom itself.
  const Value& v = r.value()[0].strip_meta();
  switch (v.kind()) {
    case ValueKind::Int:
      return "int " + std::to_string(v.as_int());
    case ValueKind::Ratio:
      // The numerator and denominator are printed separately, so each row pins the exact stored
      // pair. For example, "2/-4" must give -1 and 2, which shows the ratio is reduced and the
      // sign is moved to the numerator.
      return "ratio " + std::to_string(v.as_ratio().numer) + "/" +
             std::to_string(v.as_ratio().denom);
    case ValueKind::Float:
      // Floats go through debug_string, so expected texts such as "5.0", "0.0000001" or "inf" fix
      // the printer's digit format as well as the value.
      return "float " + v.debug_string();
    case ValueKind::Symbol: {
      // A namespaced symbol prints as "ns|name" so the split point is visible: "1/2/3" gives
      // "1|2/3", split at the first slash only.
      auto ns = v.as_symbol().ns();
      return "symbol " + (ns ? std::string(*ns) + "|" : std::string()) +
             std::string(v.as_symbol().name());
    }
    default:
      // nil and booleans land here, printed as type name then text, e.g. "nil nil" and "bool
      // true".
      return std::string(v.type_name()) + " " + v.debug_string();
  }
}

// One table row: source text and the exact string classify must return for it.
struct Case {
  const char* in;
  const char* out;
};

TEST(ReaderNumbers, Classification) {
  // Overflow is handled differently by syntax. A decimal integer past the int64 range reads as a
  // symbol. Hex and radix literals past that range are errors. "-0x1" and "-16rff" are symbols
  // because a sign may not come before the prefix.
  const Case cases[] = {
      // decimal integers
      {"0", "int 0"},
      {"-5", "int -5"},
      {"+5", "int 5"},
      {"007", "int 7"},
      {"9223372036854775807", "int 9223372036854775807"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"9223372036854775808", "symbol 9223372036854775808"},
      {"-9223372036854775809", "symbol -9223372036854775809"},
      {"99999999999999999999999", "symbol 99999999999999999999999"},
      {"+", "symbol +"},
      {"-", "symbol -"},
      {"+-5", "symbol +-5"},
      {"--5", "symbol --5"},
      {"5a", "symbol 5a"},
      // ratios: reduced, sign on the numerator, always a ratio
      {"1/2", "ratio 1/2"},
      {"-1/2", "ratio -1/2"},
      {"2/-4", "ratio -1/2"},
      {"+1/+2", "ratio 1/2"},
      {"-3/-6", "ratio 1/2"},
      {"4/2", "ratio 2/1"},
      {"0/5", "ratio 0/1"},
      {"0/-5", "ratio 0/1"},
      {"1/0", "ERR Division by zero in ratio literal"},
      {"0/0", "ERR Division by zero in ratio literal"},
      {"1/-0", "ERR Division by zero in ratio literal"},
      {"a/0", "symbol a|0"},
      {"1/2/3", "symbol 1|2/3"},
      {"1/a", "symbol 1|a"},
      {"1/", "symbol 1/"},
      {"/2", "symbol /2"},
      {"1.5/2", "symbol 1.5|2"},
      // ratios at the smallest Int: no overflow, unrepresentable ones read like out-of-range
      // integers (as symbols)
      {"-9223372036854775808/2", "ratio -4611686018427387904/1"},
      {"-9223372036854775808/-2", "ratio 4611686018427387904/1"},
      {"-9223372036854775808/1", "ratio -9223372036854775808/1"},
      {"-9223372036854775808/-9223372036854775808", "ratio 1/1"},
      {"-9223372036854775808/-1", "symbol -9223372036854775808|-1"},
      {"1/-9223372036854775808", "symbol 1|-9223372036854775808"},
      {"2/-9223372036854775808", "ratio -1/4611686018427387904"},
      {"0/-9223372036854775808", "ratio 0/1"},
      {"9223372036854775807/-9223372036854775808",
       "symbol 9223372036854775807|-9223372036854775808"},
      {"9223372036854775808/2", "symbol 9223372036854775808|2"},
      // hexadecimal
      {"0x1F", "int 31"},
      {"0X1f", "int 31"},
      {"0x-1f", "int -31"},
      {"0x+1f", "int 31"},
      {"0x7fffffffffffffff", "int 9223372036854775807"},
      {"0x-8000000000000000", "int -9223372036854775808"},
      {"0x8000000000000000", "ERR Invalid hex literal"},
      {"0x", "ERR Invalid hex literal"},
      {"0xg", "ERR Invalid hex literal"},
      {"0xyz", "ERR Invalid hex literal"},
      {"0xff-thing", "ERR Invalid hex literal"},
      {"0x1/2", "ERR Invalid hex literal"},
      {"0x1.5", "ERR Invalid hex literal"},
      {"-0x1", "symbol -0x1"},
      {"0", "int 0"},
      // radix
      {"2r1010", "int 10"},
      {"36rZZ", "int 1295"},
      {"36rzz", "int 1295"},
      {"16r-ff", "int -255"},
      {"+16rff", "int 255"},
      {"002r11", "int 3"},
      {"3rd", "ERR Invalid radix literal"},
      {"2r", "ERR Invalid radix literal"},
      {"2r2", "ERR Invalid radix literal"},
      {"10r1.5", "ERR Invalid radix literal"},
      {"-16rff", "symbol -16rff"},
      {"1r0", "symbol 1r0"},
      {"37r1", "symbol 37r1"},
      {"4294967296r1", "symbol 4294967296r1"},
      {"+r1", "symbol +r1"},
      {"r2r1", "symbol r2r1"},
      {"bar", "symbol bar"},
      // floats
      {"1.5", "float 1.5"},
      {".5", "float 0.5"},
      {"5.", "float 5.0"},
      {"-1.5e3", "float -1500.0"},
      {"1E2", "float 100.0"},
      {"+2.5", "float 2.5"},
      {"1e+2", "float 100.0"},
      {"1e-2", "float 0.01"},
      {"1e23", "float 100000000000000000000000.0"},  // the printers' digits, never an exponent
      {"1e-7", "float 0.0000001"},
      {"0.1", "float 0.1"},
      {"1e999", "float inf"},
      {"-1e999", "float -inf"},
      {"0.000001e400", "float inf"},
      {"1e-999", "float 0.0"},
      {"-1e-999", "float -0.0"},
      {"100000e-330", "float 0.0"},
      {"1e99999999999999999999", "float inf"},
      {"1.2.3", "symbol 1.2.3"},
      {"1e", "symbol 1e"},
      {"e", "symbol e"},
      {".", "symbol ."},
      {"-.", "symbol -."},
      {"1.5x", "symbol 1.5x"},
      {"1e5.0", "symbol 1e5.0"},
      // literals
      {"nil", "nil nil"},
      {"true", "bool true"},
      {"false", "bool false"},
      {"nil/x", "symbol nil|x"},
      {"Nil", "symbol Nil"},
      {"nils", "symbol nils"},
      {"tru", "symbol tru"},
      {"falsey", "symbol falsey"},
      // one character: a digit or a symbol
      {"9", "int 9"},
      {"n", "symbol n"},
      {"/", "symbol /"},
      {"r", "symbol r"},
  };
  // The input is streamed with each failure, because the whole table runs in one test and the
  // expected text alone would not identify the row.
  for (const Case& c : cases) EXPECT_EQ(classify(c.in), c.out) << "input: " << c.in;
}

TEST(ReaderNumbers, RadixBounds) {
  // This is 2^63 in binary: a one followed by 63 zeros. It fits only with a minus sign, since the
  // largest Int, 2^63 - 1, is 63 ones (the third check).
  std::string two63 = "1" + std::string(63, '0');  // 2^63 in base 2
  EXPECT_EQ(classify("2r-" + two63), "int -9223372036854775808");
  EXPECT_EQ(classify("2r" + two63), "ERR Invalid radix literal");
  EXPECT_EQ(classify("2r" + std::string(63, '1')), "int 9223372036854775807");
  // These are the base-36 digits of the largest Int. The next line raises the last digit by one,
  // which must be reported as an error rather than wrap around.
  EXPECT_EQ(classify("36r1y2p0ij32e8e7"), "int 9223372036854775807");
  EXPECT_EQ(classify("36r1y2p0ij32e8e8"), "ERR Invalid radix literal");
}

TEST(ReaderNumbers, FloatValues) {
  // This compares the parsed double itself instead of its printed text, so the rounding of the
  // decimal parse is checked exactly.
  auto f = [](const char* s) { return classify_atom(s).f; };
  EXPECT_EQ(f("0.1"), 0.1);
  EXPECT_EQ(f("2.2250738585072014e-308"), std::numeric_limits<double>::min());
  EXPECT_EQ(f("4.9e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(f("1.7976931348623157e308"), std::numeric_limits<double>::max());
  // -0.0 == 0.0 holds for doubles, so the sign of zero is checked through the bit pattern.
  EXPECT_EQ(std::bit_cast<uint64_t>(f("-0.0")), std::bit_cast<uint64_t>(-0.0));
  // The mantissa has more digits than a double holds, and the parse must still give the nearest
  // double.
  EXPECT_EQ(f("123456789012345678901234567890.0"), 1.2345678901234568e29);
}

}  // namespace
}  // namespace tarvolk
