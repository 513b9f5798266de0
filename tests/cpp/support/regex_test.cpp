// Tests of core/support/regex.h.
#include "core/support/regex.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <optional>
#include <string>
#include <vector>

#include "core/support/memory_budget.h"

namespace tarvolk {
namespace {

Regex must_compile(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (!r) ADD_FAILURE() << "pattern " << pattern << ": " << r.error();
  return std::move(r).value();
}

// The text of the first match, nullopt when none.
std::optional<std::string> first(std::string_view pattern, std::string_view text) {
  auto m = must_compile(pattern).find(text);
  if (!m) return std::nullopt;
  return std::string(text.substr(m->start, m->end - m->start));
}

std::vector<std::string> all(std::string_view pattern, std::string_view text) {
  std::vector<std::string> out;
  for (const Regex::Match& m : must_compile(pattern).find_all(text)) {
    out.emplace_back(text.substr(m.start, m.end - m.start));
  }
  return out;
}

TEST(Regex, UnicodeClassesOutsideAndInsideClasses) {
  struct Case {
    const char* pattern;
    const char* text;
    std::optional<std::string> match;
  } cases[] = {
      {"\\d+", "ab\u0663\u0664cd", "\u0663\u0664"},  // Arabic-Indic digits
      {"\\d", "\u00b2", std::nullopt},                 // superscript two is No, not Nd
      {"\\D+", "12x\u00e9\u0663", "x\u00e9"},
      {"\\w+", "\u00a1h\u00e9llo!", "h\u00e9llo"},
      {"\\w+", "e\u0301_\u203f", "e\u0301_\u203f"},  // mark, connector punctuation
      {"\\W+", "ab, \u00bfcd", ", \u00bf"},
      {"\\s", "a\u3000b", "\u3000"},
      {"\\s+", "x\u00a0\u2028\u0085\t\n\u202fy", "\u00a0\u2028\u0085\t\n\u202f"},
      {"\\s", "\u200b", std::nullopt},  // zero width space is not White_Space
      {"\\S+", "\u3000ab\u3000", "ab"},
      {"[\\d]+", "x\u0663\u0664", "\u0663\u0664"},
      {"[^\\d]+", "\u0663ab\u0664", "ab"},
      {"[\\w-]+", "!h\u00e9-llo!", "h\u00e9-llo"},
      {"[^\\w]+", "\u00e9, x", ", "},
      {"[^\\W\\d]+", "12\u00e9a_3", "\u00e9a_"},     // word but not digit
      {"[\\W\\d]+", "ab1, \u0663c", "1, \u0663"},    // not word, or digit
      {"[\\s\\d]+", "a1\u3000\u0663b", "1\u3000\u0663"},
      {"[^\\S\\n]+", "a \u3000\nb", " \u3000"},      // space but not newline
      {"[\\S]+", " \u00e9x ", "\u00e9x"},
      {"[\\D]+", "1ab2", "ab"},
      {"[]\\d]+", "a]1]", "]1]"},                    // ']' first in a class is literal
      {"[[:alpha:]\\d]+", "-a1-", "a1"},
      {"\\\\d", "d\\d", "\\d"},                      // escaped backslash, then a plain d
      {"\\\\\\d", "\\d\\1", "\\1"},                  // escaped backslash, then \d
      {"\\Q\\d+\\E", "1\\d+", "\\d+"},               // quoted text stays literal
      {"[\\[\\]]+", "a[]b", "[]"},
      {"\\p{Greek}+", "a\u03b1\u03b2b", "\u03b1\u03b2"},
      {"\\x{41}\\d", "A1", "A1"},
      {"(?i)\\w+", "\u00c9t\u00c9", "\u00c9t\u00c9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(first(c.pattern, c.text), c.match);
  }
}

TEST(Regex, PatternTextAndEngineText) {
  Regex r = must_compile("\\d+(?<n>x)");
  EXPECT_EQ(r.pattern(), "\\d+(?<n>x)");
  EXPECT_EQ(r.engine_pattern(), "\\p{Nd}+(?P<n>x)");
  Regex copy = r;
  EXPECT_EQ(copy, r);
  EXPECT_EQ(copy.pattern().data(), r.pattern().data());  // shared, not recompiled
  EXPECT_FALSE(r == must_compile("\\d+(?P<n>x)"));        // compares the texts as written
  EXPECT_EQ(regex_engine_pattern("(?<=a)(?<!b)"), "(?<=a)(?<!b)");  // left for RE2 to refuse
  // Compiling the same text again may share the compiled form; either way both work alike.
  Regex again = must_compile("\\d+(?<n>x)");
  EXPECT_EQ(again, r);
  EXPECT_EQ(again.find("a1x")->groups[1], (Regex::Range{2, 3}));
}

TEST(Regex, IsMatchAndAnchoredComposition) {
  // How a full-text match is built from a pattern: the alternation is grouped first.
  const std::string composed = "^(?:a|ab)$";
  Regex r = must_compile(composed);
  EXPECT_TRUE(r.is_match("ab"));
  EXPECT_TRUE(r.is_match("a"));
  EXPECT_FALSE(r.is_match("abc"));
  EXPECT_TRUE(must_compile("\\s").is_match("\u3000"));
  EXPECT_FALSE(must_compile("x").is_match(std::string_view()));
  EXPECT_TRUE(must_compile("").is_match(std::string_view()));
}

TEST(Regex, GroupsAndNamedGroups) {
  Regex r = must_compile("(?P<year>\\d+)-(?<month>\\d+)(-(x))?");
  EXPECT_EQ(r.group_count(), 4u);
  EXPECT_EQ(r.group_index("year"), 1u);
  EXPECT_EQ(r.group_index("month"), 2u);
  EXPECT_FALSE(r.group_index("day").has_value());
  const std::string text = "on 2024-07!";
  auto m = r.find(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start, 3u);
  EXPECT_EQ(m->end, 10u);
  ASSERT_EQ(m->groups.size(), 5u);
  EXPECT_EQ(m->groups[0], (Regex::Range{3, 10}));
  EXPECT_EQ(m->groups[1], (Regex::Range{3, 7}));
  EXPECT_EQ(m->groups[2], (Regex::Range{8, 10}));
  EXPECT_FALSE(m->groups[3].has_value());
  EXPECT_FALSE(m->groups[4].has_value());

  // An empty group at the very start of an empty text is a match, not an absent group.
  auto e = must_compile("()").find(std::string_view());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->groups[1], (Regex::Range{0, 0}));
}

TEST(Regex, FindAtKeepsContext) {
  Regex caret = must_compile("^a");
  EXPECT_FALSE(caret.find_at("aa", 1).has_value());
  EXPECT_EQ(must_compile("\\bb").find_at("ab b", 1)->start, 3u);
  EXPECT_EQ(must_compile("a").find_range("xaxa", 2), (Regex::Range{3, 4}));
  EXPECT_FALSE(must_compile("a").find_range("a", 2).has_value());
}

TEST(Regex, FindAllEnumeration) {
  struct Case {
    const char* pattern;
    std::string text;
    std::vector<std::string> matches;
  } cases[] = {
      {"\\d+", "ab12cd345", {"12", "345"}},
      {"\\d+", "none", {}},
      {"a*", "bbb", {"", "", "", ""}},
      {"a*", "baaa", {"", "aaa"}},      // no empty match right where "aaa" ended
      {"a*", "aab", {"aa", ""}},        // after "aa": skip the empty match at 2, find it at 3
      {"", "h\u00e9", {"", "", ""}},    // one character on, not one byte
      {"x*", "", {""}},
      {"", "\xff\xfe", {"", "", ""}},   // invalid UTF-8 advances byte by byte
      {"", "\xE2\x82z", {"", "", "", ""}},  // so does a sequence cut short
      {"\\w+", "a\u00e9 \u0663x", {"a\u00e9", "\u0663x"}},
      {"a|", "aba", {"a", "a"}},
      {"a|", "abb", {"a", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " over " << c.text);
    EXPECT_EQ(all(c.pattern, c.text), c.matches);
    // The extents-only enumeration agrees.
    Regex r = must_compile(c.pattern);
    auto ranges = r.find_all_ranges(c.text);
    auto matches = r.find_all(c.text);
    ASSERT_EQ(ranges.size(), matches.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i], (Regex::Range{matches[i].start, matches[i].end}));
    }
  }
  auto groups = must_compile("(\\w)(\\d)?").find_all("a1b");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].groups[2], (Regex::Range{1, 2}));
  EXPECT_FALSE(groups[1].groups[2].has_value());
}

