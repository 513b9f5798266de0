"""Runaway programs and Python data too large to convert against the memory budget, in a child
process under a 2 GiB address-space limit (a budget of 1024 MiB), so that they cannot take the
machine's memory."""
import json
import os
import subprocess
import sys
import textwrap

import pytest
import tarvolk

from conftest import IS_PYPY, child_env

LIMIT = 2 << 30
MESSAGE = "memory limit reached: 1024 MiB"

RUNAWAY = [
    "(count (repeat 10000000000 1))",
    "(vec (range 10000000000))",
    '(loop [s "abc"] (recur (str s s)))',
    "(loop [m {} i 0] (recur (assoc m i (vec (range 1000))) (inc i)))",
]

CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    out = []
    for src in json.loads(sys.argv[1]):
        caught = e.eval("(with-handler [exn] " + src + " :handle (raise [e k] (:message e)))")
        after = e.eval("(count (into [] (range 1000)))")
        try:
            e.eval(src)
            uncaught = None
        except tarvolk.EvalError as err:
            uncaught = str(err)
        out.append([caught, after, uncaught, e.eval("(+ 1 2)")])
    print(json.dumps(out))
"""


needs_limit = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="the address sanitizer cannot run under an address-space limit")


# The child's peak resident memory in bytes, for the child scripts. Not getrusage: its
# ru_maxrss keeps the parent's resident size from before exec, so a child of a big test process
# would start at the parent's peak and hide its own.
PEAK_RSS = """
    def peak_rss():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmHWM:"))
"""


def run_child(script, arg, limit=LIMIT):
    """The JSON that `script` prints, run in a child process under the address-space limit."""
    code = textwrap.dedent(script.format(limit=limit))
    child = subprocess.run([sys.executable, "-c", code, json.dumps(arg)],
                           capture_output=True, env=child_env(), timeout=600)
    if IS_PYPY and child.returncode != 0 and any(
            sign in child.stderr for sign in (b"MemoryError", b"failed to map segment")):
        pytest.skip("PyPy does not start under this address-space limit")
    assert child.returncode == 0, child.stderr.decode()[-2000:]
    return json.loads(child.stdout)


@needs_limit
def test_runaway_programs_fail_with_a_catchable_error_and_the_engine_goes_on():
    results = run_child(CHILD, RUNAWAY)
    for src, (caught, after, uncaught, later) in zip(RUNAWAY, results):
        assert caught == "Value error: " + MESSAGE, src
        assert after == 1000, src
        assert uncaught == "Value error: " + MESSAGE, src
        assert later == 3, src


# Each way in binds `x` to a list of n zeros: 8n bytes in Python, twice that as the host value
# and about as much again in the machine. The first size passes the budget while the host value
# is built; the second fits there and passes it while the machine value is built. One child
# per case: the memory a failed conversion gave back stays in the child's address space.
CONVERT_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    e.eval("(def E (effect (op [])))")
    ways = {{
        "define": lambda data: e.define("x", data),
        "host-function": lambda data: (e.define_fn("f", lambda: data),
                                       e.eval("(do (def x (f)) nil)")),
        "handler": lambda data: (e.register_handler("E", lambda op, args: ("resume", data)),
                                 e.eval("(do (def x (E/op)) nil)")),
    }}
    way, n = json.loads(sys.argv[1])
    e.eval("(def x [:old])")
    data = [0] * n
    try:
        ways[way](data)
        failure = None
    except BaseException as err:
        failure = [type(err).__name__, str(err)]
    del data
    print(json.dumps([failure, e.eval("x") == [tarvolk.Keyword("old")],
                      e.eval("(count (into [] (range 1000)))")]))
"""


@needs_limit
@pytest.mark.parametrize("n", [80_000_000, 45_000_000], ids=["host-value", "machine-value"])
@pytest.mark.parametrize("way", ["define", "host-function", "handler"])
def test_data_too_large_to_convert_fails_cleanly_and_the_engine_goes_on(way, n):
    failure, old_binding, after = run_child(CONVERT_CHILD, [way, n])
    assert failure is not None
    name, text = failure
    if way == "define":
        assert name == "MemoryError", failure
    else:  # the callback's failure, inside the evaluation
        assert name == "EvalError" and ("MemoryError" in text or MESSAGE in text), failure
    assert old_binding
    assert after == 1000


