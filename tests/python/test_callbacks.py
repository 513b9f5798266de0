"""Python callbacks: effect handlers (the ("resume" | "abort", value) protocol) and host
functions, their failures as "handler error: ..." run-time errors, and the default console and
random handlers writing to and reading from the process's own descriptors."""
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import tarvolk
from tarvolk import Keyword as K
from conftest import IS_PYPY, child_env


@pytest.fixture
def engine():
    return tarvolk.Engine.bare()


# ---------------------------------------------------------------------------------------------
# Effect handlers

def test_handler_receives_operation_and_converted_arguments(engine):
    seen = []

    def handler(op, args):
        seen.append((op, args))
        return ("resume", {"got": args})

    engine.register_handler("console", handler)
    got = engine.eval('(console/println [1 :k "s"] 2.5)')
    assert seen == [("println", [[1, K("k"), "s"], 2.5])]
    assert type(seen[0][0]) is str and type(seen[0][1]) is list
    assert got == {"got": [[1, K("k"), "s"], 2.5]}


@pytest.mark.parametrize("answer, expected", [
    (("resume", 1), 11),
    (["resume", 1], 11),
    (("abort", 2), 12),  # abort also makes the value the perform's value
    ({0: "resume", 1: 3}, 13),
])
def test_handler_answers(engine, answer, expected):
    engine.register_handler("console", lambda op, args: answer)
    assert engine.eval("(+ 10 (console/println 0))") == expected


@pytest.mark.parametrize("answer, message", [
    (("RESUME", 1), "expected 'resume' or 'abort', got 'RESUME'"),
    (("stop", None), "expected 'resume' or 'abort', got 'stop'"),
    (("resume",), "IndexError: "),
    ("resume", "expected 'resume' or 'abort', got 'r'"),  # a str indexes to characters
    ((1, 2), "TypeError: "),
    (None, "TypeError: "),
    (("resume", 2**64), "OverflowError: "),
])
def test_malformed_answers(engine, answer, message):
    engine.register_handler("console", lambda op, args: answer)
    with pytest.raises(tarvolk.EvalError) as info:
        engine.eval("(console/println 0)")
    assert str(info.value).startswith("Value error: handler error: " + message), str(info.value)


def test_raising_handler(engine):
    def handler(op, args):
        raise ValueError("boom")

    engine.register_handler("console", handler)
    with pytest.raises(tarvolk.EvalError) as info:
        engine.eval("(console/println 0)")
    assert str(info.value) == "Value error: handler error: ValueError: boom"


def test_exception_text_uses_the_qualified_name_and_survives_a_failing_str(engine):
    class Outer:
        class Custom(Exception):
            pass

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no")

    errors = iter([Outer.Custom("inner"), Unprintable()])

    def handler(op, args):
        raise next(errors)

    engine.register_handler("console", handler)
    messages = []
    for _ in range(2):
        with pytest.raises(tarvolk.EvalError) as info:
            engine.eval("(console/println 0)")
        messages.append(str(info.value))
    assert messages[0].endswith("handler error: test_exception_text_uses_the_qualified_name_and_"
                                "survives_a_failing_str.<locals>.Outer.Custom: inner")
    assert messages[1].endswith("Unprintable: <exception str() failed>")


def test_handler_errors_are_catchable_value_errors(engine):
    engine.register_handler("console", lambda op, args: ("nope", None))
    with pytest.raises(tarvolk.EvalError, match="^Value error: handler error: "):
        engine.eval("(console/println 0)")
    # The engine is clean and usable afterwards.
    assert engine.eval("(+ 1 2)") == 3


def test_registering_again_replaces_the_handler(engine):
    engine.register_handler("console", lambda op, args: ("resume", 1))
    engine.register_handler("console", lambda op, args: ("resume", 2))
    assert engine.eval("(console/println 0)") == 2


def test_handler_for_a_program_defined_effect(engine):
    engine.eval("(def pinger (__make_effect__ ['ping 1]))")
    engine.register_handler("pinger", lambda op, args: ("resume", [op] + args))
    assert engine.eval("(pinger/ping 5)") == ["ping", 5]