TEST(Regex, Replacement) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* first;
    const char* all;
  } cases[] = {
      {"(\\w+)-(\\w+)", "ab-cd ef-gh", "$2 $1", "cd ab ef-gh", "cd ab gh ef"},
      {"(\\w+)-(\\w+)", "ab-cd", "${2}${1}", "cdab", "cdab"},
      {"(?P<y>\\d+)-(?<m>\\d+)", "1999-12", "$m/$y", "12/1999", "12/1999"},
      {"(?P<y>\\d+)-(?<m>\\d+)", "1999-12", "${m}x${y}", "12x1999", "12x1999"},
      {"(?P<y>\\d+)-(?<m>\\d+)", "1999-12", "$mx", "", ""},  // "mx" names no group
      {"(a)", "a", "$1x|${1}x", "|ax", "|ax"},                  // $1x is the group "1x"
      {"a", "a", "$0$0", "aa", "aa"},
      {"a", "a", "$$1 $$", "$1 $", "$1 $"},
      {"a", "aa", "$9", "a", ""},                               // missing group: nothing
      {"a", "a", "$99999999999999999999999", "", ""},
      {"(a)|(b)", "ab", "[$1$2]", "[a]b", "[a][b]"},            // group that took no part
      {"a", "a", "x$", "x$", "x$"},                             // lone $ at the end
      {"a", "a", "$ $-${1", "$ $-${1", "$ $-${1"},              // $ that starts no reference
      {"a", "a", "${}", "", ""},
      {"\\.", "a.b.c", "-", "a-b.c", "a-b-c"},
      {"a*", "bbb", "-", "-bbb", "-b-b-b-"},
      {"a*", "baaa", "-", "-baaa", "-b-"},
      {"", "h\u00e9", "|", "|h\u00e9", "|h|\u00e9|"},
      {"x", "none", "y", "none", "none"},
      {"\\s+", "a\u3000 b", "_", "a_b", "a_b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " / " << c.replacement);
    Regex r = must_compile(c.pattern);
    EXPECT_EQ(r.replace_first(c.text, c.replacement), c.first);
    EXPECT_EQ(r.replace_all(c.text, c.replacement), c.all);
  }
  EXPECT_EQ(must_compile("a*").replace_all(std::string_view(), "x"), "x");
}

