// Tests of the string, regular-expression and parsing natives, called through the native
// table: character positions, Unicode trimming and case mapping, plain-text splitting and
// replacing, names and namespaces, number parsing, the regex natives, and read-string.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/support/utf8.h"

#include "core/vm/printer.h"
#include "natives/collections_test_util.h"

namespace tarvolk::vm {
namespace {

using colls_testing::Harness;
using colls_testing::run_cases;

// Each case names a native, gives its arguments as source text for the harness to read, and gives
// the printed result expected; a native that fails prints as error: followed by its message.
TEST(StringNativesTest, SubsAndLength) {
  Harness h;
  // Positions count characters, not bytes, and the end is exclusive: "hello" 1 3 gives "el". A
  // start past the end, or an end before the start, gives an empty string rather than an error
  // ("hello" 9 and "hello" 3 1). An end past the length is cut to the length ("hello" 1 99 gives
  // "ello"). An argument beyond the third is ignored. In "héllo" 1 2 the two-byte é is a single
  // position.
  run_cases(h, {
                   {"subs", "\"hello\" 1 3", "\"el\""},
                   {"subs", "\"hello\" 2", "\"llo\""},
                   {"subs", "\"hello\" 3 1", "\"\""},
                   {"subs", "\"hello\" 9", "\"\""},
                   {"subs", "\"hello\" 5", "\"\""},
                   {"subs", "\"hello\" 1 99", "\"ello\""},
                   {"subs", "\"hello\" 0 0", "\"\""},
                   {"subs", "\"hello\" 0 5 :ignored", "\"hello\""},
                   {"subs", "\"héllo\" 1 2", "\"é\""},
                   {"subs", "\"日本語テキスト\" 2 4", "\"語テ\""},
                   {"subs", "\"a😀b\" 1", "\"😀b\""},
                   {"subs", "\"a😀b\" 2 3", "\"b\""},
                   {"subs", "\"hello\" -1", "error: Type error: start must be non-negative"},
                   {"subs", "\"hello\" 1 nil", "error: Type error: end must be integer"},
                   {"subs", "\"hello\" 1 -2", "error: Type error: end must be non-negative"},
                   {"subs", "\"hello\" 1.0", "error: Type error: start must be integer"},
                   {"subs", "5 1", "error: Type error: subs requires a string"},
                   {"subs", ":k -1", "error: Type error: subs requires a string"},
                   {"subs", "\"hello\"", "error: Wrong number of arguments: expected 2, got 1"},
                   {"string-length", "\"héllo\"", "5"},
                   {"string-length", "\"\"", "0"},
                   {"string-length", "\"a😀\" 7", "2"},
                   {"string-length", ":k", "error: Type error: string-length requires a string"},
                   {"string-length", "", "error: Wrong number of arguments: expected 1, got 0"},
               });
  // A stale reference is no string.
  const std::vector<VMValue> stale{VMValue::heap_ref(HeapKey{999999, 3}), VMValue::integer(0)};
  // The key names no object the heap holds, so the type check fails as it does for a non-string
  // value, and the error names the string rather than the start index.
  EXPECT_EQ(h.call("subs", stale), "error: Type error: subs requires a string");
}

// Long texts, all ASCII or of characters of every UTF-8 length with malformed bytes among
// them: count, string-length, nth and subs agree with a walk from the start at every
// position, and a position costs the same however far into the text it lies.
std::vector<size_t> walked_offsets(std::string_view s) {
  // out holds the byte offset where each character starts, then the text's size as a final entry,
  // so character k spans out[k] up to out[k+1] and the list always has one entry more than there
  // are characters.
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    // The step comes from the lead byte and the number of bytes left; each step must be at least
    // one byte for the loop to end.
    i += utf8::lead_length(static_cast<unsigned char>(s[i]), s.size() - i);
  }
  // This closing offset lets the tests ask for a slice that runs to the end of the text, as
  // quoted(i, n) does.
  out.push_back(s.size());
  return out;
}

std::string long_text(size_t units, bool ascii) {
  // Each ASCII unit is four one-byte characters. The other unit is a fixed byte string mixing
  // sequences of several lengths with stray bytes, so byte and character offsets drift further
  // apart with every unit.
  const std::string_view unit = ascii ? "abcd" : "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe0z\x80";
  std::string out;
  for (size_t i = 0; i < units; ++i) out += unit;
  return out;
}

TEST(StringNativesTest, PositionsInLongTexts) {
  Harness h;
  for (const bool ascii : {true, false}) {
    // 3000 ASCII units make 12000 characters; the mixed text is longer in bytes than in
    // characters.
    const std::string text = long_text(3000, ascii);
    const std::vector<size_t> at = walked_offsets(text);
    // at has one entry per character plus the closing offset, so n is the character count the
    // natives should report.
    const uint64_t n = at.size() - 1;
    // The string is allocated once and passed to every call, so any position data the natives keep
    // for it can be reused from one call to the next.
    const VMValue s = h.vm().alloc_string(text);
    const auto call = [&](std::string_view name, std::vector<VMValue> args) {
      args.insert(args.begin(), s);
      return h.call(name, args);
    };
    // The expected value is the walked slice placed between quotes and compared with the printer's
    // output as it stands, so malformed bytes must come back unchanged.
    const auto quoted = [&](size_t from, size_t to) {
      return "\"" + text.substr(at[from], at[to] - at[from]) + "\"";
    };
    EXPECT_EQ(call("count", {}), std::to_string(n));
    EXPECT_EQ(call("string-length", {}), std::to_string(n));
    // A stride of 7 keeps the run short but still reaches positions across the whole text and in
    // every phase of the repeating unit.
    for (uint64_t i = 0; i < n; i += 7) {
      const auto vi = VMValue::integer(static_cast<int64_t>(i));
      ASSERT_EQ(call("nth", {vi}), quoted(i, i + 1)) << i;
      // j runs from i up to 299 characters past it and is capped at n. For example, i = 0 gives
      // the empty range 0..0, i = 301 gives 301..302, and i = 2100 gives the empty range
      // 2100..2100.
      const uint64_t j = std::min(n, i + i % 300);
      ASSERT_EQ(call("subs", {vi, VMValue::integer(static_cast<int64_t>(j))}), quoted(i, j));
      ASSERT_EQ(call("subs", {vi}), quoted(i, n));
    }
    // nth returns nil for an index at or past the end and for a negative index. subs instead
    // reports a negative start as a type error.
    EXPECT_EQ(call("nth", {VMValue::integer(static_cast<int64_t>(n))}), "nil");
    EXPECT_EQ(call("nth", {VMValue::integer(-1)}), "nil");
    // Five characters past the end is still an empty string, not an error.
    EXPECT_EQ(call("subs", {VMValue::integer(static_cast<int64_t>(n) + 5)}), "\"\"");
  }
}

TEST(StringNativesTest, APositionCostsTheSameAnywhereInTheText) {
  // The per-call time of nth and subs near the end of a text of 10^6 units and of one of 10^4
  // units, best of three rounds: a walk from the start makes the first about a hundred times
  // the second; the margin is generous.
  Harness h;
  for (const bool ascii : {true, false}) {
    SCOPED_TRACE(ascii);
    // per_call builds a text of the given number of units and returns the best time over three
    // rounds for 2000 nth calls and 2000 subs calls aimed just before the end.
    const auto per_call = [&](size_t units) {
      const VMValue s = h.vm().alloc_string(long_text(units, ascii));
      // n is the character count: four characters per ASCII unit and six per mixed unit, so n - k
      // always names a character that exists.
      const int64_t n = static_cast<int64_t>(units) * (ascii ? 4 : 6);
      double best = 1e9;
      for (int round = 0; round < 3; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        // k from 1 to 2000 moves the index from n - 1 down to n - 2000, and each subs range covers
        // the five characters ending just before that index.
        for (int64_t k = 1; k <= 2000; ++k) {
          const std::vector<VMValue> at{s, VMValue::integer(n - k)};
          const std::vector<VMValue> range{s, VMValue::integer(n - k - 5), VMValue::integer(n - k)};
          // Only success is checked; the results themselves are compared in the previous test.
          EXPECT_TRUE(h.raw_call("nth", at).is_ok());
          EXPECT_TRUE(h.raw_call("subs", range).is_ok());
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        // Keeping the fastest round leaves out rounds slowed by the scheduler or by a cold cache.
        best = std::min(best, took.count());
      }
      return best;
    };
    // 10000 / 4 units is 10^4 bytes of ASCII, and 1000000 / 4 units is 10^6 bytes.
    const double small = per_call(10000 / 4);
    const double large = per_call(1000000 / 4);
    // The large text may cost up to ten times the small one, plus 10 ms so timer noise cannot fail
    // a run where both times are tiny. For example, small = 0.002 s lets large reach 0.03 s, well
    // below the hundredfold a walk from the start would take.
    EXPECT_LT(large, 10 * small + 0.01);
  }
}

TEST(StringNativesTest, SplitTrimAndAffixes) {
  Harness h;
  // split keeps empty fields, including leading and trailing ones. An empty separator cuts at
  // every character boundary, including both ends, so "" with "" gives two empty fields. Matches
  // are taken left to right without overlap: "aaa" split on "aa" gives "" and "a". "." is matched
  // as plain text.
  run_cases(h, {
                   {"split", "\"a,b,,c,\" \",\"", "[\"a\" \"b\" \"\" \"c\" \"\"]"},
                   {"split", "\",a\" \",\"", "[\"\" \"a\"]"},
                   {"split", "\"\" \",\"", "[\"\"]"},
                   {"split", "\"abc\" \",\"", "[\"abc\"]"},
                   {"split", "\"abc\" \"\"", "[\"\" \"a\" \"b\" \"c\" \"\"]"},
                   {"split", "\"\" \"\"", "[\"\" \"\"]"},
                   {"split", "\"aaa\" \"aa\"", "[\"\" \"a\"]"},
                   {"split", "\"x::y::z\" \"::\"", "[\"x\" \"y\" \"z\"]"},
                   {"split", "\"é€é\" \"€\"", "[\"é\" \"é\"]"},
                   {"split", "\"é€\" \"\"", "[\"\" \"é\" \"€\" \"\"]"},
                   {"split", "\"a.b\" \".\"", "[\"a\" \"b\"]"},
                   {"split", "\"a\" :k", "error: Type error: expected a string"},
                   {"split", "\"a\"", "error: Wrong number of arguments: expected 2, got 1"},
                   {"trim", "\"  a b  \"", "\"a b\""},
                   {"triml", "\"  a \"", "\"a \""},
                   {"trimr", "\"  a \"", "\"  a\""},
                   {"trim", "\" \t\n \"", "\"\""},
                   {"triml", "\" \t\n \"", "\"\""},
                   {"trimr", "\" \t\n \"", "\"\""},
                   {"trim", "\"\"", "\"\""},
                   // U+3000 ideographic space, U+00A0 no-break space and U+2028 line separator are
                   // White_Space; U+200B zero width space is not.
                   {"trim", "\"\u3000\u00a0x y\u2028\"", "\"x y\""},
                   {"trim", "\"\u200bx\u200b\"", "\"\u200bx\u200b\""},
                   // Malformed sequences are no White_Space: an overlong form of " " and a
                   // U+0085 cut short by the end of the text.
                   {"trim", "\"\xC0\xA0x\"", "\"\xC0\xA0x\""},
                   {"trimr", "\"x\xE2\x85\"", "\"x\xE2\x85\""},
                   {"trim", "\"a\" \"b\"", "error: Wrong number of arguments: expected 1, got 2"},
                   {"trim", "nil", "error: Type error: expected a string"},
                   {"starts-with?", "\"abc\" \"\"", "true"},
                   {"starts-with?", "\"abc\" \"ab\"", "true"},
                   {"starts-with?", "\"abc\" \"abcd\"", "false"},
                   {"starts-with?", "\"abc\" :a", "error: Type error: expected a string"},
                   {"starts-with?", ":abc \"a\"", "error: Type error: expected a string"},
                   {"ends-with?", "\"abc\" \"bc\"", "true"},
                   {"ends-with?", "\"abc\" \"\"", "true"},
                   {"ends-with?", "\"abc\" \"b\"", "false"},
                   {"ends-with?", "\"é\" \"é\"", "true"},
                   {"ends-with?", "\"abc\"", "error: Wrong number of arguments: expected 2, got 1"},
               });
  // Whitespace-only strings and strings without whitespace are new objects too.
  const VMValue s = h.val("\"abc\"");
  // raw_call returns the NativeResult itself rather than its printed form, so the object's heap
  // key can be inspected.
  NativeResult r = h.raw_call("trim", std::vector<VMValue>{s});
  ASSERT_TRUE(r.is_ok());
  // Comparing heap keys shows that trim allocated a new string even though nothing was trimmed.
  EXPECT_NE(r->heap_key(), s.heap_key());
}

TEST(StringNativesTest, CaseMapping) {
  Harness h;
  // Mapping can change length: ß upper-cases to SS. ǆ upper-cases to its capital form, not to its
  // title-case form. "Σ" on its own has no cased letter before it, so it becomes σ. In "ΑΣ'Α" the
  // sigma is followed, across the apostrophe, by a cased letter, so it is not final. A second
  // argument is ignored.
  run_cases(h, {
                   {"upper-case", "\"Hello, World 1\"", "\"HELLO, WORLD 1\""},
                   {"lower-case", "\"Hello, World 1\"", "\"hello, world 1\""},
                   {"upper-case", "\"straße\"", "\"STRASSE\""},
                   {"upper-case", "\"ǆ éà\"", "\"Ǆ ÉÀ\""},
                   {"lower-case", "\"ÀÉÎ\"", "\"àéî\""},
                   // Final sigma: a capital sigma after a cased letter and not before one.
                   {"lower-case", "\"ΟΔΟΣ\"", "\"οδος\""},
                   {"lower-case", "\"ΣΑΣ ΣΑΣ.\"", "\"σας σας.\""},
                   {"lower-case", "\"Σ\"", "\"σ\""},
                   {"lower-case", "\"ΑΣ'Α\"", "\"ασ'α\""},
                   // Root-locale mapping: the dotted capital I keeps its dot as a combining mark.
                   {"lower-case", "\"İ\"", "\"i̇\""},
                   {"upper-case", "\"\" 1", "\"\""},
                   {"upper-case", "1", "error: Type error: expected a string"},
                   {"lower-case", "", "error: Wrong number of arguments: expected 1, got 0"},
               });
}

TEST(StringNativesTest, NamesAndNamespaces) {
  Harness h;
  VM& vm = h.vm();
  // sym and kw intern the raw text without splitting it, so the name and namespace natives must
  // find the slash themselves.
  auto sym = [&](const char* text) { return VMValue::symbol(vm.interner().intern(text)); };
  auto kw = [&](const char* text) { return VMValue::keyword(vm.interner().intern(text)); };
  struct Case {
    VMValue x;
    const char* name;
    const char* ns;
  } cases[] = {
      {kw("a/b"), "\"b\"", "\"a\""},     {sym("a/b"), "\"b\"", "\"a\""},
      {sym("x"), "\"x\"", "nil"},        {sym("/"), "\"/\"", "nil"},
      {kw("/x"), "\"x\"", "nil"},        {sym("a/"), "\"\"", "\"a\""},
      {kw("a/b/c"), "\"c\"", "\"a/b\""}, {kw(""), "\"\"", "nil"},
      {sym("//"), "\"\"", "\"/\""},
  };
  // The split is at the last slash, so a/b/c has the namespace a/b. An empty part before that
  // slash gives a nil namespace (/x), an empty part after it gives the name "" (a/). A text that
  // is only "/" is a name with no namespace, while "//" splits into the namespace "/" and the name
  // "".
  for (const Case& c : cases) {
    EXPECT_EQ(h.call("name", std::vector<VMValue>{c.x}), c.name) << h.show(c.x);
    EXPECT_EQ(h.call("namespace", std::vector<VMValue>{c.x}), c.ns) << h.show(c.x);
  }
  const VMValue s = h.val("\"s\"");
  NativeResult same = h.raw_call("name", std::vector<VMValue>{s});
  ASSERT_TRUE(same.is_ok());
  // Unlike trim, name hands back the string it was given rather than a copy.
  EXPECT_EQ(*same, s);  // the same string object
  // symbol accepts text with a space and prints it unchanged, and keyword ignores an argument
  // beyond the first.
  run_cases(h,
            {
                {"namespace", "\"s\"", "error: Type error: namespace requires a symbol or keyword"},
                {"name", "1", "error: Type error: name requires a symbol, keyword, or string"},
                {"name", "", "error: Wrong number of arguments: expected 1, got 0"},
                {"namespace", "", "error: Wrong number of arguments: expected 1, got 0"},
                {"symbol", "\"a b\"", "a b"},
                {"keyword", "\"k\" 1", ":k"},
                {"symbol", ":k", "error: Type error: expected a string"},
                {"keyword", "", "error: Wrong number of arguments: expected 1, got 0"},
            });
  // keyword and symbol intern the whole text: "a/b" has the name b and the namespace a.
  NativeResult k = h.raw_call("keyword", "\"a/b\"");
  ASSERT_TRUE(k.is_ok());
  EXPECT_TRUE(k->is_keyword());
  EXPECT_EQ(h.call("name", std::vector<VMValue>{*k}), "\"b\"");
  EXPECT_EQ(h.call("namespace", std::vector<VMValue>{*k}), "\"a\"");
  NativeResult empty = h.raw_call("keyword", "\"\"");
  ASSERT_TRUE(empty.is_ok());
  // The empty keyword prints as a lone colon.
  EXPECT_EQ(value_to_pr_string(vm, *empty), ":");
}

TEST(StringNativesTest, ParseInt) {
  Harness h;
  // Only a whole text of digits with at most one leading sign is accepted. Leading zeros are fine,
  // but spaces, underscores, prefixes and a second sign give nil rather than an error. The radix
  // must be an integer from 2 to 36, and letters count in either case: "-Zz" 36 is -(35 × 36 + 35)
  // = -1295. Values outside the 64-bit range give nil, while the most negative value is still
  // reached through the sign. 4294967306 is 2^32 + 10 and 4294967298 is 2^32 + 2, so reading only
  // their low 32 bits would give a valid radix.
  run_cases(h,
            {
                {"parse-int", "\"42\"", "42"},
                {"parse-int", "\"-0\"", "0"},
                {"parse-int", "\"+7\"", "7"},
                {"parse-int", "\"007\"", "7"},
                {"parse-int", "\" 42\"", "nil"},
                {"parse-int", "\"42 \"", "nil"},
                {"parse-int", "\"\"", "nil"},
                {"parse-int", "\"-\"", "nil"},
                {"parse-int", "\"+-1\"", "nil"},
                {"parse-int", "\"1_000\"", "nil"},
                {"parse-int", "\"0x10\"", "nil"},
                {"parse-int", "\"１\"", "nil"},  // a full-width digit is not a digit of the radix
                {"parse-int", "\"ff\" 16", "255"},
                {"parse-int", "\"FF\" 16", "255"},
                {"parse-int", "\"-Zz\" 36", "-1295"},
                {"parse-int", "\"101\" 2", "5"},
                {"parse-int", "\"9\" 8", "nil"},
                {"parse-int", "\"9223372036854775807\"", "9223372036854775807"},
                {"parse-int", "\"9223372036854775808\"", "nil"},
                {"parse-int", "\"-9223372036854775808\"", "-9223372036854775808"},
                {"parse-int", "\"-9223372036854775809\"", "nil"},
                {"parse-int", "\"99999999999999999999999\"", "nil"},
                {"parse-int", "\"7fffffffffffffff\" 16", "9223372036854775807"},
                {"parse-int", "\"-8000000000000000\" 16", "-9223372036854775808"},
                {"parse-int", "\"1\" 1", "nil"},
                {"parse-int", "\"1\" 37", "nil"},
                {"parse-int", "\"1\" -1", "nil"},
                // The radix is judged on its whole value, not on some of its bits.
                {"parse-int", "\"10\" 4294967306", "nil"},
                {"parse-int", "\"10\" 4294967298", "nil"},
                {"parse-int", "\"10\" -4294967286", "nil"},
                {"parse-int", "\"10\" 9223372036854775807", "nil"},
                {"parse-int", "\"10\" -9223372036854775808", "nil"},
                {"parse-int", "\"z\" 36", "35"},
                {"parse-int", "\"12\" \"10\"", "error: Type error: radix must be integer"},
                {"parse-int", "12", "error: Type error: expected a string"},
                {"parse-int", "", "error: Wrong number of arguments: expected 1, got 0"},
                {"parse-int", "\"1\" 10 10", "error: Wrong number of arguments: expected 1, got 3"},
            });
}

TEST(StringNativesTest, ParseDouble) {
  Harness h;
  // Accepted forms are an optional sign, digits with a dot at either end or in the middle, and an
  // exponent that must have digits. The words inf, infinity and nan are accepted in any case and
  // with a sign, but hex floats, NaN payloads and partial words are not. Values too large give a
  // signed infinity, values too small give a signed zero, and a zero mantissa with a huge exponent
  // stays 0.
  run_cases(
      h, {
             {"parse-double", "\"1.5\"", "1.5"},
             {"parse-double", "\"1e3\"", "1000"},
             {"parse-double", "\"1E3\"", "1000"},
             {"parse-double", "\".5\"", "0.5"},
             {"parse-double", "\"5.\"", "5"},
             {"parse-double", "\"+.5e-1\"", "0.05"},
             {"parse-double", "\"-2.50\"", "-2.5"},
             {"parse-double", "\"-0\"", "-0"},
             {"parse-double", "\"42\"", "42"},
             {"parse-double", "\"0.1\"", "0.1"},
             {"parse-double", "\"Infinity\"", "inf"},
             {"parse-double", "\"-inf\"", "-inf"},
             {"parse-double", "\"+INF\"", "inf"},
             {"parse-double", "\"-nan\"", "NaN"},
             {"parse-double", "\"NaN\"", "NaN"},
             {"parse-double", "\"1e999\"", "inf"},
             {"parse-double", "\"-1e999\"", "-inf"},
             {"parse-double", "\"0.1e310\"", "inf"},
             {"parse-double", "\"1e-999\"", "0"},
             {"parse-double", "\"-1e-999\"", "-0"},
             {"parse-double", "\"10e-325\"", "0"},
             {"parse-double", "\"0e999999999999\"", "0"},
             {"parse-double", "\"1,5\"", "nil"},
             {"parse-double", "\" 1\"", "nil"},
             {"parse-double", "\"1 \"", "nil"},
             {"parse-double", "\".\"", "nil"},
             {"parse-double", "\"\"", "nil"},
             {"parse-double", "\"+\"", "nil"},
             {"parse-double", "\"1e\"", "nil"},
             {"parse-double", "\"1e+\"", "nil"},
             {"parse-double", "\"e5\"", "nil"},
             {"parse-double", "\"1.2.3\"", "nil"},
             {"parse-double", "\"0x1p3\"", "nil"},
             {"parse-double", "\"1_0\"", "nil"},
             {"parse-double", "\"infin\"", "nil"},
             {"parse-double", "\"nan(1)\"", "nil"},
             {"parse-double", "\"--1\"", "nil"},
             {"parse-double", "1.5", "error: Type error: expected a string"},
             {"parse-double", "\"1\" \"2\"", "error: Wrong number of arguments: expected 1, got 2"},
         });
  // 1e-320 is below the normal range but not zero. It prints in plain decimal form, the 1 landing
  // in the 320th place after the point.
  EXPECT_EQ(h.call("parse-double", "\"1e-320\""), "0." + std::string(319, '0') + "1");
  // Correct rounding of a long mantissa, halfway cases to even.
  run_cases(h, {
                   {"parse-double", "\"9007199254740993\"", "9007199254740992"},
                   {"parse-double", "\"9007199254740995\"", "9007199254740996"},
                   {"parse-double", "\"0.30000000000000004\"", "0.30000000000000004"},
               });
}

TEST(RegexNativesTest, PatternFindMatchesSeq) {
  Harness h;
  // On a failed compile rx records the failure and returns nil, so the later calls still run and
  // fail visibly.
  auto rx = [&](const char* pattern) {
    NativeResult r = h.raw_call("re-pattern", std::vector<VMValue>{h.vm().alloc_string(pattern)});
    EXPECT_TRUE(r.is_ok()) << pattern;
    return r.is_ok() ? *r : VMValue::nil();
  };
  auto call2 = [&](const char* native, VMValue a, const char* s) {
    return h.call(native, std::vector<VMValue>{a, h.vm().alloc_string(s)});
  };
  const VMValue digits = rx("\\d+");
  EXPECT_EQ(call2("re-find", digits, "ab12cd345"), "\"12\"");
  EXPECT_EQ(call2("re-seq", digits, "ab12cd345"), "(\"12\" \"345\")");
  EXPECT_EQ(call2("re-find", digits, "abc"), "nil");
  EXPECT_EQ(call2("re-seq", digits, "abc"), "()");
  // \d matches Arabic-Indic digits as well as ASCII ones.
  EXPECT_EQ(call2("re-find", digits, "x٣٤"), "\"٣٤\"");  // Unicode decimal digits
  const VMValue as = rx("a*");
  EXPECT_EQ(call2("re-find", as, "bbb"), "\"\"");
  // On "baab" the matches are the empty one at 0, "aa" from 1 to 3, and the empty one at the end.
  // The empty match at 3, right after "aa", is not reported.
  EXPECT_EQ(call2("re-seq", as, "baab"), "(\"\" \"aa\" \"\")");
  const VMValue alt = rx("a|ab");
  // re-matches needs the whole text to match, so "ab" matches through the second alternative even
  // though the first one would match earlier.
  EXPECT_EQ(call2("re-matches", alt, "ab"), "\"ab\"");
  EXPECT_EQ(call2("re-matches", alt, "abc"), "nil");
  EXPECT_EQ(call2("re-matches", alt, "a"), "\"a\"");
  EXPECT_EQ(call2("re-matches", rx("b"), "ab\n"), "nil");
  EXPECT_EQ(call2("re-matches", rx("(?m)a$"), "a"), "\"a\"");
  EXPECT_EQ(call2("re-find", rx("(\\w)(\\w)"), "xy"), "\"xy\"");  // no groups reported
  // The matched string is a new object; re-matches returns all of s.
  const VMValue s = h.vm().alloc_string("ab");
  // The new object shows that re-matches copies the matched text even when the match is all of s.
  NativeResult whole = h.raw_call("re-matches", std::vector<VMValue>{alt, s});
  ASSERT_TRUE(whole.is_ok());
  EXPECT_NE(whole->heap_key(), s.heap_key());
  EXPECT_EQ(h.show(*whole), "\"ab\"");

  run_cases(h, {
                   {"re-find", "\"a\" \"a\"", "error: Type error: expected a regex"},
                   {"re-seq", "nil \"a\"", "error: Type error: expected a regex"},
                   {"re-matches", "1 2", "error: Type error: expected a regex"},
                   {"re-pattern", ":k", "error: Type error: expected a string"},
                   {"re-pattern", "", "error: Wrong number of arguments: expected 1, got 0"},
                   {"re-find", "\"a\"", "error: Wrong number of arguments: expected 2, got 1"},
               });
  // Built directly from values, since the second argument must be a compiled regex while the text
  // is an integer.
  EXPECT_EQ(h.call("re-find", std::vector<VMValue>{digits, VMValue::integer(1)}),
            "error: Type error: expected a string");
  // rfind with a start of 0 tests only the prefix, because the rest of the message comes from the
  // regex compiler.
  const std::string bad = h.call("re-pattern", "\"(\"");
  EXPECT_EQ(bad.rfind("error: Value error: invalid regex: ", 0), 0u) << bad;
  const std::string lookahead = h.call("re-pattern", "\"a(?=b)\"");
  EXPECT_EQ(lookahead.rfind("error: Value error: invalid regex: ", 0), 0u) << lookahead;
  EXPECT_EQ(h.call("re-pattern", "\"\\\\C\""),
            "error: Value error: invalid regex: invalid escape sequence: \\C (one byte, which "
            "may split a character)");
}

TEST(RegexNativesTest, Replace) {
  Harness h;
  // With a string pattern the match is plain text, taken left to right without overlap, and $1 in
  // the replacement is copied as it is. An empty pattern inserts the replacement at every
  // character boundary, so an empty text yields the replacement once. replace-first stops after
  // the first match, and with an empty pattern that match is at position 0.
  run_cases(h,
            {
                {"replace", "\"a.b.c\" \".\" \"-\"", "\"a-b-c\""},
                {"replace", "\"aaa\" \"aa\" \"b\"", "\"ba\""},
                {"replace", "\"abc\" \"x\" \"y\"", "\"abc\""},
                {"replace", "\"ab\" \"\" \"-\"", "\"-a-b-\""},
                {"replace", "\"é€\" \"\" \"|\"", "\"|é|€|\""},
                {"replace", "\"\" \"\" \"-\"", "\"-\""},
                {"replace", "\"a1\" \"a\" \"$1\"", "\"$11\""},
                {"replace-first", "\"aaa\" \"a\" \"b\"", "\"baa\""},
                {"replace-first", "\"ab\" \"\" \"-\"", "\"-ab\""},
                {"replace-first", "\"abc\" \"x\" \"y\"", "\"abc\""},
                {"replace", "\"a\" :k \"b\"",
                 "error: Type error: replace pattern must be string or regex"},
                {"replace-first", "\"a\" 1 \"b\"",
                 "error: Type error: replace-first pattern must be string or regex"},
                {"replace", "1 :k \"b\"", "error: Type error: expected a string"},
                {"replace", "\"a\" :k 1", "error: Type error: expected a string"},
                {"replace", "\"a\" \"b\"", "error: Wrong number of arguments: expected 3, got 2"},
            });
  // with_regex compiles the pattern and passes it in the middle, between the text and the
  // replacement.
  auto with_regex = [&](const char* native, const char* s, const char* pattern, const char* rep) {
    NativeResult rx = h.raw_call("re-pattern", std::vector<VMValue>{h.vm().alloc_string(pattern)});
    EXPECT_TRUE(rx.is_ok());
    return h.call(native,
                  std::vector<VMValue>{h.vm().alloc_string(s), *rx, h.vm().alloc_string(rep)});
  };
  EXPECT_EQ(with_regex("replace", "ab-cd ef-gh", "(\\w+)-(\\w+)", "$2 $1"), "\"cd ab gh ef\"");
  EXPECT_EQ(with_regex("replace-first", "ab-cd ef-gh", "(\\w+)-(\\w+)", "$2 $1"),
            "\"cd ab ef-gh\"");
  // $$ stands for one literal dollar sign.
  EXPECT_EQ(with_regex("replace", "a1b2", "\\d", "$$"), "\"a$b$\"");
  EXPECT_EQ(with_regex("replace", "ab", "(a)", "${1}x"), "\"axb\"");
  // The missing group expands to nothing, so the matched "a" is removed.
  EXPECT_EQ(with_regex("replace", "ab", "(a)", "$1x"), "\"b\"");  // group "1x" does not exist
  EXPECT_EQ(with_regex("replace", "ab", "(?P<first>a)", "<$first>"), "\"<a>b\"");
  // The empty match at each of the four boundaries of "abc" gets the replacement.
  EXPECT_EQ(with_regex("replace", "abc", "x*", "-"), "\"-a-b-c-\"");
  EXPECT_EQ(with_regex("replace", "abc", "z", "-"), "\"abc\"");
}

TEST(ReadStringTest, FormsBecomeMachineValues) {
  Harness h;
  // Only the first form is read ("1 2" gives 1), and text with no form gives nil. Symbols and
  // keywords print without the part before their first slash, so "a/b/c" prints as b/c. Ratios are
  // reduced but keep a denominator of 1 (4/2 prints as 2/1). A regex literal is rejected even
  // inside a vector.
  run_cases(
      h,
      {
          {"read-string", "\"\"", "nil"},
          {"read-string", "\"  ; only a comment\"", "nil"},
          {"read-string", "\"1 2\"", "1"},
          {"read-string", "\"[1 {:k #{2}}]\"", "[1 {:k #{2}}]"},
          {"read-string", "\"a/b\"", "b"},
          {"read-string", "\":a/b\"", ":b"},
          {"read-string", "\"a/b/c\"", "b/c"},
          {"read-string", "\"/\"", "/"},
          {"read-string", "\"4/2\"", "2/1"},
          {"read-string", "\"-3/6\"", "-1/2"},
          {"read-string", "\"(f 'x \\\"s\\\" nil true 2.5)\"", "(f (quote x) \"s\" nil true 2.5)"},
          {"read-string", "\"{\\\"k\\\" [1 2] :m {}}\"", "{\"k\" [1 2], :m {}}"},
          {"read-string", "\"1 )\"", "error: Value error: Reader error: Unexpected token"},
          {"read-string", "\"(1\"", "error: Value error: Reader error: Unclosed list"},
          {"read-string", "\"#\\\"a+\\\"\"",
           "error: Type error: unsupported value type for read-string"},
          {"read-string", "\"[1 #\\\"a\\\"]\"",
           "error: Type error: unsupported value type for read-string"},
          {"read-string", "1", "error: Type error: expected a string"},
          {"read-string", "\"1\" \"2\"", "error: Wrong number of arguments: expected 1, got 2"},
      });
}

TEST(ReadStringTest, KeysAndMembersAreCanonicalStringsFresh) {
  Harness h;
  VM& vm = h.vm();
  // read returns nil after a failure is recorded, so the comparisons below still run.
  auto read = [&](const char* text) {
    NativeResult r = h.raw_call("read-string", std::vector<VMValue>{vm.alloc_string(text)});
    EXPECT_TRUE(r.is_ok()) << text;
    return r.is_ok() ? *r : VMValue::nil();
  };
  // Two reads of one map share their key object (the canonical one), so each map finds the
  // other's key; the string values stay fresh objects.
  const VMValue m1 = read("{[1 \"a\"] \"v\"}");
  const VMValue m2 = read("{[1 \"a\"] \"v\"}");
  const VMMap& a = *vm.heap().get(m1.heap_key())->as_map();
  const VMMap& b = *vm.heap().get(m2.heap_key())->as_map();
  ASSERT_EQ(a.size(), 1u);
  const auto& [ka, va] = *a.begin();
  const auto& [kb, vb] = *b.begin();
  // Equality here is object identity, as the unequal fresh strings show, so equal keys mean one
  // shared object.
  EXPECT_EQ(ka, kb);
  EXPECT_NE(va, vb);
  // Canonicalizing a freshly read equal vector yields that same shared key.
  EXPECT_EQ(ka, vm.canonicalize_key(h.val("[1 \"a\"]")));
  const VMValue s1 = read("#{\"x\"}");
  const VMValue s2 = read("#{\"x\"}");
  // Set members follow the rule for map keys: both reads hold the same string object.
  EXPECT_EQ(*vm.heap().get(s1.heap_key())->as_set()->begin(),
            *vm.heap().get(s2.heap_key())->as_set()->begin());
  // Top-level values, and values held in a map, are not canonicalized.
  EXPECT_NE(read("\"x\""), read("\"x\""));
  EXPECT_NE(read("[1]"), read("[1]"));
}

TEST(ReadStringTest, DeepNestingConvertsIteratively) {
  Harness h;
  constexpr size_t kDepth = 4000;  // close to the reader's own nesting limit
  std::string text;
  // The openers cycle through vector, map with the key :k, and set, so every third level is a
  // vector.
  for (size_t i = 0; i < kDepth; ++i) text += (i % 3 == 0) ? "[" : (i % 3 == 1) ? "{:k " : "#{";
  text += "1";
  // Closers are written from the deepest level out, and maps and sets both close with a brace.
  for (size_t i = kDepth; i-- > 0;) text += (i % 3 == 0) ? "]" : "}";
  NativeResult r = h.raw_call("read-string", std::vector<VMValue>{h.vm().alloc_string(text)});
  // error().display() is called only when the result failed, because ASSERT_TRUE builds its
  // message only on failure.
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  std::string expect = text;
  // Printing must reproduce the input exactly. This holds because each map has one entry, so no
  // comma appears. EXPECT_TRUE reports a mismatch without printing both long texts.
  EXPECT_TRUE(value_to_pr_string(h.vm(), *r) == expect);
}

}  // namespace
}  // namespace tarvolk::vm
