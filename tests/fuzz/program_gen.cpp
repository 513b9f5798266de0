// The seeded program generator of the hostile-input tests: random programs that touch every
// special form, call natives and library functions with random arguments, build deep data and
// re-enter the machine without a bottom, plus byte-level mutations of valid texts. Used by
// tests/fuzz/fuzz_programs.cpp (seeded runs in ctest) and by the evaluation fuzz target's
// mutator (tests/fuzz/eval_mutator.cpp).
#include "tests/fuzz/program_gen.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

namespace tarvolk::fuzz {

namespace {

// Folds the run seed and the case index into one generator seed by multiplying, adding and
// xor-shifting. `make_case` seeds `Gen` with the result, so a case depends only on the pair (seed,
// index) and can be rebuilt from it.
uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t z = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Natives and library functions called with random arguments.
const char* const kCallees[] = {
    "nth", "first", "rest", "cons", "conj", "count", "empty?", "seq", "get", "assoc", "dissoc",
    "keys", "vals", "contains?", "atom", "deref", "reset!", "swap!", "+", "-", "*", "/", "=",
    "<", "<=", ">", ">=", "nil?", "number?", "string?", "keyword?", "symbol?", "fn?", "list?",
    "vector?", "map?", "set?", "coll?", "seq?", "ratio?", "str", "subs", "string-length",
    "pr-str", "re-pattern", "re-find", "re-matches", "re-seq", "view", "view-all", "over", "sett",
    "*>", "<*", "_idx", "filtered", "_slice", "_when", "_first", "lens", "xpath", "map", "filter",
    "reduce", "take", "drop", "split", "join", "upper-case", "lower-case", "__subvec",
    "__throw-arity", "__make_effect__", "effect?", "list", "assert-failed", "symbol", "keyword",
    "name", "namespace", "concat", "vec", "vector", "set", "apply", "type", "hash-map",
    "hash-set", "empty", "last", "into", "reverse", "drop-last", "repeat", "range", "mod",
    "read-string", "even?", "odd?", "floor", "ceil", "round", "pow", "sqrt", "exp", "log",
    "log2", "log10", "sin", "cos", "tan", "asin", "acos", "atan", "atan2", "sinh", "cosh",
    "tanh", "asinh", "acosh", "atanh", "hypot", "signum", "quot", "rem", "gcd", "lcm",
    "numerator", "denominator", "parse-int", "parse-double", "bit-and", "bit-or", "bit-xor",
    "bit-not", "bit-shift-left", "bit-shift-right", "int?", "float?", "optic?", "trim", "triml",
    "trimr", "starts-with?", "ends-with?", "replace", "replace-first", "format", "sort",
    "sort-by", "nano-time",
    // the standard library
    "reduced?", "unreduced", "not", "not=", "some?", "true?", "false?", "inc", "dec", "pos?",
    "neg?", "zero?", "abs", "min", "max", "second", "identity", "constantly", "comp", "partial",
    "get-in", "update", "update-in", "merge", "some", "every?", "frequencies", "partition",
    "partition-all", "interpose", "interleave", "flatten", "distinct", "group-by", "op-curry",
    "butlast", "assoc-in", "select-keys", "zipmap", "update-keys", "update-vals", "mapcat",
    "complement", "remove", "keep", "take-while", "drop-while", "partition-by", "includes?",
    "not-any?", "clamp", "degrees", "radians", "juxt", "blank?", "nthnext", "nthrest",
    "take-last", "split-at", "split-with", "mapv", "filterv", "reduce-kv", "map-indexed",
    "keep-indexed", "find", "not-empty", "bounded-count", "rand-nth", "by-all", "by-all-id",
    "by", "by-id", "shuffle", "+=", "-=", "*=", "set=", "++=", "conj=", "+>>", "Reduced"};

// Functions whose numeric arguments size their result: given small numbers only.
const char* const kSizing[] = {"repeat", "range", "take", "drop", "partition", "partition-all",
                               "iterate", "repeatedly", "cycle", "nthnext", "nthrest",
                               "take-last", "split-at", "bounded-count", "drop-last"};

// Functions that take a function first.
const char* const kHigherOrder[] = {
    "map", "filter", "remove", "keep", "mapv", "filterv", "mapcat", "some", "every?",
    "not-any?", "take-while", "drop-while", "partition-by", "group-by", "sort-by",
    "map-indexed", "keep-indexed", "apply", "split-with"};

// Callable entries are mixed with values that are not functions (keywords, a vector, a map, a set,
// nil, 5) and with one fn that divides by zero. Call sites that take a function therefore also
// meet non-functions and failing functions.
const char* const kFnValues[] = {
    "inc", "dec", "identity", "first", "count", "str", "vector", "list", "even?", "nil?",
    "-", "+", "seq", "keys", "pr-str", "not", "vec", "reverse", "type", "name", "keyword",
    "(fn [x] x)", "(fn [& r] r)", "(fn [] 1)", "(fn [a b] [b a])", "#(+ % 1)", "#(vector %1 %2)",
    "(constantly nil)", "(comp inc inc)", "(partial + 1)", ":a", "[:a]", "{:a 1}", "#{1 2}",
    "(fn [x] (/ 1 0))", "nil", "5"};

// Each entry is a complete string literal in source form, escapes included. Among them are texts
// shaped as format specs, regex patterns, path expressions and numbers, so string-taking natives
// get both well-formed and broken input.
const char* const kStrings[] = {
    "\"\"", "\"a\"", "\"abc\"", "\"hello world\"", "\"日本語\"", "\"naïve\"", "\"\\n\\t\\\\\"",
    "\"\\u0000\"", "\"%s %d %f %x %% %\"", "\"%5.2f\"", "\"%-10s|\"", "\"%d\"", "\"%\"",
    "\"%99999999999d\"", "\"%.99999f\"", "\"%c\"", "\"%o %e %g %b\"", "\"(\"", "\"[\"",
    "\"a{99999}\"", "\"(a*)*b\"", "\"(?<n>x)\"", "\"\\\\\"", "\"\\\\p{L}+\"", "\"a|b|\"",
    "\"(?i)abc\"", "\"\\\\d+\"", "\"^$\"", "\"/a/b\"", "\"/*[.a > 1]/b\"", "\"/**\"",
    "\"/@keys/0\"", "\"/1:3\"", "\"/#id=42\"", "\"/*[:x]\"", "\"/-9223372036854775808\"",
    "\"/a[\"", "\"/*[.a = \\\"x\\\"]\"", "\"/\"", "\"42\"", "\"-9223372036854775809\"",
    "\"1e400\"", "\"NaN\"", "\" 12 \"", "\"0x1F\"", "\"(+ 1 2)\"", "\"[1 2\"", "\"#{1 1}\"",
    "\"{:a}\"", "\"\\\"\"", "\"#(%1 %256)\"", "\"1/0\"", "\"\\xff\"", "\"\xf0\x9f\x98\x80\""};

// Integer texts around the 32-bit and 64-bit limits, one literal with more digits than 64 bits
// hold, and a hex form.
const char* const kInts[] = {"0", "1", "-1", "2", "3", "7", "42", "-42", "63", "64", "65",
                             "255", "256", "65535", "65536", "2147483647", "-2147483648",
                             "4294967296", "9223372036854775807", "-9223372036854775808",
                             "-9223372036854775807", "99999999999999999999", "0x7f", "1000"};

// Each entry is one complete form: ratios, floats at extremes, named constants, keywords, symbols,
// collection literals and small constructor calls. Any entry can stand wherever an expression is
// expected.
const char* const kOtherAtoms[] = {
    "1/2", "-3/4", "22/7", "1/3", "9223372036854775807/2", "-9223372036854775808/3", "2/1",
    "1.5", "-0.0", "0.0", "1e308", "-1e308", "1e-320", "NaN", "Infinity", "-Infinity", "pi",
    "e", "nil", "true", "false", ":a", ":b", ":k/ns", "'sym", "'a/b", "'nil", ":x", "\\a",
    "[]", "{}", "#{}", "()", "'()", "[1 2 3]", "[nil nil]", "{:a 1 :b 2}", "{:a {:b {:c 3}}}",
    "#{1 2 3}", "'(1 2 3)", "[[1 2] [3 4]]", "{1 2, \"a\" :b, nil 3}", "[:a :b :c]",
    "{:users [{:name \"A\" :age 30} {:name \"B\" :age 1}]}", "(atom 0)", "(atom [])",
    "each", "(range 10)", "(vec (range 20))", "(set (range 40))",
    "(zipmap (range 40) (range 40))", "(lens first (fn [s v] v))", "(xpath \"/a\")",
    "(*> :a 0)", "(filtered even?)", "(_slice 1 3)", "#\"a+\"", "(re-pattern \"b\")",
    "(effect (op [x]))", "exn", "console", "random", "Reduced", "(Reduced 1)"};

// Builds text by recursive descent into `out_`; every generator method appends and returns
// nothing. `scope_` lists the names that the current position may refer to, and `globals_` keeps
// names made by `def` across top forms of one `Gen`. `counter_` keeps fresh names distinct within
// one `Gen`.
class Gen {
 public:
  // Output depends only on the seed, the shallow flag and the order of calls, since every random
  // choice is drawn from `rng_`.
  Gen(uint64_t seed, bool shallow) : rng_(seed), shallow_(shallow) {}