SHARED_TEXT_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    count, size = json.loads(sys.argv[1])
    e.define("x", ["t" * size] * count)
    print(json.dumps(e.eval("[(count x) (count (nth x (dec (count x))))]")))
"""


@needs_limit
@pytest.mark.skipif(IS_PYPY, reason="PyPy's reference counts do not tell which texts are "
                                    "shared: there a text is copied at each place")
def test_a_shared_text_converts_once():
    # 4 GB if the text were copied at each place.
    assert run_child(SHARED_TEXT_CHILD, [4000, 1_000_000]) == [4000, 1_000_000]


# A text of 1 MiB made by the program, held 4,000 times: 4 GiB if each place were copied on the
# way out (a result, a host function's argument).
SHARED_TEXT_OUT_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    e.eval('(def x (vec (repeat 4000 (loop [s "t" i 0] (if (= i 20) s (recur (str s s) (inc i)))))))')
    back = e.eval("x")
    e.define_fn("places", lambda v: len(v))
    print(json.dumps([len(back), len(back[-1]), e.eval("(places x)")]))
"""


@needs_limit
def test_a_text_held_in_many_places_comes_back_once():
    assert run_child(SHARED_TEXT_OUT_CHILD, None) == [4000, 1 << 20, 4000]


# Rows of 10^4 zeros, one row held in every place: as Python lists a row takes about 80 KB
# wherever it is on CPython, 1.4 MB on PyPy. 20,000 rows pass the budget and are refused before
# any row is made; 6,000 on CPython (480 MB), 500 on PyPy (720 MB) fit and come back.
EXPANDING_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    out = []
    for rows in json.loads(sys.argv[1]):
        try:
            out.append(len(e.eval("(vec (repeat %d (vec (repeat 10000 0))))" % rows)))
        except MemoryError as err:
            out.append(str(err))
    print(json.dumps(out))
"""


@needs_limit
def test_a_result_is_held_to_the_budget_by_the_size_of_its_python_objects():
    fits = 500 if IS_PYPY else 6_000
    assert run_child(EXPANDING_CHILD, [20_000, fits]) == [
        "value too large to convert: its Python objects would take more than the memory "
        "budget of 1024 MiB", fits]


# Strs as the receiving Python stores them. Each text below is 1,000 characters or so and
# shorter than the texts the machine always shares. 1.1 million places of one text come back
# as one str. 300,000 distinct texts of ASCII letters fit on CPython (about 320 MB); with one
# character outside the Basic Multilingual Plane CPython takes four bytes a character (about
# 1.2 GB), past the budget, and they are refused after an eighth of them is made. PyPy keeps
# two copies of the text and, beyond Latin-1, a wide one: 300,000 are refused there too, and
# 100,000 of ASCII letters fit (about 250 MB).
STRINGS_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    out = []
    for src in json.loads(sys.argv[1]):
        try:
            v = e.eval(src)
            out.append([len(v), len(set(v)), len(v[-1])])
            del v
        except MemoryError as err:
            out.append(str(err))
        out.append(e.eval("(+ 1 2)"))
    print(json.dumps(out))
"""
DISTINCT = ("(let [s (apply str {first} (repeat 1019 \"x\"))]"
            " (vec (map (fn [i] (str s (+ 100000 i))) (range {n}))))")


@needs_limit
def test_strings_count_as_python_stores_them():
    ascii_fits = 100_000 if IS_PYPY else 300_000
    sources = ['(vec (repeat 1100000 (apply str (repeat 1000 "x"))))',
               DISTINCT.format(first='"x"', n=ascii_fits),
               DISTINCT.format(first='"\U0001F600"', n=300_000)]
    too_large = ("value too large to convert: its Python objects would take more than the "
                 "memory budget of 1024 MiB")
    assert run_child(STRINGS_CHILD, sources) == [
        [1_100_000, 1, 1000], 3, [ascii_fits, ascii_fits, 1026], 3, too_large, 3]


