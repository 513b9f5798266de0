// Tests of the printed forms of machine values (core/vm/printer.h).
#include "core/vm/printer.h"

#include <gtest/gtest.h>

#include <string>

#include "core/vm/interface.h"

namespace tarvolk::vm {
namespace {

// Evaluates src and records a non-fatal failure with the error text; on error it returns nil, so
// the case still runs and its printed forms then fail too.
VMValue eval(Runtime& rt, std::string_view src) {
  auto r = rt.eval_str(src);
  EXPECT_TRUE(r.is_ok()) << src << ": " << (r.is_err() ? r.error().display() : "");
  return r.is_ok() ? r.value() : VMValue::nil();
}

TEST(Printer, DisplayAndReadableForms) {
  Runtime rt;
  struct Case {
    const char* src;
    const char* display;
    const char* readable;
  };
  const Case cases[] = {
      {"nil", "", "nil"},
      {"true", "true", "true"},
      {"-12", "-12", "-12"},
      {"1.0", "1", "1"},
      {"0.1", "0.1", "0.1"},
      {"1e21", "1000000000000000000000", "1000000000000000000000"},
      {"1e-7", "0.0000001", "0.0000001"},
      {"-0.0", "-0", "-0"},
      {"-1/2", "-1/2", "-1/2"},
      {"'abc", "abc", "abc"},
      {":k", ":k", ":k"},
      {"\"a\\\"b\\\\c\nd\"", "a\"b\\c\nd", "\"a\\\"b\\\\c\nd\""},
      {"[1 :k nil 2.5]", "<seq>", "[1 :k nil 2.5]"},
      {"'(1 (2 3))", "<seq>", "(1 (2 3))"},
      {"[]", "<seq>", "[]"},
      {"()", "<seq>", "()"},
      {"{:a 1}", "<map>", "{:a 1}"},
      {"{}", "<map>", "{}"},
      {"#{\"x\"}", "<set>", "#{\"x\"}"},
      {"#{}", "<set>", "#{}"},
      {"[[\"in\"] {:m [nil]}]", "<seq>", "[[\"in\"] {:m [nil]}]"},
      {"first", "<native-fn>", "<native-fn>"},
      {"console", "<effect #4294901762>", "<effect #4294901762>"},
      {"each", "<optic>", "<optic>"},
      {"#\"a+\"", "<regex>", "<regex>"},
  };
  for (const Case& c : cases) {
    const VMValue v = eval(rt, c.src);
    EXPECT_EQ(value_to_string(rt.vm(), v), c.display) << c.src;
    EXPECT_EQ(value_to_pr_string(rt.vm(), v), c.readable) << c.src;
  }
  // A heap key that names no object prints "<invalid>" rather than failing.
  EXPECT_EQ(value_to_string(rt.vm(), VMValue::heap_ref(HeapKey{999999, 1})), "<invalid>");
  // Quote and backslash are escaped, but newline and tab are left raw, matching the readable
  // string case above with its embedded newline.
  EXPECT_EQ(escape_string("a\"b\\c\n\t"), "a\\\"b\\\\c\n\t");
}

TEST(Printer, MapsSeparateEntriesWithSpacesOnly) {
  Runtime rt;
  const std::string text = value_to_pr_string(rt.vm(), eval(rt, "{:a 1 :b 2}"));
  // Map entry order is not fixed, so either order passes; only the single-space separation, with
  // no commas, is pinned.
  EXPECT_TRUE(text == "{:a 1 :b 2}" || text == "{:b 2 :a 1}") << text;
}

TEST(Printer, Variants) {
  Runtime rt;
  VM& vm = rt.vm();
  Interner& in = vm.interner();
  VariantDef empty{in.intern("Empty"), {}, {}, std::nullopt};
  VariantDef circle{in.intern("Circle"), {in.intern("radius"), in.intern("label")}, {}, std::nullopt};
  auto id = vm.type_registry_mut().register_type(in.intern("Shape"), {empty, circle});
  ASSERT_TRUE(id.is_ok());
  const VMValue label = vm.alloc_string("c");
  // Variant index 1 selects Circle, the second variant registered, and the values fill radius and
  // label in that order.
  const VariantInstance c =
      VariantInstance::make(id.value(), 1, {VMValue::integer(2), label});
  // The flag picks the readable form: false prints the string field bare, true quotes it, and a
  // variant without fields prints with no braces.
  EXPECT_EQ(variant_to_string(vm, c, false), "#Shape/Circle{radius: 2, label: c}");
  EXPECT_EQ(variant_to_string(vm, c, true), "#Shape/Circle{radius: 2, label: \"c\"}");
  EXPECT_EQ(variant_to_string(vm, VariantInstance::make(id.value(), 0, {}), true), "#Shape/Empty");
  // A type id the registry does not know, seven past the registered one, prints
  // "<unknown-variant>".
  EXPECT_EQ(variant_to_string(vm, VariantInstance::make(id.value() + 7, 0, {}), true),
            "<unknown-variant>");
  const VMValue inst = VMValue::heap_ref(vm.heap().alloc_no_gc(HeapObject(c)));
  EXPECT_EQ(value_to_string(vm, inst), "#Shape/Circle{radius: 2, label: c}");
}

TEST(Printer, DeepNestingDoesNotRecurse) {
  Runtime rt;
  VM& vm = rt.vm();
  // Collection is held off so that the chain of vectors, each holding only the previous one,
  // survives while it is built.
  GcInhibitScope no_gc(vm.heap());
  VMValue v = VMValue::nil();
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) {
    v = VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{VMVector{v}, SeqKind::Vector}));
  }
  const std::string text = value_to_pr_string(vm, v);
  // Each of the 200000 levels adds "[" and "]", and the innermost nil adds "nil", giving 200000 *
  // 2 + 3 characters.
  EXPECT_EQ(text.size(), static_cast<size_t>(depth) * 2 + 3);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace tarvolk::vm