  // One top-level form, alone.
  std::string form() {
    // Only `out_` and `scope_` are reset; `globals_` and `counter_` carry over between calls on
    // the same `Gen`.
    out_.clear();
    scope_.clear();
    top_form();
    return out_;
  }

  std::string program() {
    out_.clear();
    scope_.clear();
    // Shallow mode forces `kind` to 100, which skips the three hostile shapes. Otherwise the split
    // is 8% deep data, 6% re-entrant recursion, 4% hostile macros and 82% ordinary forms.
    const int kind = shallow_ ? 100 : pick(100);
    if (kind < 8) {
      deep_data();
    } else if (kind < 14) {
      reentrant_recursion();
    } else if (kind < 18) {
      hostile_macro();
    } else {
      // Between 1 and 4 top forms, each ending in a line feed. All forms share `scope_` and
      // `globals_`, so later forms can use names defined by earlier ones.
      const int forms = 1 + pick(4);
      for (int i = 0; i < forms; ++i) {
        top_form();
        out_ += '\n';
      }
    }
    return out_;
  }

  // A few byte-level changes to `text`.
  std::string mutate(std::string text) {
    // `sizeof kBytes` counts the terminating NUL, so the draw below uses `sizeof kBytes - 1` to
    // keep the NUL out.
    static const char kBytes[] = "()[]{}#'`~@^\"\\;:%&/ .-+0123456789aeE_\n\t";
    // Between 1 and 6 edits, each applied to the text left by the previous one. `len` is re-read
    // at the start of every edit.
    const int n = 1 + pick(6);
    for (int i = 0; i < n; ++i) {
      const size_t len = text.size();
      switch (pick(8)) {
        case 0:
        case 1:  // insert a syntax byte
          // The `len` check keeps `pick_size` from being called with zero. Otherwise any position
          // from 0 to `len` may be drawn, the end included.
          text.insert(text.begin() + static_cast<ptrdiff_t>(len ? pick_size(len + 1) : 0),
                      kBytes[pick_size(sizeof kBytes - 1)]);
          break;
        case 2:  // delete a range
          if (len > 0) {
            const size_t at = pick_size(len);
            // Removes between 1 and `min(8, len - at)` bytes. For example, with `len` 10 and `at`
            // 7 the limit is 3, so 1 to 3 bytes go and the erase never runs past the end.
            text.erase(at, 1 + pick_size(std::min<size_t>(8, len - at)));
          }
          break;
        case 3:  // overwrite a byte with anything
          // Any of the 256 byte values may be written, including NUL and bytes that break UTF-8.
          if (len > 0) text[pick_size(len)] = static_cast<char>(pick(256));
          break;
        case 4:  // duplicate a chunk
          // Texts of 20000 bytes or more are left alone, so repeated duplication cannot keep
          // growing a text. A chunk of up to 64 bytes is copied from `at` and inserted at an
          // independently drawn position.
          if (len > 0 && len < 20000) {
            const size_t at = pick_size(len);
            const size_t n2 = 1 + pick_size(std::min<size_t>(64, len - at));
            text.insert(pick_size(len + 1), text.substr(at, n2));
          }
          break;
        case 5:  // truncate
          // Keeps between 0 and `len - 1` bytes, so at least the last byte is always dropped.
          if (len > 0) text.resize(pick_size(len));
          break;
        case 6:  // a literal from the pools
          // The spaces on both sides keep the literal a separate token from whatever surrounds it.
          text.insert(len ? pick_size(len + 1) : 0, std::string(" ") + atom_text() + " ");
          break;
        default:  // swap two bytes
          // The two indices may be equal, in which case the text does not change.
          if (len > 1) std::swap(text[pick_size(len)], text[pick_size(len)]);
          break;
      }
    }
    return text;
  }