# Agent text measured before it is built: the display of a vector of 2^60 elements held as 61
# objects is refused at once, as its conversion is; one of 2^22 elements (24 MiB of text)
# comes back.
TEXT_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    big = "(loop [x [1] i 0] (if (< i %d) (recur [x x] (inc i)) x))"
    out = []
    for levels in json.loads(sys.argv[1]):
        try:
            out.append(len(e.eval_text("(def b %s)" % (big % levels), tarvolk.AgentJournal())))
        except MemoryError as err:
            out.append(str(err))
        out.append(e.eval_text("(+ 1 2)", tarvolk.AgentJournal()))
    print(json.dumps(out))
"""


@needs_limit
def test_agent_text_counts_against_the_budget():
    # 2^22 leaves "[1]", 2^22 - 1 vectors of two with their brackets and one space.
    shown = 3 * (1 << 22) + 3 * ((1 << 22) - 1) + len("\nRecorded as b@1.")
    assert run_child(TEXT_CHILD, [60, 22]) == [
        "value too large to display: its text would take more than the memory budget of "
        "1024 MiB", "3", shown, "3"]


# ---------------------------------------------------------------------------------------------
# Memory that follows the live data. These children run under a 1 GiB address-space limit (a
# budget of 512 MiB), so that filling the budget takes a moment.

SMALL_LIMIT = 1 << 30


# The limit met again and again inside the callbacks of natives, while what is live really
# fills the budget each time: caught in each round of doseq, resumed inside map (the failed
# allocation stands for nil, so the chain starts again), caught around `over` in each round of
# dotimes. Each attempt gets the error or goes on; the garbage of the last one is collected in
# the callback, and the machine's memory never drives the process into a real allocation
# failure (which raised MemoryError and left the engine unusable).
AGAIN_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    out = []
    for src in json.loads(sys.argv[1]):
        try:
            out.append(e.eval(src))
        except tarvolk.EvalError as err:
            out.append(str(err))
        out.append(e.eval("(+ 1 2)"))
    print(json.dumps(out))
"""
CHAIN = "(loop [j 0 acc nil] (if (< j {n}) (recur (inc j) [j acc]) j))"
AGAIN = [
    "(do (def n (atom 0)) (doseq [i (range 2)] (with-handler [exn] {chain}"
    " :handle (raise [e k] (swap! n inc)))) @n)".format(chain=CHAIN.format(n=100_000_000)),
    "(with-handler [exn] (first (map (fn [x] {chain}) [1]))"
    " :handle (raise [e k] (k nil)))".format(chain=CHAIN.format(n=12_000_000)),
    "(do (def n (atom 0)) (dotimes [i 2] (with-handler [exn] (over each (fn [x] {chain}) [1])"
    " :handle (raise [e k] (swap! n inc)))) @n)".format(chain=CHAIN.format(n=100_000_000)),
]


@needs_limit
def test_the_limit_met_again_inside_natives_never_ruins_the_engine():
    assert run_child(AGAIN_CHILD, AGAIN, limit=SMALL_LIMIT) == [2, 3, 12_000_000, 3, 2, 3]


# Data dropped before a conversion or a native needs the room: 29 texts of 16 MiB fill most of
# the budget and are dropped (their names rebound to None), and nothing has collected since.
# The conversion (define) or the native (vec) collects before it reports the limit, and
# succeeds. The dropped data was bound from Python (define) or built in the language (def).
DROPPED_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    how = sys.argv[1]
    names = ["big%d" % i for i in range(29)]
    for name in names:
        if how == '"python"':
            e.define(name, "x" * (16 << 20))
        else:
            e.eval('(def %s (loop [s "x" i 0] (if (= i 24) s (recur (str s s) (inc i)))))' % name)
    for name in names:
        e.define(name, None)
    e.define("after", "y" * (64 << 20))
    print(json.dumps([e.eval("(count after)"), e.eval("(count (vec (range 3000000)))")]))
