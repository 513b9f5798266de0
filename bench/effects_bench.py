"""Effects from Python: the cost of one perform + resume round trip and a generator yielding
10^6 values, side by side with CPython generators and with Lua 5.4 (and LuaJIT) coroutines
embedded through the `lupa` package when it is installed. Best of N wall time, all in one run.

    python3 bench/effects_bench.py [--repeat N] [--quick]

Round trip: a loop of N iterations performs an operation whose handler clause resumes at once;
the figure is (time of that loop - time of the same loop without the perform) / N. The Python
and Lua rows do the same with a generator / coroutine that yields and is resumed N times.
Generator: 10^6 values yielded and summed by the consumer (a handler clause for tarvolk).

The tarvolk module is imported from the usual path (set PYTHONPATH to a build directory to use
a fresh build). Instructions per round trip are measured with callgrind on
bench/effects_bench.cpp (see its header).
"""
import argparse
import pathlib

import tarvolk
from bench_common import best, lua_runtimes

TV_SETUP = (pathlib.Path(__file__).parent / "effects_bench.tvk").read_text()

LUA_SETUP = """
function perform_loop(n)
  local co = coroutine.wrap(function()
    local i = 0
    while i < n do coroutine.yield(); i = i + 1 end
    return i
  end)
  local r = co()
  while r == nil do r = co() end
  return r
end
function empty_loop(n)
  local i = 0
  while i < n do i = i + 1 end
  return i
end
function sum_generated(n)
  local gen = coroutine.wrap(function()
    for i = 0, n - 1 do coroutine.yield(i) end
    return nil
  end)
  local acc = 0
  local v = gen()
  while v ~= nil do acc = acc + v; v = gen() end
  return acc
end
"""


def py_perform_loop(n):
    def body():
        i = 0
        while i < n:
            yield
            i += 1
    for _ in body():
        pass
    return n


def py_empty_loop(n):
    i = 0
    while i < n:
        i += 1
    return i


def py_sum_generated(n):
    def produce():
        i = 0
        while i < n:
            yield i
            i += 1
    acc = 0
    for v in produce():
        acc += v
    return acc


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="10^5 round trips and values")
    args = parser.parse_args()
    n = 10 ** 5 if args.quick else 10 ** 6

    engine = tarvolk.Engine.bare()
    engine.eval(TV_SETUP)
    rows = [
        ("tarvolk", lambda: engine.eval(f"(perform-loop {n})"),
         lambda: engine.eval(f"(empty-loop {n})"),
         lambda: engine.eval(f"(sum-generated {n})")),
        ("CPython", lambda: py_perform_loop(n), lambda: py_empty_loop(n),
         lambda: py_sum_generated(n)),
    ]
    for label, rt in lua_runtimes(LUA_SETUP):
        g = rt.globals()
        rows.append((label, lambda f=g.perform_loop: f(n), lambda f=g.empty_loop: f(n),
                     lambda f=g.sum_generated: f(n)))

    print(f"{'':12}{'perform+resume':>16}{'generator 10^%d' % len(str(n)[1:]):>20}")
    expected = (n, n * (n - 1) // 2)
    figures = {}
    for label, trip, empty, gen in rows:
        tv, tt = best(trip, args.repeat)
        ev, et = best(empty, args.repeat)
        gv, gt = best(gen, args.repeat)
        assert (tv, ev, gv) == (n, n, expected[1]), (label, tv, ev, gv)
        ns = max(tt - et, 0.0) * 1e9 / n
        figures[label] = ns
        print(f"{label:12}{ns:13.1f} ns{gt * 1000:17.1f} ms")
    if "Lua 5.4" in figures and figures["Lua 5.4"] > 0:
        print(f"tarvolk / Lua 5.4 round trip: {figures['tarvolk'] / figures['Lua 5.4']:.2f}x")


if __name__ == "__main__":
    main()
