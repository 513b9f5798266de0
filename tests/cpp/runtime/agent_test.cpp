// Tests of agent mode (core/vm/agent.h): form classification, the journal, recording with
// lineage messages, revision queries, and the results of a text.
#include "core/vm/agent.h"

#include <gtest/gtest.h>

#include <string>

#include "core/reader.h"
#include "core/vm/interface.h"
#include "core/vm/printer.h"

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

TEST(Agent, JournalNumbersRevisionsPerName) {
  AgentJournal j;
  EXPECT_EQ(j.latest_index("x"), std::nullopt);
  EXPECT_EQ(j.revisions("x"), nullptr);
  auto r1 = j.record("x", VMValue::integer(1), std::nullopt);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->first, 1u);
  EXPECT_EQ(r1->second, std::nullopt);
  auto r2 = j.record("x", VMValue::integer(2), std::nullopt);
  EXPECT_EQ(r2->first, 2u);
  EXPECT_EQ(r2->second, 1u);
  auto r3 = j.record("x", VMValue::integer(3), 1u);
  EXPECT_EQ(r3->second, 1u);
  EXPECT_EQ(j.record("x@2", VMValue::integer(9), std::nullopt), std::nullopt);
  EXPECT_EQ(j.revisions("x@2"), nullptr);
  EXPECT_EQ(j.latest_index("x"), 3u);
  EXPECT_EQ(j.revisions("x")->size(), 3u);
  EXPECT_EQ(j.record("y", VMValue::nil(), std::nullopt)->first, 1u);
}

struct AgentRun {
  std::vector<std::string> values;    // readable forms
  std::vector<std::string> messages;  // "" when none
  std::string error;
};

AgentRun run(Runtime& rt, AgentJournal& j, std::string_view src) {
  AgentRun out;
  auto r = rt.eval_str_agent(src, rt.vm().interner_mut().intern("<agent>"), j);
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
  AgentJournal j;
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
  AgentJournal j;
  AgentRun a = run(rt, j, " ; nothing");
  EXPECT_EQ(a.values, std::vector<std::string>{"nil"});
  EXPECT_EQ(a.messages, std::vector<std::string>{""});
}

TEST(Agent, RevisionQueriesAreAnsweredFromTheJournal) {
  Runtime rt;
  AgentJournal j;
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
  AgentJournal j;
  run(rt, j, "(def m [1])");
  auto msg = rt.maybe_record_revision(j, "m", VMValue::integer(5), j.latest_index("m"));
  EXPECT_EQ(msg, "Recorded as m@2 (from m@1).");
  EXPECT_EQ(global_text(rt, "m"), "[1]");  // the name's own global is not touched
  EXPECT_EQ(global_text(rt, "m@2"), "5");
  EXPECT_EQ(rt.maybe_record_revision(j, "m@1", VMValue::integer(6), std::nullopt), std::nullopt);
}

TEST(Agent, AFailingFormEndsTheCallButKeepsEarlierRecords) {
  Runtime rt;
  AgentJournal j;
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
  ASSERT_TRUE(rt.register_native_handler_by_name("console", churn).is_ok());
  AgentJournal j;
  const uint64_t before = rt.vm().heap().collections();
  AgentRun a = run(rt, j, "(let [x 1] [x \"fresh\"]) (console/println 1) (console/println 2)");
  EXPECT_GT(rt.vm().heap().collections(), before);
  ASSERT_EQ(a.values.size(), 3u);
  EXPECT_EQ(a.values[0], "[1 \"fresh\"]");
}

TEST(Agent, AJournalSharedBetweenRuntimesNeverAliasesHeapValues) {
  Runtime first, second;
  AgentJournal j;
  run(first, j, "(def v [1 2]) (def n 7)");
  AgentRun a = run(second, j, "(revisions 'v) (revisions 'n)");
  ASSERT_EQ(a.values.size(), 2u);
  EXPECT_NE(a.values[0].find(":value nil"), std::string::npos) << a.values[0];
  EXPECT_NE(a.values[1].find(":value 7"), std::string::npos) << a.values[1];
  // Numbers compare across runtimes; a vector of the other machine never equals anything here.
  EXPECT_EQ(run(second, j, "(def n 7)").messages, std::vector<std::string>{""});
  EXPECT_EQ(run(second, j, "(def v [1 2])").messages,
            std::vector<std::string>{"Recorded as v@2 (from v@1)."});
}

}  // namespace
}  // namespace tarvolk::vm