# ---------------------------------------------------------------------------------------------
# Host functions

def test_host_function_gets_positional_converted_arguments(engine):
    calls = []

    def f(*args):
        calls.append(args)
        return {"sum": sum(a for a in args if isinstance(a, int))}

    engine.define_fn("f", f)
    assert engine.eval('(f 1 2 "x" :k [3])') == {"sum": 3}
    assert calls == [(1, 2, "x", K("k"), [3])]


def test_host_function_results_and_failures(engine):
    engine.define_fn("none", lambda: None)
    engine.define_fn("boom", lambda: 1 / 0)
    engine.define_fn("too_big", lambda: 2**64)
    engine.define_fn("cyclic", lambda: (lambda l: (l.append(l), l)[1])([]))
    assert engine.eval("(none)") is None
    cases = {
        "(boom)": "Value error: handler error: ZeroDivisionError: division by zero",
        "(too_big)": "Value error: handler error: OverflowError: ",
        "(cyclic)": "Value error: handler error: RecursionError: ",
        "(none 1)": "Value error: handler error: TypeError: ",
    }
    for src, message in cases.items():
        with pytest.raises(tarvolk.EvalError) as info:
            engine.eval(src)
        assert str(info.value).startswith(message), str(info.value)


@pytest.mark.parametrize("call, expected", [
    ("(map half [2 3 4])", [1, -1, 2]),
    ("(mapv half [2 3 4])", [1, -1, 2]),
    ("(into [] (map half [2 3 4]))", [1, -1, 2]),
    ("(filter half [2 3 4])", [2, 3, 4]),
    ("(sort-by half [4 3 2])", [3, 2, 4]),
])
def test_host_function_failing_inside_a_native_is_resumed_there(call, expected):
    # A handler around the native call runs once, where the host function failed, and its
    # resumption is that call's value, as for a closure failing there.
    engine = tarvolk.Engine()
    engine.define_fn("half", lambda x: x // 2 if x % 2 == 0 else 1 / 0)
    engine.eval("(def runs (atom 0))")
    handled = f"(with-handler [exn] {call} :handle (raise [e k] (swap! runs inc) (k -1)))"
    assert engine.eval(handled) == expected
    assert engine.eval("@runs") == 1


def test_type_errors_that_an_optic_passes_over_reach_no_host_handler():
    # A type error that an optic under deep takes for "no focus" or "left unchanged" is the
    # optic's: a host exn handler is not asked, as a program's handler is not. A host function's
    # failure there (a value error), and a type error where no optic passes it over, still reach
    # it, and its resumption is the failed call's value.
    engine = tarvolk.Engine()
    seen = []
    engine.register_handler("exn", lambda op, args: (seen.append(args[0][K("message")]),
                                                     ("resume", 0))[1])
    assert engine.eval("(over [deep :n] inc {:a {:n 1} :b {}})") == {
        K("a"): {K("n"): 2}, K("b"): {}}
    assert engine.eval("(view (_first [deep (_when (fn [x] (> x 1)))]) [{:a 0} 5])") == 5
    assert seen == []
    engine.define_fn("double", lambda x: 2 * x)
    assert engine.eval("(over [deep :n] double {:n 1 :a {}})") == {K("n"): 2, K("a"): {K("n"): 0}}
    assert engine.eval("(over each inc [nil 1])") == [0, 2]
    assert [m.split(":")[0] for m in seen] == ["Value error", "Type error"]


def test_host_function_redefinition(engine):
    engine.define_fn("f", lambda: 1)
    engine.eval("(def old f)")
    engine.define_fn("f", lambda: 2)
    assert engine.eval("[(f) (old)]") == [2, 1]


def test_many_host_function_calls(engine):
    engine.define_fn("inc1", lambda x: x + 1)
    engine.define("n", 0)
    for i in range(2000):
        engine.define("n", engine.eval("(inc1 n)"))
    assert engine.eval("n") == 2000


# ---------------------------------------------------------------------------------------------
# The default handlers, in a child process whose descriptors the test controls

def run_child(code, stdin=b""):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input=stdin,
                          capture_output=True, env=child_env(), timeout=120)