  // Returns the generator output modulo `n`, a value in [0, n); `n` must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  size_t pick_size(size_t n) { return static_cast<size_t>(rng_() % n); }

 private:
  // `N` is deduced from the array, so entries can be added to a pool without updating a count.
  template <size_t N>
  const char* one_of(const char* const (&a)[N]) {
    return a[pick_size(N)];
  }

  // A single counter serves every stem. For example, `fresh("v")` and then `fresh("i")` give `v0`
  // and `i1`.
  std::string fresh(const char* stem) { return std::string(stem) + std::to_string(counter_++); }

  // Draws from 0 to 99: 30% integers, 20% strings, 5% function values and 45% other atoms.
  std::string atom_text() {
    const int r = pick(100);
    if (r < 30) return one_of(kInts);
    if (r < 50) return one_of(kStrings);
    if (r < 55) return one_of(kFnValues);
    return one_of(kOtherAtoms);
  }

  void atom() {
    // When any name is in scope, one time in three a bound name is written instead of a literal.
    if (!scope_.empty() && pick(3) == 0) {
      out_ += scope_[pick_size(scope_.size())];
      return;
    }
    out_ += atom_text();
  }

  // Sizes stay small. Some entries are not integers (1.5, nil, a string, a ratio), so sizing calls
  // still meet wrongly typed arguments.
  void small_int() {
    static const char* const kSmall[] = {"0", "1", "2", "3", "5", "8", "-1", "-3", "17", "1.5",
                                         "nil", "\"3\"", "1/2"};
    out_ += one_of(kSmall);
  }

  // Each expression is preceded by a space, so callers write an opening such as `(do` with no
  // trailing space.
  void exprs(int depth, int n) {
    for (int i = 0; i < n; ++i) {
      out_ += ' ';
      expr(depth);
    }
  }

  // Writes a fresh name and records it in `bound`, so the caller can later pass it to `with_scope`
  // for the body.
  void binding_name(std::vector<std::string>& bound) {
    const std::string v = fresh("v");
    out_ += v;
    bound.push_back(v);
  }

