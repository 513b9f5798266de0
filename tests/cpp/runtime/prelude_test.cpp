// Tests of the standard library as the runtime loads it (core/stdlib/prelude.tvk through
// Runtime::load_stdlib): the globals and documentation entries it leaves in the machine and
// the early-stop tag of `reduce`. Behaviour of the definitions is tested from Python
// (tests/python/test_prelude.py).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "core/vm/interface.h"
#include "core/vm/printer.h"

namespace tarvolk::vm {
namespace {

// Every name the library documents, in library order.
constexpr std::string_view kDocumented[] = {
    "reduced?", "unreduced", "is", "print", "println", "prn", "time", "when", "when-not",
    "if-not", "not", "not=", "some?", "true?", "false?", "inc", "dec", "pos?", "neg?", "zero?",
    "abs", "min", "max", "second", "identity", "constantly", "comp", "partial", "->", "->>",
    "cond", "case", "get-in", "update", "update-in", "merge", "some", "every?", "frequencies",
    "partition", "partition-all", "interpose", "interleave", "flatten", "distinct", "group-by",
    "+=", "-=", "*=", "set=", "++=", "conj=", "+>>", "deflens", "butlast", "assoc-in",
    "select-keys", "zipmap", "update-keys", "update-vals", "mapcat", "complement", "remove",
    "keep", "take-while", "drop-while", "partition-by", "includes?", "not-any?", "clamp",
    "degrees", "radians", "juxt", "blank?", "as->", "if-let", "when-let", "condp", "doseq",
    "dotimes", "for", "nthnext", "nthrest", "take-last", "split-at", "split-with", "iterate",
    "repeatedly", "cycle", "mapv", "filterv", "reduce-kv", "map-indexed", "keep-indexed", "find",
    "not-empty", "bounded-count", "rand-nth", "by-all", "by-all-id", "by", "by-id", "shuffle",
};

constexpr std::string_view kMacros[] = {
    "is", "time", "when", "when-not", "if-not", "->", "->>", "cond", "case", "+>>", "deflens",
    "as->", "if-let", "when-let", "condp", "doseq", "dotimes", "for",
};

constexpr std::string_view kDefs[] = {"+=", "-=", "*=", "++=", "conj="};

class Prelude : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = rt_.load_stdlib();
    ASSERT_TRUE(loaded.is_ok()) << loaded.error().display();
  }

  const DocEntry* doc(std::string_view name) const {
    auto key = rt_.vm().interner().lookup(name);
    if (!key) return nullptr;
    auto it = rt_.vm().docs().find(*key);
    return it == rt_.vm().docs().end() ? nullptr : &it->second;
  }

  Runtime rt_;
};

TEST_F(Prelude, DocumentsExactlyItsOwnNamesWithTheRightKinds) {
  std::set<std::string_view> macros(std::begin(kMacros), std::end(kMacros));
  std::set<std::string_view> defs(std::begin(kDefs), std::end(kDefs));
  ASSERT_EQ(std::size(kDocumented), 103u);
  for (std::string_view name : kDocumented) {
    const DocEntry* d = doc(name);
    ASSERT_NE(d, nullptr) << name;
    const DefKind want = macros.count(name) ? DefKind::Defmacro
                         : defs.count(name) ? DefKind::Def
                                            : DefKind::Defn;
    EXPECT_EQ(d->kind, want) << name;
    // Two lines: a signature with an arrow, then two blanks and one sentence.
    const size_t nl = d->docstring.find('\n');
    ASSERT_NE(nl, std::string::npos) << name;
    EXPECT_EQ(d->docstring.find('\n', nl + 1), std::string::npos) << name;
    EXPECT_EQ(d->docstring.compare(nl + 1, 2, "  "), 0) << name;
    EXPECT_NE(d->docstring[nl + 3], ' ') << name;
    EXPECT_EQ(d->docstring.back(), '.') << name;
  }
  // Every other entry in the table is a native's.
  size_t own = 0;
  for (const auto& [key, entry] : rt_.vm().docs()) own += entry.kind != DefKind::Native;
  EXPECT_EQ(own, 103u);
  for (std::string_view name : {"ReduceSignal", "op-curry", "map-indexed-helper", "Reduced"}) {
    EXPECT_EQ(doc(name), nullptr) << name;
  }
}