"""


@needs_limit
@pytest.mark.parametrize("how", ["python", "language"])
def test_data_dropped_before_it_is_needed_leaves_room(how):
    assert run_child(DROPPED_CHILD, how, limit=SMALL_LIMIT) == [
        64 << 20, 3_000_000]


# An allocation that really fails (Python holds most of the address space, so the machine's
# memory runs out below its budget) fails the evaluation with MemoryError and leaves the engine
# usable, with its definitions.
REAL_FAILURE_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    e.eval("(def kept [1 2 3])")
    block = bytearray(700 << 20)
    try:
        e.eval("(loop [j 0 acc nil] (if (< j 20000000) (recur (inc j) [j acc]) :done))")
        failure = None
    except MemoryError as err:
        failure = type(err).__name__
    del block
    print(json.dumps([failure, e.eval("(+ 1 2)"), e.eval("kept")]))
"""


@needs_limit
def test_an_allocation_that_really_fails_leaves_the_engine_usable():
    assert run_child(REAL_FAILURE_CHILD, None, limit=SMALL_LIMIT) == ["MemoryError", 3, [1, 2, 3]]


# A built-in as the callback of a native collects what it makes and drops as the closure that
# calls it does: each program beside its closure version, each in a child of its own (peak
# RSS is per process), under the 2 GiB limit as a guard.
PEAK_CHILD = PEAK_RSS + """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    value = tarvolk.Engine().eval(json.loads(sys.argv[1]))
    print(json.dumps([value, peak_rss()]))
"""
BUILT_IN_CALLBACKS = [
    ("(count (reduce conj #{} (range 300000)))",
     "(count (reduce (fn [s x] (conj s x)) #{} (range 300000)))"),
    ("(count (reduce conj [] (range 1000000)))",
     "(count (reduce (fn [v x] (conj v x)) [] (range 1000000)))"),
    ('(count (reduce str "" (map str (range 10000))))',
     '(count (reduce (fn [s x] (str s x)) "" (map (fn [x] (str x)) (range 10000))))'),
]


@needs_limit
@pytest.mark.parametrize("built_in, closure", BUILT_IN_CALLBACKS,
                         ids=["conj-set", "conj-vector", "str"])
def test_a_built_in_callback_collects_as_its_closure_does(built_in, closure):
    value, peak = run_child(PEAK_CHILD, built_in)
    closure_value, closure_peak = run_child(PEAK_CHILD, closure)
    assert value == closure_value
    assert peak <= 1.2 * closure_peak, (peak, closure_peak)


# Every kind of object is on the memory account: a chain of each, built without end, meets the
# catchable limit (not a bare MemoryError from the address-space limit), and the process stays
# within the budget, its reserve and what Python itself takes.
KIND_CHILD = PEAK_RSS + """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    e.eval("(do (defdata P (Pair [a b])) (def E (effect (ask []))) (def box (atom nil)))")
    floor = peak_rss()
    caught = e.eval("(with-handler [exn] " + json.loads(sys.argv[1]) +
                    " :handle (raise [e k] (:message e)))")
    grown_mib = (peak_rss() - floor) >> 20
    print(json.dumps([caught, grown_mib, e.eval("(count (into [] (range 1000)))")]))
"""
CHAIN_OF = "(loop [acc nil i 0] (recur {} (inc i)))"
KINDS = {
    "data-type": CHAIN_OF.format("(Pair acc i)"),
    "closure": CHAIN_OF.format("(fn [] acc)"),
    "closure-by-swap": "(loop [] (swap! box (fn [acc] (fn [] acc))) (recur))",
    "continuation": CHAIN_OF.format("[acc (with-handler [E] (E/ask) :handle (ask [k] k))]"),
    "optic": CHAIN_OF.format("[acc (_idx i)]"),
    "box": CHAIN_OF.format("[acc (*> :a :b)]"),
    "regex": CHAIN_OF.format('[acc (re-pattern (str "a" i))]'),
    "effect": CHAIN_OF.format("[acc (effect (op []))]"),
}


@needs_limit
@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_of_object_meets_the_limit(kind):
    caught, grown_mib, after = run_child(KIND_CHILD, KINDS[kind])
    assert caught == "Value error: " + MESSAGE
    # The budget and its reserve (1088 MiB), with room for what the account does not see (the
    # general allocator's own bookkeeping and its unreturned free blocks).
    assert grown_mib < 1300, grown_mib
    assert after == 1000