  // `depth` bounds the nesting. At depth 0, and one time in four otherwise, an atom is written.
  // Every branch writes exactly one complete form, and children get `depth - 1`.
  void expr(int depth) {
    if (depth <= 0 || pick(4) == 0) {
      atom();
      return;
    }
    const int d = depth - 1;
    if (pick(6) == 0) {  // a failure here gives a value, so that evaluation goes on
      out_ += "(with-handler [exn] ";
      expr(d);
      out_ += " :handle (raise [e k] ";
      atom();
      out_ += "))";
      return;
    }
    // 34 outcomes: cases 0 to 5 are plain calls (6 in 34), and case 33 falls to `default`.
    switch (pick(34)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5: {  // a call of a native or library function
        const char* f = one_of(kCallees);
        out_ += '(';
        out_ += f;
        const int argc = pick(5);
        bool sizing = false;
        // Linear scan of `kSizing` by string comparison. Only the direct arguments of a sizing
        // callee are limited; nested calls choose again.
        for (const char* s : kSizing) sizing = sizing || std::strcmp(s, f) == 0;
        for (int i = 0; i < argc; ++i) {
          out_ += ' ';
          if (sizing) {  // a huge size legitimately allocates without bound
            small_int();
          } else {
            expr(d);
          }
        }
        out_ += ')';
        return;
      }
      case 6:
      case 7: {  // a higher-order call
        out_ += '(';
        out_ += one_of(kHigherOrder);
        out_ += ' ';
        fn_value(d);
        exprs(d, 1 + pick(2));
        out_ += ')';
        return;
      }
      case 8:
        out_ += "(reduce ";
        fn_value(d);
        exprs(d, 1 + pick(2));
        out_ += ')';
        return;
      case 9:
        out_ += "(if";
        exprs(d, 2 + pick(2));
        out_ += ')';
        return;
      case 10:
        out_ += "(do";
        exprs(d, pick(4));
        out_ += ')';
        return;
      // The init expressions are written before the names join `scope_`, so an init never refers
      // to a name of the same `let`; only the body sees them.
      case 11: {  // let, sometimes destructuring
        out_ += "(let [";
        std::vector<std::string> bound;
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
          switch (pick(5)) {
            case 0: {
              out_ += '[';
              binding_name(bound);
              out_ += ' ';
              binding_name(bound);
              // Writes a vector pattern of the form `[v0 v1 & v2]` or `[v0 v1 :as v2]`. All three
              // names become bound.
              out_ += pick(2) ? " & " : " :as ";
              binding_name(bound);
              out_ += ']';
              break;
            }
            case 1: {
              out_ += "{:keys [";
              binding_name(bound);
              out_ += "] :or {";
              // `bound.back()` is the name just written inside `:keys`, so its default is 0.
              out_ += bound.back();
              out_ += " 0}}";
              break;
            }
            default:
              binding_name(bound);
          }
          out_ += ' ';
          expr(d);
          out_ += ' ';
        }
        out_ += ']';
        with_scope(bound, [&] { exprs(d, 1 + pick(2)); });
        out_ += ')';
        return;
      }
      case 12: {  // an immediately called fn
        std::vector<std::string> bound;
        // The fn takes 0 to 2 parameters, sometimes with a rest parameter, and is called with 0 to
        // 3 arguments. Arity mismatches arise as well as correct calls.
        out_ += "((fn [";
        const int n = pick(3);
        for (int i = 0; i < n; ++i) {
          binding_name(bound);
          out_ += ' ';
        }
        if (pick(3) == 0) {
          out_ += "& ";
          binding_name(bound);
        }
        out_ += ']';
        with_scope(bound, [&] { exprs(d, 1); });
        out_ += ')';
        exprs(d, pick(4));
        out_ += ')';
        return;
      }
      // The output has the shape `(loop [i0 0 acc1 X] (if (< i0 3) (recur (inc i0) Y) acc1))`.
      // Only the step expression `Y` sees `i0` and `acc1`.
      case 13: {  // a counted loop
        const std::string i = fresh("i");
        const std::string acc = fresh("acc");
        out_ += "(loop [" + i + " 0 " + acc + ' ';
        expr(d);
        out_ += "] (if (< " + i + ' ';
        small_int();
        out_ += ") (recur (inc " + i + ") ";
        with_scope({i, acc}, [&] { expr(d); });
        out_ += ") " + acc + "))";
        return;
      }
      case 14:
        out_ += pick(2) ? "(and" : "(or";
        exprs(d, pick(4));
        out_ += ')';
        return;
      case 15:  // quotes
        switch (pick(4)) {
          case 0:
            out_ += "'(";
            exprs(d, pick(4));
            out_ += ')';
            return;
          case 1:
            out_ += "`(a b ~";
            expr(d);
            out_ += " ~@";
            out_ += pick(2) ? "[1 2]" : "nil";
            out_ += ')';
            return;
          case 2:
            out_ += "`[x# ~";
            expr(d);
            out_ += ']';
            return;
          default:
            out_ += "(quote";
            exprs(d, pick(3));
            out_ += ')';
            return;
        }
      // Defines an effect with a fresh name and two operations, then handles it. The `op1` handler
      // picks among several ways of using its continuation `k`; `op2` always resumes.
      case 16: {  // handled effect operations
        const std::string eff = fresh("E");
        out_ += "(do (def " + eff + " (effect (op1 [x]) (op2 []))) (with-handler [" + eff + "] ";
        out_ += "(+ 1 (" + eff + "/op1 ";
        expr(d);
        out_ += ") (" + eff + "/op2))";
        out_ += " :handle (op1 [x k] ";
        switch (pick(5)) {
          case 0:
            out_ += "(k (k x))";  // a second resumption
            break;
          case 1:
            out_ += "(do (k 1) (k 2))";
            break;
          case 2:
            out_ += "x";  // abort
            break;
          case 3:
            out_ += "(k ";
            expr(d);
            out_ += ')';
            break;
          default:
            out_ += "k";  // a continuation escapes
            break;
        }
        out_ += ") (op2 [k] (k ";
        expr(d);
        out_ += "))))";
        return;
      }
      case 17:  // the exn effect
        out_ += "(with-handler [exn] ";
        expr(d);
        out_ += pick(2) ? " :handle (raise [e k] (:message e)))"
                        : " :handle (raise [e k] (:type e)))";
        return;
      // `F` is a fixed name, so each use redefines the same global.
      case 18: {  // function-shaped handler and perform
        out_ += "(do (def F (effect (op [x]))) (with-handler F (fn [x k] ";
        out_ += pick(2) ? "(k x)" : "x";
        out_ += ") (perform F ";
        expr(d);
        out_ += ")))";
        return;
      }
      // Between 1 and 3 clauses drawn from a fixed set of patterns. Pattern variables are not
      // added to `scope_`, so clause bodies do not refer to them.
      case 19: {  // match
        out_ += "(match ";
        expr(d);
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
          static const char* const kPatterns[] = {
              "_", "x", "1", "nil", "\"a\"", ":a", "[a b]", "[a & r]", "[a :as all]", "[]",
              "{:keys [a b]}", "{:keys [a] :or {a 1}}", "[[a b] c]", "1/2", "1.0", "(Reduced v)",
              "'sym", "[1 x]", "{:a a}"};
          out_ += ' ';
          out_ += one_of(kPatterns);
          out_ += ' ';
          expr(d);
        }
        out_ += ')';
        return;
      }
      // One pool serves `view`/`view-all`, `over` (with a function and a target) and `sett` (with
      // a value and a target). It holds valid optics, plain values and malformed paths.
      case 20: {  // optics
        static const char* const kOptics[] = {
            ":a", "0", "-1", "[:a :b]", "[:a 0]", "each", "[each :a]", "(*> :a 0)",
            "(<* :b :a)", "(xpath \"/a/b\")", "(xpath \"/*[.age > 1]/name\")", "(xpath \"/**\")",
            "(xpath \"/1:3\")", "(xpath \"/@keys\")", "(xpath \"/@vals\")", "(filtered even?)",
            "(_slice 1 nil)", "(_slice -2 -1)", "(_idx 2)", "(_when map?)", "(_first [each :a])",
            "(lens :a (fn [s v] (assoc s :a v)))", "[]", "nil", "\"k\"", "1.5", "even?",
            "(*> each each)", "[each each each]", "(xpath \"/users/*/name\")"};
        switch (pick(3)) {
          case 0:
            out_ += pick(2) ? "(view " : "(view-all ";
            out_ += one_of(kOptics);
            exprs(d, 1);
            out_ += ')';
            return;
          case 1:
            out_ += "(over ";
            out_ += one_of(kOptics);
            out_ += ' ';
            fn_value(d);
            exprs(d, 1);
            out_ += ')';
            return;
          default:
            out_ += "(sett ";
            out_ += one_of(kOptics);
            exprs(d, 2);
            out_ += ')';
            return;
        }
      }
      // The name `a` is not added to `scope_`, so only the fixed texts below refer to it.
      case 21:  // atoms
        out_ += "(let [a (atom ";
        expr(d);
        out_ += ")] ";
        switch (pick(4)) {
          case 0:
            out_ += "(swap! a ";
            fn_value(d);
            out_ += ")";
            break;
          case 1:
            // Stores the atom inside itself, then prints, compares and hashes the result.
            out_ += "(reset! a a) (pr-str a) (str a) (= a a) (hash-set a)";
            break;
          case 2:
            // The swap function swaps the same atom again while the outer swap is running.
            out_ += "(swap! a (fn [x] (swap! a identity) x))";
            break;
          default:
            out_ += "(reset! a ";
            expr(d);
            out_ += ") @a";
        }
        out_ += ')';
        return;
      case 22:  // assert
        out_ += "(assert";
        exprs(d, 1 + pick(2));
        out_ += ')';
        return;
      case 23:
        // The form is quoted, so `macroexpand` receives the call unevaluated and its arguments are
        // generated expressions left unevaluated.
        out_ += pick(2) ? "(macroexpand '(" : "(macroexpand-1 '(";
        static const char* const kMacros[] = {"when", "cond", "->", "->>", "case", "if-let",
                                              "doseq", "dotimes", "for", "as->", "condp",
                                              "when-let", "deflens", "is", "time", "+="};
        out_ += one_of(kMacros);
        exprs(d, pick(4));
        out_ += "))";
        return;
      // In each template, every `~` is replaced by a fresh expression at depth `d`, and all other
      // characters are copied. For example, `(when ~ ~)` with the atoms 1 and `:a` becomes `(when
      // 1 :a)`.
      case 24: {  // library macros with random parts
        static const char* const kForms[] = {
            "(when ~ ~)", "(when-not ~ ~)", "(if-not ~ ~ ~)", "(cond ~ ~ :else ~)",
            "(case ~ 1 ~ :a ~ ~)", "(-> ~ (conj ~) count)", "(->> ~ (map inc) (take 2))",
            "(if-let [x ~] x ~)", "(when-let [x ~] [x ~])", "(doseq [x ~] ~)",
            "(dotimes [i 3] ~)", "(for [x ~ :when ~] x)", "(for [x [1 2] y ~] [x y])",
            "(as-> ~ x (conj x ~))", "(condp = ~ 1 ~ 2 ~ ~)", "(time ~)", "(is ~)",
            "(get-in ~ [:a ~])", "(update-in ~ [:a] ~)", "(assoc-in ~ [:a :b] ~)",
            "(format \"%s-%s\" ~ ~)", "(format ~ ~)", "(str ~ ~ ~)", "(apply str ~)",
            "(read-string ~)", "(re-seq (re-pattern ~) ~)", "(replace ~ ~ ~)",
            "(sort ~)", "(sort-by identity ~)", "(sort (fn [a b] ~) ~)", "(into ~ ~)",
            "(reduce-kv (fn [m k v] (assoc m v k)) {} ~)", "(frequencies ~)", "(flatten ~)",
            "(interleave ~ ~)", "(zipmap ~ ~)", "(merge ~ ~)", "(concat ~ ~)", "(hash-map ~ ~)",
            "(split ~ ~)", "(join ~ ~)", "(subs ~ ~ ~)", "(nth ~ ~ ~)", "(bit-shift-left ~ ~)",
            "(pow ~ ~)", "(parse-int ~)", "(parse-double ~)", "(mod ~ ~)", "(quot ~ ~)",
            "(rem ~ ~)", "(gcd ~ ~)", "(lcm ~ ~)", "(/ ~ ~)", "(* ~ ~)", "(- ~)", "(+ ~ ~)",
            "(abs ~)", "(numerator ~)", "(compare ~ ~)", "(clamp ~ ~ ~)", "(+= ~ :a ~)",
            "(set= ~ ~ ~)", "(op-curry ~ ~)", "(+>> ~ ~)", "(by :a ~)", "(by-id ~ ~)",
            "(print ~)", "(println ~ ~)", "(prn ~)", "(console/println ~)", "(random/next)"};
        const char* form = one_of(kForms);
        for (const char* p = form; *p != '\0'; ++p) {
          if (*p == '~') {
            expr(d);
          } else {
            out_ += *p;
          }
        }
        return;
      }
      // Declares a type with a two-field constructor and a constructor with no fields, builds a
      // value with the first, and matches on it. The clauses cover both constructors and a
      // catch-all.
      case 25: {  // a data type and a match over it
        const std::string t = fresh("T");
        const std::string a = fresh("A");
        const std::string b = fresh("B");
        out_ += "(do (defdata " + t + " (" + a + " [x y]) (" + b + ")) (match (" + a + ' ';
        expr(d);
        out_ += ' ';
        expr(d);
        out_ += ") (" + a + " p q) [p q] (" + b + ") :b _ :other))";
        return;
      }
      case 26:  // collections literals with parts
        switch (pick(3)) {
          case 0:
            out_ += '[';
            exprs(d, pick(4));
            out_ += ']';
            return;
          case 1:
            out_ += '{';
            exprs(d, 2 * pick(3));
            out_ += '}';
            return;
          default:
            out_ += "(hash-set";
            exprs(d, pick(4));
            out_ += ')';
            return;
        }
      // The base case may use `n`. Each call recurses with `(dec n)` from a `small_int` start, so
      // the depth stays small unless `dec` has been redefined.
      case 27: {  // recursion on a counter
        const std::string f = fresh("r");
        out_ += "(do (defn " + f + " [n] (if (<= n 0) ";
        with_scope({"n"}, [&] { expr(d); });
        out_ += " (" + f + " (dec n)))) (" + f + ' ';
        small_int();
        out_ += "))";
        return;
      }
      case 28:
        // An anonymous function literal that passes `%1`, `%2` and the rest to a random callee,
        // then is called with 0 to 3 arguments.
        out_ += "(#(" + std::string(one_of(kCallees)) + " %1 %2 %&)";
        exprs(d, pick(4));
        out_ += ')';
        return;
      case 29:  // a keyword, map or set in call position
        out_ += '(';
        out_ += one_of(kFnValues);
        exprs(d, pick(3));
        out_ += ')';
        return;
      case 30:  // an operation call on a built-in effect
        out_ += pick(2) ? "(exn/raise " : "(perform exn ";
        expr(d);
        out_ += ')';
        return;
      case 31:  // read-string of a generated text
        out_ += "(read-string (pr-str ";
        expr(d);
        out_ += "))";
        return;
      case 32:  // values as functions
        out_ += "(apply ";
        fn_value(d);
        out_ += " [";
        exprs(d, pick(3));
        out_ += "])";
        return;
      // Reached only by case 33.
      default:  // a native under a variable
        out_ += "(let [f " + std::string(one_of(kCallees)) + "] (f";
        exprs(d, pick(4));
        out_ += "))";
        return;
    }
  }

