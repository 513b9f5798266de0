"""tarvolk.Engine and tarvolk.AgentJournal: creation, evaluation, errors, effect ids, handler
registration, argument binding, text signatures, final classes, borrow and thread checks."""
import gc
import queue
import sys
import threading
import time
import weakref

import pytest

import tarvolk
from conftest import IS_PYPY, pypy_cannot_enforce

Engine = tarvolk.Engine


@pytest.fixture
def bare():
    return Engine.bare()


@pytest.mark.parametrize("make", [Engine, Engine.with_defaults, Engine.bare])
def test_creation(make):
    e = make()
    assert type(e) is Engine
    assert e.eval("(+ 1 2)") == 3


@pytest.mark.parametrize("src, expected", [
    ("", None),
    ("; only a comment", None),
    ("(+ 1 2)", 3),
    ("1 2 3", 3),
    ("'abc", "abc"),
    ("(let [x 2] (* x 3))", 6),
    ("(def y 5) (+ y 1)", 6),
    ("[1 \"a\" :k nil 2.5 3/4]", [1, "a", tarvolk.Keyword("k"), None, 2.5, __import__("fractions").Fraction(3, 4)]),
])
def test_eval_values(bare, src, expected):
    got = bare.eval(src)
    assert got == expected and type(got) is type(expected)


def test_definitions_persist_between_calls(bare):
    assert bare.eval("(def x 41)") == 41
    assert bare.eval("(+ x 1)") == 42


@pytest.mark.parametrize("src, cls, message", [
    ("(", tarvolk.CompileError, "Reader error: Unclosed list"),
    ("(if)", tarvolk.CompileError, "compile error: "),
    ("(/ 1 0)", tarvolk.EvalError, "Division by zero"),
    ("(no-such-fn)", tarvolk.EvalError, "Undefined variable: no-such-fn"),
])
def test_error_classes_and_texts(bare, src, cls, message):
    with pytest.raises(cls) as info:
        bare.eval(src)
    err = info.value
    assert type(err) is cls
    assert isinstance(err, tarvolk.TarvolkError) and isinstance(err, Exception)
    assert len(err.args) == 1 and err.args[0].startswith(message)
    assert err.__cause__ is None


def test_failed_eval_keeps_earlier_forms_and_a_clean_engine(bare):
    with pytest.raises(tarvolk.EvalError):
        bare.eval("(def x 1) (no-such-fn) (def z 3)")
    assert bare.eval("x") == 1
    with pytest.raises(tarvolk.EvalError):
        bare.eval("z")
    with pytest.raises(tarvolk.CompileError):
        bare.eval("(def w 1) (")
    with pytest.raises(tarvolk.EvalError):
        bare.eval("w")
    for _ in range(3):
        with pytest.raises(tarvolk.EvalError):
            bare.eval("(+ 1 (/ 2 0))")
        assert bare.eval("(+ 40 2)") == 42


@pytest.mark.parametrize("native, pattern, piece", [
    ("replace", "x", "y"),            # 10^5 matches, each replaced by 2 * 10^4 bytes
    ("replace-first", "x+", "$0"),    # one match, replaced by 2 * 10^4 copies of 10^5 bytes
])
def test_regex_replacement_beyond_the_text_bound_is_refused(bare, native, pattern, piece):
    # Both results are far beyond the 1 GiB bound and refused before any of them is built.
    bare.eval('(def s (apply str (repeat 100000 "x")))')
    src = f'({native} s (re-pattern "{pattern}") (apply str (repeat 20000 "{piece}")))'
    with pytest.raises(tarvolk.EvalError, match=r"^Value error: text too large \(over 1073741824 bytes\)$"):
        bare.eval(src)
    assert bare.eval('(string-length (replace s (re-pattern "x+") "$0$0"))') == 200000


def test_bare_has_no_standard_library():
    assert Engine().eval("(+ 1 1)") == 2
    with pytest.raises(tarvolk.EvalError):
        Engine.bare().eval("(undefined-in-bare-engines 1)")


def test_eval_with_source_gives_the_same_results(bare):
    assert bare.eval_with_source("(* 6 7)", "my-file.tvk") == 42
    with pytest.raises(tarvolk.EvalError) as a:
        bare.eval_with_source("(no-such)", "my-file.tvk")
    with pytest.raises(tarvolk.EvalError) as b:
        bare.eval("(no-such)")
    assert str(a.value) == str(b.value) == "Undefined variable: no-such"
    with pytest.raises(tarvolk.CompileError, match="^Reader error: Unclosed list$"):
        bare.eval_with_source("(", "my-file.tvk")


