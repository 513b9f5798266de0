"""The memory table: programs whose live data is small, each run in a process of its own, with
peak RSS and wall time beside the same work written with `loop`. A program that keeps its
garbage (the callbacks of a native, a loop that only builds literals) shows a peak far above its
loop version's.

    make bench                       runs this after the speed table (bench/run.py)
    PYTHONPATH=build/bench python3 bench/memory.py [--n N] [--only WORD]

Peak RSS is the child's own (getrusage in the child), so it includes the interpreter and the
engine; the first rows give that floor and what the materialised `(range N)` alone costs (the
argument of most programs below: a list of N integers is live data).
"""
import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import tarvolk
engine = tarvolk.Engine()
src = sys.argv[1]
t0 = time.perf_counter()
value = engine.eval(src)
seconds = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps([seconds, peak, repr(value)[:40]]))
"""

STR = '(count (str "row-" i))'

# (label, program, the same work with loop); {n} is the size, {m} a tenth of it.
ROWS = [
    ("reduce: assoc into a 1000-entry map",
     "(count (reduce (fn [m i] (assoc m (mod i 1000) i)) {{}} (range {n})))",
     "(loop [i 0 m {{}}] (if (< i {n}) (recur (inc i) (assoc m (mod i 1000) i)) (count m)))"),
    ("reduce: sum of text lengths",
     f"(reduce (fn [s i] (+ s {STR})) 0 (range {{n}}))",
     f"(loop [i 0 s 0] (if (< i {{n}}) (recur (inc i) (+ s {STR})) s))"),
    ("doseq + swap!",
     f"(do (def a (atom 0)) (doseq [i (range {{n}})] (swap! a + {STR})) @a)",
     f"(do (def a (atom 0)) (loop [i 0] (when (< i {{n}}) (swap! a + {STR}) (recur (inc i)))) @a)"),
    ("dotimes + swap!",
     f"(do (def a (atom 0)) (dotimes [i {{n}}] (swap! a + {STR})) @a)",
     f"(do (def a (atom 0)) (loop [i 0] (when (< i {{n}}) (swap! a + {STR}) (recur (inc i)))) @a)"),
    ("map",
     f"(count (map (fn [i] {STR}) (range {{n}})))",
     f"(loop [i 0 acc []] (if (< i {{n}}) (recur (inc i) (conj acc {STR})) (count acc)))"),
    ("mapv",
     f"(count (mapv (fn [i] {STR}) (range {{n}})))",
     f"(loop [i 0 acc []] (if (< i {{n}}) (recur (inc i) (conj acc {STR})) (count acc)))"),
    ("for",
     f"(count (for [i (range {{n}})] {STR}))",
     f"(loop [i 0 acc []] (if (< i {{n}}) (recur (inc i) (conj acc {STR})) (count acc)))"),
    ("filter",
     f"(count (filter (fn [i] (even? {STR})) (range {{n}})))",
     f"(loop [i 0 acc []] (if (< i {{n}}) (recur (inc i) (if (even? {STR}) (conj acc i) acc)) (count acc)))"),
    ("sort with a comparator",
     "(count (sort (fn [a b] (< (count (str a)) (count (str b)))) (range {m})))",
     "(loop [i 0 acc []] (if (< i {m}) (recur (inc i) (conj acc (count (str i)))) (count (sort acc))))"),
    ("sort-by",
     f"(count (sort-by (fn [i] {STR}) (range {{n}})))",
     f"(loop [i 0 acc []] (if (< i {{n}}) (recur (inc i) (conj acc {STR})) (count (sort acc))))"),
    ("group-by",
     f"(count (group-by (fn [i] (mod {STR} 7)) (range {{n}})))",
     f"(loop [i 0 m {{{{}}}}] (if (< i {{n}}) (recur (inc i) (update m (mod {STR} 7) (fn [v] (conj (or v []) i)))) (count m)))"),
    ("update",
     f"(count (reduce (fn [m i] (update m (mod i 1000) (fn [x] (+ (or x 0) {STR})))) {{{{}}}} (range {{n}})))",
     f"(loop [i 0 m {{{{}}}}] (if (< i {{n}}) (recur (inc i) (assoc m (mod i 1000) (+ (get m (mod i 1000) 0) {STR}))) (count m)))"),
    ("apply over a list",
     f"(apply (fn [& xs] (reduce (fn [s i] (+ s {STR})) 0 xs)) (range {{n}}))",
     f"(loop [i 0 s 0] (if (< i {{n}}) (recur (inc i) (+ s {STR})) s))"),
    ("over each",
     f"(count (over each (fn [i] {STR}) (vec (range {{n}}))))",
     f"(loop [i 0 acc []] (if (< i {{n}}) (recur (inc i) (conj acc {STR})) (count acc)))"),
    ("sett through a predicate",
     f"(count (sett [each (_when (fn [i] (even? {STR})))] 0 (vec (range {{n}}))))",
     f"(loop [i 0 acc []] (if (< i {{n}}) (recur (inc i) (conj acc (if (even? {STR}) 0 i))) (count acc)))"),
    ("view-all through a getter",
     f"(count (view-all [each (lens (fn [i] {STR}) (fn [s v] v))] (vec (range {{n}}))))",
     f"(loop [i 0 acc []] (if (< i {{n}}) (recur (inc i) (conj acc {STR})) (count acc)))"),
    ("a loop that builds a vector literal",
     "(loop [i 0 acc nil] (if (< i {big}) (recur (inc i) [i]) :done))",
     "(loop [i 0 acc nil] (if (< i {big}) (recur (inc i) (list i)) :done))"),
]

FLOOR = [
    ("the engine alone", "(+ 1 2)"),
    ("(range n) alone", "(count (range {n}))"),
]


def run(src):
    """(seconds, peak MiB, value text) of `src` in a child process."""
    out = subprocess.run([sys.executable, "-c", CHILD, src], capture_output=True, text=True,
                         check=False)
    if out.returncode != 0:
        return None, None, out.stderr.strip().splitlines()[-1][:60]
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=3_000_000, help="size of the programs")
    ap.add_argument("--only", default="", help="rows whose label contains this word")
    args = ap.parse_args()
    sizes = {"n": args.n, "m": args.n // 10, "big": args.n * 10}
    print(f"memory: n = {args.n}; each program in its own process; peak RSS (MiB) and seconds")
    for label, src in FLOOR:
        seconds, peak, _ = run(src.format(**sizes))
        print(f"  {label:<40}{peak:>8.0f} MiB {seconds:>7.2f} s")
    print(f"{'program':<42}{'peak':>9}{'time':>9}{'loop peak':>11}{'loop time':>11}"
          f"{'peak/loop':>11}{'time/loop':>11}")
    for label, src, loop_src in ROWS:
        if args.only not in label:
            continue
        s1, p1, v1 = run(src.format(**sizes))
        s2, p2, v2 = run(loop_src.format(**sizes))
        if s1 is None or s2 is None:
            print(f"{label:<42} failed: {v1 if s1 is None else v2}")
            continue
        print(f"{label:<42}{p1:>9.0f}{s1:>9.2f}{p2:>11.0f}{s2:>11.2f}{p1 / p2:>11.2f}"
              f"{s1 / s2:>11.2f}")


if __name__ == "__main__":
    main()
