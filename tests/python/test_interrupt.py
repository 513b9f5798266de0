"""Stopping a running evaluation from Python: a signal handler that raises (Ctrl-C's
KeyboardInterrupt, a timer's exception) ends the evaluation at once with that very exception,
no language handler sees it, and the engine works normally afterwards."""
import os
import signal
import subprocess
import time

import pytest

import tarvolk
from conftest import needs_signal_checks

# Each program runs for seconds when nothing stops it; the signal comes after 50 ms.
DELAY = 0.05
BOUND = 1.0  # seconds from the signal to the exception: generous, so a busy machine passes


def repeated(body, times=1000):
    return f"(loop [n 0] (if (< n {times}) (do {body} (recur (+ n 1))) n))"


LONG_RUNNING = [
    pytest.param("(loop [i 0] (if (< i 10000000000) (recur (+ i 1)) i))", id="loop"),
    pytest.param("(with-handler [exn] (loop [i 0] (if (< i 10000000000) (recur (+ i 1)) i))"
                 " :handle (raise [e k] :caught))", id="loop-under-exn-handler"),
    pytest.param(repeated("(reduce (fn [a x] x) 0 xs)"), id="reduce"),
    pytest.param(repeated("(sort (fn [a b] (< a b)) xs)"), id="sort-with-comparator"),
    pytest.param(repeated("(sort xs)"), id="sort"),
    pytest.param(repeated("(count (pr-str xs))"), id="printing"),
]


@pytest.fixture
def engine():
    e = tarvolk.Engine()
    e.eval("(def xs (vec (range 200000)))")
    return e


def send_after(delay, signum):
    """Has another process send `signum` to this one after `delay` seconds. A thread of this
    process could not: a running evaluation holds the interpreter lock until it returns."""
    return subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -{signum.name[3:]} {os.getpid()}"])


def interrupted(call, signum=signal.SIGINT):
    """Runs call() with `signum` sent after DELAY; the exception it raised and the seconds from
    the signal's sending (about) to the exception."""
    start = time.monotonic()
    sender = send_after(DELAY, signum)
    try:
        call()
    except BaseException as e:  # noqa: BLE001
        latency = time.monotonic() - start - DELAY
        sender.wait()
        return e, latency
    sender.wait()
    pytest.fail("the evaluation ended without an exception")


@pytest.mark.parametrize("src", LONG_RUNNING)
@needs_signal_checks
def test_ctrl_c_stops_a_long_evaluation(engine, src):
    error, latency = interrupted(lambda: engine.eval(src))
    assert type(error) is KeyboardInterrupt
    assert latency < BOUND
    assert engine.eval("(with-handler [exn] (/ 1 0) :handle (raise [e k] :caught))") == \
        tarvolk.Keyword("caught")
    assert engine.eval("(reduce + 0 (range 10))") == 45


@pytest.mark.parametrize("method, src, after, shown", [
    ("eval_agent", "(def a 1) (loop [i 0] (if (< i 10000000000) (recur (+ i 1)) i))",
     "(def a 2)", "2\nRecorded as a@2 (from a@1)."),
    # 2^25 elements held as 26 objects: seconds to display (192 MiB), within the budget.
    ("eval_text", "(def b (loop [x [1] i 0] (if (< i 25) (recur [x x] (inc i)) x)))",
     "(count b)", "2"),
], ids=["evaluation", "text"])
@needs_signal_checks
def test_ctrl_c_stops_agent_evaluation(engine, method, src, after, shown):
    journal = tarvolk.AgentJournal()
    error, latency = interrupted(lambda: getattr(engine, method)(src, journal))
    assert type(error) is KeyboardInterrupt
    assert latency < BOUND
    assert engine.eval_text(after, journal) == shown


class Budget(Exception):
    pass


@needs_signal_checks
def test_a_handlers_own_exception_reaches_the_caller_unchanged(engine):
    raised = Budget("out of time")

    def on_alarm(signum, frame):
        raise raised

    old = signal.signal(signal.SIGALRM, on_alarm)
    try:
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, DELAY)
        with pytest.raises(Budget) as info:
            engine.eval(repeated("(reduce (fn [a x] x) 0 xs)"))
        assert time.monotonic() - start < DELAY + BOUND
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert info.value is raised
    assert engine.eval("(+ 1 2)") == 3


@needs_signal_checks
def test_handlers_that_return_run_during_the_evaluation_and_change_nothing(engine):
    calls = []
    old = signal.signal(signal.SIGALRM, lambda signum, frame: calls.append(time.monotonic()))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        result = engine.eval("(loop [i 0] (if (< i 50000000) (recur (+ i 1)) i))")
        finished = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert result == 50000000
    assert sum(t < finished for t in calls) >= 2


