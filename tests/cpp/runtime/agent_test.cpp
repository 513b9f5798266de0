// Tests of agent mode (core/vm/agent.h): form classification, the journal, recording with
// lineage messages, revision queries, the results of a text, and journals shared between
// runtimes (with the host values that engines record, embed/engine.h).
#include "core/vm/agent.h"

#include <gtest/gtest.h>

#include <string>

#include "core/reader.h"
#include "core/vm/interface.h"
#include "core/vm/printer.h"
#include "embed/engine.h"

namespace tarvolk::vm {
namespace {

Value read_one(std::string_view src) {
  auto forms = Reader(src).read_all();
  EXPECT_TRUE(forms.is_ok() && forms.value().size() == 1) << src;
  return forms.is_ok() && !forms.value().empty() ? forms.value()[0] : Value::nil();
}

TEST(Agent, ClassifiesTopLevelForms) {
  using K = FormKind::Kind;
  struct Case {
    const char* src;
    K kind;
    const char* name;
  };
  const Case cases[] = {
      {"(def x 1)", K::Def, "x"},
      {"(defn f [a] a)", K::Def, "f"},
      {"(def)", K::Other, ""},
      {"(def a/b 1)", K::Other, ""},
      {"(def \"s\" 1)", K::Other, ""},
      {"(-> m (assoc :b 2))", K::ThreadedUpdater, "m"},
      {"(->> m (conj 1))", K::ThreadedUpdater, "m"},
      {"(-> m assoc)", K::ThreadedUpdater, "m"},
      {"(-> m (dissoc :a) count)", K::Other, ""},
      {"(-> m)", K::Other, ""},
      {"(-> (f) (assoc :a 1))", K::Other, ""},
      {"(+>> a b c)", K::ThreadedUpdater, "c"},
      {"(+>> a b)", K::ThreadedUpdater, "b"},
      {"(+>> a)", K::Other, ""},
      {"(+>> a [b])", K::Other, ""},
      {"(revisions 'x)", K::RevisionsQuery, "x"},
      {"(revisions (quote x))", K::RevisionsQuery, "x"},
      {"(revisions x)", K::Other, ""},
      {"(revisions 'x 'y)", K::Other, ""},
      {"(revisions 'a/x)", K::Other, ""},
      {"(assoc m :a 1)", K::Updater, "m"},
      {"(merge-with + m n)", K::Updater, "+"},  // the first argument, whatever it is
      {"(over (_idx 0) inc v)", K::Updater, "v"},
      {"(sett :a 1 m)", K::Updater, "m"},
      {"(assoc {} :a 1)", K::Other, ""},
      {"(assoc)", K::Other, ""},
      {"(assoc m@1 :a 1)", K::Updater, "m@1"},
      {"(foo x)", K::Other, ""},
      {"(ns/def x 1)", K::Other, ""},
      {"5", K::Other, ""},
      {"()", K::Other, ""},
      {"((f) 1)", K::Other, ""},
  };
  for (const Case& c : cases) {
    const FormKind k = classify_form(read_one(c.src));
    EXPECT_EQ(k.kind, c.kind) << c.src;
    if (c.kind != K::Other) {
      EXPECT_EQ(k.name, c.name) << c.src;
    }
  }
  EXPECT_TRUE(is_whitelisted_updater("update-in"));
  EXPECT_FALSE(is_whitelisted_updater("count"));
  EXPECT_TRUE(is_data_last_updater("sett"));
  EXPECT_FALSE(is_data_last_updater("assoc"));
}

// A journal that keeps values as engines do.
AgentJournal host_journal() { return AgentJournal(embed::record_host_value); }

TEST(Agent, JournalNumbersRevisionsPerName) {
  VM vm;
  AgentJournal j = host_journal();
  auto record = [&](std::string_view root, VMValue v, std::optional<uint32_t> parent) {
    return j.record(root, vm, v, parent, 1);
  };
  EXPECT_EQ(j.latest_index("x"), std::nullopt);
  EXPECT_EQ(j.revisions("x"), nullptr);
  auto r1 = record("x", VMValue::integer(1), std::nullopt);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->first, 1u);
  EXPECT_EQ(r1->second, std::nullopt);
  auto r2 = record("x", VMValue::integer(2), std::nullopt);
  EXPECT_EQ(r2->first, 2u);
  EXPECT_EQ(r2->second, 1u);
  auto r3 = record("x", VMValue::integer(3), 1u);
  EXPECT_EQ(r3->second, 1u);
  EXPECT_EQ(record("x@2", VMValue::integer(9), std::nullopt), std::nullopt);
  EXPECT_EQ(j.revisions("x@2"), nullptr);
  EXPECT_EQ(j.latest_index("x"), 3u);
  EXPECT_EQ(j.revisions("x")->size(), 3u);
  EXPECT_EQ(record("y", VMValue::nil(), std::nullopt)->first, 1u);
}

struct AgentRun {
  std::vector<std::string> values;    // readable forms
  std::vector<std::string> messages;  // "" when none
  std::string error;
};

AgentRun run(Runtime& rt, AgentJournal& j, std::string_view src) {
  AgentRun out;
  auto r = rt.eval_str_agent(src, rt.vm().interner().intern("<agent>"), j);
  if (r.is_err()) {
    out.error = r.error().display();
    return out;
  }
  for (const AgentEvalResult& res : r.value()) {
    out.values.push_back(value_to_pr_string(rt.vm(), res.value));
    out.messages.push_back(res.lineage_message.value_or(""));
  }
  return out;
}

std::string global_text(Runtime& rt, std::string_view name) {
  auto r = rt.eval_str(name);
  return r.is_ok() ? value_to_pr_string(rt.vm(), r.value()) : "error: " + r.error().display();
}

TEST(Agent, RecordsDefinitionsWithLineage) {
  Runtime rt;
  AgentJournal j = host_journal();
  AgentRun a = run(rt, j, "(def x 1)");
  EXPECT_EQ(a.values, std::vector<std::string>{"1"});
  EXPECT_EQ(a.messages, std::vector<std::string>{"Recorded as x@1."});
  a = run(rt, j, "(def x 2) (+ x 1)");
  EXPECT_EQ(a.values, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(a.messages, (std::vector<std::string>{"Recorded as x@2 (from x@1).", ""}));
  EXPECT_EQ(global_text(rt, "x@2"), "2");
  EXPECT_EQ(global_text(rt, "x@1"), "1");
  // An equal value (also across number kinds) is not recorded again.
  a = run(rt, j, "(def x 2) (def x 2.0)");
  EXPECT_EQ(a.messages, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(global_text(rt, "x@3"), "error: Undefined variable: x@3");
  EXPECT_EQ(j.revisions("x")->size(), 2u);
}

TEST(Agent, EmptyTextGivesOneNilResult) {
  Runtime rt;
  AgentJournal j = host_journal();
  AgentRun a = run(rt, j, " ; nothing");
  EXPECT_EQ(a.values, std::vector<std::string>{"nil"});
  EXPECT_EQ(a.messages, std::vector<std::string>{""});
}

TEST(Agent, RevisionQueriesAreAnsweredFromTheJournal) {
  Runtime rt;
  AgentJournal j = host_journal();
  run(rt, j, "(def x 1) (def x \"two\")");
  AgentRun a = run(rt, j, "(revisions 'x) (revisions 'nope)");
  ASSERT_EQ(a.values.size(), 2u);
  EXPECT_NE(a.values[0].find(":index 1"), std::string::npos);
  EXPECT_NE(a.values[0].find(":name \"x@2\""), std::string::npos);
  EXPECT_NE(a.values[0].find(":value \"two\""), std::string::npos);
  EXPECT_EQ(a.values[0].front(), '[');
  EXPECT_EQ(a.values[1], "nil");
  // A query is not evaluated: `revisions` need not exist. Unquoted, it is evaluated.
  EXPECT_EQ(run(rt, j, "(revisions x)").error, "Undefined variable: revisions");
}

TEST(Agent, UpdaterRevisionsTakeTheLatestAsParent) {
  Runtime rt;
  AgentJournal j = host_journal();
  run(rt, j, "(def m [1])");
  auto msg = rt.maybe_record_revision(j, "m", VMValue::integer(5), j.latest_index("m"));
  EXPECT_EQ(msg, "Recorded as m@2 (from m@1).");
  EXPECT_EQ(global_text(rt, "m"), "[1]");  // the name's own global is not touched
  EXPECT_EQ(global_text(rt, "m@2"), "5");
  EXPECT_EQ(rt.maybe_record_revision(j, "m@1", VMValue::integer(6), std::nullopt), std::nullopt);
}

TEST(Agent, AFailingFormEndsTheCallButKeepsEarlierRecords) {
  Runtime rt;
  AgentJournal j = host_journal();
  AgentRun a = run(rt, j, "(def a 1) (undefined-fn) (def b 2)");
  EXPECT_EQ(a.error, "Undefined variable: undefined-fn");
  EXPECT_EQ(global_text(rt, "a@1"), "1");
  EXPECT_EQ(global_text(rt, "b"), "error: Undefined variable: b");
  EXPECT_EQ(j.revisions("b"), nullptr);
  EXPECT_EQ(run(rt, j, "(def a 2) (").error, "Reader error: Unclosed list");
  EXPECT_EQ(j.revisions("a")->size(), 1u);
}

TEST(Agent, ResultsSurviveCollectionsOfLaterForms) {
  Runtime rt;
  // A console handler that allocates enough to collect (host handlers run with collection on).
  auto churn = [](VM& vm, InternKey, std::span<const VMValue>) -> Result<HandlerAction, VMError> {
    for (int i = 0; i < 5000; ++i) (void)vm.alloc_string("garbage " + std::to_string(i));
    return Ok(HandlerAction::resume(VMValue::nil()));
  };
  ASSERT_TRUE(rt.register_native_handler_by_name("console", churn));
  AgentJournal j = host_journal();
  const uint64_t before = rt.vm().heap().collections();
  AgentRun a = run(rt, j, "(let [x 1] [x \"fresh\"]) (console/println 1) (console/println 2)");
  EXPECT_GT(rt.vm().heap().collections(), before);
  ASSERT_EQ(a.values.size(), 3u);
  EXPECT_EQ(a.values[0], "[1 \"fresh\"]");
}

// One step of a program run over several runtimes that share a journal.
struct SharedStep {
  int runtime;          // which runtime evaluates
  const char* src;      // one form
  const char* shown;    // a part of its readable value
  const char* message;  // its lineage message ("" for none)
};

void run_steps(std::vector<Runtime*> runtimes, AgentJournal& j,
               const std::vector<SharedStep>& steps) {
  for (const SharedStep& s : steps) {
    AgentRun a = run(*runtimes[static_cast<size_t>(s.runtime)], j, s.src);
    ASSERT_EQ(a.values.size(), 1u) << s.src << ": " << a.error;
    EXPECT_NE(a.values[0].find(s.shown), std::string::npos)
        << "runtime " << s.runtime << ": " << s.src << " gave " << a.values[0];
    EXPECT_EQ(a.messages[0], s.message) << "runtime " << s.runtime << ": " << s.src;
  }
}

// Every runtime reads every revision, whichever recorded it, and equal values are equal across
// runtimes (language equality: across number kinds too).
TEST(Agent, RuntimesSharingAJournalReadEveryRevision) {
  Runtime a, b;
  AgentJournal j = host_journal();
  run_steps({&a, &b}, j, {
      {0, "(def z [1 :kw \"s\" 'sym])", "[1 :kw \"s\" sym]", "Recorded as z@1."},
      {1, "(revisions 'z)", ":value [1 :kw \"s\" sym]", ""},
      {1, "(def z [1 :kw \"s\" 'sym])", "[1 :kw \"s\" sym]", ""},
      {1, "(def z [1 :kw \"s\" 'sym 2])", "sym 2]", "Recorded as z@2 (from z@1)."},
      {0, "(revisions 'z)", ":value [1 :kw \"s\" sym 2]", ""},
      {0, "(def z [1 :kw \"s\" 'sym 2])", "sym 2]", ""},
      {0, "(def m {:a [1/2 2.5 nil true \"long text beyond inline\"]})", "{:a", "Recorded as m@1."},
      {1, "(revisions 'm)", ":value {:a [1/2 2.5 nil true \"long text beyond inline\"]}", ""},
      {0, "(def n 7)", "7", "Recorded as n@1."},
      {1, "(def n 7.0)", "7", ""},
      {1, "(assoc z 4 3)", "sym 3]", "Recorded as z@3 (from z@2)."},
      {0, "(revisions 'z)", ":value [1 :kw \"s\" sym 3]", ""},
  });
  // Revision globals are bound in the runtime that recorded the revision.
  EXPECT_EQ(global_text(b, "z@2"), "[1 :kw \"s\" sym 2]");
  EXPECT_EQ(global_text(a, "z@2"), "error: Undefined variable: z@2");
}

// Revisions stay readable after the runtime that recorded them is gone.
TEST(Agent, RevisionsOutliveTheRecordingRuntime) {
  AgentJournal j = host_journal();
  Runtime b;
  {
    Runtime a;
    run(a, j, "(def v [1 {:k \"text\"}]) (def v [2])");
  }
  run_steps({&b}, j, {
      {0, "(revisions 'v)", ":value [1 {:k \"text\"}]", ""},
      {0, "(revisions 'v)", ":value [2]", ""},
      {0, "(def v [2])", "[2]", ""},
  });
}

// A value holding objects that cannot leave a machine: the recording runtime keeps seeing its
// own objects; another runtime sees nil in their place, and such a value equals nothing there.
TEST(Agent, MachineObjectsReadAsNilElsewhere) {
  Runtime a, b;
  AgentJournal j = host_journal();
  run_steps({&a, &b}, j, {
      {0, "(def f (fn [] 1))", "<fn>", "Recorded as f@1."},
      {0, "(revisions 'f)", ":value <fn>", ""},
      {0, "(def f f)", "<fn>", ""},
      {1, "(revisions 'f)", ":value nil", ""},
      {1, "(def f nil)", "nil", "Recorded as f@2 (from f@1)."},
      {0, "(def p [(atom 1) 2])", "[<atom> 2]", "Recorded as p@1."},
      {1, "(revisions 'p)", ":value [nil 2]", ""},
      {1, "(def p [nil 2])", "[nil 2]", "Recorded as p@2 (from p@1)."},
  });
  EXPECT_EQ(global_text(a, "(f@1)"), "1");
}

// A value that reaches one collection along many paths costs its distinct collections, in the
// journal and when another runtime reads or compares it.
TEST(Agent, SharedStructureCrossesRuntimesOnce) {
  Runtime a, b;
  AgentJournal j = host_journal();
  const char* doubled = "(def d (reduce (fn [acc _] [acc acc]) 1 (range 64)))";
  const size_t old = set_max_text_size(1000);  // the helpers print the values
  EXPECT_EQ(run(a, j, doubled).messages, std::vector<std::string>{"Recorded as d@1."});
  const AgentRun read = run(b, j, "(revisions 'd)");
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.values.size(), 1u);
  EXPECT_EQ(run(b, j, "(def d 0)").messages,
            std::vector<std::string>{"Recorded as d@2 (from d@1)."});
  set_max_text_size(old);
}

}  // namespace
}  // namespace tarvolk::vm