@pytest.mark.parametrize("make", [Engine, Engine.bare])
def test_effect_ids(make):
    e = make()
    assert e.effect_id("console") == 4294901762
    assert e.effect_id("exn") == 4294901761
    assert e.effect_id("random") == 4294901764
    assert e.effect_id("first") is None
    assert e.effect_id("never-used") is None
    e.eval("(def mine (__make_effect__ ['ping 1]))")
    assert e.effect_id("mine") == 1


def test_register_handler_unknown_effect(bare):
    with pytest.raises(tarvolk.EffectNotFoundError) as info:
        bare.register_handler("nope", lambda op, args: ("resume", None))
    assert info.value.args == ("effect not found: nope",)
    bare.eval("(def console 5)")
    with pytest.raises(tarvolk.EffectNotFoundError, match="^effect not found: console$"):
        bare.register_handler("console", lambda op, args: ("resume", None))


def test_handlers_and_functions_are_not_checked_for_being_callable(bare):
    assert bare.register_handler("console", 5) is None
    assert bare.define_fn("f", "not callable") is None
    with pytest.raises(tarvolk.EvalError, match="^Value error: handler error: TypeError: "):
        bare.eval("(f)")
    with pytest.raises(tarvolk.EvalError, match="^Value error: handler error: TypeError: "):
        bare.eval("(console/println 1)")


# ---------------------------------------------------------------------------------------------
# Argument binding

@pytest.mark.parametrize("method, args, kwargs, needle", [
    ("eval", (), {}, "src"),
    ("eval", (1,), {}, "src"),
    ("eval", (b"1",), {}, "src"),
    ("eval", ("1", "2"), {}, "positional"),
    ("eval", (), {"source": "1"}, "source"),
    ("eval_with_source", ("1",), {}, "source_name"),
    ("eval_with_source", ("1", 2), {}, "source_name"),
    ("define", ("x",), {}, "val"),
    ("define", (1, 2), {}, "name"),
    ("define_fn", ("f",), {}, "func"),
    ("register_handler", (None, print), {}, "effect"),
    ("effect_id", (5,), {}, "name"),
    ("eval_agent", ("1",), {}, "journal"),
    ("eval_agent", ("1", 5), {}, "journal"),
    ("eval_text", ("1", "not a journal"), {}, "journal"),
    ("eval_text", (1, tarvolk.AgentJournal()), {}, "src"),
])
def test_argument_errors(bare, method, args, kwargs, needle):
    with pytest.raises(TypeError, match=needle):
        getattr(bare, method)(*args, **kwargs)


def test_keyword_arguments(bare):
    assert bare.eval(src="(+ 1 2)") == 3
    assert bare.eval_with_source(source_name="s", src="4") == 4
    bare.define(val=7, name="seven")
    assert bare.effect_id(name="console") == 4294901762
    assert bare.eval_text(journal=tarvolk.AgentJournal(), src="seven") == "7"


def test_constructors_take_no_arguments():
    for call in (lambda: Engine(1), lambda: Engine(x=1), lambda: Engine.bare(1),
                 lambda: tarvolk.AgentJournal(1), lambda: tarvolk.AgentJournal(a=1)):
        with pytest.raises(TypeError):
            call()


# ---------------------------------------------------------------------------------------------
# Class properties

@pytest.mark.parametrize("cls, name", [(Engine, "Engine"), (tarvolk.AgentJournal, "AgentJournal")])
def test_class_identity(cls, name):
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__module__ == "tarvolk"
    assert cls.__text_signature__ == "()"
    assert cls.__doc__ is None


@pytest.mark.skipif(IS_PYPY, reason="PyPy's cpyext gives extension methods no __text_signature__")
@pytest.mark.parametrize("name, signature", [
    ("eval", "($self, src)"),
    ("eval_with_source", "($self, src, source_name)"),
    ("define", "($self, name, val)"),
    ("define_fn", "($self, name, func)"),
    ("register_handler", "($self, effect, handler)"),
    ("effect_id", "($self, name)"),
    ("eval_agent", "($self, src, journal)"),
    ("eval_text", "($self, src, journal)"),
    ("bare", "()"),
    ("with_defaults", "()"),
])
def test_method_signatures(name, signature):
    assert getattr(Engine, name).__text_signature__ == signature


