"""Runaway programs and Python data too large to convert against the memory budget, in a child
process under a 2 GiB address-space limit (a budget of 1024 MiB), so that they cannot take the
machine's memory; and evaluations repeated without end on one engine, whose memory follows what
they keep."""
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest
import tarvolk

from conftest import IS_PYPY, CHILD_MEMORY, child_env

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
    code = CHILD_MEMORY + textwrap.dedent(script.format(limit=limit))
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
# wherever it is on CPython, 2 to 3 MB on PyPy. 20,000 rows pass the budget and are refused
# before any row is made; 6,000 on CPython (480 MB), 300 on PyPy (about 850 MB) fit and come
# back.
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
    fits = 300 if IS_PYPY else 6_000
    assert run_child(EXPANDING_CHILD, [20_000, fits]) == [
        "value too large to convert: its Python objects would take more than the memory "
        "budget of 1024 MiB", fits]


# Strs as the receiving Python stores them. Each text below is 1,000 characters or so and
# shorter than the texts the machine always shares. 1.1 million places of one text come back
# as one str. 300,000 distinct texts of ASCII letters fit on CPython (about 320 MB); with one
# character outside the Basic Multilingual Plane CPython takes four bytes a character (about
# 1.2 GB), past the budget, and they are refused after an eighth of them is made. PyPy keeps
# the text twice in UTF-8 and once more at its width: 300,000 are refused there too, and
# 100,000 of ASCII letters fit (about 360 MB).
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


# One text of 90 million characters, ASCII but one character in 9,000 of the kind: its str
# is refused, as "value too large to convert" or "... to display", before it is made when
# the interpreter would store it in more than the budget, and comes back otherwise: PyPy
# keeps a text beyond ASCII three times at its width while it makes it, and never got to
# refuse the text with emoji (it ended the process making it). Returned or refused, the
# process goes on.
LARGE_TEXT_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    out = []
    for c in json.loads(sys.argv[1]):
        src = '(apply str (repeat 10000 (str (apply str (repeat 1000 "abcdefghi")) "%s")))' % c
        for way in ["eval", "eval_text"]:
            try:
                v = e.eval(src) if way == "eval" else e.eval_text(src, tarvolk.AgentJournal())
                out.append(len(v))
            except MemoryError as err:
                out.append(str(err).split(":")[0])
            v = None
    print(json.dumps(out))
"""


@needs_limit
def test_a_large_text_of_every_width_comes_back_or_is_refused_before_it_is_made():
    kinds = ["i", "\u00e9", "\u20ac", "\U0001F642"]  # ASCII, Latin-1, 2 bytes, 4 bytes
    returned = [90_010_000, 90_010_002]  # the text; as agent text, within quotes
    refused = ["value too large to convert", "value too large to display"]
    expected = returned * 3 + (refused if IS_PYPY else returned)
    assert run_child(LARGE_TEXT_CHILD, kinds) == expected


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
LIMIT_TEXT_512 = "Value error: memory limit reached: 512 MiB"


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
# memory runs out below its budget) is met by a collection and then the catchable limit error,
# never a bare MemoryError: caught by a handler, or failing the evaluation; the engine stays
# usable, with its definitions.
REAL_FAILURE_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    e.eval("(def kept [1 2 3])")
    block = bytearray(700 << 20)
    chain = "(loop [j 0 acc nil] (if (< j 20000000) (recur (inc j) [j acc]) :done))"
    out = []
    for src in [chain, '(with-handler [exn] %s :handle (raise [e k] ["caught" (:message e)]))'
                % chain]:
        try:
            out.append(e.eval(src))
        except Exception as err:
            out.append([type(err).__name__, str(err)])
        out.append(e.eval("(+ 1 2)"))
    del block
    print(json.dumps(out + [e.eval("kept")]))
"""


@needs_limit
def test_an_allocation_that_really_fails_meets_the_limit_error_and_the_engine_goes_on():
    assert run_child(REAL_FAILURE_CHILD, None, limit=SMALL_LIMIT) == [
        ["EvalError", LIMIT_TEXT_512], 3, ["caught", LIMIT_TEXT_512], 3, [1, 2, 3]]


