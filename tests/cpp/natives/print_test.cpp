// Tests of the two printers (display and readable forms of every kind of machine value,
// variants, escaping, deep nesting) and of the printing natives str, pr-str, format, join,
// print, println and prn, with their output captured from the shared standard-output writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/vm/interface.h"
#include "core/vm/printer.h"
#include "core/vm/standard_io.h"
#include "natives/collections_test_util.h"
#include "tests/cpp/variant_test_util.h"

namespace tarvolk::vm {
namespace {

using colls_testing::Harness;

// Shorthand for a float machine value.
VMValue F(double f) {
  return VMValue::floating(f);
}

// Both printed forms of every value written as data text (single-entry maps and sets only, as
// the order of entries is not fixed).
TEST(PrinterTest, FormsOfDataValues) {
  // The display form prints nil as nothing, strings and symbols bare, and every collection only as
  // a tag. The readable form quotes strings and opens collections. Both drop ".0" from whole
  // floats (1.0 prints 1) and write large and small floats out in full digits without an exponent.
  Harness h;
  struct Case {
    const char* text;
    const char* display;
    const char* readable;
  } cases[] = {
      {"nil", "", "nil"},
      {"true", "true", "true"},
      {"false", "false", "false"},
      {"-3", "-3", "-3"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"-1/2", "-1/2", "-1/2"},
      {"1.5", "1.5", "1.5"},
      {"1.0", "1", "1"},
      {"100.0", "100", "100"},
      {"0.1", "0.1", "0.1"},
      {"1e21", "1000000000000000000000", "1000000000000000000000"},
      {"1e-7", "0.0000001", "0.0000001"},
      {":k", ":k", ":k"},
      {"'sym", "sym", "sym"},
      {"\"a b\"", "a b", "\"a b\""},
      {"\"\"", "", "\"\""},
      {"[1 :k nil 2.5]", "<seq>", "[1 :k nil 2.5]"},
      {"'(1 (2 3))", "<seq>", "(1 (2 3))"},
      {"[]", "<seq>", "[]"},
      {"'()", "<seq>", "()"},
      {"#{}", "<set>", "#{}"},
      {"{}", "<map>", "{}"},
      {"#{[1 \"x\"]}", "<set>", "#{[1 \"x\"]}"},
      {"{:a {\"k\" [nil]}}", "<map>", "{:a {\"k\" [nil]}}"},
      {"[#{} {} () \"\"]", "<seq>", "[#{} {} () \"\"]"},
  };
  for (const Case& c : cases) {
    // Parses the text as data, so "'sym" is the symbol sym and "'()" is an empty list.
    const VMValue v = h.val(c.text);
    EXPECT_EQ(value_to_string(h.vm(), v), c.display) << c.text;
    EXPECT_EQ(value_to_pr_string(h.vm(), v), c.readable) << c.text;
  }
}

// float_text and both printers must give the same text for each float. The sign of negative zero
// is kept, the sign of NaN is not, and the infinities print as inf and -inf.
TEST(PrinterTest, FloatTexts) {
  Harness h;
  struct Case {
    double f;
    std::string text;
  } cases[] = {
      {-0.0, "-0"},
      {0.0, "0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-2.5, "-2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      // Whole numbers beyond 2^53: the shortest digits, then zeros, not the exact binary value.
      {1e23, "100000000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {-123456789012345680000.0, "-123456789012345680000"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {12345.678, "12345.678"},
  };
  for (const Case& c : cases) {
    // Both printers go through the same float text, so display and readable forms must agree for
    // floats.
    EXPECT_EQ(value_to_string(h.vm(), F(c.f)), c.text);
    EXPECT_EQ(value_to_pr_string(h.vm(), F(c.f)), c.text);
    EXPECT_EQ(float_text(c.f), c.text);
  }
  // Even the smallest subnormal is written in full: "0.", then 323 zeros, then the digit 5.
  EXPECT_EQ(value_to_string(h.vm(), F(5e-324)), "0." + std::string(323, '0') + "5");
}

// Heap objects with no data syntax print as tags in both forms. The exceptions are key boxes,
// whose readable form is the boxed value, and references that do not resolve, which print as
// <invalid>.
TEST(PrinterTest, FormsOfOtherHeapObjects) {
  Harness h;
  VM& vm = h.vm();
  Heap& heap = vm.heap();
  const VMValue boxed_str = VMValue::heap_ref(heap.alloc_no_gc(KeyBox{h.val("\"x\"")}));
  // A box holding a box holding "x". The readable form unwraps both levels and prints "x".
  const VMValue boxed_box = VMValue::heap_ref(heap.alloc_no_gc(KeyBox{boxed_str}));
  // This object stays alive. Only its key is used, to build a stale key for the same slot.
  const VMValue freed = VMValue::heap_ref(heap.alloc_no_gc(SharedString("gone")));
  // A key whose slot was never used, and one whose slot has moved on to a later version.
  const HeapKey freed_key = freed.heap_key();
  // Same slot index but a later version, so the key does not resolve even though the slot is in
  // use.
  const VMValue stale = VMValue::heap_ref(HeapKey{freed_key.index, freed_key.version + 1});
  struct Case {
    VMValue v;
    const char* display;
    const char* readable;
  } cases[] = {
      {VMValue::native_fn(3), "<native-fn>", "<native-fn>"},
      {VMValue::native_fn(200), "<native-fn>", "<native-fn>"},
      {VMValue::heap_ref(heap.alloc_no_gc(Closure{})), "<fn>", "<fn>"},
      {VMValue::heap_ref(heap.alloc_no_gc(ClosureTemplate{})), "<closure-template>",
       "<closure-template>"},
      {VMValue::heap_ref(heap.alloc_no_gc(Continuation{})), "<continuation>", "<continuation>"},
      {VMValue::heap_ref(heap.alloc_no_gc(AtomCell{h.val("[1]")})), "<atom>", "<atom>"},
      {VMValue::heap_ref(vm.optic_each()), "<optic>", "<optic>"},
      {boxed_str, "<keybox>", "\"x\""},
      {boxed_box, "<keybox>", "\"x\""},
      {VMValue::heap_ref(heap.alloc_no_gc(*Regex::compile("a+"))), "<regex>", "<regex>"},
      {*vm.get_global(vm.interner().intern("console")), "<effect #4294901762>",
       "<effect #4294901762>"},
      {VMValue::heap_ref(HeapKey{999999, 1}), "<invalid>", "<invalid>"},
      {stale, "<invalid>", "<invalid>"},
  };
  for (const Case& c : cases) {
    // The streamed messages name the other form only to identify the failing case.
    EXPECT_EQ(value_to_string(vm, c.v), c.display) << c.readable;
    EXPECT_EQ(value_to_pr_string(vm, c.v), c.readable) << c.display;
  }
  // Inside a readable collection a key box and a stale reference print as on their own.
  const VMValue v = VMValue::heap_ref(heap.alloc_no_gc(
      SeqData{VMVector{boxed_str, stale, VMValue::native_fn(0)}, SeqKind::Vector}));
  // The native at index 0 prints the same <native-fn> tag as any other native.
  EXPECT_EQ(value_to_pr_string(vm, v), "[\"x\" <invalid> <native-fn>]");
}

TEST(PrinterTest, EscapeString) {
  // a, ", b, \, c, line feed, d: only the quote and the backslash are escaped.
  EXPECT_EQ(escape_string("a\"b\\c\nd"), "a\\\"b\\\\c\nd");
  // An empty string escapes to an empty string.
  EXPECT_EQ(escape_string(""), "");
  // A backslash followed by a quote becomes four characters: two escaped pairs.
  EXPECT_EQ(escape_string("\\\""), "\\\\\\\"");
  // Tabs and non-ASCII bytes pass through unchanged.
  EXPECT_EQ(escape_string("tab\there é"), "tab\there é");
  Harness h;
  // The readable form of a string is the escaped text inside quotes, and its line feed stays a raw
  // line feed.
  EXPECT_EQ(value_to_pr_string(h.vm(), h.vm().alloc_string("a\"b\\c\nd")), "\"a\\\"b\\\\c\nd\"");
}

// A data type Shape with the variants Circle {radius label}, Empty, and Odd {a} whose
// instances are built with more or fewer fields than declared.
class VariantPrintTest : public ::testing::Test {
 protected:
  // Variants are numbered by their order in this list: Circle is 0, Empty is 1, Odd is 2, which is
  // how make chooses them.
  void SetUp() override {
    VM& vm = h.vm();
    Interner& in = vm.interner();
    using variant_testing::variant_def;
    type = *vm.type_registry_mut().register_type(
        in.intern("Shape"), {variant_def(in, "Circle", {"radius", "label"}),
                             variant_def(in, "Empty"), variant_def(in, "Odd", {"a"})});
  }
  // Builds an instance straight from a variant number and a field list, with no check of either
  // against the declaration, so the tests can make malformed instances.
  VMValue make(uint8_t variant, std::vector<VMValue> fields) {
    return VMValue::heap_ref(
        h.vm().heap().alloc_no_gc(VariantInstance::make(type, variant, std::move(fields))));
  }

  Harness h;
  // Set by SetUp. Adding to it gives ids this VM never registered.
  TypeId type = 0;
};

// A variant prints as "#Type/Variant" with named fields in braces, or bare when it has no fields.
// The display form opens nested variants but shows nested collections as tags. Only as many fields
// print as both the declaration and the instance have: Odd with two values prints only a, and
// Circle with one prints only radius. An unregistered type id or a variant number past the
// declaration prints "<unknown-variant>".
TEST_F(VariantPrintTest, BothForms) {
  VM& vm = h.vm();
  const VMValue circle = make(0, {VMValue::integer(2), h.val("\"c\"")});
  const VMValue nested = make(0, {circle, h.val("[\"v\"]")});
  struct Case {
    VMValue v;
    const char* display;
    const char* readable;
  } cases[] = {
      {circle, "#Shape/Circle{radius: 2, label: c}", "#Shape/Circle{radius: 2, label: \"c\"}"},
      {make(1, {}), "#Shape/Empty", "#Shape/Empty"},
      {nested, "#Shape/Circle{radius: #Shape/Circle{radius: 2, label: c}, label: <seq>}",
       "#Shape/Circle{radius: #Shape/Circle{radius: 2, label: \"c\"}, label: [\"v\"]}"},
      {make(2, {VMValue::integer(1), VMValue::integer(2)}), "#Shape/Odd{a: 1}", "#Shape/Odd{a: 1}"},
      {make(0, {VMValue::nil()}), "#Shape/Circle{radius: }", "#Shape/Circle{radius: nil}"},
      {VMValue::heap_ref(vm.heap().alloc_no_gc(VariantInstance::make(type + 5, 0, {}))),
       "<unknown-variant>", "<unknown-variant>"},
      {make(9, {VMValue::integer(1)}), "<unknown-variant>", "<unknown-variant>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_to_string(vm, c.v), c.display);
    EXPECT_EQ(value_to_pr_string(vm, c.v), c.readable);
  }
  // variant_to_string takes the instance itself. Its flag selects the readable form (true) or the
  // display form (false).
  const VariantInstance& inst = *vm.heap().get(circle.heap_key())->as_variant();
  EXPECT_EQ(variant_to_string(vm, inst, false), "#Shape/Circle{radius: 2, label: c}");
  EXPECT_EQ(variant_to_string(vm, inst, true), "#Shape/Circle{radius: 2, label: \"c\"}");
  // Inside a readable vector, variants print in their readable form separated by spaces.
  const VMValue in_vector = VMValue::heap_ref(
      vm.heap().alloc_no_gc(SeqData{VMVector{circle, make(1, {})}, SeqKind::Vector}));
  EXPECT_EQ(value_to_pr_string(vm, in_vector),
            "[#Shape/Circle{radius: 2, label: \"c\"} #Shape/Empty]");
}

// Nesting far beyond any C++ stack: a million vectors, a million variants, and a chain that
// cycles through maps, sets, lists and variants so that every kind of open frame is stacked.
TEST_F(VariantPrintTest, DeepNestingPrintsWithoutRecursion) {
  // Every level is made with alloc_no_gc, so nothing is collected while the chains are built.
  VM& vm = h.vm();
  Heap& heap = vm.heap();
  constexpr size_t kDepth = 1000000;
  VMValue v = VMValue::integer(0);
  for (size_t i = 0; i < kDepth; ++i) {
    v = VMValue::heap_ref(heap.alloc_no_gc(SeqData{VMVector{v}, SeqKind::Vector}));
  }
  const std::string text = value_to_pr_string(vm, v);
  // Each level adds one "[" and one "]" around the single "0": 2·kDepth + 1 characters.
  EXPECT_EQ(text.size(), 2 * kDepth + 1);
  // The kDepth openers occupy offsets 0 to kDepth−1 and the 0 sits at kDepth, so five characters
  // starting at kDepth−2 read "[[0]]".
  EXPECT_EQ(text.substr(kDepth - 2, 5), "[[0]]");
  EXPECT_EQ(value_to_string(vm, v), "<seq>");

  VMValue variants = VMValue::nil();
  for (size_t i = 0; i < kDepth; ++i) variants = make(2, {variants});
  // Each level displays as "#Shape/Odd{a: " plus its closing "}", and the innermost nil displays
  // as nothing, so the length is kDepth times the length of "#Shape/Odd{a: }".
  EXPECT_EQ(value_to_string(vm, variants).size(), kDepth * std::string("#Shape/Odd{a: }").size());
  const std::string readable = value_to_pr_string(vm, variants);
  // The readable form prints the innermost nil as "nil", adding three characters.
  EXPECT_EQ(readable.size(), kDepth * std::string("#Shape/Odd{a: }").size() + 3);
  // The first "nil}" starts just after all kDepth openers.
  EXPECT_EQ(readable.find("nil}"), kDepth * std::string("#Shape/Odd{a: ").size());

  // 200000 is divisible by 4, so the outermost layer, built at i = 199999, is a variant and the
  // layer just inside it is a list.
  constexpr size_t kMixed = 200000;
  const VMValue k = h.val(":k");
  std::vector<std::pair<std::string, std::string>> layers;  // (opener, closer), innermost first
  VMValue m = VMValue::integer(7);
  for (size_t i = 0; i < kMixed; ++i) {
    switch (i % 4) {
      case 0:
        // A single-entry map, so the printed order of its entries is fixed.
        m = VMValue::heap_ref(heap.alloc_no_gc(VMMap().insert(k, m)));
        layers.push_back({"{:k ", "}"});
        break;
      case 1:
        m = VMValue::heap_ref(heap.alloc_no_gc(VMSet().insert(m)));
        layers.push_back({"#{", "}"});
        break;
      case 2:
        m = VMValue::heap_ref(heap.alloc_no_gc(SeqData{VMVector{m}, SeqKind::List}));
        layers.push_back({"(", ")"});
        break;
      case 3:
        m = make(2, {m});
        layers.push_back({"#Shape/Odd{a: ", "}"});
        break;
    }
  }
  std::string expect;
  // Openers are emitted outermost first by walking the innermost-first list backwards. Closers are
  // then emitted innermost first.
  for (size_t i = layers.size(); i-- > 0;) expect += layers[i].first;
  expect += "7";
  for (const auto& layer : layers) expect += layer.second;
  // EXPECT_TRUE rather than EXPECT_EQ, so that a failure does not print two strings of several
  // megabytes.
  EXPECT_TRUE(value_to_pr_string(vm, m) == expect);
  // The display form opens only the variants: the list inside the outermost one is a tag.
  EXPECT_EQ(value_to_string(vm, m), "#Shape/Odd{a: <seq>}");
}

// get_string yields the text of a string object. Every other value gets the same type error,
// including a vector holding a string and a key that does not resolve.
TEST(PrinterTest, GetString) {
  Harness h;
  const VMValue s = h.val("\"text\"");
  auto r = get_string(h.vm(), s);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->view(), "text");
  for (VMValue bad : {VMValue::nil(), VMValue::integer(1), h.val(":k"), h.val("[\"x\"]"),
                      VMValue::heap_ref(HeapKey{999999, 1})}) {
    auto e = get_string(h.vm(), bad);
    ASSERT_TRUE(e.is_err());
    EXPECT_EQ(e.error().display(), "Type error: expected a string");
  }
}

// Shared substructure can make a printed form exponentially long; printing stops at the text
// bound (lowered here), the natives fail and the never-failing printers cut the text.
TEST(PrinterTest, TextBound) {
  // Lowers the text bound to 1000 bytes for this test and restores the previous bound when the
  // test leaves, including through a failed ASSERT.
  struct Restore {
    size_t old = set_max_text_size(1000);
    ~Restore() { set_max_text_size(old); }
  } restore;
  Harness h;
  VM& vm = h.vm();
  VMValue v = h.val("[1]");
  // Sixty levels of a vector holding the previous level twice: 61 heap objects whose readable form
  // would double in length at each level.
  for (int i = 0; i < 60; ++i) {
    v = VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{VMVector{v, v}, SeqKind::Vector}));
  }
  const std::string too_large = "error: Value error: text too large (over 1000 bytes)";
  const std::vector<VMValue> one{v};
  // The natives that print a readable form return the "text too large" error rather than cutting.
  EXPECT_EQ(h.call("pr-str", one), too_large);
  EXPECT_EQ(h.call("prn", one), too_large);
  const std::string cut = value_to_pr_string(vm, v);
  // The printer stops at the 1000-byte bound and appends "...", giving 1003 bytes.
  EXPECT_EQ(cut.size(), 1003u);
  EXPECT_EQ(cut.substr(0, 8), "[[[[[[[[");
  EXPECT_EQ(cut.substr(1000), "...");
  // Cut between characters, never inside one.
  std::string accents;
  // 600 two-byte characters make 1200 bytes.
  for (int i = 0; i < 600; ++i) accents += "é";
  const VMValue long_text = vm.alloc_string(accents);
  const std::string quoted = value_to_pr_string(vm, long_text);
  EXPECT_EQ(quoted.size(), 1002u);  // the quote, 499 two-byte characters, "..."
  EXPECT_EQ(quoted.substr(quoted.size() - 5), "é...");
  // str uses the display form, which shows the nested vector only as its tag and stays within the
  // bound.
  EXPECT_EQ(h.call("str", one), "\"<seq>\"");  // the display form does not open it
  // The display form of the 1200-byte string already exceeds the bound.
  EXPECT_EQ(h.call("str", std::vector<VMValue>{long_text}), too_large);
  const VMValue sep = vm.alloc_string(std::string(100, '-'));
  const VMValue items = h.val("[1 2 3 4 5 6 7 8 9 10 11 12]");
  // Eleven 100-byte separators alone come to 1100 bytes.
  EXPECT_EQ(h.call("join", std::vector<VMValue>{sep, items}), too_large);
  // Substituting the 1200-byte string into "%s" exceeds the bound.
  EXPECT_EQ(h.call("format", std::vector<VMValue>{vm.alloc_string("%s"), long_text}), too_large);
  const VMValue s50 = vm.alloc_string(std::string(50, 'x'));
  const VMValue empty = vm.alloc_string("");
  // An empty pattern matches between every pair of characters, so fifty x's are inserted many
  // times over, far past 1000 bytes.
  EXPECT_EQ(h.call("replace", std::vector<VMValue>{s50, empty, s50}), too_large);
  // Each of the 50 x's becomes 50 x's: 2500 bytes.
  EXPECT_EQ(h.call("replace", std::vector<VMValue>{s50, vm.alloc_string("x"), s50}), too_large);
  // replace-first with an empty pattern inserts the replacement once at the start: 100 bytes.
  EXPECT_EQ(h.call("replace-first", std::vector<VMValue>{s50, empty, s50}),
            "\"" + std::string(100, 'x') + "\"");
  // The same bound with a regular expression: (native, pattern, replacement, result size or
  // 0 for "too large"), on the 50 x's.
  std::string twenty_refs, twenty_one_refs;
  for (int i = 0; i < 20; ++i) twenty_refs += "$1";
  // Twenty references to group 1, and twenty-one.
  twenty_one_refs = twenty_refs + "$1";
  struct RegexCase {
    const char* native;
    const char* pattern;
    std::string replacement;
    size_t size;
  } regex_cases[] = {
      {"replace", "x", std::string(50, 'x'), 0},
      {"replace", "", std::string(50, 'x'), 0},
      {"replace", "x", std::string(19, 'y'), 950},
      {"replace", "x", std::string(20, 'y'), 1000},
      {"replace", "x", std::string(21, 'y'), 0},
      {"replace", "(x+)", twenty_refs, 1000},
      {"replace", "(x+)", twenty_one_refs, 0},
      {"replace-first", "x", std::string(951, 'y'), 1000},
      {"replace-first", "x", std::string(952, 'y'), 0},
      {"replace-first", "(x)", "$1", 50},
  };
  // Sizes follow from the fifty matches of "x": 19 y's give 950, 20 give exactly the bound of 1000
  // and pass, 21 give 1050 and fail. "(x+)" matches once, so twenty copies of its 50 x's give 1000
  // and twenty-one give 1050. replace-first keeps the other 49 x's: 951 + 49 = 1000 passes, while
  // 952 + 49 = 1001 fails.
  for (const RegexCase& c : regex_cases) {
    NativeResult rx = h.raw_call("re-pattern", std::vector<VMValue>{vm.alloc_string(c.pattern)});
    ASSERT_TRUE(rx.is_ok());
    NativeResult r =
        h.raw_call(c.native, std::vector<VMValue>{s50, *rx, vm.alloc_string(c.replacement)});
    // Tags any failure below with the native, pattern and replacement of the case.
    SCOPED_TRACE(std::string(c.native) + " " + c.pattern + " " + c.replacement);
    if (c.size == 0) {
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(r.error().display(), "Value error: text too large (over 1000 bytes)");
    } else {
      ASSERT_TRUE(r.is_ok());
      // h.show prints the readable form, which adds two quotes to the result's length.
      EXPECT_EQ(h.show(*r).size(), c.size + 2);  // with its quotes
    }
  }
}

// ---- Natives -----------------------------------------------------------------------------

TEST(PrintNativesTest, StrAndPrStr) {
  // Each entry gives a native, its arguments as data text and the expected readable result. str
  // concatenates display forms, where nil adds nothing and 1.0 adds "1". pr-str takes exactly one
  // argument.
  Harness h;
  colls_testing::run_cases(
      h, {
             {"str", "", "\"\""},
             {"str", "nil", "\"\""},
             {"str", ":b nil 'c 1/2 -3 1.5", "\":bc1/2-31.5\""},
             {"str", "[1 2]", "\"<seq>\""},
             {"str", "#{1}", "\"<set>\""},
             {"str", "{:a 1}", "\"<map>\""},
             {"str", "\"a\" \"b\" 1.0", "\"ab1\""},
             {"str", "0.1", "\"0.1\""},
             {"pr-str", "nil", "\"nil\""},
             {"pr-str", "[1 :k nil 2.5]", "\"[1 :k nil 2.5]\""},
             {"pr-str", "'(1 (2 3))", "\"(1 (2 3))\""},
             {"pr-str", "[]", "\"[]\""},
             {"pr-str", "[\"s\"]", "\"[\"s\"]\""},
             {"pr-str", "1.0", "\"1\""},
             {"pr-str", "1 2", "error: Wrong number of arguments: expected 1, got 2"},
             {"pr-str", "", "error: Wrong number of arguments: expected 1, got 0"},
         });
  // A native's text is written through a buffer of its own: texts that end just before, at and
  // past its edges, and long strings (escaped, so that one token grows while it is written)
  // among short tokens, come out as the plain printer writes them.
  for (const size_t n : {size_t{1}, size_t{1000}, size_t{1021}, size_t{1022}, size_t{1023},
                         size_t{1024}, size_t{1025}, size_t{2047}, size_t{2049}, size_t{5000}}) {
    // The lengths sit just before, at and past multiples of 1024 so the written text crosses the
    // native's buffer edges.
    std::string text(n, 'a');
    // Every seventh character is a quote, which escaping doubles, so a token grows while it is
    // written.
    for (size_t i = 0; i < n; i += 7) text[i] = '"';
    const VMValue t = h.vm().alloc_string(text);
    const VMValue v = VMValue::heap_ref(h.vm().heap().alloc_no_gc(
        SeqData{VMVector{VMValue::integer(12), t, h.val("[:k 1.5]"), t}, SeqKind::Vector}));
    const struct {
      const char* native;
      std::vector<VMValue> args;
      std::string want;
    } calls[] = {
        {"pr-str", {v}, value_to_pr_string(h.vm(), v)},
        {"str", {t, VMValue::integer(12), t, F(1.5)}, text + "12" + text + "1.5"},
    };
    // pr-str must match the plain printer exactly, and str must match the directly joined display
    // texts.
    for (const auto& [native, args, want] : calls) {
      NativeResult printed = h.raw_call(native, args);
      ASSERT_TRUE(printed.is_ok()) << native << " " << n;
      // Reads the result string straight from the heap, so the comparison involves no further
      // printing.
      const std::string_view got = h.vm().heap().get(printed->heap_key())->as_string()->view();
      EXPECT_EQ(got, want) << native << " " << n;
    }
  }
  // str of one string is a new object with the same text.
  const VMValue s = h.val("\"abc\"");
  NativeResult r = h.raw_call("str", std::vector<VMValue>{s});
  ASSERT_TRUE(r.is_ok());
  // A different heap key, so str of one string builds a new object rather than returning its
  // argument.
  EXPECT_NE(r->heap_key(), s.heap_key());
  EXPECT_EQ(h.show(*r), "\"abc\"");
}

TEST(PrintNativesTest, Format) {
  // %s, %d and %f all insert the display form of the next argument (nil gives nothing, a vector
  // gives <seq>). A missing argument inserts nothing and extra arguments are ignored. %% gives one
  // percent sign, while an unknown directive such as %x, %S or a trailing % is copied as it
  // stands. A format that is not a string is a type error.
  Harness h;
  colls_testing::run_cases(
      h, {
             {"format", "\"%d%%\" 5", "\"5%\""},
             {"format", "\"%s and %s\" 1", "\"1 and \""},
             {"format", "\"100%\"", "\"100%\""},
             {"format", "\"%x\" 1", "\"%x\""},
             {"format", "\"%%s\" 1", "\"%s\""},
             {"format", "\"plain\" 1 2", "\"plain\""},
             {"format", "\"%s|%d|%f\" \"q\" nil [1]", "\"q||<seq>\""},
             {"format", "\"%S %\" 1", "\"%S %\""},
             {"format", "\"é%sü\" :k", "\"é:kü\""},
             {"format", "", "error: Wrong number of arguments: expected 1, got 0"},
             {"format", ":k 1", "error: Type error: expected a string"},
         });
}

TEST(PrintNativesTest, Join) {
  // Elements are joined by their display forms, so nil contributes nothing and [1] contributes
  // <seq>. nil and the empty list give an empty string, while sets, maps and strings are rejected.
  // A keyword separator is reported even when the collection is also invalid, so the separator is
  // checked first.
  Harness h;
  colls_testing::run_cases(
      h, {
             {"join", "\", \" [1 nil \"x\"]", "\"1, , x\""},
             {"join", "\", \" nil", "\"\""},
             {"join", "\", \" '()", "\"\""},
             {"join", "\"\" '(:a :b)", "\":a:b\""},
             {"join", "\"-\" [[1] 2.0]", "\"<seq>-2\""},
             {"join", "\", \" #{1}", "error: Type error: join requires a sequence"},
             {"join", "\", \" {:a 1}", "error: Type error: join requires a sequence"},
             {"join", "\", \" \"abc\"", "error: Type error: join requires a sequence"},
             {"join", ":k [1]", "error: Type error: expected a string"},
             {"join", ":k #{1}", "error: Type error: expected a string"},
             {"join", "\",\"", "error: Wrong number of arguments: expected 2, got 1"},
         });
}

// Captures what the printing natives write through the shared writer into a pipe.
class OutputTest : public ::testing::Test {
 protected:
  // Points the shared standard-output writer at a pipe whose read end does not block, so written()
  // returns what has arrived instead of waiting for more.
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    // set_stdout_fd returns the previous descriptor, which TearDown puts back.
    old_fd_ = stdio::set_stdout_fd(fds_[1]);
  }
  void TearDown() override {
    // Flushes first so that text still held by the writer goes into this test's pipe, not to the
    // real output, before the descriptor is restored and the pipe closed.
    stdio::flush_stdout();
    stdio::set_stdout_fd(old_fd_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // What has reached the descriptor so far.
  std::string written() {
    std::string out;
    char buf[4096];
    for (;;) {
      // On the non-blocking end, a read of 0 or an error such as "no data yet" ends the loop.
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Every printing native returns nil when it succeeds.
  void call(const char* native, const char* args) {
    NativeResult r = h.raw_call(native, args);
    ASSERT_TRUE(r.is_ok()) << native << " " << args;
    EXPECT_TRUE(r->is_nil());
  }

  Harness h;
  int fds_[2] = {-1, -1};
  int old_fd_ = 1;
};

// print writes display forms separated by spaces, and the writer holds text until a line feed. "1
// 2", then "" (nothing), then "nil 1" (nil is empty, so " 1") build "1 2 1", which println's line
// feed sends. A string ending mid-line releases only the part up to the line feed; the rest waits
// for flush_stdout.
TEST_F(OutputTest, PrintWaitsForALineFeed) {
  call("print", "1 2");
  EXPECT_EQ(written(), "");  // no line feed yet: the text waits
  call("print", "");
  call("print", "nil 1");
  EXPECT_EQ(written(), "");
  call("println", "");
  EXPECT_EQ(written(), "1 2 1\n");
  call("println", "\"a\" :b [1] nil");
  // The trailing space is the separator before nil, which displays as nothing.
  EXPECT_EQ(written(), "a :b <seq> \n");
  call("prn", ":a 1.5 \"s\" [\"t\" nil]");
  EXPECT_EQ(written(), ":a 1.5 \"s\" [\"t\" nil]\n");
  call("prn", "");
  EXPECT_EQ(written(), "\n");
  call("print", "\"x\\ny\"");
  EXPECT_EQ(written(), "x\n");
  stdio::flush_stdout();
  EXPECT_EQ(written(), "y");
}

// ---- Through source text ---------------------------------------------------------------

std::string eval_display(Runtime& rt, std::string_view src) {
  // Like eval above but with the display form, so strings returned by str and pr-str are compared
  // without quotes.
  auto r = rt.eval_str(src);
  if (r.is_err()) return "error: " + r.error().display();
  return value_to_string(rt.vm(), *r);
}

TEST(PrintSourceTest, ValuesMadeByPrograms) {
  // One Runtime for all cases. console is a global effect printed with its number. A namespaced
  // symbol or keyword produced by read-string prints without its namespace part, while the same
  // kind of form quoted in source keeps it.
  Runtime rt;
  struct Case {
    const char* src;
    const char* expect;
  } cases[] = {
      {"(str console)", "<effect #4294901762>"},
      {"(str (fn [x] x))", "<fn>"},
      {"(str (atom 1))", "<atom>"},
      {"(str (re-pattern \"a\"))", "<regex>"},
      {"(str nil 1 nil)", "1"},
      {"(pr-str {:a 1})", "{:a 1}"},
      {"(read-string \"[1 {:k #{2}} a/b]\")", "<seq>"},
      {"(pr-str (read-string \"[1 {:k #{2}} a/b :c/d]\"))", "[1 {:k #{2}} b :d]"},
      {"(pr-str '(a/b :k/w))", "(a/b :k/w)"},
      {"(format \"%s-%s\" [1] \"x\")", "<seq>-x"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_display(rt, c.src), c.expect) << c.src;
}

TEST(PrintSourceTest, InstancesOfDataTypes) {
  // The Shape definition carries over to every case below. If defdata cannot yet be compiled, the
  // whole test is skipped with the error text.
  Runtime rt;
  const std::string defined = eval_display(rt, "(defdata Shape (Circle [radius label]) (Empty))");
  if (defined.find("not supported yet") != std::string::npos) GTEST_SKIP() << defined;
  struct Case {
    const char* src;
    const char* expect;
  } cases[] = {
      {"(str (Circle 2 \"c\"))", "#Shape/Circle{radius: 2, label: c}"},
      {"(pr-str (Circle 2 \"c\"))", "#Shape/Circle{radius: 2, label: \"c\"}"},
      {"(pr-str [(Empty) (Circle [1] {})])",
       "[#Shape/Empty #Shape/Circle{radius: [1], label: {}}]"},
      {"(str (Circle [1] (Empty)))", "#Shape/Circle{radius: <seq>, label: #Shape/Empty}"},
  };
  // Instances made by the program print like those built directly in VariantPrintTest.
  for (const Case& c : cases) EXPECT_EQ(eval_display(rt, c.src), c.expect) << c.src;
}

}  // namespace
}  // namespace tarvolk::vm
