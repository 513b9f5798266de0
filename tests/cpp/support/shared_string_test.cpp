// Tests of core/support/shared_string.h.
#include "core/support/shared_string.h"

#include <gtest/gtest.h>

#include "core/support/memory_budget.h"
#include "core/support/utf8.h"

#include <string>
#include <vector>

namespace tarvolk {
namespace {

TEST(SharedString, HoldsTextsOfEverySize) {
  const std::string texts[] = {
      "",
      "a",
      std::string(21, 'x'),
      std::string(22, 'y'),  // the longest inline text
      std::string(23, 'z'),  // the shortest shared one
      "h\xc3\xa9llo w\xc3\xb6rld, \xe2\x82\xac and more than twenty-two bytes",
      std::string("nul\0inside", 10),
      std::string(100000, 'q'),
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    SharedString s(t);
    EXPECT_EQ(s.view(), t);
    EXPECT_EQ(std::string_view(s), t);
    EXPECT_EQ(s.size(), t.size());
    EXPECT_EQ(s.empty(), t.empty());
    EXPECT_EQ(s.data()[t.size()], '\0');
    EXPECT_EQ(s.is_shared(), t.size() > SharedString::kInlineCapacity);
    EXPECT_TRUE(s == t);
  }
  EXPECT_EQ(SharedString().view(), "");
  EXPECT_EQ(SharedString().data()[0], '\0');
}

TEST(SharedString, CopiesShareOneBuffer) {
  SharedString a(std::string(40, 'a'));
  EXPECT_EQ(a.use_count(), 1u);
  {
    SharedString b = a;
    SharedString c;
    c = b;
    EXPECT_EQ(a.use_count(), 3u);
    EXPECT_EQ(b.data(), a.data());
    EXPECT_EQ(c.data(), a.data());
  }
  EXPECT_EQ(a.use_count(), 1u);

  SharedString moved = std::move(a);
  EXPECT_EQ(moved.use_count(), 1u);
  EXPECT_EQ(moved.view(), std::string(40, 'a'));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is the empty text
}

TEST(SharedString, AssignmentAcrossForms) {
  const std::string short_text = "short", long_text(50, 'L');
  struct Case {
    std::string from, to;
  } cases[] = {{short_text, long_text}, {long_text, short_text}, {long_text, long_text + "2"},
               {short_text, "other"}};
  for (const Case& c : cases) {
    SharedString a(c.from), b(c.to);
    a = b;
    EXPECT_EQ(a.view(), c.to);
    SharedString d(c.from);
    d = std::move(b);
    EXPECT_EQ(d.view(), c.to);
    d = d;  // self-assignment keeps the text
    EXPECT_EQ(d.view(), c.to);
    a.swap(d);
    EXPECT_EQ(a.view(), c.to);
  }
}

TEST(SharedString, EqualityComparesText) {
  const std::string long_text(30, 'k');
  EXPECT_EQ(SharedString("abc"), SharedString("abc"));
  EXPECT_NE(SharedString("abc"), SharedString("abd"));
  EXPECT_NE(SharedString("ab"), SharedString(std::string("ab\0", 3)));
  EXPECT_EQ(SharedString(long_text), SharedString(long_text));  // two buffers, same text
  EXPECT_NE(SharedString(long_text), SharedString(long_text + "x"));
  EXPECT_EQ(sizeof(SharedString), 24u);
}

// The character offsets by the natives' grouping, walked from the start.
std::vector<size_t> walked_offsets(std::string_view s) {
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    i += utf8::lead_length(static_cast<unsigned char>(s[i]), s.size() - i);
  }
  return out;
}

std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(SharedString, CountsAndPlacesCharactersAsTheWalkDoes) {
  // Every UTF-8 length, malformed sequences (a lead without its continuations, a stray
  // continuation, a sequence cut by the end), inline and shared texts, texts below and above
  // the index's threshold, and one of several index blocks (8192 characters each).
  const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 1, 2, 3 and 4 bytes
  const std::string texts[] = {
      "",
      "plain",
      std::string(22, 'x'),
      std::string(5000, 'y'),
      "h\xc3\xa9llo",
      mixed,
      "\xe0" "ab" "c",       // a 3-byte lead taking two ASCII bytes with it
      "\x80\x80z\xbf",       // stray continuations, one character each
      "ok\xf0\x9f",          // a 4-byte lead cut by the end
      repeated(mixed, 30),   // shared, under the threshold
      repeated(mixed, 200),  // indexed
      repeated("\xe0" "ab" "\x80 q\xc3", 300) + "\xf0",
      std::string(300, 'a') + repeated(mixed, 9000),  // ASCII run first, three blocks
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    const std::vector<size_t> want = walked_offsets(t);
    const SharedString s(t);
    for (int round = 0; round < 2; ++round) {  // the second round reads what the first made
      ASSERT_EQ(s.char_count(), want.size());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(s.char_offset(i), want[i]) << i;
      EXPECT_EQ(s.char_offset(want.size()), t.size());
      EXPECT_EQ(s.char_offset(want.size() + 7), t.size());
      EXPECT_EQ(s.char_offset(UINT64_MAX), t.size());
    }
    const bool long_other = t.size() >= SharedString::kIndexFrom && want.size() != t.size();
    EXPECT_EQ(s.has_char_index(), long_other);
  }
}

TEST(SharedString, CopiesShareTheCharacterRecord) {
  const std::string text = repeated("\xc3\xa9", 1000);
  const SharedString a(text);
  const SharedString b = a;
  EXPECT_EQ(a.char_count(), 1000u);  // a count alone makes no index
  EXPECT_FALSE(b.has_char_index());
  EXPECT_EQ(b.char_offset(999), 1998u);
  EXPECT_TRUE(a.has_char_index());
  // An all-ASCII text never needs one.
  const SharedString ascii(std::string(100000, 'q'));
  EXPECT_EQ(ascii.char_offset(77777), 77777u);
  EXPECT_FALSE(ascii.has_char_index());
}

TEST(SharedString, TheIndexIsCountedAndGivenBack) {
  const std::string text = repeated("\xe2\x82\xac", 64 * 1000);  // 1000 marks
  const SharedString s(text);
  s.char_count();
  const int64_t before = memory::used();
  int64_t with_index = 0;
  {
    const SharedString copy = s;
    EXPECT_EQ(copy.char_offset(64 * 999 + 1), 3u * (64 * 999 + 1));
    with_index = memory::used() - before;
    EXPECT_GE(with_index, 2000);  // two bytes a mark
    EXPECT_LT(with_index, 2200);
  }
  EXPECT_EQ(memory::used() - before, with_index);  // the buffer lives on in `s`, with its index
  SharedString gone(text);
  gone.char_offset(5);
  const int64_t held = memory::used();
  gone = SharedString();
  EXPECT_LT(memory::used(), held - static_cast<int64_t>(text.size()) - 2000);
}

}  // namespace
}  // namespace tarvolk
