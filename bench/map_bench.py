"""Building a map one persistent insert at a time, at 10^5 and 10^6 entries, from Python: a
tarvolk `loop`/`recur` over `assoc` (a new map object per step, old versions left to the
collector) beside the `immutables` package's Map.set (when installed; with Python's cycle
collector on, as a program runs it, and off, which leaves reference counting alone). Best of N
processor time, all in one run, with the 10^6 / 10^5 ratio of each.

    python3 bench/map_bench.py [--repeat N]

The tarvolk module is imported from the usual path (set PYTHONPATH to a build directory to use
a fresh build). The same build through the machine's own map_insert, without the language on
top, is bench/heap_bench.cpp.
"""
import argparse
import gc
import time

import tarvolk
from bench_common import best

BUILD_SRC = "(count (loop [m {{}} i 0] (if (< i {n}) (recur (assoc m i i) (+ i 1)) m)))"


def tarvolk_build(n):
    engine = tarvolk.Engine()
    source = BUILD_SRC.format(n=n)
    return lambda: engine.eval(source)


def immutables_build(n, collect):
    import immutables

    def run():
        enabled = gc.isenabled()
        if not collect:
            gc.disable()
        try:
            m = immutables.Map()
            for i in range(n):
                m = m.set(i, i)
            return len(m)
        finally:
            if enabled:
                gc.enable()

    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    rows = [("tarvolk assoc loop", tarvolk_build)]
    try:
        import immutables  # noqa: F401

        rows.append(("immutables Map.set, cycle collector on", lambda n: immutables_build(n, True)))
        rows.append(("immutables Map.set, cycle collector off", lambda n: immutables_build(n, False)))
    except ImportError:
        print("(immutables is not installed: tarvolk alone)")

    for label, make in rows:
        times = {}
        for n in (100_000, 1_000_000):
            count, t = best(make(n), args.repeat, clock=time.process_time)
            assert count == n, (label, count)
            times[n] = t
        ratio = times[1_000_000] / times[100_000]
        print(f"{label:42s} 10^5: {times[100_000]:.3f} s  10^6: {times[1_000_000]:.3f} s"
              f"  ratio {ratio:.1f}")


if __name__ == "__main__":
    main()
