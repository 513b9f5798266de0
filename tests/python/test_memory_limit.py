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

from conftest import IS_PYPY, PEAK_KIB, child_env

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


def run_child(script, arg, limit=LIMIT):
    """The JSON that `script` prints, run in a child process under the address-space limit."""
    code = PEAK_KIB + textwrap.dedent(script.format(limit=limit))
    child = subprocess.run([sys.executable, "-c", code, json.dumps(arg)],
                           capture_output=True, env=child_env(), timeout=600)
    if IS_PYPY and child.returncode != 0 and b"MemoryError" in child.stderr:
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
PEAK_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    value = tarvolk.Engine().eval(json.loads(sys.argv[1]))
    print(json.dumps([value, peak_kib()]))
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
KIND_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    e.eval("(do (defdata P (Pair [a b])) (def E (effect (ask []))) (def box (atom nil)))")
    floor = peak_kib()
    caught = e.eval("(with-handler [exn] " + json.loads(sys.argv[1]) +
                    " :handle (raise [e k] (:message e)))")
    peak = peak_kib()
    print(json.dumps([caught, (peak - floor) >> 10, e.eval("(count (into [] (range 1000)))")]))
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


# Names made at run time stay for the engine's life and are on the account: a program that
# makes new keywords or symbols without end gets the catchable limit in its handler, with the
# process within 1.2 times the budget; the engine goes on (a few new names included).
NAMES = {
    "keyword": '(loop [i 0] (keyword (str "k" i)) (recur (inc i)))',
    "symbol": '(loop [i 0] (symbol (str "s" i)) (recur (inc i)))',
    "read-string": '(loop [i 0] (read-string (str ":r" i)) (recur (inc i)))',
}
NAMES_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    floor = peak_kib()
    caught = e.eval("(with-handler [exn] " + json.loads(sys.argv[1]) +
                    " :handle (raise [e k] (:message e)))")
    peak = peak_kib()
    print(json.dumps([caught, (peak - floor) >> 10, e.eval("(count (into [] (range 1000)))"),
                      e.eval('(name (keyword "a-name-never-made-before"))')]))
"""


@needs_limit
@pytest.mark.parametrize("kind", NAMES)
def test_names_made_without_end_meet_the_limit(kind):
    caught, grown_mib, after, new_name = run_child(NAMES_CHILD, NAMES[kind])
    assert caught == "Value error: " + MESSAGE
    assert grown_mib < 1.2 * 1024, grown_mib
    assert after == 1000
    assert new_name == "a-name-never-made-before"


# A compiled regular expression is charged about what it takes: a program holding ever more of
# them is refused once they fill most of the budget, not a third of it.
REGEXES_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    floor = peak_kib()
    caught = e.eval('(with-handler [exn] (loop [acc nil i 0] (recur [acc (re-pattern (str "a" i))]'
                    ' (inc i))) :handle (raise [e k] (:message e)))')
    peak = peak_kib()
    print(json.dumps([caught, (peak - floor) >> 10]))
"""


@needs_limit
def test_held_regexes_fill_the_budget_before_the_limit():
    caught, grown_mib = run_child(REGEXES_CHILD, None)
    assert caught == "Value error: " + MESSAGE
    assert 0.6 * 1024 < grown_mib < 1.2 * 1024, grown_mib


# A native's large temporaries are charged before they are taken: each program below meets the
# limit in a native building one (a text, a list of elements, keys or pieces, the forms read)
# and the process stays within 1.2 times the budget and the reserve. Texts of 2^20 to 2^23
# pieces are made by doubling.
DOUBLED = '(loop [s "{unit}" i 0] (if (< i {times}) (recur (str s s) (inc i)) s))'
TEMPORARIES = {
    "str": '(loop [s "ab"] (recur (str s s)))',
    "upper-case": '(loop [s "ab"] (recur (upper-case (str s s))))',
    "join": '(loop [v ["ab" "ab"]] (recur [(join "," v) (join "," v)]))',
    "sort-by": "(count (sort-by - (range 10000000)))",
    "split": '(count (split {} ","))'.format(DOUBLED.format(unit="a,a,a,a,a,", times=22)),
    "re-seq": '(count (re-seq #"a" {}))'.format(DOUBLED.format(unit="aaaaa", times=22)),
    "read-string": '(count (read-string (str "[" {} "]")))'.format(
        DOUBLED.format(unit='\\"ab\\" \\"cd\\" \\"ef\\" \\"gh\\" \\"ij\\" ', times=20)),
}


@needs_limit
@pytest.mark.parametrize("native", TEMPORARIES)
def test_a_natives_temporaries_count_against_the_budget(native):
    caught, grown_mib, after = run_child(KIND_CHILD, TEMPORARIES[native])
    assert caught == "Value error: " + MESSAGE
    assert grown_mib < 1.2 * 1024 + 64, grown_mib
    assert after == 1000
