"""Agent mode from Python: Engine.eval_agent and Engine.eval_text with a tarvolk.AgentJournal."""
import pytest

import tarvolk
from tarvolk import Keyword as K


@pytest.fixture
def engine():
    return tarvolk.Engine.bare()


def test_eval_agent_results(engine):
    j = tarvolk.AgentJournal()
    assert engine.eval_agent("(def x 1)", j) == [{"value": 1, "lineage_message": "Recorded as x@1."}]
    got = engine.eval_agent("(def x 2) (+ x 1)", j)
    assert got == [{"value": 2, "lineage_message": "Recorded as x@2 (from x@1)."},
                   {"value": 3, "lineage_message": None}]
    assert [list(d) for d in got] == [["value", "lineage_message"]] * 2
    assert engine.eval("x@1") == 1 and engine.eval("x@2") == 2
    assert engine.eval_agent("", j) == [{"value": None, "lineage_message": None}]


def test_eval_text(engine):
    j = tarvolk.AgentJournal()
    assert engine.eval_text("(def x 1)", j) == "1\nRecorded as x@1."
    assert engine.eval_text("", j) == "nil"
    assert engine.eval_text('(def x 1) "s" 2.0 [:k nil]', j) == '1\n"s"\n2.0\n[:k nil]'


def test_revisions_query(engine):
    j = tarvolk.AgentJournal()
    engine.eval_agent('(def x 1) (def x "two")', j)
    got = engine.eval_agent("(revisions 'x)", j)[0]["value"]
    assert got == [{K("index"): 1, K("name"): "x@1", K("value"): 1},
                   {K("index"): 2, K("name"): "x@2", K("value"): "two"}]
    assert engine.eval_agent("(revisions 'nobody)", j)[0]["value"] is None


def test_a_journal_lives_across_engines(engine):
    j = tarvolk.AgentJournal()
    engine.eval_agent("(def n 5)", j)
    other = tarvolk.Engine.bare()
    assert other.eval_text("(def n 6)", j) == "6\nRecorded as n@2 (from n@1)."


def test_errors(engine):
    j = tarvolk.AgentJournal()
    with pytest.raises(tarvolk.EvalError, match="Undefined variable: undefined-fn"):
        engine.eval_agent("(def a 1) (undefined-fn) (def b 2)", j)
    assert engine.eval("a@1") == 1
    with pytest.raises(tarvolk.CompileError, match="Reader error"):
        engine.eval_text("(def c 1) (", j)
    with pytest.raises(tarvolk.EvalError):
        engine.eval("c")
    with pytest.raises(TypeError, match="journal"):
        engine.eval_agent("(def x 1)", 5)


def test_journal_reentry_from_a_callback_is_refused(engine):
    j = tarvolk.AgentJournal()
    other = tarvolk.Engine.bare()
    engine.define_fn("peek", lambda: other.eval_text("1", j))
    with pytest.raises(tarvolk.EvalError, match="handler error: RuntimeError: Already borrowed"):
        engine.eval_agent("(peek)", j)


# What a second engine reads from a shared journal, and whether redefining the same text there
# is a new revision: plain data is read back whole and equals its revision ("same": the value
# the recording engine gives); machine objects are read as None and equal nothing elsewhere.
@pytest.mark.parametrize("src, seen", [
    ("[1 :kw \"s\" 'sym]", "same"),
    ("{:a #{3 \"a text longer than inline\"} :b 1/2 :c 2.5}", "same"),
    ("(fn [] 1)", None),
    ("[(atom 1) 2]", [None, 2]),
])
def test_engines_sharing_a_journal_read_every_revision(src, seen):
    j = tarvolk.AgentJournal()
    a, b = tarvolk.Engine.bare(), tarvolk.Engine.bare()
    a.eval_agent(f"(def z {src})", j)
    expected = a.eval(src) if seen == "same" else seen
    [revision] = b.eval_agent("(revisions 'z)", j)[0]["value"]
    assert revision == {K("index"): 1, K("name"): "z@1", K("value"): expected}
    again = b.eval_agent(f"(def z {src})", j)[0]["lineage_message"]
    assert again == (None if seen == "same" else "Recorded as z@2 (from z@1).")


def test_revisions_outlive_the_recording_engine():
    j = tarvolk.AgentJournal()
    a = tarvolk.Engine.bare()
    a.eval_agent('(def v [1 {:k "text"}])', j)
    del a
    b = tarvolk.Engine.bare()
    assert b.eval_agent("(revisions 'v)", j)[0]["value"][0][K("value")] == [1, {K("k"): "text"}]
    assert b.eval_text('(def v [1 {:k "text"}])', j) == '[1 {:k "text"}]'
