"""What one engine keeps when a program reloads its rules text and registers its Python callables
again, as long-lived embeddings do: a Python handler goes once the effect it was registered for
is gone (or once it is replaced), a function of define_fn once no global or value names it, and a
call finds its callable in the same time however many were defined before. In process for what
is released, and in child processes for memory and time over many reloads and definitions."""
import gc
import json
import subprocess
import sys
import textwrap
import weakref

import pytest
import tarvolk

from conftest import IS_PYPY, CHILD_MEMORY, child_env

RULES = "(def Store (effect (put [k v]))) (defn save [k v] (Store/put k v))"
# Enough allocation for the engine to collect (its threshold follows its live objects).
COLLECT = "(dotimes [i 100000] (str i))"


def collected(engine):
    """Drives the engine's collector, then Python's."""
    engine.eval(COLLECT)
    for _ in range(3):
        gc.collect()


def released(ref):
    return ref() is None


# ---------------------------------------------------------------------------------------------
# What is released

@pytest.mark.parametrize("keep, alive", [
    ("", False),
    ("(def old-store Store)", True),  # a value still holds the old effect: it can be performed
], ids=["effect-gone", "effect-held"])
def test_a_handler_goes_with_its_effect(keep, alive):
    e = tarvolk.Engine()

    def first(op, args):
        return ("resume", "first")
    e.eval(RULES)
    e.register_handler("Store", first)
    first_ref = weakref.ref(first)
    del first
    e.eval(keep)
    e.eval(RULES)  # the guide's recipe: the text again, then its handler again
    e.register_handler("Store", lambda op, args: ("resume", "second"))
    collected(e)
    assert released(first_ref) is not alive
    assert e.eval('(save "a" 1)') == "second"
    if alive:
        assert e.eval('(old-store/put "a" 1)') == "first"
        e.eval("(def old-store nil)")
        collected(e)
        assert released(first_ref)


def test_a_replaced_handler_goes_and_the_built_in_effects_keep_theirs():
    e = tarvolk.Engine()

    def replaced(op, args):
        return ("resume", None)
    e.register_handler("exn", replaced)
    replaced_ref = weakref.ref(replaced)
    del replaced
    e.register_handler("exn", lambda op, args: ("resume", 42))
    gc.collect()
    assert released(replaced_ref)
    # Errors are offered to the built-in effect `exn` by its identity, also once no global
    # holds its object: its handler stays through collections.
    e.eval("(def exn 1)")
    collected(e)
    assert e.eval("(+ 1 (/ 1 0))") == 43


@pytest.mark.parametrize("keep, call", [
    ("", None),
    ("(def old f)", "(old 1)"),
    ("(def old [(atom {:f f})])", "((:f @(first old)) 1)"),
], ids=["unnamed", "in-a-global", "in-a-collection"])
def test_a_redefined_function_goes_once_no_value_names_it(keep, call):
    e = tarvolk.Engine()

    def first(x):
        return "first"
    e.define_fn("f", first)
    first_ref = weakref.ref(first)
    del first
    e.eval(keep)
    # Registrations bring the look for functions that nothing names: enough of them for one.
    for i in range(3000):
        e.define_fn("f", lambda x, i=i: i)
    collected(e)
    assert released(first_ref) is (call is None)
    assert e.eval("(f 1)") == 2999
    if call is not None:
        assert e.eval(call) == "first"


