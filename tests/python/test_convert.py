"""Conversions between Python objects and machine values, both ways, through Engine.define and
Engine.eval: exact Python types, the failures Python raises, self-containing and very deep
containers."""
import decimal
import enum
import json
import math
import re
import subprocess
import sys
from collections import OrderedDict, defaultdict
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import tarvolk
from conftest import child_env
from tarvolk import Keyword as K

INT_MAX = 2**63 - 1
INT_MIN = -2**63


@pytest.fixture
def engine():
    return tarvolk.Engine.bare()


def through(engine, obj):
    engine.define("v", obj)
    return engine.eval("v")


def same(a, b):
    """Equality that also demands identical types at every level and compares floats by bits."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(k in b and same(v, b[k]) for k, v in a.items())
    if isinstance(a, float):
        return math.copysign(1, a) == math.copysign(1, b) and (a == b or (a != a and b != b))
    if isinstance(a, Fraction):
        return (a.numerator, a.denominator) == (b.numerator, b.denominator)
    return a == b


class Color(enum.IntEnum):
    RED = 1


class MyFloat(float):
    pass


class MyStr(str):
    pass


class Named:
    def __str__(self):
        return "named object"


@pytest.mark.parametrize("obj, expected", [
    (None, None),
    (True, True),
    (False, False),
    (0, 0),
    (INT_MAX, INT_MAX),
    (INT_MIN, INT_MIN),
    (Color.RED, 1),
    (2.5, 2.5),
    (-0.0, -0.0),
    (math.inf, math.inf),
    (MyFloat(1.5), 1.5),
    ("", ""),
    ("é✓😀", "é✓😀"),
    (MyStr("sub"), "sub"),
    (K("k"), K("k")),
    ([1, [2, "x"]], [1, [2, "x"]]),
    ((1, 2), [1, 2]),
    ((), []),
    ({"a": 1, K("b"): [2]}, {"a": 1, K("b"): [2]}),
    ({1}, frozenset({1})),
    (frozenset({1, "a"}), frozenset({1, "a"})),
    (set(), frozenset()),
    (Fraction(1, 3), Fraction(1, 3)),
    (Fraction(4, 2), Fraction(2, 1)),
    (Fraction(-7, 1), Fraction(-7, 1)),
    (decimal.Decimal("1.5"), "1.5"),
    (b"x", "b'x'"),
    (Named(), "named object"),
    ({(1, 2): "tuple key"}, TypeError),  # a vector key comes back as an unhashable list
])
def test_round_trip_types(engine, obj, expected):
    if expected is TypeError:
        with pytest.raises(TypeError, match="unhashable"):
            through(engine, obj)
        return
    got = through(engine, obj)
    assert same(got, expected), (got, expected)


def test_nan_round_trip(engine):
    assert math.isnan(through(engine, math.nan))


def test_bool_and_int_stay_distinct(engine):
    got = through(engine, [True, 1, 1.0, Fraction(1, 1)])
    assert [type(x) for x in got] == [bool, int, float, Fraction]


def test_compiled_pattern_becomes_its_str(engine):
    p = re.compile("a+")
    assert through(engine, p) == str(p)


class ReversedItems(dict):
    """A dict whose own order is the reverse of the order it stores its items in."""

    def items(self):
        return list(reversed(list(super().items())))


class TripleItems(dict):
    def items(self):
        return [("k", 1, 2)]


class FailingItems(dict):
    def items(self):
        raise KeyError("no items")


@pytest.mark.parametrize("obj, exc", [
    (2**63, OverflowError),
    (-2**63 - 1, OverflowError),
    ([1, 2**64], OverflowError),
    ({"k": Fraction(2**70, 3)}, OverflowError),
    ("a\ud800", UnicodeEncodeError),
    (TripleItems(k=1), TypeError),  # not a (key, value) pair
    ([FailingItems(k=1)], KeyError),
])
def test_conversion_failures_raise_python_errors(engine, obj, exc):
    with pytest.raises(exc):
        engine.define("bad", obj)
    with pytest.raises(tarvolk.EvalError, match="Undefined variable: bad"):
        engine.eval("bad")


def test_str_failure_propagates(engine):
    class Broken:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        engine.define("bad", [Broken()])


def test_keys_that_convert_equal_keep_the_last(engine):
    class A:
        def __str__(self):
            return "same"

    class B:
        def __str__(self):
            return "same"

    assert through(engine, {A(): 1, B(): 2}) == {"same": 2}


def moved_to_end(pairs, key):
    od = OrderedDict(pairs)
    od.move_to_end(key)
    return od


# "1" and Decimal("1") both convert to the string "1": the later in the dict's own order wins,
# whatever order the dict stores them in.
@pytest.mark.parametrize("obj, expected", [
    (moved_to_end([("1", "a"), (decimal.Decimal("1"), "b")], "1"), {"1": "a"}),
    (OrderedDict([("1", "a"), (decimal.Decimal("1"), "b")]), {"1": "b"}),
    (ReversedItems([("1", "a"), (decimal.Decimal("1"), "b")]), {"1": "a"}),
    ([{"in": moved_to_end([("1", "a"), (decimal.Decimal("1"), "b")], "1")}], [{"in": {"1": "a"}}]),
    (defaultdict(list, {"k": [1]}), {"k": [1]}),
])
def test_dicts_convert_in_their_own_order(engine, obj, expected):
    assert through(engine, obj) == expected


class OddFraction(Fraction):
    """A Fraction subclass that reports parts no real fraction has."""

    def __new__(cls, numerator, denominator):
        self = super().__new__(cls, 1, 1)
        self._parts = (numerator, denominator)
        return self

    @property
    def numerator(self):
        return self._parts[0]

    @property
    def denominator(self):
        return self._parts[1]


@pytest.mark.parametrize("numerator, denominator", [(1, 0), (1, -2), (0, 0), (INT_MIN, -1)])
def test_fraction_subclass_with_a_bad_denominator_is_refused(engine, numerator, denominator):
    with pytest.raises(ValueError, match="denominator"):
        engine.define("f", OddFraction(numerator, denominator))


def test_fraction_subclass_parts_are_reduced(engine):
    got = through(engine, OddFraction(4, 2))
    assert (got.numerator, got.denominator) == (2, 1)
    assert engine.eval("(= v 2)") is True


@pytest.mark.parametrize("make", [
    lambda: (lambda l: (l.append(l), l)[1])([1]),
    lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}),
    lambda: (lambda l: (l.append({"inner": [l]}), l)[1])([]),
])
def test_self_containing_containers_are_refused(engine, make):
    with pytest.raises(RecursionError, match="contains itself"):
        engine.define("loop", make())


def test_shared_parts_are_not_cycles(engine):
    part = [1, 2]
    assert through(engine, [part, part, {"a": part}]) == [[1, 2], [1, 2], {"a": [1, 2]}]


def test_shared_machine_parts_become_separate_python_objects(engine):
    got = engine.eval("(let [v [1 {:a [2]}]] [v v (list v)])")
    assert got == [[1, {K("a"): [2]}]] * 2 + [[[1, {K("a"): [2]}]]]
    assert got[0] is not got[1] and got[0][1] is not got[2][0][1]
    got[0].append(3)
    assert got[1] == [1, {K("a"): [2]}]


# A long text (1 KiB or more) comes back as one str wherever the value holds it: side by side,
# inside a collection held in many places, as a host function's argument, defined from Python,
# and as a dict key or a set member beside the same text among the values (a map's key or a
# set's member is the machine's own copy of its text, another object). A shorter one comes back
# as a str at each place, or as one, as the engine happens to share it: only its value is
# promised.
LONG = "(apply str (repeat 1100 \"x\"))"


@pytest.mark.parametrize("src", [
    f"(let [s {LONG}] [s s])",
    f"(let [s {LONG}] (vec (repeat 100000 s)))",
    f"(let [m [{LONG} 1]] (vec (repeat 1000 m)))",
    f"(let [m [{LONG} 1]] [(vec (repeat 5000 [0])) (vec (repeat 1000 m))])",
    f"(let [s {LONG}] {{:a s :b [s {{s s}}]}})",
    f"(let [s {LONG}] [s {{s 1}} #{{s}}])",
    f"(let [s {LONG}] [{{s 1}} (str s)])",
    "(vec (repeat 1000 defined))",
    "(keep (vec (repeat 1000 defined)))",
])
def test_a_long_text_comes_back_as_one_str_wherever_it_is(engine, src):
    engine.define("defined", "y" * 2000)
    engine.define_fn("keep", lambda v: kept.append(v))
    kept = []
    got = engine.eval(src)
    texts = []
    stack = [kept[0] if kept else got]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            texts.append(item)
        elif isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, (list, frozenset)):
            stack.extend(item)
    assert len(texts) > 1 and len({id(t) for t in texts}) == 1


GRID = [[0] * 10_000 for _ in range(1_000)]  # 10^7 elements in 1,000 equal rows


def grid_through_host_function(engine):
    got = []
    engine.define_fn("keep", got.append)
    engine.eval("(keep grid)")
    return got[0]


# The machine holds one row for the 1,000 equal ones; back in Python each is a list of its own,
# 80 MB in all, which the memory budget allows however the rows are shared.
@pytest.mark.parametrize("way", [
    lambda e: e.eval("grid"),
    lambda e: e.eval("(vec (repeat 1000 (vec (repeat 10000 0))))"),
    lambda e: e.eval("(vec (filter (fn [row] true) grid))"),
    grid_through_host_function,
], ids=["defined", "built", "derived", "host-function"])
def test_data_with_equal_parts_comes_back_whole(engine, way):
    engine.define("grid", GRID)
    got = way(engine)
    assert got == GRID
    assert got[0] is not got[1]


@pytest.mark.parametrize("src", [
    # 2^60 paths to one leaf.
    "(reduce (fn [a _] [a a]) 1 (range 60))",
    "(reduce (fn [a _] {:l a :r a}) 1 (range 60))",
    "(reduce (fn [a _] #{a #{a 0}}) 0 (range 60))",
    # Every tail of a deep list, side by side: about 5 * 10^9 elements as Python lists.
    "(view-all (xpath \"/**\") (reduce (fn [a _] (list a)) nil (range 100000)))",
])
def test_values_whose_shared_parts_expand_without_bound_raise_memory_error(engine, src):
    with pytest.raises(MemoryError, match=r"^value too large to convert: its Python objects "
                                          r"would take more than the memory budget of \d+ MiB$"):
        engine.eval(src)
    assert engine.eval("(+ 1 2)") == 3


# A set member or map key that holds one collection in many places: hashing it, comparing it
# with an equal one built apart and refusing its Python form cost its distinct objects, so a
# vector of 2^60 elements held as 61 objects fails as the same value two levels deep does, and
# at once. Run in a child process, so that a regression fails by the timeout instead of hanging.
SHARED_KEYS_CHILD = """
import json, sys
import tarvolk
out = []
for levels in (2, 60):
    big = "(loop [x [1] i 0] (if (< i %d) (recur [x x] (inc i)) x))" % levels
    e = tarvolk.Engine()
    e.define_fn("host", lambda x: 1)
    rows = {
        "set member": lambda: e.eval("(let [big %s] #{big})" % big),
        "map key": lambda: e.eval("(let [big %s] {big 1})" % big),
        "nested member": lambda: e.eval("(let [big %s] {:k #{#{big}}})" % big),
        "equal members built apart": lambda: e.eval("(hash-set %s %s)" % (big, big)),
        "host function argument": lambda: e.eval("(let [big %s] (host #{big}))" % big),
        "agent result": lambda: e.eval_agent("(def s #{%s})" % big, tarvolk.AgentJournal()),
        "language count": lambda: e.eval("(let [big %s] (count #{big {big 1}}))" % big),
    }
    got = {}
    for name, row in rows.items():
        try:
            got[name] = ["value", row()]
        except Exception as err:
            got[name] = [type(err).__name__, str(err)]
    out.append(got)
