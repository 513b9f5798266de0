"""Timings of the Python surface of tarvolk, for CPython and PyPy alike:

- creating an engine (Engine() with the standard library and default handlers, and bare);
- evaluating "(+ 1 2)" once per call;
- calling a Python host function from a loop running in the machine;
- converting a nested structure of 10^5 elements into the machine (define) and back (eval).

Run with the module on the path, e.g.
    PYTHONPATH=build/release python3 bench/python_surface.py
Each figure is the best of several rounds (the machine is shared: the best round is the one
least disturbed).
"""
import gc
import platform
import sys
import time

import tarvolk


def best_of(rounds, fn):
    best = float("inf")
    for _ in range(rounds):
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def per_call(label, count, fn, rounds=7):
    seconds = best_of(rounds, lambda: [fn() for _ in range(count)])
    report(label, seconds / count)


def report(label, seconds):
    if seconds >= 1e-3:
        text = f"{seconds * 1e3:9.3f} ms"
    else:
        text = f"{seconds * 1e6:9.3f} us"
    print(f"  {label:<52} {text}")


def nested_structure(elements):
    """A list of records, each a dict with a str, an int, a float, a keyword and a list of
    three ints: 10 elements per record, counted as values and keys."""
    records = elements // 10
    kw = tarvolk.Keyword("status")
    return [{"id": i, "name": f"item {i}", "price": i * 0.5, kw: tarvolk.Keyword("ok"),
             "tags": [i, i + 1, i + 2]} for i in range(records)]


def main():
    print(f"{platform.python_implementation()} {platform.python_version()} on {sys.platform}")

    # Warm up the module (and PyPy's JIT) before measuring.
    for _ in range(50):
        tarvolk.Engine().eval("(+ 1 2)")

    per_call("Engine() (standard library, default handlers)", 200, tarvolk.Engine)
    per_call("Engine.bare()", 200, tarvolk.Engine.bare)

    engine = tarvolk.Engine()
    per_call('eval("(+ 1 2)")', 20_000, lambda: engine.eval("(+ 1 2)"))

    calls = 100_000
    engine.define_fn("f", lambda x: x)
    loop = f"(loop [i 0] (if (< i {calls}) (do (f i) (recur (+ i 1))) i))"
    report(f"host function call from a loop (per call, {calls} calls)",
           best_of(5, lambda: engine.eval(loop)) / calls)
    empty_loop = f"(loop [i 0] (if (< i {calls}) (do i (recur (+ i 1))) i))"
    report("  the same loop without the call (per iteration)",
           best_of(5, lambda: engine.eval(empty_loop)) / calls)

    data = nested_structure(100_000)
    report("Python -> machine, 10^5-element structure (define)",
           best_of(7, lambda: engine.define("data", data)))
    engine.define("data", data)
    report("machine -> Python, 10^5-element structure (eval)",
           best_of(7, lambda: engine.eval("data")))
    assert engine.eval("data") == data


if __name__ == "__main__":
    main()