  // One time in three (at depth above 0) a fn with a fresh parameter is built, sometimes with a
  // rest parameter, and its body sees the parameter. Otherwise an entry of `kFnValues` is used.
  void fn_value(int depth) {
    if (depth > 0 && pick(3) == 0) {
      const std::string x = fresh("x");
      out_ += "(fn [" + x + (pick(2) ? " & r" : "") + "] ";
      with_scope({x}, [&] { expr(depth - 1); });
      out_ += ')';
      return;
    }
    out_ += one_of(kFnValues);
  }

  // Appends `names`, runs `body`, then truncates back to `mark`. Names leave scope once the body
  // is done, and nested calls unwind in order.
  template <class F>
  void with_scope(const std::vector<std::string>& names, F body) {
    const size_t mark = scope_.size();
    scope_.insert(scope_.end(), names.begin(), names.end());
    body();
    scope_.resize(mark);
  }

  // Ten outcomes: 10% `def`, 10% `defn` followed by a call, 10% `defmacro` followed by a use, 10%
  // redefinition of a library name, and 60% a plain expression at depth 3 to 5.
  void top_form() {
    switch (pick(10)) {
      case 0: {
        const std::string g = fresh("g");
        out_ += "(def " + g + ' ';
        expr(3);
        out_ += ')';
        // Names made by `def` become available to later plain-expression top forms of the same
        // `Gen`.
        globals_.push_back(g);
        return;
      }
      case 1: {
        const std::string f = fresh("f");
        out_ += "(defn " + f + " [a b] ";
        with_scope({"a", "b"}, [&] { expr(3); });
        // The function takes exactly two parameters but is called with 0 to 3 arguments.
        out_ += ")\n(" + f;
        exprs(2, pick(4));
        out_ += ')';
        return;
      }
      case 2: {
        const std::string m = fresh("m");
        out_ += "(defmacro " + m + " [x & r] ";
        switch (pick(4)) {
          case 0:
            out_ += "`(do ~x ~@r))";
            break;
          case 1:
            out_ += "(list 'quote r))";
            break;
          case 2:
            out_ += "x)";
            break;
          default:
            out_ += "(cons 'vector r))";
        }
        out_ += "\n(" + m;
        exprs(2, pick(4));
        out_ += ')';
        return;
      }
      case 3:  // redefine a library or native name
        if (shallow_) return top_form();  // (a broken `dec` makes counted recursion bottomless)
        out_ += "(def ";
        out_ += pick(2) ? one_of(kCallees) : "exn";
        out_ += ' ';
        expr(2);
        out_ += ')';
        return;
      default:
        // The pushed global stays in `scope_` for the later top forms of the same program, since
        // only `form()` and `program()` clear `scope_`.
        if (!globals_.empty() && pick(4) == 0) {
          scope_.push_back(globals_[pick_size(globals_.size())]);
        }
        expr(3 + pick(3));
        return;
    }
  }

