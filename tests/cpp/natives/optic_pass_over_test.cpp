// Tests of the TypeErrors that the optic walks take as their own (no focus at a node under deep
// in the first-focus read, a node that the rest of a path after deep leaves unchanged in sett and
// over, an element that a composition cannot read in view-all): a program gives the same result
// bare as inside an exn handler that aborts or resumes, whatever raised the error (a step, a
// predicate, a getter, a setter, f, a native that f calls); every other error, and a TypeError
// where no walk passes it over, still reaches the handler; a handler that the callback's own
// code installs gets the errors raised within it.
#include <string>

#include <gtest/gtest.h>

#include "optic_test_util.h"

namespace tarvolk::vm {
namespace {

using optic_testing::OpticRuntime;

std::string aborting(const std::string& src) {
  return "(with-handler [exn] " + src + " :handle (raise [e k] [:caught (:message e)]))";
}

std::string resuming(const std::string& src) {
  return "(with-handler [exn] " + src + " :handle (raise [e k] (k :resumed)))";
}

TEST(OpticPassOverTest, TypeErrorsPassedOverStayPassedOverInsideHandlers) {
  OpticRuntime r;
  ASSERT_EQ(r.eval("(def big? (fn [x] (> x 1))) nil"), "nil");
  const struct {
    const char* src;
    const char* expect;
  } rows[] = {
      // The rest of a path after deep in over: f's error, after every kind of step.
      {"(over [deep :n] inc {:a {:n 1} :b {}})", "{:a {:n 2}, :b {}}"},
      {"(over [deep :n] (fn [x] (inc x)) {:a {:n 1} :b {}})", "{:a {:n 2}, :b {}}"},
      {"(over [deep _vals] inc {:a 1 :b nil})", "{:a 1, :b nil}"},
      {"(over [deep each] inc [[1 nil] 2])", "[[1 nil] 2]"},
      {"(over [deep 0] inc [[1] [:x]])", "[[2] [:x]]"},
      {"(over [deep (_slice 0 2)] inc [[1 :x] 2])", "[[1 :x] 2]"},
      // ... a lens's getter's, a native's that f calls, a first-focus update's in the rest.
      {"(over [deep (lens (fn [s] (inc (:n s))) (fn [s v] (assoc s :n v)))] identity"
       " {:a {:n 1} :b 2})",
       "{:a {:n 2}, :b 2}"},
      {"(over [deep :n] (fn [x] (first (map inc [x]))) {:a {:n 1} :b {}})",
       "{:a {:n 2}, :b {}}"},
      {"(over [deep (_first [each :n])] inc [[{:n 1}] {:n 2} [{:m 3}]])",
       "[[{:n 2}] {:n 2} [{:m 3}]]"},
      // The rest of a path after deep in sett: a predicate's error, a lens setter's.
      {"(sett [deep (_when big?)] 0 [1 [2]])", "[1 [0]]"},
      {"(sett [deep (lens identity (fn [s v] (assoc s :n (inc (:n s)))))] 0 {:a {:n 1} :b [2]})",
       "{:a {:n 2}, :b [2]}"},
      {"(sett [deep (_first [deep (_when big?)])] 0 [1 [2]])", "[1 [0]]"},
      // The first-focus read under deep, alone and where the other walks read a _first's focus.
      {"(view (_first [deep (_when big?)]) [1 [2]])", "2"},
      {"(view (_first [deep (_when big?)]) [{:a 0} 5])", "5"},
      {"(view-all [each (_first [deep (_when big?)])] [[1 [2]] [{:a 0} 5]])", "[2 5]"},
      // (Where the read finds a focus through a _first of a setting's path, the setting walks
      // the same nodes on its way there, and their errors are its own: below.)
      {"(sett (_first [each (_first [deep (_when big?)])]) 0 [{:a 0} 5])", "[{:a 0} 0]"},
      {"(over (_first [each (_first [deep (_when big?)])]) inc [{:a 0} 5])", "[{:a 0} 6]"},
      {"(view [:x (_first [deep (_when big?)])] {:x [1 [2]]})", "2"},
      // view-all passes over the elements that a composition cannot read.
      {"(view-all [each :a] [{:a 1} 5])", "[1]"},
      // A handler inside the callback's own code gets the errors raised within it, directly
      // or from a native that the code calls.
      {"(over [deep :n] (fn [x] (with-handler [exn] (inc x) :handle (raise [e k] (k 0))))"
       " {:a {:n 1} :b {}})",
       "{:a {:n 2}, :b {:n 0}, :n 0}"},
      {"(over [deep :n] (fn [x] (with-handler [exn] (first (map inc [x]))"
       " :handle (raise [e k] -1))) {:a {:n 1} :b {}})",
       "{:a {:n 2}, :b {:n -1}, :n -1}"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(r.eval(row.src), row.expect) << row.src;
    EXPECT_EQ(r.eval(aborting(row.src)), row.expect) << row.src;
    EXPECT_EQ(r.eval(resuming(row.src)), row.expect) << row.src;
  }
}

TEST(OpticPassOverTest, OtherErrorsReachTheHandler) {
  OpticRuntime r;
  ASSERT_EQ(r.eval("(def big? (fn [x] (> x 1))) nil"), "nil");
  const struct {
    const char* src;
    const char* error;    // bare
    const char* resumed;  // where the handler resumes with :resumed
  } rows[] = {
      // Errors of other kinds in the places above.
      {"(over [deep :n] (fn [x] (assert false)) {:a {:n 1}})", "Assertion failed: assertion failed",
       "{:a {:n :resumed}, :n :resumed}"},
      {"(over [deep :n] (fn [x] (/ 1 0)) {:n 1})", "Division by zero", "{:n :resumed}"},
      {"(sett [deep (_when (fn [x] (/ 1 0)))] 0 [1])", "Division by zero", "0"},
      {"(view (_first [deep (_when (fn [x] (assert (not= x 2)) false))]) [1 2])",
       "Assertion failed: assertion failed", "nil"},
      // TypeErrors that no walk passes over: f on each element, f alone under deep, the search
      // of a first-focus update or setting.
      {"(over each inc [nil])", "Type error: expected numbers", "[:resumed]"},
      {"(over deep inc [1])", "Type error: expected numbers", ":resumed"},
      {"(over (_first [deep (_when big?)]) inc [1 [2]])", "Type error: expected numbers",
       ":resumed"},
      {"(sett (_first [deep (_when big?)]) 0 [1 [2]])", "Type error: expected numbers", "0"},
      {"(sett (_first [each (_first [deep (_when big?)])]) 0 [[1 [2]]])",
       "Type error: expected numbers", "[0]"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(r.eval(row.src), std::string("error: ") + row.error) << row.src;
    EXPECT_EQ(r.eval(aborting(row.src)), std::string("[:caught \"") + row.error + "\"]")
        << row.src;
    EXPECT_EQ(r.eval(resuming(row.src)), row.resumed) << row.src;
  }
}

}  // namespace
}  // namespace tarvolk::vm