# The documentation texts, the same on every interpreter (on the class and on an instance).
@pytest.mark.parametrize("name, doc", [
    ("eval_text", "Porcelain agent eval: text in, text out.\n"
                  "Returns formatted output matching the CLI REPL experience."),
    ("eval", None),
    ("eval_agent", None),
    ("define", None),
    ("bare", None),
])
def test_method_documentation(name, doc):
    assert getattr(Engine, name).__doc__ == doc
    assert getattr(Engine.bare(), name).__doc__ == doc


def test_documented_method_called_through_the_class():
    j = tarvolk.AgentJournal()
    assert Engine.eval_text(Engine.bare(), "(def x 1)", j) == "1\nRecorded as x@1."
    assert Engine.eval_text(Engine.bare(), src="2", journal=j) == "2"
    for args in [(), (5, "1", j), (tarvolk.AgentJournal(), "1", j)]:
        with pytest.raises(TypeError):
            Engine.eval_text(*args)


@pytest.mark.parametrize("cls", [Engine, tarvolk.AgentJournal])
def test_final_classes(cls):
    with pytest.raises(TypeError):
        class Sub(cls):  # noqa: F841
            pass


@pytest.mark.parametrize("make", [Engine.bare, tarvolk.AgentJournal])
@pytest.mark.parametrize("attack", [lambda o: o.__dict__, lambda o: setattr(o, "extra", 1)])
def test_no_instance_dict(make, attack):
    with pytest.raises(AttributeError):
        attack(make())


@pypy_cannot_enforce  # PyPy's garbage collector gives every object weak references
@pytest.mark.parametrize("make", [Engine.bare, tarvolk.AgentJournal])
def test_no_weak_references(make):
    with pytest.raises(TypeError):
        weakref.ref(make())


def test_journal_has_no_methods():
    public = [n for n in dir(tarvolk.AgentJournal()) if not n.startswith("_")]
    assert public == []


# ---------------------------------------------------------------------------------------------
# Borrow and thread checks

def test_reentry_from_a_host_function_fails_inside_the_call(bare):
    bare.define_fn("again", lambda: bare.eval("1"))
    with pytest.raises(tarvolk.EvalError) as info:
        bare.eval("(again)")
    assert str(info.value) == "Value error: handler error: RuntimeError: Already borrowed"
    bare.define_fn("ask", lambda: bare.effect_id("console"))
    with pytest.raises(tarvolk.EvalError, match="handler error: RuntimeError: Already mutably borrowed"):
        bare.eval("(ask)")
    # The engine is usable afterwards, and another engine may be used from a callback.
    other = Engine.bare()
    bare.define_fn("other", lambda: other.eval("(+ 1 2)"))
    assert bare.eval("(other)") == 3


def test_reentry_from_a_str_call_during_define(bare):
    class Sneaky:
        def __str__(self):
            return str(bare.eval("1"))

    with pytest.raises(RuntimeError, match="Already borrowed"):
        bare.define("x", Sneaky())
    with pytest.raises(tarvolk.EvalError):
        bare.eval("x")
    del Sneaky  # a class lives in a reference cycle: release the engine it holds here
    gc.collect()


def run_in_thread(fn):
    out = {}

    def target():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001
            out["error"] = e.with_traceback(None)  # the frames would keep objects alive

    gc.collect()  # earlier garbage is released here, not by a collection on the new thread
    t = threading.Thread(target=target)
    t.start()
    t.join()
    return out


@pytest.mark.parametrize("call", [
    lambda e, j: e.eval("1"),
    lambda e, j: e.effect_id("console"),
    lambda e, j: e.define("x", 1),
])
def test_engine_is_bound_to_its_thread(call):
    e = Engine.bare()
    out = run_in_thread(lambda: call(e, None))
    assert "error" in out
    assert "tarvolk.Engine" in str(out["error"]) and "thread" in str(out["error"])
    assert e.eval("(+ 1 1)") == 2


def use_and_drop(make, use):
    """Makes an object, uses it and releases it on the same thread (PyPy releases objects when
    its collector runs, which may be on another thread)."""
    obj = make()
    try:
        return use(obj)
    finally:
        del obj
        for _ in range(3):  # PyPy releases an extension object over more than one collection
            gc.collect()


def test_journal_is_bound_to_its_thread():
    j = tarvolk.AgentJournal()
    out = run_in_thread(lambda: use_and_drop(Engine.bare, lambda e: e.eval_agent("(def x 1)", j)))
    assert "error" in out and "tarvolk.AgentJournal" in str(out["error"])
    assert Engine.bare().eval_text("(def x 1)", j) == "1\nRecorded as x@1."


