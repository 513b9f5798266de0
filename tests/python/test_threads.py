"""Evaluations and the process's other threads: a long evaluation lets them have the interpreter
lock, and so do short ones one after another, and the interpreter's exit with a thread still
inside an evaluation (in the machine's own loop, a host function, an effect handler, a
conversion either way, a finalizer that a release runs) ends the process with its normal exit
status."""
import os
import platform
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor

import pytest

import tarvolk
from conftest import IS_PYPY, CHILD_MEMORY, child_env


def test_a_long_evaluation_lets_other_threads_run():
    # The host functions are builtins: calling them runs no Python code, so only the machine's
    # own loop can hand the lock to the worker, which the program sets going (`go`) and then
    # waits for.
    appended = []
    gate = threading.Lock()
    gate.acquire()
    worker = threading.Thread(target=lambda: (gate.acquire(), appended.append(1)))
    worker.start()
    engine = tarvolk.Engine()
    engine.define_fn("go", gate.release)
    engine.define_fn("progress", appended.__len__)
    steps = engine.eval("(do (go) (loop [i 0] (cond (> (progress) 0) i (> i 20000000) :starved"
                        " :else (recur (inc i)))))")
    worker.join()
    assert steps != tarvolk.Keyword("starved")


Outcome = namedtuple("Outcome", "status out err ended")


