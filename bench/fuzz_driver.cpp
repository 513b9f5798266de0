// Hostile-input driver: a seeded generator of random programs (every special form, calls of
// the natives and library functions with random arguments, deep data, byte-level mutations of
// valid texts) run through engines with the standard library. Any crash, hang, sanitizer
// report or assertion names the seed and case so that `--replay` repeats it. Not a test: the
// regressions it found live in tests/cpp/ and tests/python/. The corpus of valid texts comes
// from `python3 bench/fuzz_corpus.py > FILE`. A hang report needs a look: a mutated loop may
// legitimately never end.
//
//   bench_fuzz_driver [--seed N] [--cases N] [--seconds S] [--batch N] [--corpus FILE]
//                     [--replay SEED CASE] [--print SEED CASE] [--timeout S] [--verbose]
//                     [--shallow]  (no deep data or bottomless recursion: for GC-stress builds)
//                     [--memory-mb N]  (address-space cap without sanitizers; default 4096)
//   bench_fuzz_driver --file PROGRAM... (each file evaluated in turn on one engine, timed)
//   bench_fuzz_driver --lines FILE (each line of the file evaluated as a program of its own)
//
// Cases are grouped in batches that share one engine (so definitions of one case meet the
// next); case i of a run with seed s is made from its own seed (s, i), and `--replay s i`
// repeats the batch that holds case i up to and including it (same binary, same --corpus,
// --batch and --shallow).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/vm/agent.h"
#include "core/vm/printer.h"
#include "embed/edn.h"
#include "embed/engine.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// Defined only in AddressSanitizer builds; it switches on the sanitizer death callback below and
// switches off the address-space cap in main.
#define TVK_FUZZ_HAVE_SANITIZER 1
#endif

