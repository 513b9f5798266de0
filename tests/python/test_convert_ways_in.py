"""Python data entering the machine by each way in: Engine.define, a host function's result and
an effect handler's answer. Shared parts convert once, and a conversion that fails (an
exception of the object's own, a container that contains itself, a signal handler's
KeyboardInterrupt) leaves the engine working and the name's earlier binding in place. Failures
for want of memory are in test_memory_limit.py."""
import signal

import pytest

import tarvolk
from tarvolk import Keyword as K
from conftest import needs_signal_checks


@pytest.fixture
def engine():
    e = tarvolk.Engine()
    e.eval("(def E (effect (op [])))")
    e.eval("(def x [:old])")
    return e


# Each way binds `x` to the machine value of make()'s result (and brings nothing back).
def by_define(engine, make):
    engine.define("x", make())


def by_host_function(engine, make):
    engine.define_fn("f", lambda: make())
    engine.eval("(do (def x (f)) nil)")


def by_handler(engine, make):
    engine.register_handler("E", lambda op, args: ("resume", make()))
    engine.eval("(do (def x (E/op)) nil)")


WAYS = [pytest.param(by_define, id="define"),
        pytest.param(by_host_function, id="host-function"),
        pytest.param(by_handler, id="handler")]


def doubled(pair, times, leaf=1):
    v = leaf
    for _ in range(times):
        v = pair(v)
    return v


# 2^40 paths to one leaf; the walk in the machine follows the first part at every level.
DOUBLED = [
    pytest.param(lambda v: [v, v], "(loop [v x d 0] (if (vector? v) (recur (first v) (inc d)) [v d]))",
                 id="list"),
    pytest.param(lambda v: (v, v), "(loop [v x d 0] (if (vector? v) (recur (first v) (inc d)) [v d]))",
                 id="tuple"),
    pytest.param(lambda v: {"l": v, "r": v}, '(loop [v x d 0] (if (map? v) (recur (get v "l") (inc d)) [v d]))',
                 id="dict"),
]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("pair, walk", DOUBLED)
def test_shared_parts_convert_once(engine, way, pair, walk):
    data = doubled(pair, 40)
    way(engine, lambda: data)
    assert engine.eval(walk) == [1, 40]
    assert engine.eval("(= (first (vals x)) (second (vals x)))" if isinstance(data, dict)
                       else "(= (first x) (second x))") is True


@pytest.mark.parametrize("way", WAYS)
def test_a_part_repeated_many_times_converts_once(engine, way):
    row = list(range(1000))
    way(engine, lambda: [row] * 300_000)
    assert engine.eval("[(count x) (reduce + 0 (nth x 299999))]") == [300_000, 499_500]


class Unprintable:
    def __str__(self):
        raise KeyError("no text")


def containing_itself():
    inner = []
    outer = [inner, inner]  # shared, and then a cycle through the shared part
    inner.append(outer)
    return outer


FAILURES = [
    pytest.param(lambda: [1, {"k": Unprintable()}], KeyError, id="own-exception"),
    pytest.param(containing_itself, RecursionError, id="contains-itself"),
    pytest.param(lambda: [[1] * 3, 2**64], OverflowError, id="int-too-large"),
]


def expected(way, exc):
    """What the caller sees: the exception itself from define; from a callback, the evaluation's
    error, which names it."""
    if way is by_define:
        return pytest.raises(exc)
    return pytest.raises(tarvolk.EvalError, match=f"handler error: {exc.__name__}")


def assert_untouched(engine):
    assert engine.eval("x") == [K("old")]
    assert engine.eval("(count (into [] (range 100)))") == 100


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("make, exc", FAILURES)
def test_a_failed_conversion_changes_nothing(engine, way, make, exc):
    with expected(way, exc):
        way(engine, make)
    assert_untouched(engine)


@needs_signal_checks
@pytest.mark.parametrize("way", WAYS)
def test_a_signal_stops_a_long_conversion(engine, way):
    data = [[i] for i in range(300_000)]
    old = signal.signal(signal.SIGVTALRM, signal.default_int_handler)
    try:
        # After a few milliseconds of this process's own running time: inside the conversion,
        # which takes far longer.
        signal.setitimer(signal.ITIMER_VIRTUAL, 0.005)
        with pytest.raises(KeyboardInterrupt):
            way(engine, lambda: data)
    finally:
        signal.setitimer(signal.ITIMER_VIRTUAL, 0)
        signal.signal(signal.SIGVTALRM, old)
    assert_untouched(engine)