def run_children(code, runs, timeout):
    """The Outcome of each of `runs` child interpreters running `code`: its exit status (that
    of a kill after `timeout` seconds), standard output and error, and the time.monotonic()
    reading when it ended (the clock is the system's: a child's own readings compare). As many
    run at a time as there are pairs of
    processors: a child keeps two threads busy, and one starved by its neighbours would read
    as starved by its own."""
    def one(_):
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=child_env())
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
        return Outcome(child.returncode, out.decode(errors="replace"),
                       err.decode(errors="replace"), time.monotonic())
    with ThreadPoolExecutor(max_workers=max(1, (os.cpu_count() or 2) // 2)) as pool:
        return list(pool.map(one, range(runs)))


# ---------------------------------------------------------------------------------------------
# Turns across short evaluations. A child process's daemon thread makes calls into the module one
# after another, each far shorter than a turn; the main thread sleeps 10 ms a few times and
# returns, which exits the process. A thread whose turn started anew at each call never let the
# main thread have the lock (PyPy looks at waiting threads only every so many thousand
# bytecodes): its sleeps took seconds and its exit waited for good.

TURNS_CHILD = """
import sys, threading, time, tarvolk

started = threading.Event()

def work():
    e = tarvolk.Engine()
    journal = tarvolk.AgentJournal()
    while True:
        CALL
        started.set()

threading.Thread(target=work, daemon=True).start()
started.wait()
worst = 0.0
for _ in range(10):
    t = time.monotonic()
    time.sleep(0.01)
    worst = max(worst, time.monotonic() - t)
print(worst, time.monotonic(), flush=True)
"""

COMPILED = " ".join(f"(defn f{i} [x] (let [a (inc x) b (* a 2)] (if (> b 3) [a b] {{:a a}})))"
                    for i in range(40))
SHORT_CALLS = [
    pytest.param('e.eval("(loop [i 0] (if (< i 100000) (recur (inc i)) i))")', id="loop"),
    pytest.param(f'e.eval_text("{COMPILED}", journal)', id="compile-heavy-eval-text"),
    pytest.param('e.eval("(count (over [each :a] inc (vec (repeat 2000 {:a 1}))))")',
                 id="optic-update"),
]


@pytest.mark.parametrize("call", SHORT_CALLS)
def test_threads_take_turns_across_short_evaluations_and_the_exit_comes_at_once(call):
    def failure(o):
        if (o.status, o.err) != (0, ""):
            return f"exit status {o.status} (-9: still running after 30 s): {o.err}"
        worst, printed = map(float, o.out.split())
        if worst > 0.2:
            return f"a sleep of 10 ms took {worst:.2f} s"
        if o.ended - printed > 5:
            return f"the exit took {o.ended - printed:.1f} s"
        return None

    runs = 30
    outcomes = run_children(textwrap.dedent(TURNS_CHILD).replace("CALL", call), runs, timeout=30)
    failed = [f for f in map(failure, outcomes) if f is not None]
    assert not failed, f"{len(failed)} of {runs} children failed; the first: {failed[0]}"


# ---------------------------------------------------------------------------------------------
# The interpreter's exit. CPython ends a daemon thread that asks for the lock during the exit by
# unwinding it from inside that Python call; PyPy leaves it be. A child process starts a daemon
# thread, waits until its evaluation is running and returns while the thread is (almost always)
# at the case's point.

CHILD = """
import os, threading, tarvolk

started = threading.Event()

def busy(*args):
    return sum(range(20000))

class SlowText:
    def __str__(self):
        busy()
        return "slow"

class SlowSet(set):
    def __iter__(self):
        busy()
        return iter([1])

class Finalized:
    def __del__(self):
        busy()

    def method(self):
        pass

texts = [SlowText()] * 20

def evaluate(body):
    e = tarvolk.Engine()
    e.define_fn("started", lambda: started.set())
    e.define_fn("busy", busy)
    e.define_fn("ignore", lambda *args: None)
    e.define_fn("texts", lambda: texts)
    e.define_fn("slow-set", lambda: SlowSet())
    e.define_fn("finalized", lambda: Finalized())
    e.eval("(def E (effect (op [])))")
    e.register_handler("E", lambda op, args: ("resume", busy()))
    e.eval("(def ratios (vec (map (fn [i] (/ 1 (+ i 2))) (range 200))))")
    e.eval("(do (started) (loop [] %s (recur)))" % body)

def compile_and_evaluate():
    # Each evaluation compiles anew, reading the compiler's tables and the native table's names.
    e = tarvolk.Engine()
    started.set()
    while True:
        try:
            got = e.eval("(loop [i 0] (if (> i 2) i (recur (inc i))))")
        except BaseException as error:
            got = error
        if got != 3:
            os.write(2, b"wrong: %r\\n" % (got,))
            return

def drop_engines():
    while True:
        e = tarvolk.Engine.bare()
        e.define_fn("f", Finalized().method)
        started.set()
        del e

threading.Thread(target=lambda: THREAD_WORK, daemon=True).start()
started.wait()
"""

# A thread meets the exit at its point in a few children in a thousand at most, so each case runs
# a few hundred children, as many at a time as there are processors. On PyPy no thread is ended
# at the exit; a few children show that the exit stays normal there, but a thread goes on
# evaluating while the process's static objects are destroyed: the case that compiles anew runs
# a few hundred children there too (one in a few dozen met a destroyed table).
FEW = 20 if IS_PYPY else 300
MANY = 300
AT_EXIT = [
    pytest.param('evaluate("")', FEW, id="machine-loop"),
    pytest.param('evaluate("(busy)")', FEW, id="host-function"),
    pytest.param('evaluate("(E/op)")', FEW, id="effect-handler"),
    pytest.param('evaluate("(ignore ratios)")', FEW, id="argument-conversion"),
    pytest.param('evaluate("(texts)")', FEW, id="result-conversion-str"),
    pytest.param('evaluate("(slow-set)")', FEW, id="result-conversion-iter"),
    pytest.param('evaluate("(finalized)")', FEW, id="finalizer-of-a-result"),
    pytest.param("compile_and_evaluate()", MANY, id="compile-and-evaluate"),
    # Not inside an evaluation: the release of an engine's callable runs the finalizer.
    pytest.param("drop_engines()", FEW, id="finalizer-of-a-dropped-engine"),
]


@pytest.mark.parametrize("thread_work, runs", AT_EXIT)
def test_the_exit_ends_the_process_normally_wherever_a_thread_is(thread_work, runs):
    code = textwrap.dedent(CHILD).replace("THREAD_WORK", thread_work)
    outcomes = run_children(code, runs, timeout=120)
    failed = [(o.status, o.err) for o in outcomes if (o.status, o.err) != (0, "")]
    assert not failed, f"{len(failed)} of {runs} children failed; the first: {failed[0]}"


def exit_destructors(module_path):
    """The destructors that the module's code registers to run at the process's exit (read from
    its x86-64 machine code: the first argument loaded before each call of __cxa_atexit)."""
    listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", module_path],
                             capture_output=True, text=True, check=True).stdout
    found, argument = [], None
    for line in listing.splitlines():
        if line.endswith(">:"):  # a function starts
            argument = None
        elif "<__cxa_atexit@plt>" in line and "call" in line:
            found.append(argument or "?")
        elif ",%rdi" in line:
            argument = line[line.find("<") + 1:line.rfind(">")] if "<" in line else None
    return found


@pytest.mark.skipif(platform.machine() != "x86_64" or shutil.which("objdump") is None,
                    reason="reads x86-64 machine code with objdump")
def test_the_module_registers_no_destructor_to_run_at_exit():
    # Threads may still evaluate as the process's static objects go (PyPy's daemon threads): the
    # tables and texts that evaluation reads are never destroyed. Only the standard streams'
    # set-up object of the C++ library (it flushes them) may be registered.
    symbols = subprocess.run(["objdump", "-t", tarvolk.__file__], capture_output=True,
                             text=True, check=True).stdout
    if "no symbols" in symbols:
        pytest.skip("the module is stripped (as in a wheel): its functions have no names to read")
    registered = [d for d in exit_destructors(tarvolk.__file__)
                  if not d.startswith("std::ios_base::Init::~Init()")]
    assert registered == []


# ---------------------------------------------------------------------------------------------
# Bounded memory over many rounds. A child process runs a case's round N times, then 3N times
# more, and prints its peak RSS after each: a round that keeps memory (an engine leaked, or
# garbage that the collector is not told about and leaves) grows the second peak by 3N rounds'
# worth, far more than the bound. Without the collector being run by the program.

ROUNDS_CHILD = """
import sys, threading, tarvolk

def peak_mib():
    return peak_kib() // 1024

def on_a_worker(make):
    out = []
    t = threading.Thread(target=lambda: out.append(make()))
    t.start()
    t.join()
    return out

def worker_engine():
    e = tarvolk.Engine()
    e.eval("(def v (vec (range 20000)))")
    j = tarvolk.AgentJournal()
    e.eval_agent("(def n (count v))", j)
    return e, j

def worker_engine_in_a_cycle():
    e = tarvolk.Engine()
    e.eval("(def v (vec (range 20000)))")
    e.define_fn("again", lambda: e.eval("1"))

def engine_in_a_cycle():
    e = tarvolk.Engine()
    e.eval("(def v (vec (range 200000)))")
    e.define_fn("me", lambda: e.eval("1"))

engine = tarvolk.Engine()
engine.eval("(def r (vec (map (fn [i] [i (str i) {:a i}]) (range 3000))))")
data = engine.eval("r")
engine.define_fn("host", lambda rows: len(rows))

def run(rounds):
    for _ in range(rounds):
        ROUND
    return peak_mib()

first = run(N)
print(first, run(3 * N))
"""

ROUNDS = [
    # One engine per thread: made, used and dropped by a worker; released on the main thread
    # after the worker ended (held), or by the cycle collector there (in a cycle).
    pytest.param("on_a_worker(worker_engine)", id="engine-per-thread"),
    pytest.param("on_a_worker(worker_engine_in_a_cycle); gc.collect()",
                 id="engine-per-thread-in-a-cycle"),
    # An engine whose host function refers back to it (several megabytes each), released by the
    # cycle collector.
    pytest.param("engine_in_a_cycle(); gc.collect()", id="engine-in-a-cycle"),
    # Large conversions in a loop: a result, a definition, a host function's argument.
    pytest.param('engine.eval("r")', id="eval-result"),
    pytest.param('engine.define("d", data)', id="define"),
    pytest.param('engine.eval("(host r)")', id="host-function-argument"),
]
N = 60
GROWTH_BOUND_MIB = 90  # a leaked engine per round, or unpaced PyPy, grows by 120 MiB or more


@pytest.mark.parametrize("round_code", ROUNDS)
def test_memory_stays_bounded_over_many_rounds(round_code):
    code = (f"import gc\nN = {N}\n" + CHILD_MEMORY +
            textwrap.dedent(ROUNDS_CHILD).replace("ROUND", round_code))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=300,
                          env=child_env())
    assert (done.returncode, done.stderr.decode(errors="replace")) == (0, "")
    first, last = map(int, done.stdout.split())
    assert last - first < GROWTH_BOUND_MIB, (first, last)