TEST_F(Prelude, DocumentationTexts) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"reduced?", "a -> Bool\n  True if value is a Reduced wrapper."},
      {"println", "a ... -> <console> Nil\n  Prints arguments with newline."},
      {"min", "Num ... -> Num\n  Returns the smallest argument."},
      {"comp", "(b -> c) × (a -> b) -> (a -> c)\n  Composes functions right-to-left."},
      {"cond", "(Bool × a) ... -> a | Nil\n  Evaluates test-expr pairs, returns first truthy branch."},
      {"-=", "Optic s Num × Num × s -> s\n  Subtracts n at optic focus."},
      {"deflens",
       "Symbol × (Vector | :get × Fn × :set × Fn) -> Optic\n  Defines a named lens from path or "
       "getter/setter."},
      {"condp",
       "(a × b -> Bool) × b × (a × c) ... -> c | Nil\n  Matches using a shared predicate and "
       "expression."},
      {"rand-nth", "Coll a -> <random> a | Nil\n  Random element from collection."},
      {"shuffle", "Coll a -> <random> Vector a\n  Randomly shuffles collection."},
  };
  for (const Case& c : cases) {
    const DocEntry* d = doc(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->docstring, c.text) << c.name;
  }
  // The natives that the library does not rebind keep their own entries.
  ASSERT_NE(doc("map"), nullptr);
  EXPECT_EQ(doc("map")->kind, DefKind::Native);
}

TEST_F(Prelude, BindsItsGlobalsAndTheReduceTag) {
  // 87 functions and values plus the constructor and two predicates of ReduceSignal (macros
  // bind no global), three of which (print, println, prn) rebind natives' globals.
  Runtime bare;
  EXPECT_EQ(rt_.vm().global_count(), bare.vm().global_count() + 87);
  EXPECT_EQ(rt_.macros().size(), std::size(kMacros));
  for (std::string_view name : {"Reduced", "Reduced?", "ReduceSignal?", "op-curry",
                                "map-indexed-helper"}) {
    auto key = rt_.vm().interner().lookup(name);
    ASSERT_TRUE(key.has_value()) << name;
    EXPECT_TRUE(rt_.vm().get_global(*key).has_value()) << name;
  }
  auto type_name = rt_.vm().interner().lookup("ReduceSignal");
  ASSERT_TRUE(type_name.has_value());
  auto id = rt_.vm().type_registry().get_by_name(*type_name);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rt_.vm().reduced_tag().has_value());
  EXPECT_EQ(*rt_.vm().reduced_tag(), static_cast<uint32_t>(*id) << 8);

  auto r = rt_.eval_str("(reduce (fn [a x] (if (= x 3) (Reduced a) (+ a x))) 0 [1 2 3 4])");
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(value_to_pr_string(rt_.vm(), r.value()), "3");
  EXPECT_EQ(bare.vm().reduced_tag(), std::nullopt);
}

TEST(PreludeSource, WithStdlibGivesALoadedRuntime) {
  auto made = Runtime::with_stdlib();
  ASSERT_TRUE(made.is_ok()) << made.error().display();
  Runtime& rt = *made.value();
  EXPECT_TRUE(rt.vm().reduced_tag().has_value());
  auto r = rt.eval_str("(-> 5 (- 1) inc)");
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(value_to_pr_string(rt.vm(), r.value()), "5");
}

TEST_F(Prelude, LoadingTwiceRebindsWithoutError) {
  // The library is ordinary code: evaluating it again redefines everything (a new
  // ReduceSignal type, whose tag becomes the early-stop tag).
  const uint32_t first = *rt_.vm().reduced_tag();
  auto again = rt_.load_stdlib();
  ASSERT_TRUE(again.is_ok()) << again.error().display();
  EXPECT_NE(*rt_.vm().reduced_tag(), first);
  auto r = rt_.eval_str("(reduce (fn [a x] (Reduced x)) [1 2 3])");
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(value_to_pr_string(rt_.vm(), r.value()), "2");
}

// The source name of the failing instruction's span, as the runtime's interner spells it.
std::string failing_source(Runtime& rt, std::string_view src) {
  auto r = rt.eval_str(src);
  if (r.is_ok() || r.error().as_runtime() == nullptr) return "no run-time error";
  const auto& span = r.error().as_runtime()->span;
  if (!span || !span->source_id) return "no source";
  return std::string(rt.vm().interner().resolve(*span->source_id));
}

TEST(PreludeSource, ErrorsInsideTheLibraryNameItsSourceInEveryRuntime) {
  // Runtimes whose interners differ before loading give "<stdlib>" different keys; each
  // must still see its own key in the library's spans.
  Runtime plain;
  ASSERT_TRUE(plain.load_stdlib().is_ok());
  Runtime shifted;
  for (std::string_view name : {"some-name", "another-name"}) shifted.vm().interner().intern(name);
  ASSERT_TRUE(shifted.load_stdlib().is_ok());
  Runtime plain_again;
  ASSERT_TRUE(plain_again.load_stdlib().is_ok());
  for (Runtime* rt : {&plain, &shifted, &plain_again}) {
    EXPECT_EQ(failing_source(*rt, "(inc :a)"), "<stdlib>");
    EXPECT_EQ(failing_source(*rt, "(+ 1 :a)"), "<eval>");
  }
}

}  // namespace
}  // namespace tarvolk::vm