TEST(Regex, InvalidPatternsGiveTheEngineText) {
  const char* bad[] = {
      "(",      ")",     "[a",       "a**",  "x{1001}",       "\\",     "[z-a]",
      "(?=a)",  "(?<=a)b", "(a)\\1", "\\d(",  "(?<n", "\xff",   "\\p{Nope}",
  };
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    auto r = Regex::compile(p);
    ASSERT_TRUE(r.is_err());
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_EQ(Regex::compile("(").error(), "missing ): (");
  // The message quotes the pattern as written, not its rewritten form.
  const std::string e = Regex::compile("(\\d\\s").error();
  EXPECT_NE(e.find("(\\d\\s"), std::string::npos) << e;
  EXPECT_EQ(e.find("\\p{"), std::string::npos) << e;
  EXPECT_EQ(Regex::compile("(?<n").error(), "invalid named capture group: (?<n");
  EXPECT_EQ(Regex::compile("(?P<a>x)(?<n>\\d").error(), "missing ): (?P<a>x)(?<n>\\d");
}

// \C matches one byte, which may be part of a character: refused wherever it is written, so no
// match ever splits a character. An escaped backslash before C, and \C inside \Q...\E, are
// literal text.
TEST(Regex, OneByteEscapeIsRefused) {
  for (const char* p : {"\\C", "a\\C+", "[\\C]", "(\\C)", "\\Qx\\E\\C", "\\\\\\C"}) {
    SCOPED_TRACE(p);
    auto r = Regex::compile(p);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), "invalid escape sequence: \\C (one byte, which may split a character)");
  }
  EXPECT_EQ(must_compile("\\\\C").find("a\\Cb")->start, 1u);
  EXPECT_EQ(must_compile("\\Q\\C\\E").find("x\\C")->start, 1u);
  EXPECT_EQ(must_compile("\\Q\\C").find("\\C")->start, 0u);  // \Q without \E runs to the end
}

