// Tests of core/support/utf8.h: decoding of well-formed and malformed sequences, the two
// groupings of malformed bytes, whole-text validation and the encoder.
#include "core/support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvolk::utf8 {
namespace {

// One sequence alone in its text: what decode() gives, and how long a character it starts is
// under each grouping (lead_length: the string natives and path queries; strict_length: the
// reader and the regex engine's stepping).
struct SequenceCase {
  std::string_view bytes;
  int32_t code_point;  // kInvalid for a malformed sequence
  size_t lead;
  size_t strict;
};

TEST(Utf8, DecodeAndGroupEachForm) {
  using namespace std::string_view_literals;
  const SequenceCase cases[] = {
      // ASCII
      {"\x00"sv, 0x00, 1, 1},
      {"A"sv, 'A', 1, 1},
      {"\x7F"sv, 0x7F, 1, 1},
      // two bytes
      {"\xC2\x80"sv, 0x80, 2, 2},
      {"\xC3\xA9"sv, 0xE9, 2, 2},
      {"\xDF\xBF"sv, 0x7FF, 2, 2},
      // three bytes, with the edges of the surrogate range
      {"\xE0\xA0\x80"sv, 0x800, 3, 3},
      {"\xE2\x82\xAC"sv, 0x20AC, 3, 3},
      {"\xED\x9F\xBF"sv, 0xD7FF, 3, 3},
      {"\xEE\x80\x80"sv, 0xE000, 3, 3},
      {"\xEF\xBF\xBF"sv, 0xFFFF, 3, 3},
      // four bytes
      {"\xF0\x90\x80\x80"sv, 0x10000, 4, 4},
      {"\xF0\x9F\x98\x80"sv, 0x1F600, 4, 4},
      {"\xF4\x8F\xBF\xBF"sv, 0x10FFFF, 4, 4},
      // overlong forms (of U+0000, "/", U+07FF, U+FFFF)
      {"\xC0\x80"sv, kInvalid, 2, 1},
      {"\xC0\xAF"sv, kInvalid, 2, 1},
      {"\xC1\xBF"sv, kInvalid, 2, 1},
      {"\xE0\x80\xAF"sv, kInvalid, 3, 1},
      {"\xE0\x9F\xBF"sv, kInvalid, 3, 1},
      {"\xF0\x8F\xBF\xBF"sv, kInvalid, 4, 1},
      // surrogates
      {"\xED\xA0\x80"sv, kInvalid, 3, 1},
      {"\xED\xBF\xBF"sv, kInvalid, 3, 1},
      // past U+10FFFF, and lead bytes that announce no sequence
      {"\xF4\x90\x80\x80"sv, kInvalid, 4, 1},
      {"\xF5\x80\x80\x80"sv, kInvalid, 4, 1},
      {"\xF7\xBF\xBF\xBF"sv, kInvalid, 4, 1},
      {"\xF8\x88\x80\x80\x80"sv, kInvalid, 1, 1},
      {"\xFF"sv, kInvalid, 1, 1},
      // truncated by the end of the text (the lead grouping takes what is left)
      {"\xC3"sv, kInvalid, 1, 1},
      {"\xE2\x82"sv, kInvalid, 2, 1},
      {"\xF0\x9F\x98"sv, kInvalid, 3, 1},
      // truncated by a byte that continues nothing: the lead grouping takes it along
      {"\xC3("sv, kInvalid, 2, 1},
      {"\xE2\x82z"sv, kInvalid, 3, 1},
      {"\xF0\x9F\x98\xC3"sv, kInvalid, 4, 1},
      // stray continuation bytes
      {"\x80"sv, kInvalid, 1, 1},
      {"\xBF\xBF"sv, kInvalid, 1, 1},
  };
  for (const SequenceCase& c : cases) {
    std::string hex;
    for (unsigned char b : c.bytes) hex += " " + std::to_string(b);
    SCOPED_TRACE("bytes" + hex);
    const Decoded d = decode(c.bytes, 0);
    EXPECT_EQ(d.code_point, c.code_point);
    EXPECT_EQ(d.length, c.code_point == kInvalid ? 0 : c.bytes.size());
    EXPECT_EQ(lead_length(static_cast<unsigned char>(c.bytes[0]), c.bytes.size()), c.lead);
    EXPECT_EQ(strict_length(c.bytes, 0), c.strict);
    EXPECT_EQ(is_valid(c.bytes), c.code_point != kInvalid);
  }
}

// A text cut into characters, each grouping's way.
std::vector<std::string_view> by_lead(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    n = lead_length(static_cast<unsigned char>(s[i]), s.size() - i);
    out.push_back(s.substr(i, n));
  }
  return out;
}