  // Data nested far deeper than any reader would let through, built at run time, then walked
  // by a consumer.
  void deep_data() {
    // Each builder nests a value or form N levels deep at run time, using `reduce` over `(range
    // N)` or repeated text.
    static const char* const kBuilders[] = {
        "(reduce (fn [a _] [a]) nil (range N))",
        "(reduce (fn [a _] (list a)) nil (range N))",
        "(reduce (fn [a _] {:a a}) nil (range N))",
        "(reduce (fn [a _] #{a}) 1 (range N))",
        "(reduce (fn [a _] {a 1}) 1 (range N))",
        "(reduce (fn [a _] (cons a nil)) nil (range N))",
        "(reduce (fn [a _] (atom a)) 1 (range N))",
        "(reduce (fn [a _] (Reduced a)) 1 (range N))",
        "(reduce (fn [a _] [1 a 2]) nil (range N))",
        "(reduce (fn [a _] (list 'quote a)) 1 (range N))",
        "(reduce (fn [a _] (list 'fn [] a)) 1 (range N))",
        "(reduce (fn [a _] (list 'do a)) 1 (range N))",
        "(reduce (fn [a _] (list '+ 1 a)) 1 (range N))",
        "(reduce (fn [a _] (list 'let ['x a] 'x)) 1 (range N))",
        "(reduce (fn [a _] (list 'if true a)) 1 (range N))",
        "(reduce (fn [a _] (vector 'quote a)) 1 (range N))",
        "(apply str (concat (repeat N \"[\") (repeat N \"]\")))",
        "(apply str (concat (repeat N \"(\") (repeat N \")\")))",
        "(apply str (repeat N \"'\"))",
        "(reduce (fn [a _] (fn [] a)) 1 (range N))",
        "(reduce (fn [a _] (comp a)) inc (range N))",
        "(reduce (fn [a _] (*> a :a)) :a (range N))",
        "(reduce (fn [a _] (vector a)) (vector) (range N))"};
    static const char* const kConsumers[] = {
        "(= d d)", "(= d (conj d 1))", "(str d)", "(pr-str d)", "(hash-set d)", "{d 1}",
        "(count (flatten d))", "(count (pr-str d))", "(sort [d d])", "(set [d d])",
        "(contains? #{} d)", "(distinct [d d])", "(frequencies [d d])", "(read-string (pr-str d))",
        "(read-string d)", "(eval d)", "(view :a d)", "(view-all each d)",
        "(over each identity d)", "(view (xpath \"/**\") d)", "(view-all (xpath \"/**\") d)",
        "(sett (xpath \"/**\") 1 d)", "(over (xpath \"/**/a\") identity d)", "(println d)",
        "(macroexpand d)", "(match d [a] a {:a a} a _ 0)", "(get-in d [0 0 0])", "(d)",
        "((d))", "(view d {:a 1})", "(re-pattern d)", "(format \"%s\" d)", "(< d d)",
        "(compare d d)", "(str [d] {:k d})", "(= (pr-str d) (str d))", "(empty? (str d))",
        "(apply d [])", "(group-by identity [d])", "d"};
    // Depths run from 10 to 300000.
    static const char* const kDepths[] = {"10", "300", "5000", "100000", "300000"};
    std::string b = one_of(kBuilders);
    const std::string depth = one_of(kDepths);
    // Puts the chosen depth in place of the first `N` in the builder text.
    b.replace(b.find('N'), 1, depth);
    // The nested value is bound to the global `d`, which every consumer text refers to.
    out_ += "(def d " + b + ")\n";
    out_ += one_of(kConsumers);
    // Half the time a small printing form follows, so the same engine keeps evaluating after the
    // consumer has run.
    if (pick(2) == 0) out_ += "\n(count (pr-str (vector 1)))\n";
  }

