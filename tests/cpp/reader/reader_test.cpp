// Reader: forms read from text (printed with Value::debug_string), exact error texts and
// spans, source spans of forms, nesting limits and random input that must not crash.
#include "core/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/list.h"

namespace tarvolk {
namespace {

// The forms of `src` printed and joined by one space, or "ERR <display text>".
std::string read_str(std::string_view src) {
  // read_all gives either every form or one error; after an error no forms come back, as the last
  // ErrorTexts row shows.
  auto r = Reader(src).read_all();
  // display() puts "Reader error: " before the message, which every ErrorTexts row expects.
  if (r.is_err()) return "ERR " + r.error().display();
  std::string out;
  for (const Value& v : r.value()) {
    // A space goes only between forms, so empty input prints "" and a single form has no trailing
    // space.
    if (!out.empty()) out.push_back(' ');
    out += v.debug_string();
  }
  return out;
}

// Helper for inputs that must read as exactly one form. The EXPECTs only report a failure; the
// first form is still returned.
Value read_one(std::string_view src) {
  auto r = Reader(src).read_all();
  EXPECT_TRUE(r.is_ok()) << src;
  EXPECT_EQ(r.value().size(), 1u) << src;
  return r.value().at(0);
}

struct Case {
  const char* in;
  const char* out;
};

// Among the cases, #(...) expands to (fn [params] body) with % renamed %1. The parameter list runs
// up to the highest number used, nested #(...) included. %& adds "& %&". Forms dropped by #_ do
// not count. Outside #(...) these names stay plain symbols.
TEST(Reader, Forms) {
  const Case cases[] = {
      {"", ""},
      {" ,,\t\n ; only a comment", ""},
      {"1 ; comment at the end", "1"},
      {"1;c\n2", "1 2"},
      {"nil true false", "nil true false"},
      {"\xC2\xA0" "1\xE2\x80\x83" "2\xE3\x80\x80" "3", "1 2 3"},  // Unicode White_Space
      {"a\xC2\xA9" "b", "a\xC2\xA9" "b"},  // U+00A9 is no space: one symbol
      {"(1 2 3)", "(1 2 3)"},
      {"()", "()"},
      {"[1 [2 []] (3)]", "[1 [2 []] (3)]"},
      {"{:a 1, :b [2]}", "{:a 1, :b [2]}"},
      {"{:a 1 :a 2}", "{:a 2}"},
      {"#{1 2 1}", "#{1 2}"},
      {"#{}", "#{}"},
      {"'x", "(quote x)"},
      {"`(a ~b ~@c)", "(syntax-quote (a (unquote b) (unquote-splicing c)))"},
      {"@x", "(deref x)"},
      {"''x", "(quote (quote x))"},
      {"[1 #_2 3]", "[1 3]"},
      {"#_ #_ 1 2 3", "3"},
      {"#_(a (b)) x", "x"},
      {"#x\"/a/b\"", "(xpath \"/a/b\")"},
      {"\"a\\u0041\\n\\t\\r\\\\\\\"\"", "\"aA\\n\\t\\r\\\\\\\"\""},
      {"\"line\nfeed\"", "\"line\\nfeed\""},
      {"\"\\u00e9\\u20AC\"", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"\"\"", "\"\""},
      {"x@3 a'b -> a#b ^x \\c |p| %&", "x@3 a'b -> a#b ^x \\c |p| %&"},
      {":a :a/b ::a :a:b", ":a :a/b ::a :a:b"},
      {"#(+ % 1)", "(fn [%1] (+ %1 1))"},
      {"#(+ % %2)", "(fn [%1 %2] (+ %1 %2))"},
      {"#(%2)", "(fn [%1 %2] (%2))"},
      {"#(apply f %&)", "(fn [& %&] (apply f %&))"},
      {"#(f % %&)", "(fn [%1 & %&] (f %1 %&))"},
      {"#()", "(fn [] ())"},
      {"#(map #(* % 2) %)", "(fn [%1] (map (fn [%1] (* %1 2)) %1))"},
      {"#(f #(%3))", "(fn [%1 %2 %3] (f (fn [%1 %2 %3] (%3))))"},
      {"#(f #(g %&))", "(fn [& %&] (f (fn [& %&] (g %&))))"},
      {"#(a/% ns/%2)", "(fn [%1 %2] (%1 ns/%2))"},
      {"#(%01 %0)", "(fn [%1] (%01 %0))"},
      {"#('% [%] {:k %} #{%})", "(fn [%1] ((quote %1) [%1] {:k %1} #{%1}))"},
      {"#(f #_% 1)", "(fn [] (f 1))"},           // a dropped form counts for nothing
      {"#(f #_#(%3) 1)", "(fn [] (f 1))"},
      {"% %1 %300", "% %1 %300"},                   // outside #(...) plain symbols
      {"#{% %1}", "#{% %1}"},
  };
  // Each row runs the full reader and compares the joined printed forms; the input goes with any
  // failure.
  for (const Case& c : cases) EXPECT_EQ(read_str(c.in), c.out) << "input: " << c.in;
}

// Each row gives only the message; the loop adds the "ERR Reader error: " prefix before comparing.
TEST(Reader, ErrorTexts) {
  const Case cases[] = {
      {"(a b", "Unclosed list"},
      {"(a]", "Unexpected token"},
      {")", "Unexpected token"},
      {"[1 2", "Unclosed vector"},
      {"{:a 1", "Unclosed map"},
      {"#{1", "Unclosed set"},
      {"#(f", "Unclosed anonymous fn"},
      {"#\"abc", "Unclosed regex"},
      {"#\"a\\\\\"", "Unclosed regex"},
      {"\"abc", "Unclosed string"},
      {"\"abc\\", "Invalid escape"},
      {"\"\\q\"", "Unsupported escape"},
      {"\"\\u12\"", "Invalid unicode escape"},
      {"\"\\u12", "Invalid unicode escape"},
      {"\"\\ud800\"", "Invalid unicode code point"},
      {"\"\\uDFFF\"", "Invalid unicode code point"},
      {"[1 #_2]", "Unexpected token"},
      {"#_1", "Unexpected EOF"},
      {"#_", "Unexpected EOF"},
      {"'", "Unexpected EOF"},
      {"(')", "Unexpected token"},
      {"~@", "Unexpected EOF"},
      {"{:a 1 :b}", "Map literal requires even number of forms"},
      {":", "Invalid keyword"},
      {": a", "Invalid keyword"},
      {":)", "Invalid keyword"},
      {"1/0", "Division by zero in ratio literal"},
      {"0x", "Invalid hex literal"},
      {"0xyz", "Invalid hex literal"},
      {"3rd", "Invalid radix literal"},
      {"#x \"/a\"", "Expected string after #x"},
      {"#x", "Expected string after #x"},
      {"#!x", "Unsupported reader macro"},
      {"#inst \"2020\"", "Unsupported reader macro"},
      {"##Inf", "Unsupported reader macro"},
      {"#", "Unsupported reader macro"},
      {"#(%256)", "Anonymous fn parameter out of range"},
      {"#(%4294967295)", "Anonymous fn parameter out of range"},
      {"#(%99999999999999999999999)", "Anonymous fn parameter out of range"},
      {"(ok) (1 2", "Unclosed list"},  // no form is returned
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_str(c.in), std::string("ERR Reader error: ") + c.out) << "input: " << c.in;
}

TEST(Reader, InvalidRegexCarriesEngineText) {
  // An unbalanced parenthesis in a regex literal fails at compile time while reading. Only the
  // fixed prefix and the presence of some engine text after it are checked, since the engine's
  // wording is not fixed here.
  std::string out = read_str("#\"(\"");
  EXPECT_EQ(out.rfind("ERR Reader error: Invalid regex: ", 0), 0u) << out;
  EXPECT_GT(out.size(), std::string("ERR Reader error: Invalid regex: ").size());
  // A literal that could match one byte of a character is refused.
  EXPECT_EQ(read_str("#\"\\C\""),
            "ERR Reader error: Invalid regex: invalid escape sequence: \\C (one byte, which may "
            "split a character)");
}

// Inside a regex literal, \" is the only escape the reader resolves. Every other backslash
// sequence goes into the pattern unchanged.
TEST(Reader, RegexPatternText) {
  const Case cases[] = {
      {"#\"a\\\"b\"", "a\"b"},   // \" puts only the quote
      {"#\"\\d+\"", "\\d+"},     // other escapes keep the backslash
      {"#\"a\\\\b\"", "a\\\\b"},
      {"#\"\"", ""},
  };
  for (const Case& c : cases) {
    Value v = read_one(c.in);
    ASSERT_TRUE(v.strip_meta().is_Regex()) << c.in;
    EXPECT_EQ(v.strip_meta().as_regex().pattern(), c.out) << c.in;
  }
  // The compiled pattern matches anywhere in the text: "x42" matches \d+ even though it starts
  // with a letter.
  EXPECT_TRUE(read_one("#\"\\d+\"").strip_meta().as_regex().is_match("x42"));
}

struct SpanCase {
  const char* in;
  size_t start, end;
};

// Spans are half-open byte ranges: "x 1/0 y" gives 2..5, exactly "1/0". Unclosed forms span from
// the opener to the end of input. An unexpected token gets an empty span at its offset, e.g. "  )"
// gives 2..2.
TEST(Reader, ErrorSpans) {
  const SpanCase cases[] = {
      {"(a b", 0, 4},          {"  )", 2, 2},         {"x [1 2", 2, 6},
      {"{:a 1 :b}", 0, 9},     {" :", 1, 2},          {"x 1/0 y", 2, 5},
      {"0xg", 0, 3},           {"\"ab\\q\"", 0, 5},   {"\"ab", 0, 3},
      {"\"\\u12\"", 0, 6},     {"\"\\ud800\"", 0, 7}, {"#!", 0, 1},
      {"#x \"a\"", 2, 2},      {"#{1", 1, 3},         {"x #(1", 3, 5},
      {"#\"(\" 1", 1, 4},      {"#\"ab", 1, 4},       {"'", 1, 1},
      {"\"\\", 0, 2},          {"\"\\\xC3\xA9\"", 0, 4},  // the offending character is consumed whole
      {"\"\\\xED\xA0\x80\"", 0, 3},  // an encoded surrogate is no character: one byte is consumed
  };
  for (const SpanCase& c : cases) {
    auto r = Reader(c.in).read_all();
    ASSERT_TRUE(r.is_err()) << c.in;
    ASSERT_TRUE(r.error().span.has_value());
    EXPECT_EQ(r.error().span->start, c.start) << c.in;
    EXPECT_EQ(r.error().span->end, c.end) << c.in;
    // Error spans leave line and column at zero; only byte offsets are filled in, even past line
    // feeds, as the next test shows.
    EXPECT_EQ(r.error().span->line, 0u);
    EXPECT_EQ(r.error().span->col, 0u);
  }
}

TEST(Reader, ErrorKeepsSourceIdAndReadFormAtEnd) {
  // read_str_with_source tags spans with the given source id, and error spans keep it as well.
  InternKey id{7};
  auto r = read_str_with_source("\n\n  (", id);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().span->source_id, id);
  EXPECT_EQ(r.error().span->line, 0u);