def test_a_new_thread_with_an_exited_creators_id_is_refused():
    # Thread ids are reused once a thread has exited: the engine and the journal of an exited
    # thread still refuse a new thread that got its id.
    ident, engine, journal = run_in_thread(
        lambda: (threading.get_ident(), Engine.bare(), tarvolk.AgentJournal()))["value"]

    def attempt():
        outcomes = []
        for use in (lambda: engine.eval("1"), lambda: Engine.bare().eval_agent("1", journal)):
            try:
                outcomes.append(use())
            except SystemError as e:
                outcomes.append(e)
        return threading.get_ident(), outcomes

    for _ in range(200):
        got, outcomes = run_in_thread(attempt)["value"]
        assert [type(o) for o in outcomes] == [SystemError, SystemError]
        if got == ident:
            break
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        del engine, journal, outcomes
        for _ in range(3):
            gc.collect()
    finally:
        sys.unraisablehook = old_hook
    if got != ident:
        pytest.skip("no new thread got the exited thread's id")


def test_engines_work_on_any_thread_that_creates_them():
    out = run_in_thread(lambda: use_and_drop(Engine, lambda e: e.eval("(* 6 7)")))
    assert out == {"value": 42}


# Releases on other threads. CPython's cycle collector and PyPy's collector release objects on
# whichever thread they run on. A probe held by an engine as a host function records the thread
# on which the engine's contents are dropped. On PyPy an engine's Python callables are held by
# the engine object itself (where PyPy's collector sees them), so the probe goes with the object,
# on the thread that releases it; the contents still go back to the creator, unseen.

class Probe:
    def __init__(self, dropped):
        self.dropped = dropped

    def __call__(self):
        return 1

    def __del__(self):
        self.dropped.append(threading.get_ident())


def engine_with_probe(dropped):
    e = Engine.bare()
    e.define_fn("probe", Probe(dropped))
    return e


def collect():
    for _ in range(3):  # PyPy releases an extension object over more than one collection
        gc.collect()


def call_until_dropped(dropped):
    """Calls into the module until the probe is dropped: a thread that has just ended is seen a
    moment after `join` returns."""
    deadline = time.monotonic() + 30
    while not dropped and time.monotonic() < deadline:
        tarvolk.parse_edn("1")
        collect()
        time.sleep(0.001)


@pytest.fixture
def unraisable():
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = reports.append
    yield reports
    sys.unraisablehook = old_hook


def test_a_release_on_another_thread_goes_back_to_the_living_creator(unraisable):
    dropped = []
    held = [engine_with_probe(dropped), tarvolk.AgentJournal()]
    releaser = run_in_thread(lambda: (held.clear(), collect(), threading.get_ident()))["value"]
    if IS_PYPY:
        assert dropped == [releaser[2]]
        tarvolk.parse_edn("1")  # drops the contents handed back
    else:
        assert dropped == []  # not dropped where it was released
        call_until_dropped(dropped)  # the creator's next call into the module drops it
        assert dropped == [threading.get_ident()]
    assert unraisable == []


@pytest.mark.parametrize("in_cycle", [
    pytest.param(False, id="held"),
    pytest.param(True, id="in-a-cycle"),
])
def test_objects_of_an_ended_thread_are_dropped_where_they_are_released(in_cycle, unraisable):
    dropped = []

    def make():
        e = engine_with_probe(dropped)
        j = tarvolk.AgentJournal()
        e.eval_agent("(def x 1)", j)
        if in_cycle:
            e.define_fn("again", lambda: e.eval("1"))  # left for the cycle collector
            return None
        return e, j

    out = run_in_thread(make)
    assert "error" not in out
    del out
    call_until_dropped(dropped)
    assert len(dropped) == 1
    assert unraisable == []


def test_what_goes_back_to_a_creator_that_ends_without_another_call_is_dropped(unraisable):
    dropped = []
    handed = queue.Queue()
    finish = threading.Event()

    def creator():
        handed.put(engine_with_probe(dropped))
        finish.wait()

    t = threading.Thread(target=creator)
    t.start()
    e = handed.get()
    del e
    collect()  # released here while the creator lives: it goes back to the creator
    assert dropped == ([threading.get_ident()] if IS_PYPY else [])
    finish.set()
    t.join()
    call_until_dropped(dropped)  # the creator ended: the next call on any thread drops it
    assert dropped == [threading.get_ident()]
    assert unraisable == []