  // Functions that re-enter the machine through natives (higher-order functions, sort
  // comparators, optic updates, atom swaps, macros at compile time) without a bottom.
  void reentrant_recursion() {
    // Every shape defines `f` with one parameter and recurses through a native, a macro, an effect
    // handler or directly, with no base case.
    static const char* const kShapes[] = {
        "(defn f [x] (map f [x]))", "(defn f [x] (first (filter f [x])))",
        "(defn f [x] (reduce (fn [a b] (f b)) 0 [x]))", "(defn f [x] (sort-by f [x x]))",
        "(defn f [x] (sort (fn [a b] (f a)) [x x]))", "(defn f [x] (over :a f {:a x}))",
        "(defn f [x] (swap! (atom x) f))", "(defn f [x] (apply f [x]))",
        "(defn f [x] (mapv f [x]))", "(defn f [x] (view (_when f) x))",
        "(defn f [x] (view-all (filtered f) [x]))", "(defn f [x] (some f [x]))",
        "(defn f [x] (group-by f [x]))", "(defn f [x] (update {:a x} :a f))",
        "(defn f [x] (with-handler [exn] (f x) :handle (raise [e k] x)))",
        ("(def E (effect (op []))) "
         "(defn f [x] (with-handler [E] (f (E/op)) :handle (op [k] (k x))))"),
        "(defn f [x] (reduce-kv (fn [m k v] (f v)) {} {:a x}))", "(defn f [x] ((comp f) x))",
        "(defn f [x] ((partial f) x))", "(defn f [x] (keep f [x]))",
        "(defn f [x] (iterate f x))", "(defn f [x] (take-while f [x]))",
        "(defn f [x] (juxt f))", "(defn f [x] (f x))", "(defn f [x] (+ 1 (f x)))",
        "(defn f [x] (get {x 1} (f x)))", "(defn f [x] (update-in {:a x} [:a] f))",
        "(defn f [x] (println (f x)))", "(defn f [x] (sett (lens f f) 1 x))",
        "(defn f [x] (view (lens f f) x))", "(defn f [x] (exn/raise (f x)))"};
    out_ += one_of(kShapes);
    // `f` is called with a number and then with a vector, and a plain addition follows so
    // evaluation continues afterwards.
    out_ += "\n(f 1)\n(f [1])\n(+ 1 2)\n";
  }