  // Only whitespace and a comment: read_form reports Unexpected EOF with its span starting at 11,
  // the length of the input.
  Reader rd("  ; nothing");
  auto f = rd.read_form();
  ASSERT_TRUE(f.is_err());
  EXPECT_EQ(f.error().display(), "Reader error: Unexpected EOF");
  EXPECT_EQ(f.error().span->start, 11u);
}

// Form spans are {start, end, line, col, source id}. Offsets count bytes, while col counts
// characters from the start of the line.
TEST(Reader, FormSpans) {
  InternKey id{3};
  auto r = read_str_with_source("'x  abc\n(a b)\n\xC3\xA9 z #_1 2", id);
  ASSERT_TRUE(r.is_ok());
  const auto& f = r.value();
  ASSERT_EQ(f.size(), 6u);
  auto sp = [](const Value& v) { return *v.meta_span(); };
  // The span of a quoted form starts at the quote character, not at the quoted symbol.
  EXPECT_EQ(sp(f[0]), (span::Span{0, 2, 0, 0, id}));   // 'x covers the quote
  EXPECT_EQ(sp(f[1]), (span::Span{4, 7, 0, 4, id}));   // after leading spaces
  EXPECT_EQ(sp(f[2]), (span::Span{8, 13, 1, 0, id}));
  // The two-byte character fills bytes 14..16 but takes one column, so "z" at byte 17 is column 2.
  EXPECT_EQ(sp(f[3]), (span::Span{14, 16, 2, 0, id}));  // é is two bytes, one column
  EXPECT_EQ(sp(f[4]), (span::Span{17, 18, 2, 2, id}));
  // #_1 2: an outer Meta from '#', the kept form's own Meta inside.
  EXPECT_EQ(sp(f[5]), (span::Span{19, 24, 2, 4, id}));
  // The kept "2" sits at byte 23. Counted in characters from the line start (é, space, z, space,
  // #, _, 1, space), that is column 8.
  EXPECT_EQ(sp(f[5].meta_inner()), (span::Span{23, 24, 2, 8, id}));

  // Elements keep their Meta; the quote operator is bare.
  const List& l = f[2].strip_meta().as_list();
  EXPECT_EQ(*l[1].meta_span(), (span::Span{11, 12, 1, 3, id}));
  const List& q = f[0].strip_meta().as_list();
  EXPECT_TRUE(q[0].is_Symbol());
  EXPECT_TRUE(q[1].is_Meta());
  // The quoted symbol keeps its own span (byte 1, column 1), while the added quote symbol has
  // none.
  EXPECT_EQ(*q[1].meta_span(), (span::Span{1, 2, 0, 1, id}));

  // A string with a raw line feed advances the line count.
  auto s = Reader("\"a\nb\" x").read_all();
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(s.value()[1].meta_span()->line, 1u);
  EXPECT_EQ(s.value()[1].meta_span()->col, 3u);
  EXPECT_FALSE(s.value()[1].meta_span()->source_id.has_value());
}

// Parts the reader adds (the fn symbol, the parameter vector, the list around the body) are bare
// values. Forms taken from the source keep their Meta; the %1 that replaces % carries the span of
// %.
TEST(Reader, BareFormsThatTheReaderAdds) {
  Value fn = read_one("#(f %)").strip_meta();
  const List& l = fn.as_list();
  ASSERT_EQ(l.len(), 3u);
  EXPECT_TRUE(l[0].is_Symbol());                 // fn
  EXPECT_TRUE(l[1].is_Vector());                 // [%1]
  EXPECT_TRUE(l[1].as_vector()[0].is_Symbol());
  EXPECT_TRUE(l[2].is_List());                   // the body list itself
  EXPECT_TRUE(l[2].as_list()[1].is_Meta());      // %1 keeps the span of %

  Value xp = read_one("#x\"/a\"").strip_meta();
  EXPECT_TRUE(xp.as_list()[0].is_Symbol());
  EXPECT_TRUE(xp.as_list()[1].is_String());
}

// A name splits at its first slash only when text lies on both sides. "/", "a/" and "/a" stay
// whole names, and "::a" keeps ":a" as its name with no namespace.
TEST(Reader, SymbolAndKeywordNames) {
  struct NameCase {
    const char* in;
    bool keyword;
    const char* ns;  // nullptr: none
    const char* name;
  };
  const NameCase cases[] = {
      {"a/b", false, "a", "b"},     {"a/b/c", false, "a", "b/c"}, {"/", false, nullptr, "/"},
      {"a/", false, nullptr, "a/"}, {"/a", false, nullptr, "/a"}, {"a/0", false, "a", "0"},
      {"1/2/3", false, "1", "2/3"}, {":a/b", true, "a", "b"},     {"::a", true, nullptr, ":a"},
      {":/", true, nullptr, "/"},   {"x@3", false, nullptr, "x@3"},
      {"-0x1", false, nullptr, "-0x1"},
  };
  // Keyword and symbol are checked against each other, so a row cannot pass by reading as the
  // wrong kind.
  for (const NameCase& c : cases) {
    Value v = read_one(c.in).strip_meta();
    ASSERT_EQ(v.is_Keyword(), c.keyword) << c.in;
    ASSERT_EQ(v.is_Symbol(), !c.keyword) << c.in;
    auto ns = c.keyword ? v.as_keyword().ns() : v.as_symbol().ns();
    auto name = c.keyword ? v.as_keyword().name() : v.as_symbol().name();
    EXPECT_EQ(ns.has_value(), c.ns != nullptr) << c.in;
    if (c.ns) {
      EXPECT_EQ(*ns, c.ns) << c.in;
    }
    EXPECT_EQ(name, c.name) << c.in;
  }
}

// A repeated key or member replaces the earlier one, form and all. Offset 6 is the second ":a",
// and in "#{1 1}" offset 4 is the second "1".
TEST(Reader, RepeatedKeysAndMembersKeepTheLaterForm) {
  Value m = read_one("{:a 1 :a 2}").strip_meta();
  ASSERT_EQ(m.as_map().size(), 1u);
  const auto& e = *m.as_map().begin();
  EXPECT_EQ(e.first.meta_span()->start, 6u);
  EXPECT_EQ(e.second.strip_meta().as_int(), 2);
  Value s = read_one("#{1 1}").strip_meta();
  ASSERT_EQ(s.as_set().size(), 1u);
  EXPECT_EQ(s.as_set().begin()->meta_span()->start, 4u);
}

// depth openers then depth closers: nested(2, '(', ')') is "(())".
std::string nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(Reader, NestingLimit) {
  // A million openers or quote prefixes must stop at the limit, not exhaust the stack; both
  // containers and quote prefixes count toward the depth.
  EXPECT_EQ(read_str(std::string(1'000'000, '[')), "ERR Reader error: Nesting too deep");
  EXPECT_EQ(read_str(std::string(1'000'000, '\'') + "x"), "ERR Reader error: Nesting too deep");
  // One level past kMaxNestingDepth is refused; the loop below shows exactly kMaxNestingDepth is
  // accepted.
  EXPECT_EQ(read_str(nested(kMaxNestingDepth + 1, '(', ')')),
            "ERR Reader error: Nesting too deep");
  // At the limit everything reads, and the values (and their destruction) cope.
  for (char open : {'(', '['}) {
    char close = open == '(' ? ')' : ']';
    auto r = Reader(nested(kMaxNestingDepth, open, close)).read_all();
    ASSERT_TRUE(r.is_ok());
    // The leading space shifts every span by one. Equal values and equal hashes then show that
    // spans are ignored at full depth.
    auto again = Reader(" " + nested(kMaxNestingDepth, open, close)).read_all();
    EXPECT_EQ(r.value()[0], again.value()[0]);
    EXPECT_EQ(r.value()[0].content_hash(), again.value()[0].content_hash());
  }
  std::string maps;
  // Each "{:k " opens one map level, with the value 1 at the innermost.
  for (size_t i = 0; i < kMaxNestingDepth; ++i) maps += "{:k ";
  maps += "1" + std::string(kMaxNestingDepth, '}');
  EXPECT_TRUE(Reader(maps).read_all().is_ok());

  auto err = Reader("  " + std::string(kMaxNestingDepth + 1, '[')).read_all();
  ASSERT_TRUE(err.is_err());
  // The error starts at the first bracket past the limit: 2 spaces plus kMaxNestingDepth accepted
  // brackets.
  EXPECT_EQ(err.error().span->start, 2 + kMaxNestingDepth);
}

TEST(Reader, ReadFormSteps) {
  // Each read_form call consumes one form and advances. Once the input is used up, the next call
  // fails.
  Reader rd("1 (2) :x");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto f = rd.read_form();
    ASSERT_TRUE(f.is_ok());
    got.push_back(f.value().debug_string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "(2)", ":x"}));
  EXPECT_TRUE(rd.read_form().is_err());
}

