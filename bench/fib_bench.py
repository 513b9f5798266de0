"""Recursive fib(30) and a loop/recur sum to 10^7 from Python, side by side with CPython running
the same algorithm and with Lua 5.4 (and LuaJIT) embedded through the `lupa` package when it is
installed. Best of N wall time, all in one run.

    python3 bench/fib_bench.py [--repeat N] [--quick]

The tarvolk module is imported from the usual path (set PYTHONPATH to a build directory to use
a fresh build). Instructions per call are measured separately with callgrind on
bench/functions_bench.cpp (see its header).
"""
import argparse

import tarvolk
from bench_common import best, lua_runtimes

FIB_SRC = "(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))"
LOOP_SRC = "(loop [i 0 acc 0] (if (< i {n}) (recur (+ i 1) (+ acc i)) acc))"

LUA_FIB = "function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end"
LUA_LOOP = """function sum_to(n)
  local acc = 0
  local i = 0
  while i < n do acc = acc + i; i = i + 1 end
  return acc
end"""


def py_fib(n):
    return n if n < 2 else py_fib(n - 1) + py_fib(n - 2)


def py_loop(n):
    i = 0
    acc = 0
    while i < n:
        acc += i
        i += 1
    return acc


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="fib(25) and 10^6 steps")
    args = parser.parse_args()
    fib_n, loop_n = (25, 10 ** 6) if args.quick else (30, 10 ** 7)

    engine = tarvolk.Engine.bare()
    engine.eval(FIB_SRC)
    loop_src = LOOP_SRC.format(n=loop_n)
    rows = [
        ("tarvolk", lambda: engine.eval(f"(fib {fib_n})"), lambda: engine.eval(loop_src)),
        ("CPython", lambda: py_fib(fib_n), lambda: py_loop(loop_n)),
    ]
    for label, rt in lua_runtimes(LUA_FIB, LUA_LOOP):
        fib_fn, loop_fn = rt.globals().fib, rt.globals().sum_to
        rows.append((label, lambda f=fib_fn: f(fib_n), lambda f=loop_fn: f(loop_n)))

    print(f"{'':12}{'fib(%d)' % fib_n:>14}{'sum to %.0e' % loop_n:>18}")
    expected = None
    for label, fib, loop in rows:
        fv, fs = best(fib, args.repeat)
        lv, ls = best(loop, args.repeat)
        if expected is None:
            expected = (fv, lv)
        assert (fv, lv) == expected, (label, fv, lv)
        print(f"{label:12}{fs * 1e3:11.1f} ms{ls * 1e3:15.1f} ms")


if __name__ == "__main__":
    main()