  // Macros that never stop expanding, expand into themselves, or throw at expansion time.
  void hostile_macro() {
    // Every shape defines a macro `m` and uses it in the same text.
    static const char* const kShapes[] = {
        "(defmacro m [x] (list 'm x)) (m 1)",
        "(defmacro m [x] (list 'm (list 'm x))) (m 1)",
        "(defmacro m [x] `(+ 1 (m ~x))) (m 1)",
        "(defmacro m [x] (m x)) (m 1)",
        "(defmacro m [& r] (apply list 'm r)) (m)",
        "(defmacro m [x] (/ 1 0)) (m 1)",
        "(defmacro m [x] (reduce (fn [a _] (list 'do a)) x (range 100000))) (m 1)",
        "(defmacro m [x] (reduce (fn [a _] [a]) x (range 100000))) (m 1)",
        "(defmacro m [x] (reduce (fn [a _] (list 'fn [] a)) x (range 20000))) (m 1)",
        "(defmacro m [x] (reduce (fn [a _] (list 'let ['y a] 'y)) x (range 20000))) (m 1)",
        "(defmacro m [x] (reduce (fn [a _] (list '+ 1 a)) x (range 100000))) (m 1)",
        "(defmacro m [x] (reduce (fn [a _] (list 'quote a)) x (range 100000))) (m 1)",
        "(defmacro m [x] (reduce (fn [a _] (list 'syntax-quote a)) x (range 10000))) (m 1)",
        "(defmacro m [x] (vec (range 70000))) (m 1)",
        "(defmacro m [x] (cons 'do (range 70000))) (m 1)",
        "(defmacro m [x] (cons 'vector (range 70000))) (m 1)",
        "(defmacro m [x] (list 'fn (vec (map #(symbol (str \"a\" %)) (range 300))) 1)) (m 1)",
        "(defmacro m [x] "
        "(list 'let (vec (mapcat #(list (symbol (str \"a\" %)) %) (range 70000))) 1)) (m 1)",
        "(defmacro m [x] (cons 'str (map str (range 70000)))) (m 1)",
        "(defmacro m [x] (cons 'hash-map (range 70000))) (m 1)",
        "(defmacro m [x] (into {} (map vector (range 70000) (range 70000)))) (m 1)",
        "(defmacro m [x] (list 'match 1 (reduce (fn [a _] [a]) 'z (range 100000)) 1)) (m 1)",
        "(defmacro m [x] "
        "(list 'defdata 'T (cons 'A [(vec (map #(symbol (str \"f\" %)) (range 300)))]))) (m 1)",
        "(defmacro m [x] "
        "(list 'effect (cons 'op [(vec (map #(symbol (str \"p\" %)) (range 300)))]))) (m 1)",
        "(defmacro m [x] "
        "(cons 'effect (map #(list (symbol (str \"op\" %)) []) (range 70000)))) (m 1)",
        "(defmacro m [x] "
        "(list 'loop (vec (mapcat #(list (symbol (str \"a\" %)) %) (range 300))) 1)) (m 1)",
        "(defmacro m [x] (let [v (reduce (fn [a _] (list 'fn [] a)) 1 (range 300))] "
        "(reduce (fn [a _] (list a)) v (range 300)))) (m 1)",
        "(defmacro m [x] (macroexpand (list 'm x))) (m 1)",
        "(defmacro m [] (m)) (macroexpand '(m))",
        "(defmacro m [x] `(do ~@(repeat 70000 x))) (m 1)",
        "(defmacro m [x] (list 'case 1 (range 10000) 1)) (m 1)",
        "(defmacro m [x] "
        "(list 'fn (vec (map #(symbol (str \"a\" %)) (range 300))) (list 'recur))) (m 1)"};
    out_ += one_of(kShapes);
    out_ += "\n(+ 1 2)\n";
  }

  // The only source of randomness. Every choice above draws from it, so the seed alone fixes the
  // output.
  std::mt19937_64 rng_;
  bool shallow_;  // no deep data, no bottomless recursion (for slow builds)
  // The text being built; `form()` and `program()` return it.
  std::string out_;
  // Names visible at the current point of generation, managed as a stack by `with_scope`.
  std::vector<std::string> scope_;
  // Names made by top-level `def`, kept for the lifetime of the `Gen`.
  std::vector<std::string> globals_;
  // Suffix for `fresh` names, shared across all stems.
  uint64_t counter_ = 0;
};

}  // namespace

// An empty path gives an empty corpus, and so does a file that cannot be read, because the first
// `getline` fails.
std::vector<std::string> load_corpus(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // One program a line; "\n" stands for a line feed, "\\" for a backslash.
    std::string p;
    for (size_t i = 0; i < line.size(); ++i) {
      // A backslash before any other character, or at the end of the line, is kept as is. For
      // example, the line `a\nb` becomes `a`, a line feed and `b`, and `a\\n` becomes `a`, a
      // backslash and `n`.
      if (line[i] == '\\' && i + 1 < line.size()) {
        if (line[i + 1] == 'n') {
          p += '\n';
          ++i;
          continue;
        }
        if (line[i + 1] == '\\') {
          p += '\\';
          ++i;
          continue;
        }
      }
      p += line[i];
    }
    // Lines that decode to nothing are skipped.
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// The program of case `index` of a run with `seed`.
std::string make_case(uint64_t seed, uint64_t index, const std::vector<std::string>& corpus,
                      bool shallow) {
  // The first draw picks the mode: 60% a fresh program, 20% a mutated fresh program, and 20% a
  // mutated corpus entry. The last falls back to a mutated fresh program when the corpus is empty.
  Gen g(mix(seed, index), shallow);
  const int mode = g.pick(10);
  if (mode < 6) return g.program();
  if (mode < 8 || corpus.empty()) return g.mutate(g.program());
  return g.mutate(corpus[g.pick_size(corpus.size())]);
}

// A fresh non-shallow `Gen`, so the form starts with no globals and its fresh names start at 0.
std::string generate_form(uint64_t seed) { return Gen(seed, false).form(); }

// A fresh non-shallow `Gen` seeded with `seed` applies between 1 and 6 byte edits to `text`.
std::string mutate_text(uint64_t seed, std::string text) {
  return Gen(seed, false).mutate(std::move(text));
}

}  // namespace tarvolk::fuzz