# ---------------------------------------------------------------------------------------------
# The collector's own work follows live data. One table, a child process per row under an
# address-space limit (peak memory and time are per process):
# - "live": programs that keep many versions, each holding the ones before (closures over the
#   vector of the closures before, nodes that hold the list of the nodes before, a vector of
#   its own earlier versions, continuations whose stacks hold the vector of the ones before),
#   and an unrelated program run while such a value is live. The process grows to at most
#   twice what it holds once they are done (marking enters each object once, and a shared
#   node is traced once per collection); the marking's work list once took n^2/2 entries.
# - "history": every version of a growing collection of texts kept (an undo history of a
#   vector or a map, every prefix of a vector), where each collection traced every version in
#   full: twice the edits take at most 2.5 times the time (best of three at each size), and
#   keeping the versions at most four times the time of the same edits without them. (A map's
#   edits slow down by more than their number as their nodes leave the cache, kept or not: its
#   row has the second bound only.)
# - "again": a vector grown to the memory limit on a fresh engine, then after the limit met by
#   a chain of data-type values or of closures: the second limit comes within a few times the
#   first (a big slot array left by the chain was swept whole at every collection). "map": a
#   map grown to the limit costs, per entry, within a few times the building of a smaller map
#   beside it (collections near the limit stay paced by what was allocated since the last).
# - "engines": an idle engine's dropped data is collected before another engine of the thread
#   reports the limit (kept data still makes it fail).

COLLECTOR_CHILD = PEAK_RSS + """
    import json, resource, sys, time
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize()

    def cpu(engine, src):
        t = time.process_time()
        value = engine.eval(src)
        return time.process_time() - t, value

    def live(sources):
        e = tarvolk.Engine()
        e.eval("(def E (effect (ask [])))")
        base = rss()
        values = [e.eval(src) for src in sources]
        return [values[-1], (peak_rss() - base) >> 20, (rss() - base) >> 20]

    def history(programs):
        def best(program, n):
            times = []
            for _ in range(3):
                t, value = cpu(tarvolk.Engine(), program.replace("N", str(n)))
                assert value == n, value
                times.append(t)
            return min(times)
        kept, control = programs
        return [best(kept, 30000), best(kept, 60000), best(control, 60000)]

    def limit_time(engine, src):
        t, message = cpu(engine, "(with-handler [exn] " + src +
                         " :handle (raise [e k] (:message e)))")
        assert message.startswith("Value error: memory limit reached"), message
        return t

    def again(chain):
        e = tarvolk.Engine()
        e.eval("(defdata P (Pair [a b]))")
        grow = "(loop [v [] i 0] (recur (conj v i) (inc i)))"
        first = limit_time(e, grow)
        limit_time(e, chain)
        return [first, limit_time(e, grow)]

    def grown_map(built):
        build_time, count = cpu(tarvolk.Engine(), "(count (loop [m {{}} i 0] (if (< i %d)"
                                " (recur (assoc m i i) (inc i)) m)))" % built)
        assert count == built
        e = tarvolk.Engine()
        e.eval("(def n (atom 0))")
        limit = limit_time(e, "(loop [m {{}} i 0] (reset! n i) (recur (assoc m i i) (inc i)))")
        return [build_time / built, limit / e.eval("@n")]

    def engines(kept):
        a, b = tarvolk.Engine(), tarvolk.Engine()
        a.eval('(do (def junk (mapv (fn [i] (str "junk " i)) (range 2500000))) nil)')
        a.eval("(count junk)" if kept else "(def junk nil)")
        return b.eval("(with-handler [exn] (count (def rows (mapv (fn [i] {{:id i :name (str i)}})"
                      " (range 2000000)))) :handle (raise [e k] (:message e)))")

    kind, arg = json.loads(sys.argv[1])
    print(json.dumps(globals()[kind](arg)))
"""

LIMIT_TEXT = "Value error: " + MESSAGE
HISTORY = ("(do (def doc (atom EMPTY)) (def history (atom [])) (dotimes [i N]"
           " (swap! history conj KEPT) (swap! doc STEP)) (count @history))")