// The in-place form list agrees with read_all: the same forms (also past its inline room),
// and on an error the same error with the list left empty.
TEST(Reader, ReadAllIntoFewForms) {
  for (const char* src : {"", " ; only a comment", "(+ 1 2)", "1 [2] {:a 3} 'x #_y z",
                          "(a b) (c", "1 2 3 )"}) {
    auto whole = Reader(src).read_all();
    // The list starts with one value to show that read_all(forms) clears it before reading.
    Reader::FewForms forms{Value::integer(99)};  // emptied first
    auto few = Reader(src).read_all(forms);
    ASSERT_EQ(few.is_ok(), whole.is_ok()) << src;
    if (whole.is_err()) {
      EXPECT_EQ(few.error().display(), whole.error().display()) << src;
      // On an error the list stays empty: no forms read before the error remain in it.
      EXPECT_TRUE(forms.empty()) << src;
      continue;
    }
    ASSERT_EQ(forms.size(), whole.value().size()) << src;
    for (size_t i = 0; i < forms.size(); ++i) {
      EXPECT_EQ(forms[i].debug_string(), whole.value()[i].debug_string()) << src;
      // Spans must match as well as printed text, so the two paths track positions alike.
      EXPECT_EQ(forms[i].meta_span(), whole.value()[i].meta_span()) << src;
    }
  }
}