// What a compiled expression is charged follows what it takes: for each sample pattern, the
// account's charge for holding 200 compiled copies is within 1.5x of the bytes the C library
// hands out for them. The samples cover literals and ASCII classes, the Unicode classes (\d,
// \w, \s and \p, which RE2 compiles to many instructions), programs with and without RE2's
// one-pass table, captures and repetition. The copies differ only in a prefix of empty
// groups, which RE2 drops: each is compiled anew (the compile cache holds texts), to the same
// program. The first 32 are compiled before the count starts, so that the cache, emptied
// when full, lets go of no other sample's expressions while it runs.
TEST(Regex, TheChargeFollowsWhatACompiledExpressionTakes) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "measured through the C library's allocator statistics";
#else
  const char* samples[] = {
      "a", "hello world", "[A-Za-z_][A-Za-z0-9_]*", "\\d+", "-?\\d+(\\.\\d+)?", "\\w+",
      "\\s*,\\s*", "(\\d+)-(\\d+)-(\\d+)", "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}",
      "https?://[^\\s/$.?#].[^\\s]*", "(?i)(error|warning|fatal)", "a{1,50}", "^#.*$",
      "(?P<y>\\d{4})-(?P<m>\\d{2})", "[\\w.]+\\s\\w+", "^\\s*(\\w+)\\s*=\\s*(.*?)\\s*$", ".*\\d+",
      "(a|ab)(c|bcd)", "\\d+\\s+\\d+",
  };
  const char* empty[] = {"(?:)", "(?i:)", "(?s:)", "(?m:)", "(?U:)"};
  constexpr int kCopies = 200;
  for (const char* sample : samples) {
    std::vector<std::string> texts;
    for (int i = 0; i < kCopies; ++i) {
      std::string text;
      for (int k = 0, x = i; k < 4; ++k, x /= 5) text += empty[x % 5];
      texts.push_back(text + sample);
    }
    std::vector<Regex> held;
    held.reserve(kCopies);
    for (int i = 0; i < 32; ++i) held.push_back(must_compile(texts[i]));
    malloc_trim(0);
    const struct mallinfo2 before = mallinfo2();
    const int64_t charged_before = memory::used();
    for (int i = 32; i < kCopies; ++i) held.push_back(must_compile(texts[i]));
    const struct mallinfo2 after = mallinfo2();
    const double taken = static_cast<double>(after.uordblks + after.hblkhd) -
                         static_cast<double>(before.uordblks + before.hblkhd);
    const auto charged = static_cast<double>(memory::used() - charged_before);
    EXPECT_LT(charged, 1.5 * taken) << sample;
    EXPECT_GT(charged, taken / 1.5) << sample;
  }
#endif
}

// The first search builds more (the reverse program, matching states): it is charged once,
// and everything is given back when the last copy of the expression goes. (A program this
// large stays out of the compile cache, which would keep it.)
TEST(Regex, TheFirstSearchIsChargedOnceAndAllIsGivenBack) {
  const int64_t before = memory::used();
  {
    const Regex rx = must_compile("(\\w+)@(\\w+)\\.(\\w+)\\.(\\w+)");
    const int64_t compiled = memory::used() - before;
    EXPECT_GT(compiled, 0);
    EXPECT_TRUE(rx.is_match("mail me at someone@somewhere.example.org"));
    const int64_t searched = memory::used() - before;
    EXPECT_GT(searched, compiled);
    const Regex copy = rx;  // the same compiled expression
    EXPECT_EQ(copy.find_all_ranges("a@b.c.d e@f.g.h").size(), 2u);
    EXPECT_TRUE(copy.replace_all("x@y.z.w", "$2", 100).has_value());
    EXPECT_EQ(memory::used() - before, searched);
  }
  EXPECT_EQ(memory::used(), before);
}

}  // namespace
}  // namespace tarvolk