PREFIXES = ("(count (loop [acc [] v [] i 0] (if (< i N) (recur (conj acc KEPT) (conj v (str i))"
            " (inc i)) acc)))")


def kept_and_not(program, kept, **parts):
    """The program keeping `kept` at each step, and the same keeping nil."""
    for name, text in parts.items():
        program = program.replace(name, text)
    return [program.replace("KEPT", kept), program.replace("KEPT", "nil")]


def history_scales(result):
    at_30k, at_60k, control = result
    return at_60k <= 2.5 * at_30k and at_60k <= 4 * control


CHAIN_UNTIL_LIMIT = "(loop [acc nil i 0] (recur {} (inc i)))"  # the link in place of {}


def kept_growth_within_twice(result):
    value, peak, held = result
    return peak <= 2 * held + 8


COLLECTOR_ROWS = [
    ("closures", "live", [
        "(do (def x (loop [acc [] i 0] (if (< i 20000) (recur (conj acc (fn [] (count acc)))"
        " (inc i)) acc))) nil)", "[(count x) ((last x))]"], LIMIT,
     lambda r: r[0] == [20000, 19999] and kept_growth_within_twice(r)),
    ("nodes-holding-nodes", "live", [
        "(do (def x (reduce (fn [nodes i] (conj nodes {:id i :deps nodes})) [] (range 20000)))"
        " nil)", "(count x)"], LIMIT,
     lambda r: r[0] == 20000 and kept_growth_within_twice(r)),
    ("vector-of-itself", "live", [
        "(do (def x (loop [acc [] i 0] (if (< i 40000) (recur (conj acc acc) (inc i)) acc)))"
        " nil)", "(count x)"], LIMIT,
     lambda r: r[0] == 40000 and kept_growth_within_twice(r)),
    ("continuations", "live", [
        "(do (def x (loop [acc [] i 0] (if (< i 100000) (recur (conj acc (with-handler [E]"
        " (E/ask) :handle (ask [k] k))) (inc i)) acc))) nil)", "(count x)"], LIMIT,
     lambda r: r[0] == 100000 and kept_growth_within_twice(r)),
    ("beside-a-kept-value", "live", [
        "(do (def h (reduce (fn [nodes i] (conj nodes {:id i :deps nodes})) [] (range 20000)))"
        " nil)", "(do (def y (mapv str (range 200000))) nil)", "(count y)"], LIMIT,
     lambda r: r[0] == 200000 and kept_growth_within_twice(r)),
    ("vector-history", "history",
     kept_and_not(HISTORY, "@doc", EMPTY="[]", STEP='conj (str "line " i)'), LIMIT,
     history_scales),
    ("map-history", "history",
     kept_and_not(HISTORY, "@doc", EMPTY="{}", STEP='assoc i (str "line " i)'), LIMIT,
     lambda r: r[1] <= 4 * r[2]),
    ("every-prefix", "history", kept_and_not(PREFIXES, "v"), LIMIT, history_scales),
    ("after-data-type-chain", "again", CHAIN_UNTIL_LIMIT.format("(Pair acc i)"), 1_024_000_000,
     lambda r: r[1] <= 3 * r[0]),
    ("after-closure-chain", "again", CHAIN_UNTIL_LIMIT.format("(fn [] acc)"), 1_024_000_000,
     lambda r: r[1] <= 3 * r[0]),
    ("map", "grown_map", 500_000, 256 << 20, lambda r: r[1] <= 3 * r[0]),
    ("idle-engine-dropped", "engines", False, LIMIT, lambda r: r == 2_000_000),
    ("idle-engine-kept", "engines", True, LIMIT, lambda r: r == LIMIT_TEXT),
]


@needs_limit
@pytest.mark.parametrize("kind, arg, limit, check", [row[1:] for row in COLLECTOR_ROWS],
                         ids=[row[0] for row in COLLECTOR_ROWS])
def test_the_collectors_work_follows_live_data(kind, arg, limit, check):
    result = run_child(COLLECTOR_CHILD, [kind, arg], limit=limit)
    assert check(result), result
