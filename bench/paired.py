"""Paired timings of two builds of the module on the hot paths, in one run: perform + resume, a
loop/recur sum, fib(30), Engine(), a small eval, `swap!` with extra arguments, printing a value
that shares its parts deeply, and `=` on small values. Not run by the tests.

    python3 bench/paired.py BUILD_A BUILD_B [--rounds N]

BUILD_A and BUILD_B are directories holding a built module (build/bench of two worktrees, say).
Each round measures A, then B, each in a fresh child process, best of five runs of each row
inside it; the table gives the best round of each build and B / A. On a shared machine a round
may land on a busy core and take up to twice as long, so the best round is the one to read.
"""
import argparse
import json
import os
import subprocess
import sys

EFFECTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "effects_bench.tvk")

# Each row: its name, the unit of the figure, and the seconds of one run divided by this count.
CHILD = r"""
import json, sys, time
import tarvolk

def best(f, per, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times) / per

e = tarvolk.Engine()
e.eval(open(sys.argv[1]).read())
e.eval("(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))")
e.eval("(def counter (atom 0))")
e.eval("(defn add3 [x a b] (+ x a b))")
e.eval("(def shared (reduce (fn [v _] [v v]) [] (range 12)))")  # 13 vectors, 8,191 printed
e.eval("(def small [1 2 [3 4]])")
e.eval("(def small-too [1 2 [3 4]])")
for _ in range(2000):
    tarvolk.Engine()
print(json.dumps({
    "perform + resume (ns)": best(lambda: e.eval("(perform-loop 1000000)"), 1e6) * 1e9,
    "loop/recur sum to 10^7 (ns per step)": best(lambda: e.eval(
        "(loop [i 0 acc 0] (if (< i 10000000) (recur (+ i 1) (+ acc i)) acc))"), 1e7) * 1e9,
    "fib(30) (ms)": best(lambda: e.eval("(fib 30)"), 1, runs=3) * 1e3,
    "Engine() (us)": best(lambda: [tarvolk.Engine() for _ in range(5000)], 5000) * 1e6,
    'eval("(+ 1 2)") (us)': best(lambda: [e.eval("(+ 1 2)") for _ in range(50000)], 50000) * 1e6,
    "swap! with extra arguments (ns)": best(lambda: e.eval(
        "(dotimes [i 1000000] (swap! counter add3 i 1))"), 1e6) * 1e9,
    "pr-str of a deep shared value (us)": best(lambda: e.eval(
        "(dotimes [i 200] (pr-str shared))"), 200) * 1e6,
    "= of small vectors (ns)": best(lambda: e.eval(
        "(loop [i 0 n 0] (if (< i 1000000) (recur (inc i) (if (= small small-too) (inc n) n)) n))"),
        1e6) * 1e9,
}))
"""


def measure(build):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    out = subprocess.run([sys.executable, "-c", CHILD, EFFECTS], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    best = {}
    for _ in range(args.rounds):
        for build in (args.a, args.b):
            for row, value in measure(build).items():
                key = (row, build)
                best[key] = min(best.get(key, value), value)
    rows = list(dict.fromkeys(row for row, _ in best))
    print(f"{'row':40s} {'A':>10s} {'B':>10s} {'B / A':>7s}")
    for row in rows:
        a, b = best[(row, args.a)], best[(row, args.b)]
        print(f"{row:40s} {a:10.2f} {b:10.2f} {b / a:7.3f}")


if __name__ == "__main__":
    main()