// Random input: any outcome but a crash (or a sanitizer report) is fine.
TEST(Reader, RandomInputDoesNotCrash) {
  // A fixed seed makes any failing input reproducible.
  std::mt19937_64 rng(12345);
  // The alphabet includes multibyte UTF-8 sequences and a lone 0xFF byte, which never appears in
  // valid UTF-8.
  const std::string alphabet =
      "()[]{}#_%&'`~@^\\\"/:;,. \n\t0123456789abcdefxXrReE+-!?\xC2\xA0\xE2\x80\x83\xC3\xA9\xFF";
  const char* seeds[] = {"#(f % %2 #(g %&))", "{:a [1 2/3 0x1F] :b #{\"s\\u0041\"}}",
                         "'(a `(b ~c ~@d) @e)", "#_#_1 2 3 #x\"/p\" #\"a\\\"b\"",
                         "[1.5e3 -1/2 36rZZ +5 9223372036854775808]"};
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    // The three generators take turns by iteration number.
    switch (iter % 3) {
      case 0: {  // random bytes
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng() & 0xFF));
        break;
      }
      case 1: {  // characters that mean something to the reader
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
        break;
      }
      default: {  // mutations of valid forms
        s = seeds[rng() % std::size(seeds)];
        for (int k = 0; k < 3; ++k) {
          // at ranges over 0..size inclusive, so inserting at the end is possible. An erase at the
          // end position is skipped.
          size_t at = rng() % (s.size() + 1);
          if (rng() % 2) {
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
          } else if (at < s.size()) {
            s.erase(at, 1);
          }
        }
      }
    }
    auto r = Reader(s).read_all();
    if (r.is_err()) {
      // Every error must be a reader error with a non-empty message and a span inside the input.
      const std::string* msg = r.error().reader_message();
      ASSERT_NE(msg, nullptr);
      ASSERT_FALSE(msg->empty());
      ASSERT_TRUE(r.error().span.has_value());
      ASSERT_LE(r.error().span->start, r.error().span->end);
      ASSERT_LE(r.error().span->end, s.size());
    } else {
      for (const Value& v : r.value()) {
        // Every top-level form comes back wrapped in Meta, with a span that ends within the input.
        ASSERT_TRUE(v.is_Meta());
        ASSERT_LE(v.meta_span()->end, s.size());
        (void)v.content_hash();
        // Hashing and self-comparison run only to show they finish on any form read; the hash
        // value is not checked.
        ASSERT_EQ(v, v);
      }
    }
  }
}

}  // namespace
}  // namespace tarvolk