# ---------------------------------------------------------------------------------------------
# Memory and time over many reloads and definitions, one child process per row, all in one run:
# - "reload": the rules text evaluated again and its handler (holding 10 KB) registered again,
#   20,000 times: resident memory within a few MB of its level at 2,000 (every reload's handler
#   once stayed: 56 -> 217 MB over 4,000 -> 20,000), the first handler released, and the time
#   per reload at the end within twice that at 2,000 (PyPy's grew tenfold).
# - "same-name": define_fn under one name with a new Python function, then a call, 10^5 times
#   (PyPy: as many as fit in a minute): memory within a few MB of its level at 10^4 (every
#   replaced function once stayed), and the time per step at the end within twice that at 10^4
#   (PyPy looked every call's function up in a list that each definition grew).
# - "new-name": the same under a new name each time: the time per step as flat; each
#   definition keeps its name, its global and the function the global names, a bounded number
#   of bytes.
RELOAD_CHILD = """
    import ctypes, gc, json, sys, time, weakref
    import tarvolk
    kind, early, late, seconds = json.loads(sys.argv[1])
    e = tarvolk.Engine()
    rules = "(def Store (effect (put [k v]))) (defn save [k v] (Store/put k v))"
    first = []

    def identity(x):
        return x

    def step(i):
        if kind == "reload":
            payload = bytearray(10_000)

            def on_store(op, args):
                return ("resume", len(payload))
            e.eval(rules)
            e.register_handler("Store", on_store)
            assert e.eval('(save "a" 1)') == 10_000
            if not first:
                first.append(weakref.ref(on_store))
        elif kind == "same-name":
            e.define_fn("f", lambda x: x + i)
            assert e.eval("(f 1)") == i + 1
        else:
            e.define_fn("f%d" % i, identity)
            assert e.eval("(f%d %d)" % (i, i)) == i

    # What the engine and the interpreter hold: the C library's allocator keeps freed memory
    # in its arenas (PyPy's collector frees in bulk, leaving them fragmented) until trimmed.
    libc = ctypes.CDLL("libc.so.6")

    def resident():
        for _ in range(3):
            gc.collect()
        libc.malloc_trim(0)
        return resident_kib()

    window = early // 4
    deadline = time.monotonic() + seconds
    i = 0

    # Between the timed parts the interpreter collects every 1,000 steps, so that how long
    # its own collector lets garbage pile up (PyPy's waits longer as its heap grows) does not
    # show in the resident memory.
    def run_to(end, collecting=True):
        global i
        while i < end and time.monotonic() < deadline:
            step(i)
            i += 1
            if collecting and i % 1000 == 0:
                gc.collect()

    # The time per step of the best of five parts of a window: a part where the interpreter's
    # collector ran (PyPy's take longer as its heap grows to its working size) does not count.
    def timed_window():
        best = None
        for _ in range(5):
            start = i
            t = time.process_time()
            run_to(i + window // 5, collecting=False)
            if i > start:
                per_step = (time.process_time() - t) / (i - start) * 1e6
                best = per_step if best is None else min(best, per_step)
        return best or 0.0

    run_to(early - window)
    early_us = timed_window()
    early_kib = resident()
    run_to(late - window)
    late_us = timed_window()
    late_kib = resident()
    e.eval("(dotimes [i 100000] (str i))")
    for _ in range(3):
        gc.collect()
    print(json.dumps([i, early_kib, late_kib, early_us, late_us,
                      bool(first) and first[0]() is None]))
"""
# (kind, early, late)
RELOAD_ROWS = [("reload", 2_000, 20_000), ("same-name", 10_000, 100_000),
               ("new-name", 10_000, 100_000)]
SECONDS = 60  # PyPy: as many as fit in a minute (CPython takes a few seconds)


def test_reloads_and_definitions_keep_memory_and_time_per_call_flat():
    code = CHILD_MEMORY + textwrap.dedent(RELOAD_CHILD)
    children = {kind: subprocess.Popen(
        [sys.executable, "-c", code, json.dumps([kind, early, late, SECONDS])],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
        for kind, early, late in RELOAD_ROWS}
    rows = {}
    for kind, child in children.items():
        out, err = child.communicate(timeout=600)
        assert child.returncode == 0, (kind, err.decode()[-2000:])
        rows[kind] = json.loads(out)
    for kind, early, late in RELOAD_ROWS:
        done, early_kib, late_kib, early_us, late_us, first_released = rows[kind]
        # PyPy may stop short of `late`: enough steps past `early` for the comparison.
        assert done >= (late if not IS_PYPY else 5 * early), (kind, rows[kind])
        assert late_us <= 2 * early_us, (kind, rows[kind])
        grown_kib = late_kib - early_kib
        if kind == "new-name":
            assert grown_kib * 1024 / (done - early) <= 1024, (kind, rows[kind])
        else:
            assert grown_kib <= 8 * 1024, (kind, rows[kind])
        if kind == "reload":
            assert first_released, rows[kind]