std::vector<std::string_view> strictly(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    n = strict_length(s, i);
    out.push_back(s.substr(i, n));
  }
  return out;
}

TEST(Utf8, GroupingsAgreeOnWellFormedTextOnly) {
  const std::string_view good = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  const std::vector<std::string_view> chars = {"a", "\xC3\xA9", "\xE2\x82\xAC",
                                               "\xF0\x9F\x98\x80", "z"};
  EXPECT_EQ(by_lead(good), chars);
  EXPECT_EQ(strictly(good), chars);

  // A sequence cut short inside the text, a stray byte, a surrogate, and one cut short by the
  // end: decode() is asked in the middle of the text and never reads past its end.
  const std::string_view bad = "a\xE2\x82z\xC3\xA9\x80\xED\xA0\x80\xF0\x9F";
  EXPECT_EQ(by_lead(bad), (std::vector<std::string_view>{"a", "\xE2\x82z", "\xC3\xA9", "\x80",
                                                         "\xED\xA0\x80", "\xF0\x9F"}));
  EXPECT_EQ(strictly(bad),
            (std::vector<std::string_view>{"a", "\xE2", "\x82", "z", "\xC3\xA9", "\x80", "\xED",
                                           "\xA0", "\x80", "\xF0", "\x9F"}));
  EXPECT_EQ(decode(bad, 4).code_point, 0xE9);
  EXPECT_FALSE(is_valid(bad));
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid(good));
  // A well-formed text in a buffer that goes on: the view's end is the end.
  const std::string_view euro = "\xE2\x82\xAC";
  EXPECT_EQ(decode(euro.substr(0, 2), 0).code_point, kInvalid);
}

TEST(Utf8, EncoderWritesTheShortestForm) {
  const struct {
    uint32_t cp;
    std::string_view bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    append(out, c.cp);
    EXPECT_EQ(out, "<" + std::string(c.bytes)) << c.cp;
  }
}

// Every scalar value survives encoding and decoding, and every sequence of up to three bytes
// that decodes is the encoding of what it decodes to: decode() accepts the encoder's forms and
// nothing else. (Three bytes that begin below C0 are ASCII or a stray byte: the table above
// has those.)
TEST(Utf8, DecoderAcceptsExactlyTheEncodersForms) {
  std::string buf;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp == 0xD800) cp = 0xE000;
    buf.clear();
    append(buf, cp);
    const Decoded d = decode(buf, 0);
    ASSERT_EQ(d.code_point, static_cast<int32_t>(cp));
    ASSERT_EQ(d.length, buf.size());
  }
  char bytes[3];
  for (uint32_t v = 0xC00000; v < (1u << 24); ++v) {
    bytes[0] = static_cast<char>(v >> 16);
    bytes[1] = static_cast<char>(v >> 8);
    bytes[2] = static_cast<char>(v);
    const Decoded d = decode(std::string_view(bytes, 3), 0);
    if (d.length == 0) continue;
    buf.clear();
    append(buf, static_cast<uint32_t>(d.code_point));
    ASSERT_EQ(std::string_view(bytes, d.length), buf) << v;
  }
}

}  // namespace
}  // namespace tarvolk::utf8