def test_console_output_goes_to_descriptor_one():
    out = run_child("""
        import sys, tarvolk
        e = tarvolk.Engine()
        e.eval('(console/print "a\\\\"b")')
        e.eval('(console/println [1 "a"]) (console/println) (console/println "x")')
        e.eval('(console/print "tail")')
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b'a\\"b[1 "a"]\n\nx\ntail'


def test_prompt_is_flushed_before_read_line_and_end_of_input_reads_empty():
    out = run_child("""
        import tarvolk
        e = tarvolk.Engine()
        r = e.eval('(console/print "name? ") (console/read-line)')
        e.eval('(console/println "hello")')
        import os
        os.write(1, repr(r).encode() + b"|")
        os.write(1, repr(e.eval('(console/read-line)')).encode())
    """, stdin=b"Ada\r\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"name? hello\n'Ada'|''"


def test_random_handler():
    e = tarvolk.Engine()
    assert all(0 <= e.eval("(random/rand-int 5)") < 5 for _ in range(200))
    assert all(0.0 <= e.eval("(random/rand)") < 1.0 for _ in range(200))
    assert {e.eval("(random/rand-int 3)") for _ in range(300)} == {0, 1, 2}
    with pytest.raises(tarvolk.EvalError, match="^Type error: rand-int expects an integer argument$"):
        e.eval('(random/rand-int "5")')
    with pytest.raises(tarvolk.EvalError, match="^Value error: rand-int"):
        e.eval("(random/rand-int 0)")


# ---------------------------------------------------------------------------------------------
# Cycles through an engine's callbacks

class _Callback:
    """A callable that keeps its engine alive, as a bound method of an owning object would."""

    def __init__(self, engine):
        self.engine = engine

    def __call__(self, *args):
        return ["resume", None] if len(args) == 2 else 1


@pytest.mark.parametrize("register", [
    lambda e, cb: e.define_fn("f", cb),
    lambda e, cb: e.register_handler("console", cb),
])
def test_engine_in_a_cycle_with_its_callback_is_collected(register):
    engine = tarvolk.Engine()
    callback = _Callback(engine)
    register(engine, callback)
    alive = weakref.ref(callback)
    del engine, callback
    gc.collect()
    assert alive() is None


def test_replaced_handlers_do_not_keep_the_engine_from_working(engine):
    for i in range(100):
        engine.register_handler("console", lambda op, args, i=i: ["resume", i])
    gc.collect()
    assert engine.eval("(console/println \"x\")") == 99


# Python code can reach an engine object's attribute dictionary (PyPy gives it one, where the
# engine keeps the callables it holds) and empty or replace it. The callables it held are then
# gone: a call of one raises a clear error inside the evaluation, never crashes the process, and
# a callable defined afterwards works. CPython gives the engine no dictionary: nothing changes.
# In a child process, so that a crash fails the case alone.
EMPTIED_DICT_CHILD = """
    import gc, tarvolk
    e = tarvolk.Engine()
    e.define_fn("f", lambda: 1)
    e.eval("(def E (effect (op [])))")
    e.register_handler("E", lambda op, args: ("resume", 2))
    try:
        d = object.__getattribute__(e, "__dict__")
    except AttributeError:
        d = None
    if d is not None:
        EMPTY
    for _ in range(3):
        gc.collect()
    for src in ["(f)", "(E/op)"]:
        try:
            print(e.eval(src))
        except tarvolk.EvalError as error:
            print(error)
    e.define_fn("g", lambda: 3)
    print(e.eval("(g)"))
"""
GONE = ("Value error: handler error: RuntimeError: the Python function is gone: the "
        "tarvolk.Engine's attribute dictionary, which held it, was emptied")


@pytest.mark.parametrize("empty", ["d.clear()", "object.__setattr__(e, '__dict__', {})"],
                         ids=["cleared", "replaced"])
def test_an_emptied_attribute_dictionary_fails_the_call_with_a_clear_error(empty):
    code = textwrap.dedent(EMPTIED_DICT_CHILD).replace("EMPTY", empty)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env=child_env())
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == ([GONE, GONE, "3"] if IS_PYPY else ["1", "2", "3"])