# Memory that really runs out at every point of a conversion out of the machine: the address
# space is cut to a few MiB above what the process holds, one MiB more each time, and a value
# is converted whose parts are remembered (`trigger` makes the conversion meet more parts than
# the heap holds objects, so every text of `s` goes into the conversion's table of parts as
# it is met). Some cuts fall where that table grows. Each attempt comes back whole or fails
# with MemoryError, and the engine goes on.
NEAR_LIMIT_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    e.eval('(def s (vec (map (fn [i] (str "abcdefghijklmnopqrstuvwxyz" i)) (range 100000))))')
    e.eval("(do (def trigger (vec (repeat 150000 [0]))) nil)")

    def held():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10

    outcomes = []
    for room in range(24):
        resource.setrlimit(resource.RLIMIT_AS, (held() + (room << 20), {limit}))
        try:
            texts = e.eval("[trigger s]")[1]
            outcomes.append(len(texts) == 100000 and texts[-1] == "abcdefghijklmnopqrstuvwxyz99999")
            del texts
        except MemoryError:
            outcomes.append("MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
        outcomes.append(e.eval("(count (into [] (range 1000)))"))
    print(json.dumps(outcomes))
"""


@needs_limit
@pytest.mark.skipif(IS_PYPY, reason="PyPy's C-API layer ends the process when one of its own "
                    "allocations that it takes to be infallible fails (not_supposed_to_fail)")
def test_conversions_that_run_out_of_memory_anywhere_leave_the_engine_usable():
    outcomes = run_child(NEAR_LIMIT_CHILD, None)
    results, after = outcomes[0::2], outcomes[1::2]
    assert set(results) <= {True, "MemoryError"}, results
    assert "MemoryError" in results and results[-1] is True, results
    assert after == [1000] * len(after)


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


# An optic walk keeps what it still needs (its foci and the parts it rebuilds), not the results
# of the predicates it has tested, nor a lens getter's result once the setter has returned: each
# optic row beside the same work done by filter or mapv, each in a child of its own, under the
# 2 GiB limit. Every predicate call makes a vector of 200 elements and drops it.
def xs_then(n, src):
    return f"(do (def xs (vec (repeat {n} (vec (range 200))))) {src})"


TESTED = "(fn [x] (reverse x))"
OPTICS_BESIDE = {
    "view-all": (xs_then(300000, f"(count (view-all [each (filtered {TESTED})] xs))"),
                 xs_then(300000, f"(count (filter {TESTED} xs))")),
    "over": (xs_then(100000, f"(count (over [each (filtered {TESTED})] (fn [x] x) xs))"),
             xs_then(100000, "(count (mapv (fn [x] (if (reverse x) x x)) xs))")),
    "sett": (xs_then(100000, f"(count (sett [each (filtered {TESTED})] 0 xs))"),
             xs_then(100000, "(count (mapv (fn [x] (if (reverse x) 0 x)) xs))")),
    "view first": (xs_then(100000, f"(view (_first [each (_when {TESTED}) (_when nil?)]) xs)"),
                   xs_then(100000, f"(first (filter nil? (filter {TESTED} xs)))")),
    # A first-focus setting and update that find no focus give the target back whole.
    "sett first": (xs_then(100000,
                           f"(count (sett (_first [each (_when {TESTED}) (_when nil?)]) 0 xs))"),
                   xs_then(100000, f"(do (filter nil? (filter {TESTED} xs)) (count xs))")),
    "over first": (xs_then(100000, f"(count (over (_first [each (_when {TESTED}) (_when nil?)])"
                                   " (fn [x] x) xs))"),
                   xs_then(100000, f"(do (filter nil? (filter {TESTED} xs)) (count xs))")),
    "over lens": (xs_then(100000,
                          f"(count (over [each (lens {TESTED} (fn [s v] s))] (fn [x] x) xs))"),
                  xs_then(100000, "(count (mapv (fn [x] (if (reverse x) x x)) xs))")),
}


@needs_limit
@pytest.mark.parametrize("optic, beside", OPTICS_BESIDE.values(), ids=OPTICS_BESIDE.keys())
def test_an_optic_walk_keeps_only_what_it_needs(optic, beside):
    value, peak = run_child(PEAK_CHILD, optic)
    beside_value, beside_peak = run_child(PEAK_CHILD, beside)
    assert value == beside_value
    assert peak <= 1.5 * beside_peak, (peak, beside_peak)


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


# Evaluations repeated on one engine keep only the compiled code that something still reaches:
# each form below once left its code behind at every evaluation (a definition replaced by the
# next, a loop's or a pattern's functions, a closure given back to Python and dropped), and a
# rules text reloaded again and again. Resident memory after the later evaluations stays near
# its level after the first ones; a defined function still answers, and one redefined later
# still answers through a reference taken before.
RULES = """
(def Decide (effect (decide [rule fact])))
(defdata Verdict (Allow [reason]) (Deny [reason]))
(def limits {:amount 1000 :country #{"DE" "FR" "NL"}})
(defn amount-ok? [fact] (<= (:amount fact) (:amount limits)))
(defn country-ok? [fact] (contains? (:country limits) (:country fact)))
(defn classify
  ([fact :when (not (amount-ok? fact))] (Deny "amount"))
  ([fact :when (not (country-ok? fact))] (Deny "country"))
  ([fact] (Allow "ok")))
(defn reason [v]
  (match v
    (Allow r) r
    (Deny r) (str "denied: " r)))
(defn score [{:keys [amount weight] :or {weight 1}}]
  (* amount weight))
(defn tally [facts]
  (let [acc (atom {})]
    (doseq [f facts]
      (swap! acc update (reason (classify f)) (fn [n] (inc (or n 0)))))
    @acc))
(defn decide-all [facts]
  (with-handler [Decide]
    (mapv (fn [f] (Decide/decide :classify f)) facts)
    :handle (decide [rule f k] (k (classify f)))))
(defn pairs [[a b & more]] (if more [a b (count more)] [a b]))
(defn ranks [facts]
  (for [f (filter amount-ok? facts)]
    {:id (:id f) :score (score f)}))
(defn sum-scores [facts] (reduce + 0 (map score facts)))
(defn times [n] (let [out (atom [])] (dotimes [i n] (swap! out conj i)) @out))
(def facts [{:id 1 :amount 10 :country "DE"}
            {:id 2 :amount 5000 :country "FR"}
            {:id 3 :amount 20 :country "US" :weight 2}])
(def summary (tally facts))
(def verdicts (decide-all facts))
(def ranked (ranks facts))
(def total (sum-scores facts))
(def shape (pairs [1 2 3 4]))
(def counted (count (times 3)))
"""
REPEATED = {
    "defn": "(defn handler [x] (+ x 1))",
    "doseq": "(doseq [x [1]] x)",
    "dotimes": "(dotimes [i 2] i)",
    "match": "(match 1 1 :a _ :b)",
    "let-fn": "(let [f (fn [x] (+ x 1))] (f 1))",
    "clauses": "(fn ([x] 1) ([x y] 2))",
    "pattern": "(fn [[a b]] a)",
    "rest": "(fn [a & more] more)",
    "when": "(fn ([x :when (< x 0)] :negative) ([x] :other))",
    "rules": RULES,
}
RESIDENT_CHILD = """
    import json, sys, tarvolk
    def resident_mib():
        return resident_kib() / 1024
    src, early, late = json.loads(sys.argv[1])
    e = tarvolk.Engine()
    for _ in range(early):
        e.eval(src)
    first = resident_mib()
    e.eval("(defn g [x] (+ x 1)) (def old-g g) (defn g [x] (- x 1))")
    for _ in range(late - early):
        e.eval(src)
    last = resident_mib()
    defines_handler = src.startswith("(defn handler ")
    print(json.dumps([first, last, e.eval("(handler 41)") if defines_handler else 42,
                      e.eval("(old-g 41)"), e.eval("(g 43)"), e.eval("(+ 1 2)")]))
"""


def test_repeated_evaluations_keep_only_the_code_still_reached():
    code = CHILD_MEMORY + textwrap.dedent(RESIDENT_CHILD)
    children = {}
    for name, src in REPEATED.items():
        # The rules text holds some forty forms: a thousand reloads, then four thousand more.
        early, late = (1_000, 5_000) if name == "rules" else (30_000, 150_000)
        children[name] = subprocess.Popen(
            [sys.executable, "-c", code, json.dumps([src, early, late])],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
    for name, child in children.items():
        out, err = child.communicate(timeout=600)
        assert child.returncode == 0, (name, err.decode()[-2000:])
        first, last, *answers = json.loads(out)
        assert last - first < 30, (name, first, last)
        assert answers == [42, 42, 42, 3], name


# Under a 1 GiB address-space limit, the forms that left the most code behind, in turn 600,000
# times: every evaluation still returns (their code once took the process past the limit, after
# which every evaluation failed with a bare MemoryError).
MANY_EVALS_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    forms = json.loads(sys.argv[1])
    e = tarvolk.Engine()
    for i in range(600_000):
        e.eval(forms[i % len(forms)])
    print(json.dumps([e.eval("(handler 41)"), e.eval("(+ 1 2)")]))
"""


@needs_limit
def test_evaluations_without_end_stay_within_the_limit():
    forms = [REPEATED["match"], REPEATED["clauses"], REPEATED["defn"]]
    assert run_child(MANY_EVALS_CHILD, forms, limit=SMALL_LIMIT) == [42, 3]


# ---------------------------------------------------------------------------------------------
# The estimate against what the Python objects of a result really take, shape by shape: within
# 15% either way. What they take is measured in a process of its own: on CPython, the
# allocations of the conversion that stay, as tracemalloc records them, each as its allocator
# hands it out (pymalloc's 16-byte blocks up to 512 bytes, malloc's chunks beyond); on PyPy,
# what resident memory grows by over the conversion and a collection after it, for values of
# several hundred megabytes (PyPy's figures per object settle only at that scale).
#
# The estimate is read through the budget, without making the value: a result whose
# conversion is sized whole at its first shared part and then meets a set member that would be
# a list fails with MemoryError when the estimate passes the budget and with TypeError
# otherwise, before any of the rest is made. The result [trigger #{[1]} filler shape], where
# the trigger holds a small vector in more places than the engine holds objects (past them the
# machine's sharing shows) and the filler k copies of a vector of small vectors, is refused
# from some k on; the shape moves that k by its estimate over the filler's per copy, which two
# sizes of trigger tell.

# (id, the shape of n parts, n, n for PyPy's measurement)
SIZE_SHAPES = [
    ("small-lists", "(let [m [1 2 3]] (vec (repeat {n} m)))", 50_000, 700_000),
    ("small-dicts", "(let [m {{:a 1 :b 2}}] (vec (repeat {n} m)))", 50_000, 700_000),
    ("small-dicts-str-keys", '(let [m {{"a" 1 "b" 2}}] (vec (repeat {n} m)))', 50_000, 700_000),
    ("small-sets", "(let [m #{{1 2 3}}] (vec (repeat {n} m)))", 50_000, 500_000),
    ("dicts-of-10", "(let [m (zipmap (map #(keyword (str \"k\" %)) (range 10)) (range 10))]"
                    " (vec (repeat {n} m)))", 20_000, 250_000),
    ("sets-of-20", "(let [m (set (range 1000 1020))] (vec (repeat {n} m)))", 10_000, 120_000),
    ("empty-collections", "(let [m [[] {{}} #{{}}]] (vec (repeat {n} m)))", 50_000, 800_000),
    ("nested", "(let [m [{{:a [1 2]}} #{{3 4}} \"abc\"]] (vec (repeat {n} m)))", 20_000, 250_000),
    ("large-list", "(vec (range 1000 (+ 1000 {n})))", 200_000, 2_000_000),
    ("large-dict", "(into {{}} (map (fn [i] [i i]) (range 1000 (+ 1000 {n}))))",
     100_000, 1_000_000),
    ("large-set", "(set (range 1000 (+ 1000 {n})))", 100_000, 1_000_000),
    ("floats", "(vec (repeat {n} 1.5))", 200_000, 2_000_000),
    ("large-ints", "(vec (repeat {n} 1152921504606846976))", 200_000, 2_000_000),
    ("ratios", "(vec (repeat {n} 1/3))", 50_000, 700_000),
] + [
    (f"strs-{kind}", f'(vec (map (fn [i] (str "abcdefghijklmnopqrstuvwxy{c}" i)) (range {{n}})))',
     20_000, 800_000)
    for kind, c in [("ascii", "z"), ("latin1", "é"), ("bmp", "€"), ("astral", "\U0001F642")]
] + [
    (f"text-{kind}", f'(apply str (repeat {{n}} "{c}"))', 2_000_000, 20_000_000)
    for kind, c in [("ascii", "a"), ("latin1", "é"), ("bmp", "ж"), ("astral", "\U0001F642")]
]

REAL_SIZE_CHILD = """
    import gc, json, sys, tarvolk
    shape, n = json.loads(sys.argv[1])
    e = tarvolk.Engine()
    e.eval("(def v %s) nil" % shape.format(n=n))
    e.eval(shape.format(n=2))
    gc.collect()
    if sys.implementation.name == "pypy":
        import ctypes
        def resident(field):
            with open("/proc/self/status") as status:
                line = next(l for l in status if l.startswith(field))
            return int(line.split()[1]) * 1024
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        before = resident("VmRSS:")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts anew
        v = e.eval("v")
        gc.collect()
        print(json.dumps(resident("VmHWM:") - before))
    else:
        import tracemalloc
        def allocated(size):
            if size <= 512:
                return max(16, (size + 15) & ~15)
            return (size + 8 + 15) & ~15
        def taken():
            return sum(allocated(t.size) for t in tracemalloc.take_snapshot().traces)
        tracemalloc.start()
        before = taken()
        v = e.eval("v")
        print(json.dumps(taken() - before))
"""

ESTIMATE_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    e.eval("(def filler (vec (repeat 100 [0]))) nil")

    def refused(trigger, k, shape):
        try:
            e.eval("[(vec (repeat %d [0])) #{{[1]}} (vec (repeat %d filler)) %s]"
                   % (trigger, k, shape))
        except MemoryError:
            return True
        except TypeError:
            return False

    def threshold(trigger, shape, top=0):
        lo, hi = 0, 1
        while not refused(trigger, hi, shape):
            lo, hi = hi, 2 * hi
        while hi - lo > max(1, (top - hi) // 128):
            mid = (lo + hi) // 2
            lo, hi = (lo, mid) if refused(trigger, mid, shape) else (mid, hi)
        return hi

    # The budget, B, against a trigger of T places and k fillers: T t + k f + c = B at the
    # threshold, so two triggers tell the filler's estimate f and the trigger's per place t.
    budget = 1 << 30
    t1, t2 = 5000, 20000
    k1, k2 = threshold(t1, "nil"), threshold(t2, "nil")
    filler = budget / (k1 + t1 * (k1 - k2) / (t2 - t1))
    place = filler * (k1 - k2) / (t2 - t1)
    out = []
    for shape, n in json.loads(sys.argv[1]):
        e.eval("(def s %s) nil" % shape.format(n=n))
        trigger = t1
        while not refused(trigger, 4 * k1, "s"):  # the shape's objects hide the sharing
            trigger *= 2
        out.append((k1 - threshold(trigger, "s", k1)) * filler - (trigger - t1) * place)
        e.eval("(def s nil)")
    print(json.dumps(out))
"""


def real_size(shape, n):
    """The bytes that the Python objects of the shape's n parts take (see above)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(REAL_SIZE_CHILD),
                           json.dumps([shape, n])],
                          capture_output=True, env=child_env(), timeout=600)
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    return json.loads(done.stdout)


# PyPy's figure per part swings by a fifth or more with the size of the value, as its
# collector's cycles fall: its measurement is the mean over three sizes.
def real_per_part(row):
    _, shape, n, pypy_n = row
    sizes = [pypy_n, pypy_n * 5 // 4, pypy_n * 3 // 2] if IS_PYPY else [n]
    return sum(real_size(shape, size) / size for size in sizes) / len(sizes)


@needs_limit
def test_the_estimate_of_a_result_is_within_15_percent_of_what_its_python_objects_take():
    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 2)) as pool:
        estimated = pool.submit(run_child, ESTIMATE_CHILD,
                                [[shape, n] for _, shape, n, _ in SIZE_SHAPES])
        reals = list(pool.map(real_per_part, SIZE_SHAPES))
        estimates = estimated.result()
    table = [(name, round(estimate / n, 1), round(real, 1), round(estimate / n / real, 3))
             for (name, _, n, _), estimate, real in zip(SIZE_SHAPES, estimates, reals)]
    far = [row for row in table if not 0.85 <= row[3] <= 1.15]
    assert not far, "(shape, estimate per part, real per part, ratio): " + repr(table)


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
#   full: twice the edits take at most 2.5 times the time (best of three at each size; more
#   where the edits alone grow by more than twice), and
#   keeping the versions at most four times the time of the same edits without them. (A map's
#   edits slow down by more than their number as their nodes leave the cache, kept or not, and
#   the prefixes take a few hundredths of a second, too little for a steady ratio: their rows
#   have the second bound only.)
# - "again": a vector grown to the memory limit on a fresh engine, then after the limit met by
#   a chain of data-type values or of closures: the second limit comes within a few times the
#   first (a big slot array left by the chain was swept whole at every collection). "map": a
#   map grown to the limit costs, per entry, within a few times the building of a smaller map
#   beside it (collections near the limit stay paced by what was allocated since the last).
# - "engines": an idle engine's dropped data is collected before another engine of the thread
#   reports the limit (kept data still makes it fail).

COLLECTOR_CHILD = """
    import json, resource, sys, time
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk

    def rss():
        return resident_kib() << 10

    def cpu(engine, src):
        t = time.process_time()
        value = engine.eval(src)
        return time.process_time() - t, value

    def live(sources):
        e = tarvolk.Engine()
        e.eval("(def E (effect (ask [])))")
        base = rss()
        values = [e.eval(src) for src in sources]
        return [values[-1], ((peak_kib() << 10) - base) >> 20, (rss() - base) >> 20]

    def history(programs):
        def best(program, n):
            times = []
            for _ in range(3):
                t, value = cpu(tarvolk.Engine(), program.replace("N", str(n)))
                assert value == n, value
                times.append(t)
            return min(times)
        kept, control = programs
        return [best(kept, 30000), best(kept, 60000), best(control, 60000),
                best(control, 30000)]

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
    at_30k, at_60k, control, control_30k = result
    # Twice the edits take at most 2.5 times the time, or 1.25 times what they take without
    # keeping the versions where that grows by more (these runs take hundredths of a second, and
    # the edits alone grow by 2.2 to 2.8 times between the sizes, with the cache and the machine).
    scale = max(2.0, control / control_30k)
    return at_60k <= 1.25 * scale * at_30k and at_60k <= 4 * control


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
    ("every-prefix", "history", kept_and_not(PREFIXES, "v"), LIMIT,
     lambda r: r[1] <= 4 * r[2]),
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


# ---------------------------------------------------------------------------------------------
# Large results whose parts the language shares, on their way to Python, under a limit of
# 4,000,000 KiB (a budget of 1953 MiB), each in a child of its own. One vector held 200 times,
# and every version of an undo history (versions that share most of their elements), would take
# several times the budget as Python objects: they are refused before more than an eighth of the
# budget is taken above what the process held before the call, whether or not the engine holds
# 100,000 other objects beside them (the conversion once built that many repetitions before it
# shared any), and the engine goes on. The same shapes that fit come back whole, with a list of
# their own at every place; the shared row is converted once on the way, so the process grows by
# about what the result holds.
SHARED_LIMIT = 4_000_000 << 10
SHARED_BUDGET_MIB = 1953
SHARED_ROW = "(let [v (vec (repeat 1000000 1.5))] (vec (repeat {n} v)))"
UNDO_HISTORY = ("(loop [i 0 v [] h []] (if (< i {n}) (recur (inc i) (conj v (+ 1000 i)) (conj h v))"
                " h))")
SHARED_RESULT_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    src, junk = json.loads(sys.argv[1])
    e = tarvolk.Engine()
    if junk:
        e.eval("(do (def junk (vec (map vector (range 100000)))) nil)")
    level = resident_kib()
    try:
        v = e.eval(src)
        out = [len(v), len(v[0]), len(v[-1]), v[-1][-1], v[0] is not v[1]]
        if sys.implementation.name != "pypy":
            import ctypes
            ctypes.CDLL("libc.so.6").malloc_trim(0)  # what the conversion freed goes back
        held = resident_kib() - level
    except MemoryError as err:
        out, held = str(err), None
    grown = peak_kib() - level
    v = None
    print(json.dumps([out, grown >> 10, held if held is None else held >> 10, e.eval("(+ 1 2)")]))
"""
TOO_LARGE = ("value too large to convert: its Python objects would take more than the memory "
             f"budget of {SHARED_BUDGET_MIB} MiB")


@needs_limit
@pytest.mark.parametrize("junk", [True, False], ids=["beside-other-objects", "alone"])
@pytest.mark.parametrize("src", [SHARED_ROW.format(n=200), UNDO_HISTORY.format(n=20000),
                                 UNDO_HISTORY.format(n=12000)],
                         ids=["row-held-200-times", "history-20000", "history-12000"])
def test_a_shared_result_too_large_is_refused_early(src, junk):
    out, grown_mib, _, after = run_child(SHARED_RESULT_CHILD, [src, junk], limit=SHARED_LIMIT)
    assert out == TOO_LARGE
    assert grown_mib <= SHARED_BUDGET_MIB / 8, grown_mib
    assert after == 3


# (rows of the shared row on CPython, on PyPy; versions of the history): about 800 and 880 MB
# for the rows, 200 and 310 MB for the versions. The versions are distinct objects of the
# language, each converted in full.
SHARED_FITS = [(SHARED_ROW, 20, 4), (UNDO_HISTORY, 3000, 1500)]


@needs_limit
@pytest.mark.parametrize("src, n, pypy_n", SHARED_FITS, ids=["row-held-20-times", "history"])
def test_a_shared_result_that_fits_comes_back_whole(src, n, pypy_n):
    n = pypy_n if IS_PYPY else n
    out, grown_mib, held_mib, after = run_child(SHARED_RESULT_CHILD, [src.format(n=n), True],
                                                limit=SHARED_LIMIT)
    if src is SHARED_ROW:
        assert out == [n, 1_000_000, 1_000_000, 1.5, True]
        # Its 20 places once took 20 copies of the row on the way (1190 MiB against 850 held).
        # PyPy's collector keeps garbage beside the result for a while.
        if not IS_PYPY:
            assert grown_mib <= 1.1 * held_mib + 32, (grown_mib, held_mib)
    else:
        assert out == [n, 0, n - 1, 1000 + n - 2, True]
    assert after == 3


# ---------------------------------------------------------------------------------------------
# Limit events one after another on one engine, under a tight address-space limit: a program
# that fits the budget runs whatever met the limit before it.

# Three times over: a map of integers grown to the limit and an endless chain of closures, each
# caught by a handler that builds a small vector, then a finite chain of closures twice. The
# address space is twice the budget: 0.5 GB (PyPy 2 GB, the least it runs in: it maps a third
# of a GB for itself). The C library keeps the address space of the map's freed nodes (the
# process stays mapped at about 410 MB of the 500), so little room is left beside the budget;
# the heap's slot array, which the chain grew by doubling, once doubled again at the next
# program's first allocation (taking no account of the reserve granted after the error, nor
# collecting first) and failed for want of address space with a bare MemoryError before any
# handler ran. On PyPy the chain itself ended so. Each handler here runs after another limit
# event (the map's after the finite programs, the chain's after the map) and must catch; each
# finite program returns 2, both times, and `(+ 1 2)` 3 after each step; a MemoryError ends the
# child.
CAUGHT = '(with-handler [exn] {} :handle (raise [e k] ["caught" (:message e)]))'
FITS = ("(with-handler [exn] (count (loop [f (fn [] 0) i 0] (if (< i 300000)"
        " (recur (fn [] (+ i (f))) (inc i)) [f i]))) :handle (raise [e k] :caught))")
AFTER_LIMITS = [CAUGHT.format("(loop [m {} i 0] (recur (assoc m i i) (inc i)))"),
                CAUGHT.format("(loop [acc nil i 0] (recur (fn [] acc) (inc i)))"), FITS, FITS]


@needs_limit
def test_a_program_that_fits_runs_after_earlier_limit_events():
    limit = 2_000_000_000 if IS_PYPY else 500_000_000
    caught = ["caught", "Value error: memory limit reached: %d MiB" % (limit // 2 >> 20)]
    assert run_child(AGAIN_CHILD, AFTER_LIMITS * 3, limit=limit) == [
        caught, 3, caught, 3, 2, 3, 2, 3] * 3


# ---------------------------------------------------------------------------------------------
# Work whose own memory grows with its input beside the values it reads: arguments spread by
# `apply` onto the machine's value stack (the stack's bound of 2^23 values and the account both
# hold on that path), and the equality walk that `=`, `not=` and the hashed lookups run over two
# deep values made apart. Each row runs in a child under an address-space limit: the answer or
# the catchable error (the limit's, or the stack's past its bound), the whole process's peak
# within 1.2 times the budget and its reserve (a sixteenth), and the engine usable after.

EDGE_CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    setup, src = json.loads(sys.argv[1])
    e.eval(setup)
    caught = e.eval("(with-handler [exn] " + src + " :handle (raise [e k] (:message e)))")
    print(json.dumps([caught, peak_kib() >> 10, e.eval("(count (into [] (range 1000)))")]))
"""
SPREAD = "(do (def r (vec (range {}))) nil)"
DEEP_APART = ("(do (def a (reduce (fn [acc i] [acc i]) [] (range 1300000)))"
              " (def b (reduce (fn [acc i] [acc i]) [] (range 1300000))) nil)")
STACK_TEXT = "Value error: stack overflow: the value stack holds more than 8388608 values"
EDGE_ROWS = [
    # (id, limit, setup, program, the answers it may give)
    ("apply-max-20M", LIMIT, SPREAD.format(20_000_000), "(apply max r)", {STACK_TEXT}),
    ("apply-fn-20M", LIMIT, SPREAD.format(20_000_000), "(apply (fn [& xs] (count xs)) r)",
     {STACK_TEXT, LIMIT_TEXT}),
    ("apply-fn-16M", LIMIT, SPREAD.format(16_000_000), "(apply (fn [& xs] (count xs)) r)",
     {STACK_TEXT, LIMIT_TEXT}),
    ("apply-fn-12M", LIMIT, SPREAD.format(12_000_000), "(apply (fn [& xs] (count xs)) r)",
     {STACK_TEXT, LIMIT_TEXT}),
    ("apply-fn-8M", LIMIT, SPREAD.format(8_000_000), "(apply (fn [& xs] (count xs)) r)",
     {8_000_000, LIMIT_TEXT}),
    ("apply-vector-of-strings", LIMIT, "nil", '(count (apply vector (repeat 20000000 "ab")))',
     {LIMIT_TEXT}),
] + [
    ("deep-" + name, 1 << 30, DEEP_APART, src, {answer, "Value error: memory limit reached: 512 MiB"})
    for name, src, answer in [
        ("=", "(= a b)", True),
        ("not=", "(not= a b)", False),
        ("=-as-a-value", "(let [f =] (f a b))", True),
        ("=-of-sets", "(= #{a} #{b})", True),
        ("=-of-maps", "(= {a 1} {b 1})", True),
        ("contains?", "(contains? (hash-set a) b)", True),
        ("get", "(get {a 1} b)", 1),
        ("set-called", "(some? (#{a} b))", True),
    ]
]


@needs_limit
@pytest.mark.parametrize("limit, setup, src, answers", [row[1:] for row in EDGE_ROWS],
                         ids=[row[0] for row in EDGE_ROWS])
def test_spreads_and_equality_walks_meet_the_limit(limit, setup, src, answers):
    caught, peak_mib, after = run_child(EDGE_CHILD, [setup, src], limit=limit)
    assert caught in answers, caught
    budget_mib = (limit >> 20) // 2
    assert peak_mib <= 1.2 * (budget_mib + budget_mib // 16), peak_mib
    assert after == 1000