@needs_signal_checks
def test_ctrl_c_inside_a_python_callback_stops_the_evaluation(engine):
    # The signal handler runs while the callback's Python code does: its KeyboardInterrupt
    # fails the callback, and still no exn handler may take it.
    engine.define_fn("tick", lambda: None)
    error, latency = interrupted(lambda: engine.eval(
        "(with-handler [exn] (loop [i 0] (if (< i 10000000000) (do (tick) (recur (+ i 1))) i))"
        " :handle (raise [e k] :caught))"))
    assert type(error) is KeyboardInterrupt
    assert latency < BOUND
    assert engine.eval("(do (tick) 1)") == 1


def stop(exception):
    def raising(*args):
        raise exception
    return raising


@pytest.mark.parametrize("exception", [KeyboardInterrupt(), SystemExit(3)],
                         ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("src", [
    "(with-handler [exn] (stop) :handle (raise [e k] :caught))",
    "(with-handler [exn] (E/op 1) :handle (raise [e k] :caught))",
    "(count (map (fn [x] (with-handler [exn] (stop) :handle (raise [e k] :caught))) [1 2]))",
], ids=["host-function", "effect-handler", "inside-a-native"])
def test_callback_exceptions_that_are_no_exception_pass_through(engine, src, exception):
    engine.define_fn("stop", stop(exception))
    engine.eval("(def E (effect (op [x])))")
    engine.register_handler("E", stop(exception))
    with pytest.raises(BaseException) as info:
        engine.eval(src)
    assert info.value is exception
    engine.define_fn("stop", lambda: 7)
    assert engine.eval("(stop)") == 7


# ---------------------------------------------------------------------------------------------
# The documented way to bound an evaluation (docs/python.md, "Interruption"), as it stands
# there: a timer whose handler raises a BaseException subclass. It stops the program wherever
# the signal finds it, and no exn handler takes it, not even one that resumes.

class TookTooLong(BaseException):
    pass


def on_alarm(signum, frame):
    raise TookTooLong("took too long")


def under_timer(call, handler=on_alarm):
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, DELAY)
    try:
        return call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def pause():
    time.sleep(0.01)


class SlowText:
    def __str__(self):
        pause()
        return "slow"


class SlowError(Exception):
    def __str__(self):
        pause()
        return "slow"


class SlowClass:
    # isinstance() reads __class__: the conversion runs this while it looks for a Fraction.
    @property
    def __class__(self):
        pause()
        return SlowClass


def fail_slowly():
    raise SlowError()


@pytest.fixture
def timed_engine():
    e = tarvolk.Engine()
    e.define_fn("slow", pause)
    e.define_fn("ignore", lambda *args: None)
    e.define_fn("slow-text", SlowText)
    e.define_fn("slow-class", SlowClass)
    e.define_fn("fail-slowly", fail_slowly)
    e.eval("(def E (effect (op [])))")
    e.register_handler("E", lambda op, args: ("resume", pause()))
    e.eval("(def big (vec (range 1000000)))")
    return e


# Each program would run for seconds if the signal did not stop it.
@pytest.mark.parametrize("body, rounds", [
    pytest.param("", 10**10, id="machine-loop"),
    pytest.param("(slow)", 500, id="host-function"),
    pytest.param("(E/op)", 500, id="effect-handler"),
    pytest.param("(ignore big)", 200, id="argument-conversion"),
    pytest.param("(slow-text)", 500, id="result-conversion-str"),
    pytest.param("(slow-class)", 500, id="result-conversion-isinstance"),
    pytest.param("(fail-slowly)", 500, id="text-of-a-failure"),
])
@needs_signal_checks
def test_the_documented_timer_stops_a_program_wherever_it_is(timed_engine, body, rounds):
    src = (f"(with-handler [exn] (loop [i 0] {body} (if (< i {rounds}) (recur (inc i)) :ran-out))"
           " :handle (raise [e k] (k nil)))")
    with pytest.raises(TookTooLong, match="^took too long$"):
        under_timer(lambda: timed_engine.eval(src))
    assert timed_engine.eval("(+ 1 2)") == 3


@needs_signal_checks
def test_an_exception_from_a_timer_inside_a_host_function_is_that_functions_failure(
        timed_engine):
    # What the documentation warns of: nothing tells it from the function's own exception.
    def on_alarm_exception(signum, frame):
        raise TimeoutError("took too long")

    src = "(with-handler [exn] (loop [] (slow) (recur)) :handle (raise [e k] (:message e)))"
    assert under_timer(lambda: timed_engine.eval(src), on_alarm_exception) == \
        "Value error: handler error: TimeoutError: took too long"