print(json.dumps(out))
"""


def test_shared_parts_as_set_members_or_map_keys_fail_at_once_as_small_ones_do():
    child = subprocess.run([sys.executable, "-c", SHARED_KEYS_CHILD], capture_output=True,
                           env=child_env(), timeout=120)
    assert child.returncode == 0, child.stderr.decode()[-2000:]
    small, big = json.loads(child.stdout)
    unhashable = ["TypeError", "unhashable type: 'list'"]
    assert small == big == {
        "set member": unhashable,
        "map key": unhashable,
        "nested member": unhashable,
        "equal members built apart": unhashable,
        "host function argument":
            ["EvalError", "Value error: handler error: TypeError: unhashable type: 'list'"],
        "agent result": unhashable,
        "language count": ["value", 2],
    }


def nest(depth, leaf):
    v = leaf
    for _ in range(depth):
        v = [v]
    return v


def depth_of(v):
    d = 0
    while isinstance(v, list):
        assert len(v) == 1
        v = v[0]
        d += 1
    return d, v


def test_very_deep_values_convert_both_ways(engine):
    depth = 200_000
    got = through(engine, nest(depth, "leaf"))
    assert depth_of(got) == (depth, "leaf")
    got = through(engine, nest(depth, {"k": (1,)}))
    assert depth_of(got) == (depth, {"k": [1]})


def test_large_structures(engine):
    rows = [{"id": i, "name": f"row {i}", "tags": [i, K("t")]} for i in range(20_000)]
    assert through(engine, rows) == rows


# ---------------------------------------------------------------------------------------------
# Machine values with no Python counterpart

@pytest.mark.parametrize("src, expected", [
    ("'abc", "abc"),
    ("'(1 (b))", [1, ["b"]]),
    ("first", "native-fn"),
    ("console", "effect"),
    ("each", "optic"),
    ("{:a #{1}}", {K("a"): frozenset({1})}),
])
def test_machine_only_values(engine, src, expected):
    got = engine.eval(src)
    assert same(got, expected), got


def test_closures_come_back_as_a_label(engine):
    try:
        got = engine.eval("(fn [x] x)")
    except tarvolk.CompileError as e:
        pytest.skip(f"functions are not compiled yet: {e}")
    assert got == "closure"


def test_regular_expressions_come_back_compiled(engine):
    got = engine.eval('#"a+b"')
    assert isinstance(got, re.Pattern) and got.pattern == "a+b"
    with pytest.raises(re.error):
        engine.eval(r'#"\pL"')  # accepted by the machine, rejected by Python's re


@pytest.mark.parametrize("src", ["{[1] 2}", "#{{:a 1}}", "{{:a 1} 2}"])
def test_unhashable_keys_raise_type_error(engine, src):
    with pytest.raises(TypeError, match="unhashable"):
        engine.eval(src)


# ---------------------------------------------------------------------------------------------
# Property: every convertible Python value survives the trip through the machine

keys = st.one_of(st.integers(INT_MIN, INT_MAX), st.text(max_size=5),
                 st.builds(K, st.text(max_size=5)))
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(INT_MIN, INT_MAX),
    st.floats(allow_nan=False), st.text(max_size=10), st.builds(K, st.text(max_size=5)),
    st.builds(Fraction, st.integers(-1000, 1000), st.integers(1, 1000)))
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.dictionaries(keys, inner, max_size=4),
                            st.frozensets(keys, max_size=4)),
    max_leaves=20)


def expected_of(v):
    if isinstance(v, (list, tuple)):
        return [expected_of(x) for x in v]
    if isinstance(v, dict):
        return {k: expected_of(x) for k, x in v.items()}
    if isinstance(v, Fraction):
        return Fraction(v.numerator, v.denominator)
    return v


@settings(max_examples=200, deadline=None)
@given(values)
def test_round_trip_property(v):
    e = tarvolk.Engine.bare()
    assert same(through(e, v), expected_of(v))