namespace {

using tarvolk::embed::Engine;

// ---------------------------------------------------------------------------------------------
// What is running now, for the death reports. Written before each case; read only by the
// signal, death-callback and watchdog paths.

char g_program[1 << 16];
// g_program above is a fixed static buffer so the signal path can print it without allocating;
// these atomics are written by the main thread and read by the watchdog thread, and seed with case
// is what --replay needs.
std::atomic<uint64_t> g_seed{0};
std::atomic<uint64_t> g_case{0};
// Steady-clock nanoseconds at the start of the running case; the watchdog subtracts it from the
// current time.
std::atomic<uint64_t> g_started_ns{0};
// True only inside run_case, so time spent making engines or generating programs never counts
// toward a hang.
std::atomic<bool> g_in_case{false};

// Raw write(2) calls, usable from a signal handler where stdio is not; a partial write advances
// the pointer, and an error or zero-byte write stops the loop, so a report may be cut short but
// the dying process never spins here.
void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Descriptor 2 is standard error.
void write_str(const char* s) { write_all(2, s, std::strlen(s)); }

// Formats without any library call: digits are written from the end of buf backwards. 24 bytes
// hold the 20 digits of the largest uint64_t plus the terminator. For v = 305 it fills buf[22],
// buf[21], buf[20] with 5, 0, 3 and prints from buf + 20.
void write_u64(uint64_t v) {
  char buf[24];
  int i = 23;
  buf[i] = '\0';
  // A do-while so that v = 0 still prints one digit.
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  write_str(buf + i);
}

void report_current(const char* what) {
  write_str("\n=== FUZZ FAILURE: ");
  write_str(what);
  write_str(" seed=");
  write_u64(g_seed.load());
  write_str(" case=");
  write_u64(g_case.load());
  write_str("\n--- program ---\n");
  // strnlen bounds the read by the buffer size even if the terminator were missing.
  write_all(2, g_program, strnlen(g_program, sizeof g_program));
  write_str("\n--- end ---\n");
}

// After the report the default action is restored and the signal raised again, so the process
// still dies from the original signal with its usual exit status instead of returning into the
// faulting code.
void on_signal(int sig) {
  report_current(sig == SIGSEGV ? "SIGSEGV" : sig == SIGABRT ? "SIGABRT" : "signal");
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

#ifdef TVK_FUZZ_HAVE_SANITIZER
// The sanitizer runtime calls this after its own report, adding seed, case and program to it.
void on_sanitizer_death() { report_current("sanitizer"); }
#endif

// A steady clock, so changes to the system clock neither fire nor hide the watchdog.
uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ---------------------------------------------------------------------------------------------
// The program generator.

uint64_t mix(uint64_t a, uint64_t b) {
  // A fixed function of seed and index, so case i can be rebuilt alone from (seed, i) without
  // generating the cases before it.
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

// Besides functions, the pool holds values that are not callable or that throw when called, so
// function positions also reach the error paths for bad callees.
const char* const kFnValues[] = {
    "inc", "dec", "identity", "first", "count", "str", "vector", "list", "even?", "nil?",
    "-", "+", "seq", "keys", "pr-str", "not", "vec", "reverse", "type", "name", "keyword",
    "(fn [x] x)", "(fn [& r] r)", "(fn [] 1)", "(fn [a b] [b a])", "#(+ % 1)", "#(vector %1 %2)",
    "(constantly nil)", "(comp inc inc)", "(partial + 1)", ":a", "[:a]", "{:a 1}", "#{1 2}",
    "(fn [x] (/ 1 0))", "nil", "5"};

// Each entry is source text of a string literal, quotes and escapes included, covering format
// directives, regex and path-like texts, malformed readable texts and non-ASCII bytes.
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

// Integer texts around power-of-two boundaries, the 64-bit limits, one literal past them and a hex
// form.
const char* const kInts[] = {"0", "1", "-1", "2", "3", "7", "42", "-42", "63", "64", "65",
                             "255", "256", "65535", "65536", "2147483647", "-2147483648",
                             "4294967296", "9223372036854775807", "-9223372036854775808",
                             "-9223372036854775807", "99999999999999999999", "0x7f", "1000"};

// Ratios, floats with extreme and special values, keywords, symbols, empty and nested collections,
// and calls that produce atoms, optics, regexes, effects and Reduced values.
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

// All choices come from rng_, so one seed and one shallow flag always give the same text. The
// program grows in out_; scope_ holds the names a generated atom may refer to, globals_ the names
// defined earlier in this Gen, and counter_ keeps generated names distinct. make_case makes a new
// Gen for each case, so none of this state spans cases.
class Gen {
 public:
  Gen(uint64_t seed, bool shallow) : rng_(seed), shallow_(shallow) {}

  // Clears out_ and scope_ but not globals_ or counter_. Kinds: 0 to 7 deep data, 8 to 13
  // re-entrant recursion, 14 to 17 hostile macros, the rest 1 to 4 top forms. In shallow mode no
  // number is drawn here, so the same seed yields other texts with and without --shallow, which is
  // why a replay needs the same flag.
  std::string program() {
    out_.clear();
    scope_.clear();
    const int kind = shallow_ ? 100 : pick(100);
    if (kind < 8) {
      deep_data();
    } else if (kind < 14) {
      reentrant_recursion();
    } else if (kind < 18) {
      hostile_macro();
    } else {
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
    // sizeof - 1 below leaves the terminating NUL out of the picks.
    static const char kBytes[] = "()[]{}#'`~@^\"\\;:%&/ .-+0123456789aeE_\n\t";
    // One to six edits, each applied to the result of the one before.
    const int n = 1 + pick(6);
    for (int i = 0; i < n; ++i) {
      const size_t len = text.size();
      switch (pick(8)) {
        case 0:
        case 1:  // insert a syntax byte
          // The insertion point ranges over [0, len], the end included.
          text.insert(text.begin() + static_cast<ptrdiff_t>(len ? pick_size(len + 1) : 0),
                      kBytes[pick_size(sizeof kBytes - 1)]);
          break;
        case 2:  // delete a range
          if (len > 0) {
            const size_t at = pick_size(len);
            // Since at < len, len - at is at least 1, so the draw never takes a modulo by zero;
            // with len 10 and at 7 it erases 1 to 3 bytes, never past the end.
            text.erase(at, 1 + pick_size(std::min<size_t>(8, len - at)));
          }
          break;
        case 3:  // overwrite a byte with anything
          // pick(256) can give any byte, NUL and invalid UTF-8 included.
          if (len > 0) text[pick_size(len)] = static_cast<char>(pick(256));
          break;
        case 4:  // duplicate a chunk
          // Duplication stops at 20000 bytes so repeated edits cannot grow a text without bound;
          // the chunk is copied out by substr before the insert changes the string.
          if (len > 0 && len < 20000) {
            const size_t at = pick_size(len);
            const size_t n2 = 1 + pick_size(std::min<size_t>(64, len - at));
            text.insert(pick_size(len + 1), text.substr(at, n2));
          }
          break;
        case 5:  // truncate
          // Keeps a prefix of length 0 to len - 1, so at least the last byte always goes.
          if (len > 0) text.resize(pick_size(len));
          break;
        case 6:  // a literal from the pools
          // The spaces make the pool literal a token of its own.
          text.insert(len ? pick_size(len + 1) : 0, std::string(" ") + atom_text() + " ");
          break;
        default:  // swap two bytes
          // Both positions may be equal, and the swap then changes nothing.
          if (len > 1) std::swap(text[pick_size(len)], text[pick_size(len)]);
          break;
      }
    }
    return text;
  }

  // Both reduce a 64-bit draw modulo n, so n must be nonzero; every caller passes a constant, an
  // array size, len + 1 or a size it has checked is positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  size_t pick_size(size_t n) { return static_cast<size_t>(rng_() % n); }

 private:
  template <size_t N>
  const char* one_of(const char* const (&a)[N]) {
    // N comes from the array type, so the index is always in range.
    return a[pick_size(N)];
  }

  // One counter for every stem, so names never collide within a Gen: after two earlier calls,
  // fresh("v") gives "v2".
  std::string fresh(const char* stem) { return std::string(stem) + std::to_string(counter_++); }

  std::string atom_text() {
    const int r = pick(100);
    if (r < 30) return one_of(kInts);
    if (r < 50) return one_of(kStrings);
    if (r < 55) return one_of(kFnValues);
    return one_of(kOtherAtoms);
  }

  // When names are in scope, one time in three a bound name is emitted, so bodies actually use
  // their parameters and locals.
  void atom() {
    if (!scope_.empty() && pick(3) == 0) {
      out_ += scope_[pick_size(scope_.size())];
      return;
    }
    out_ += atom_text();
  }

  void small_int() {
    static const char* const kSmall[] = {"0", "1", "2", "3", "5", "8", "-1", "-3", "17", "1.5",
                                         "nil", "\"3\"", "1/2"};
    out_ += one_of(kSmall);
  }

  // Each sub-expression is preceded by a space so neighbouring tokens never run together.
  void exprs(int depth, int n) {
    for (int i = 0; i < n; ++i) {
      out_ += ' ';
      expr(depth);
    }
  }

  // The name is only recorded in bound; the caller puts it in scope with with_scope for the body
  // alone, so init expressions never refer to the names being bound.
  void binding_name(std::vector<std::string>& bound) {
    const std::string v = fresh("v");
    out_ += v;
    bound.push_back(v);
  }

  // depth bounds nesting: at zero, or one time in four, an atom is emitted, and children get depth
  // - 1, so expr(3) nests at most three generated forms deep apart from fixed template text.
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
    // Cases 0 to 5 take 6 of the 34 draws, making plain calls the most common form; the default
    // takes only draw 33.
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
        // A linear scan of kSizing decides whether every argument comes from the small pool.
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
        // The function argument comes first, then one or two further arguments.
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
      // Draw 0 gives a sequential pattern with & or :as, draw 1 a :keys map pattern with an :or
      // default, draws 2 to 4 a plain name.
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
              out_ += pick(2) ? " & " : " :as ";
              binding_name(bound);
              out_ += ']';
              break;
            }
            case 1: {
              out_ += "{:keys [";
              binding_name(bound);
              out_ += "] :or {";
              // bound.back() is the name just bound by :keys, so the :or default is for that same
              // name.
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
        // Zero to two parameters and an optional rest parameter, called with zero to three
        // arguments chosen independently, so arity errors occur as well as proper calls.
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
      // The bound comes from the small pool, so the loop runs only a few steps when the comparison
      // succeeds.
      case 13: {  // a counted loop
        const std::string i = fresh("i");
        const std::string acc = fresh("acc");
        out_ += "(loop [" + i + " 0 " + acc + ' ';
        expr(d);
        out_ += "] (if (< " + i + ' ';
        small_int();
        out_ += ") (recur (inc " + i + ") ";
        // The recur expression sees i and acc, while the init expression for acc does not.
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
            // Syntax quote with an unquote and an unquote-splicing of a vector or nil.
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
      case 16: {  // handled effect operations
        const std::string eff = fresh("E");
        // A fresh effect name each time, so definitions from different cases in one batch never
        // clash. The op1 clause resumes twice in nesting, resumes twice in sequence, aborts with
        // x, resumes with a new value, or returns the continuation itself out of the handler.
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
        // The op2 clause always resumes once.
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
      case 18: {  // function-shaped handler and perform
        // F is a fixed name, so each use redefines it on the engine the batch shares.
        out_ += "(do (def F (effect (op [x]))) (with-handler F (fn [x k] ";
        out_ += pick(2) ? "(k x)" : "x";
        out_ += ") (perform F ";
        expr(d);
        out_ += ")))";
        return;
      }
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
      case 20: {  // optics
        // Besides optics the pool holds plain values such as nil, a string, a float and a
        // predicate, so optic functions also meet arguments of other kinds.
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
            // The atom is stored into itself and then printed, compared and hashed as a
            // self-referencing value.
            out_ += "(reset! a a) (pr-str a) (str a) (= a a) (hash-set a)";
            break;
          case 2:
            // The function given to swap! swaps the same atom again, an update nested inside that
            // atom's own update.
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
        out_ += pick(2) ? "(macroexpand '(" : "(macroexpand-1 '(";
        static const char* const kMacros[] = {"when", "cond", "->", "->>", "case", "if-let",
                                              "doseq", "dotimes", "for", "as->", "condp",
                                              "when-let", "deflens", "is", "time", "+="};
        out_ += one_of(kMacros);
        exprs(d, pick(4));
        out_ += "))";
        return;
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
        // Each '~' in the template becomes a fresh sub-expression and every other character is
        // copied, so "(when ~ ~)" becomes "(when " + expr + " " + expr + ")".
        for (const char* p = form; *p != '\0'; ++p) {
          if (*p == '~') {
            expr(d);
          } else {
            out_ += *p;
          }
        }
        return;
      }
      case 25: {  // a data type and a match over it
        const std::string t = fresh("T");
        const std::string a = fresh("A");
        const std::string b = fresh("B");
        // A two-field constructor and a nullary one, matched with a constructor pattern, the
        // nullary pattern and a wildcard.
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
      case 27: {  // recursion on a counter
        const std::string f = fresh("r");
        out_ += "(do (defn " + f + " [n] (if (<= n 0) ";
        // The base-case body sees only n; the counter starts from the small pool, which also holds
        // non-integers.
        with_scope({"n"}, [&] { expr(d); });
        out_ += " (" + f + " (dec n)))) (" + f + ' ';
        small_int();
        out_ += "))";
        return;
      }
      case 28:
        // The anonymous function takes %1, %2 and a rest %&, and is called with zero to three
        // arguments.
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
      default:  // a native under a variable
        // The callee is called through a local binding instead of its global name.
        out_ += "(let [f " + std::string(one_of(kCallees)) + "] (f";
        exprs(d, pick(4));
        out_ += "))";
        return;
    }
  }

  // When depth allows, one time in three a fresh one-parameter fn, sometimes with a rest r, whose
  // body alone sees the parameter; otherwise a value from kFnValues.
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

  template <class F>
  void with_scope(const std::vector<std::string>& names, F body) {
    const size_t mark = scope_.size();
    scope_.insert(scope_.end(), names.begin(), names.end());
    body();
    scope_.resize(mark);
  }

  // One draw in ten each gives a def recorded in globals_, a two-parameter defn followed by a
  // call, a defmacro in one of four shapes followed by a use, or a redefinition of a library name
  // or exn; the remaining six give an expression.
  void top_form() {
    switch (pick(10)) {
      case 0: {
        const std::string g = fresh("g");
        out_ += "(def " + g + ' ';
        expr(3);
        out_ += ')';
        globals_.push_back(g);
        return;
      }
      case 1: {
        const std::string f = fresh("f");
        out_ += "(defn " + f + " [a b] ";
        with_scope({"a", "b"}, [&] { expr(3); });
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
        // In shallow mode it draws again instead of emitting a redefinition; nine draws in ten
        // lead elsewhere, so the retries end.
        if (shallow_) return top_form();  // (a broken `dec` makes counted recursion bottomless)
        out_ += "(def ";
        out_ += pick(2) ? one_of(kCallees) : "exn";
        out_ += ' ';
        expr(2);
        out_ += ')';
        return;
      default:
        if (!globals_.empty() && pick(4) == 0) {
          // Pushed without with_scope, so the global stays in scope for the remaining top forms
          // until program() clears scope_.
          scope_.push_back(globals_[pick_size(globals_.size())]);
        }
        expr(3 + pick(3));
        return;
    }
  }

  // Data nested far deeper than any reader would let through, built at run time, then walked
  // by a consumer.
  void deep_data() {
    // Every builder holds exactly one N, the size placeholder replaced below.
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
    static const char* const kDepths[] = {"10", "300", "5000", "100000", "300000"};
    std::string b = one_of(kBuilders);
    const std::string depth = one_of(kDepths);
    // find('N') gives the placeholder, the only capital N in any builder.
    b.replace(b.find('N'), 1, depth);
    // Bound as the global d so each consumer refers to the data by name.
    out_ += "(def d " + b + ")\n";
    out_ += one_of(kConsumers);
    // Half the time a plain form follows, run on the same engine after the consumer.
    if (pick(2) == 0) out_ += "\n(count (pr-str (vector 1)))\n";
  }

  // Functions that re-enter the machine through natives (higher-order functions, sort
  // comparators, optic updates, atom swaps, macros at compile time) without a bottom.
  void reentrant_recursion() {
    // Each shape defines f to call itself through a native, optic, atom or handler with no base
    // case; the texts appended below call it with a number and a vector, then evaluate a plain
    // sum.
    static const char* const kShapes[] = {
        "(defn f [x] (map f [x]))", "(defn f [x] (first (filter f [x])))",
        "(defn f [x] (reduce (fn [a b] (f b)) 0 [x]))", "(defn f [x] (sort-by f [x x]))",
        "(defn f [x] (sort (fn [a b] (f a)) [x x]))", "(defn f [x] (over :a f {:a x}))",
        "(defn f [x] (swap! (atom x) f))", "(defn f [x] (apply f [x]))",
        "(defn f [x] (mapv f [x]))", "(defn f [x] (view (_when f) x))",
        "(defn f [x] (view-all (filtered f) [x]))", "(defn f [x] (some f [x]))",
        "(defn f [x] (group-by f [x]))", "(defn f [x] (update {:a x} :a f))",
        "(defn f [x] (with-handler [exn] (f x) :handle (raise [e k] x)))",
        "(def E (effect (op []))) "
        "(defn f [x] (with-handler [E] (f (E/op)) :handle (op [k] (k x))))",
        "(defn f [x] (reduce-kv (fn [m k v] (f v)) {} {:a x}))", "(defn f [x] ((comp f) x))",
        "(defn f [x] ((partial f) x))", "(defn f [x] (keep f [x]))",
        "(defn f [x] (iterate f x))", "(defn f [x] (take-while f [x]))",
        "(defn f [x] (juxt f))", "(defn f [x] (f x))", "(defn f [x] (+ 1 (f x)))",
        "(defn f [x] (get {x 1} (f x)))", "(defn f [x] (update-in {:a x} [:a] f))",
        "(defn f [x] (println (f x)))", "(defn f [x] (sett (lens f f) 1 x))",
        "(defn f [x] (view (lens f f) x))", "(defn f [x] (exn/raise (f x)))"};
    out_ += one_of(kShapes);
    out_ += "\n(f 1)\n(f [1])\n(+ 1 2)\n";
  }

  // Macros that never stop expanding, expand into themselves, or throw at expansion time.
  void hostile_macro() {
    // Each shape defines m and uses it at once; the appended sum follows on the same engine.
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

  // Seeded from mix(seed, index) in make_case; the only source of random choices.
  std::mt19937_64 rng_;
  bool shallow_;  // no deep data, no bottomless recursion (for slow builds)
  std::string out_;
  // Names a generated atom may emit; with_scope pushes and pops them.
  std::vector<std::string> scope_;
  // Names defined by earlier top forms of this Gen, candidates for use later.
  std::vector<std::string> globals_;
  uint64_t counter_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The runner.

struct Options {
  uint64_t seed = 1;
  uint64_t cases = 1000;
  // Above zero the run is bounded by time instead: the main loop ignores cases and stops after
  // this many seconds.
  double seconds = 0;
  // Cases that share one engine; replay restarts from the boundary of this size.
  uint64_t batch = 25;
  // Seconds one case may run before the watchdog reports HANG.
  double timeout = 20;
  std::string corpus_file;
  std::vector<std::string> files;
  bool by_line = false;
  // Set by --replay or --print to the case to reach.
  std::optional<uint64_t> replay_case;
  bool print_only = false;
  bool verbose = false;
  bool shallow = false;
  // Zero turns the address-space cap off.
  uint64_t memory_mb = 4096;
};

// An empty path gives an empty corpus, and so does a file that cannot be opened, since the read
// loop then ends at once. Only the escapes for line feed and backslash are undone: the line a\nb
// becomes a, a line feed, b; any other backslash is kept. Empty results are skipped.
std::vector<std::string> load_corpus(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // One program a line; "\n" stands for a line feed, "\\" for a backslash.
    std::string p;
    for (size_t i = 0; i < line.size(); ++i) {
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
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// The program of case `index` of a run with `seed`.
std::string make_case(uint64_t seed, uint64_t index, const std::vector<std::string>& corpus,
                      bool shallow) {
  // A new Gen seeded from (seed, index), so the text depends on nothing generated for earlier
  // cases.
  Gen g(mix(seed, index), shallow);
  // Draws 0 to 5 give a fresh program, 6 and 7 a mutated fresh program, 8 and 9 a mutated corpus
  // text, or a mutated fresh program when the corpus is empty.
  const int mode = g.pick(10);
  if (mode < 6) return g.program();
  if (mode < 8 || corpus.empty()) return g.mutate(g.program());
  return g.mutate(corpus[g.pick_size(corpus.size())]);
}

// At most 65535 bytes are copied and the text is always terminated, so the reporters never read
// past the buffer.
void set_current(uint64_t seed, uint64_t index, const std::string& program) {
  const size_t n = std::min(program.size(), sizeof g_program - 1);
  std::memcpy(g_program, program.data(), n);
  g_program[n] = '\0';
  g_seed = seed;
  g_case = index;
}

// Runs one case on `engine`; the outcome is ignored, only a crash or hang counts. Half the
// texts also go through the host-data reader, some through agent evaluation.
void run_case(Engine& engine, tarvolk::vm::AgentJournal& journal, const std::string& program,
              uint64_t index, bool verbose) {
  // The start time is stored before g_in_case is set, so the watchdog never pairs a running case
  // with the previous case's start.
  g_started_ns = now_ns();
  g_in_case = true;
  // About one case in seven goes through agent evaluation and the rest through plain eval; even
  // indices are also parsed as host data, so a case such as 10 takes both extra paths.
  if (index % 7 == 3) {
    auto r = engine.eval_agent_text(program, journal);
    if (verbose) std::fprintf(stderr, "[%llu] %s\n", static_cast<unsigned long long>(index),
                              r.is_ok() ? r.value().c_str() : r.error().display().c_str());
  } else {
    auto r = engine.eval(program);
    // A result whose display would pass 4 MiB shows as "<long>" instead of being built in full.
    std::string shown = r.is_ok() ? r.value().display_within(size_t{1} << 22).value_or("<long>")
                                  : r.error().display();
    if (verbose) {
      std::fprintf(stderr, "[%llu] %.300s\n", static_cast<unsigned long long>(index),
                   shown.c_str());
    }
  }
  if (index % 2 == 0) {
    auto e = tarvolk::embed::edn::parse(program);
    // The display is discarded; only a crash or hang while making it matters.
    if (e.is_ok()) (void)e.value().display();
  }
  // Cleared after the host-data parse too, so its time counts toward the hang limit.
  g_in_case = false;
}

// Polls every 200 ms, so a hang is reported up to 0.2 s after the limit passes. _Exit ends at once
// with status 3, skipping destructors and exit handlers while the main thread is still stuck.
void watchdog(double timeout) {
  const uint64_t limit = static_cast<uint64_t>(timeout * 1e9);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The start time is written before g_in_case, so the elapsed time is measured from the current
    // case.
    if (g_in_case && now_ns() - g_started_ns.load() > limit) {
      report_current("HANG");
      std::_Exit(3);
    }
  }
}

// The process ends with status 1 when no engine can be started.
Engine new_engine() {
  auto e = Engine::with_default_handlers();
  if (e.is_err()) {
    std::fprintf(stderr, "engine start failed: %s\n", e.error().display().c_str());
    std::exit(1);
  }
  return std::move(e.value());
}

// Returns 2 on an unknown option; a missing value ends the process with status 2. Unparsable
// numbers become 0. --batch is clamped to at least 1, so the division and modulo by batch in main
// never see zero. --replay and --print each take a seed and a case, and a --lines anywhere makes
// every file be read by line.
int parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument by advancing the loop index.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seed") {
      o.seed = std::strtoull(next(), nullptr, 10);
    } else if (a == "--cases") {
      o.cases = std::strtoull(next(), nullptr, 10);
    } else if (a == "--seconds") {
      o.seconds = std::strtod(next(), nullptr);
    } else if (a == "--batch") {
      o.batch = std::max<uint64_t>(1, std::strtoull(next(), nullptr, 10));
    } else if (a == "--timeout") {
      o.timeout = std::strtod(next(), nullptr);
    } else if (a == "--corpus") {
      o.corpus_file = next();
    } else if (a == "--replay" || a == "--print") {
      o.seed = std::strtoull(next(), nullptr, 10);
      o.replay_case = std::strtoull(next(), nullptr, 10);
      o.print_only = a == "--print";
    } else if (a == "--file") {
      o.files.push_back(next());
    } else if (a == "--lines") {
      o.files.push_back(next());
      o.by_line = true;
    } else if (a == "--memory-mb") {
      o.memory_mb = std::strtoull(next(), nullptr, 10);
    } else if (a == "--shallow") {
      o.shallow = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int rc = parse_options(argc, argv, o)) return rc;
  const std::vector<std::string> corpus = load_corpus(o.corpus_file);

  if (o.print_only) {
    // The first case of the batch that holds the wanted case: with batch 25 and case 53 it prints
    // cases 50 to 53.
    const uint64_t first = *o.replay_case / o.batch * o.batch;
    for (uint64_t i = first; i <= *o.replay_case; ++i) {
      std::printf(";; case %llu\n%s\n", static_cast<unsigned long long>(i),
                  make_case(o.seed, i, corpus, o.shallow).c_str());
    }
    return 0;
  }

  // Installed only after the print path, so --print runs without these handlers.
  std::signal(SIGSEGV, on_signal);
  std::signal(SIGABRT, on_signal);
  std::signal(SIGFPE, on_signal);
  std::signal(SIGILL, on_signal);
  std::signal(SIGBUS, on_signal);
#ifdef TVK_FUZZ_HAVE_SANITIZER
  __sanitizer_set_death_callback(on_sanitizer_death);
#endif
  // Detached, it runs until the process ends.
  std::thread(watchdog, o.timeout).detach();
#ifndef TVK_FUZZ_HAVE_SANITIZER
  // A case that allocates without bound fails here rather than drawing the whole machine into
  // swapping (under the sanitizers, ASAN_OPTIONS=hard_rss_limit_mb does this).
  if (o.memory_mb > 0) {
    // MiB to bytes: 4096 << 20 is 4 GiB. Soft and hard limits are equal, so the process cannot
    // raise the cap again.
    const rlim_t bytes = static_cast<rlim_t>(o.memory_mb) << 20;
    const rlimit lim{bytes, bytes};
    setrlimit(RLIMIT_AS, &lim);
  }
#endif
  // Printed texts stop at 16 MiB instead of 1 GiB, so that a value whose display explodes
  // fails in well under the watchdog's time.
  tarvolk::vm::set_max_text_size(size_t{1} << 24);

  // One engine for all texts in order, so definitions carry from one to the next. g_in_case is
  // never set here, so the watchdog reports no hang in this mode.
  if (!o.files.empty()) {
    Engine engine = new_engine();
    std::vector<std::string> texts;
    for (const std::string& path : o.files) {
      std::ifstream in(path);
      if (o.by_line) {
        std::string line;
        while (std::getline(in, line)) texts.push_back(line);
      } else {
        // The whole file becomes one text.
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    for (const std::string& text : texts) {
      // Seed 0 and case 0 mark a file text in a crash report.
      set_current(0, 0, text);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = engine.eval(text);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::string shown = r.is_ok() ? r.value().display_within(size_t{1} << 22).value_or("<long>")
                                    : "error: " + r.error().display();
      // Results are cut to 400 characters, and the text is shown by its first 60.
      if (shown.size() > 400) shown = shown.substr(0, 400) + "...";
      std::fprintf(stderr, "%.60s => %.1f ms: %s\n", text.c_str(), ms, shown.c_str());
    }
    return 0;
  }

  // A normal run covers cases 0 to cases - 1; a replay runs from the start of the batch through
  // the wanted case inclusive, printing each one.
  uint64_t first = 0;
  uint64_t last = o.cases;
  if (o.replay_case) {
    first = *o.replay_case / o.batch * o.batch;
    last = *o.replay_case + 1;
    o.verbose = true;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  std::optional<Engine> engine;
  std::optional<tarvolk::vm::AgentJournal> journal;
  // With seconds above zero the condition is always true, so only the time check ends the loop.
  for (uint64_t i = first; i < last || o.seconds > 0; ++i) {
    if (o.seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                                 .count() > o.seconds) {
      break;
    }
    // A new engine and journal at each batch boundary and before the first case; reset destroys
    // the old engine before the new one is built.
    if (i % o.batch == 0 || !engine) {
      engine.reset();
      engine.emplace(new_engine());
      journal.emplace();
    }
    const std::string program = make_case(o.seed, i, corpus, o.shallow);
    // Recorded before printing and running, so a crash anywhere in the case reports this program.
    set_current(o.seed, i, program);
    if (o.verbose) {
      std::fprintf(stderr, ";; case %llu\n%s\n", static_cast<unsigned long long>(i),
                   program.c_str());
    }
    // Only bad_alloc is caught here; any other escaping exception ends in std::terminate, whose
    // abort reaches the SIGABRT handler and its report.
    try {
      run_case(*engine, *journal, program, i, o.verbose);
    } catch (const std::bad_alloc&) {
      // Status 4 marks running out of memory.
      report_current("OUT OF MEMORY");
      return 4;
    }
    // Counts finished cases for the closing line, which under --seconds is the only record of how
    // many ran.
    ++done;
  }
  std::fprintf(stderr, "fuzz: seed %llu, %llu cases, no failure\n",
               static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(done));
  return 0;
}
