// Tests of core/support/shared_string.h.
#include "core/support/shared_string.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvolk
