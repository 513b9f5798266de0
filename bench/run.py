"""The benchmark table: tarvolk from Python beside its peers, measured in one run on one
machine. Each figure is the best of N rounds (the machine may be shared: the best round is the
one least disturbed); each row gives both times and the ratio tarvolk / peer.

    make bench                       builds the module, installs the peers, runs this
    PYTHONPATH=build/bench python3 bench/run.py [--repeat N] [--quick]

Peers: Lua 5.4 through the `lupa` package, `immutables` and `pyrsistent` (from PyPI, in the
benchmark environment build/bench-venv) and the standard library's `json`. A peer that is not
installed leaves its column empty (e.g. under PyPy). The machine-level figures (instructions
per call, per round trip, per runtime) come from the C++ programs bench/*.cpp under callgrind;
see their headers.
"""
import argparse
import gc
import importlib
import json
import pathlib
import platform
import sys
import time

import tarvolk

HERE = pathlib.Path(__file__).parent

# =============================================================================================
# Timing
# =============================================================================================


def best(fn, repeat, count=1):
    """fn's last result and the best wall time of one call in seconds: `repeat` rounds of
    `count` calls each, the round's time divided by `count`."""
    result, fastest = None, float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        for _ in range(count):
            result = fn()
        fastest = min(fastest, (time.perf_counter() - t0) / count)
    return result, fastest


def shown(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def lua54():
    """A new Lua 5.4 runtime class of lupa, or None without lupa."""
    try:
        from lupa import lua54  # noqa: F401
    except ImportError:
        return None
    return lua54.LuaRuntime


# =============================================================================================
# The programs
# =============================================================================================

FIB_SRC = "(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))"
LOOP_SRC = "(loop [i 0 acc 0] (if (< i {n}) (recur (+ i 1) (+ acc i)) acc))"
MAP_SRC = "(count (loop [m {{}} i 0] (if (< i {n}) (recur (assoc m i i) (+ i 1)) m)))"
CALL_SRC = "(loop [i 0] (if (< i {n}) (do (f i) (recur (+ i 1))) i))"
# One collection grown one persistent update at a time: (label, empty, step of c and i).
GROW_SRC = "(count (loop [i 0 c {empty}] (if (< i {n}) (recur (inc i) {step}) c)))"
GROWN = [("vector by conj", "[]", "(conj c i)"),
         ("map by assoc", "{}", "(assoc c i i)"),
         ("set by conj", "#{}", "(conj c i)")]
EFFECTS_SRC = (HERE / "effects_bench.tvk").read_text()
# Inputs of `distinct`, each defined as `xs` of n elements: distinct Ints; strings made at run
# time, each twice.
DISTINCT_INPUTS = (
    ("Ints", "(vec (range {n}))", lambda n: list(range(n))),
    ("strings, each twice", '(mapv (fn [i] (str "s" (quot i 2))) (range {n}))',
     lambda n: [f"s{i // 2}" for i in range(n)]),
)
DISTINCT_SRC = "(count (distinct xs))"
# A walk over a text's characters by position, counting the "a"s: the text is `{unit}` repeated
# {times} times. Units: ASCII, and characters of every UTF-8 length.
CHAR_LOOP_SRC = ('(let [s (apply str (repeat {times} "{unit}"))] (loop [i 0 acc 0] '
                 '(if (< i (count s)) (recur (inc i) (+ acc (if (= (nth s i) "a") 1 0))) acc)))')
CHAR_UNITS = (("ASCII", "a"), ("1- to 4-byte", "a\u00e9\u20ac\U0001F600"))

LUA_SRC = """
function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
function sum_to(n)
  local acc = 0
  local i = 0
  while i < n do acc = acc + i; i = i + 1 end
  return acc
end
function call_loop(f, n)
  local i = 0
  while i < n do f(i); i = i + 1 end
  return i
end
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


def records_texts(target_bytes):
    """The same records as an EDN vector of maps (keyword keys) and as a JSON array of
    objects, the EDN text about `target_bytes` long. Deterministic: the record number decides
    every field."""
    statuses = ("ok", "late", "lost")
    edn, js = [], []
    size, i = 0, 0
    while size < target_bytes:
        name = f"item {i}"
        price = i * 0.25
        status = statuses[i % 3]
        tags = (i, i + 1, i + 2)
        e = (f'{{:id {i} :name "{name}" :price {price!r} :status :{status} '
             f':tags [{tags[0]} {tags[1]} {tags[2]}] :owner {{:user "u{i % 97}" :level {i % 7}}}}}')
        j = (f'{{"id": {i}, "name": "{name}", "price": {price!r}, "status": "{status}", '
             f'"tags": [{tags[0]}, {tags[1]}, {tags[2]}], '
             f'"owner": {{"user": "u{i % 97}", "level": {i % 7}}}}}')
        edn.append(e)
        js.append(j)
        size += len(e) + 1
        i += 1
    return "[" + "\n".join(edn) + "]", "[" + ",\n".join(js) + "]", i


def set_loop(module, empty, n):
    """A build of an n-entry map from Python, one `.set(i, i)` at a time on `module.empty()`,
    giving its length; None without the module."""
    try:
        mod = importlib.import_module(module)
    except ImportError:
        return None

    def run():
        m = getattr(mod, empty)()
        for i in range(n):
            m = m.set(i, i)
        return len(m)

    return run


def nested_structure(elements):
    """A list of records, each a dict with a str, an int, a float, a keyword and a list of
    three ints: 10 elements per record, counted as values and keys."""
    kw = tarvolk.Keyword("status")
    return [{"id": i, "name": f"item {i}", "price": i * 0.5, kw: tarvolk.Keyword("ok"),
             "tags": [i, i + 1, i + 2]} for i in range(elements // 10)]


# =============================================================================================
# Rows
# =============================================================================================


class Row:
    """One benchmark: tarvolk's figure beside the peer's (None without the peer)."""

    def __init__(self, label, ours, peer, goal=None):
        self.label, self.ours, self.peer, self.goal = label, ours, peer, goal

    def line(self):
        ratio = f"{self.ours / self.peer:.2f}x" if self.peer else "-"
        goal = f"<= {self.goal}" if self.goal else ""
        return (f"{self.label:<58}{shown(self.ours):>10}{shown(self.peer):>10}"
                f"{ratio:>8}  {goal}")


def measure(args):
    """Runs every benchmark, printing each row as it is measured."""
    R = args.repeat
    Lua = lua54()
    q = args.quick
    fib_n, loop_n = (25, 10 ** 6) if q else (30, 10 ** 7)
    map_n = 10 ** 5 if q else 10 ** 6
    trip_n = 10 ** 5 if q else 10 ** 6
    call_n = 10 ** 5
    edn_bytes = 880_000 if q else 8_800_000

    def emit(row):
        print(row.line(), flush=True)

    def peer(fn, count=1, expect=None):
        if fn is None:
            return None
        value, t = best(fn, R, count)
        if expect is not None:
            assert value == expect, (value, expect)
        return t

    lua = None
    if Lua is not None:
        lua = Lua()
        lua.execute(LUA_SRC)
    lg = lua.globals() if lua else None

    # ---- Start-up and the fixed cost of one evaluation --------------------------------------
    for _ in range(50):  # warm up the module (and PyPy's JIT)
        tarvolk.Engine().eval("(+ 1 2)")
    _, ours = best(tarvolk.Engine, R, 200)
    emit(Row("Engine() (standard library) vs lupa LuaRuntime()", ours,
             peer(Lua, 200), "1.0x"))
    engine = tarvolk.Engine()
    value, ours = best(lambda: engine.eval("(+ 1 2)"), R, 20_000)
    assert value == 3
    emit(Row('eval("(+ 1 2)") vs Lua eval("1+2")', ours,
             peer(lua and (lambda: lua.eval("1+2")), 20_000, 3), "0.8x"))

    # ---- Reading data ------------------------------------------------------------------------
    edn, js, n_records = records_texts(edn_bytes)
    value, ours = best(lambda: tarvolk.parse_edn(edn), R)
    assert len(value) == n_records
    theirs = peer(lambda: json.loads(js))
    emit(Row(f"parse_edn {len(edn) / 1e6:.1f} MB of records vs json.loads", ours, theirs,
             "1.0x"))
    del value, edn, js

    # ---- Compiled code -----------------------------------------------------------------------
    engine.eval(FIB_SRC)
    loop_src = LOOP_SRC.format(n=loop_n)
    expect_sum = loop_n * (loop_n - 1) // 2
    value, ours = best(lambda: engine.eval(loop_src), R)
    assert value == expect_sum
    emit(Row(f"loop/recur sum to 10^{len(str(loop_n)) - 1} vs Lua", ours,
             peer(lg and (lambda: lg.sum_to(loop_n)), 1, expect_sum), "1.0x"))
    value, ours = best(lambda: engine.eval(f"(fib {fib_n})"), R)
    emit(Row(f"fib({fib_n}) vs Lua", ours,
             peer(lg and (lambda: lg.fib(fib_n)), 1, value), "0.9x"))

    # ---- Persistent maps ---------------------------------------------------------------------
    map_src = MAP_SRC.format(n=map_n)
    value, ours = best(lambda: engine.eval(map_src), R)
    assert value == map_n
    emit(Row(f"10^{len(str(map_n)) - 1}-entry map by assoc vs immutables Map.set", ours,
             peer(set_loop("immutables", "Map", map_n), 1, map_n), "0.5x"))

    # ---- Effects -----------------------------------------------------------------------------
    engine.eval(EFFECTS_SRC)
    _, trip = best(lambda: engine.eval(f"(perform-loop {trip_n})"), R)
    _, empty = best(lambda: engine.eval(f"(empty-loop {trip_n})"), R)
    ours = max(trip - empty, 0.0) / trip_n
    theirs = None
    if lg:
        _, trip = best(lambda: lg.perform_loop(trip_n), R)
        _, empty = best(lambda: lg.empty_loop(trip_n), R)
        theirs = max(trip - empty, 0.0) / trip_n
    emit(Row("perform + resume vs a Lua coroutine round trip", ours, theirs, "1.0x"))

    # ---- The Python boundary -----------------------------------------------------------------
    engine.define_fn("f", lambda x: x)
    call_src = CALL_SRC.format(n=call_n)
    value, ours = best(lambda: engine.eval(call_src), R)
    assert value == call_n
    py_f = lambda x: x  # noqa: E731
    emit(Row("host function call from a loop vs Lua calling Python", ours / call_n,
             None if lg is None else
             peer(lambda: lg.call_loop(py_f, call_n), 1, call_n) / call_n, "held"))

    # ---- Other figures (no goal) -------------------------------------------------------------
    print()
    emit(Row("Engine.bare() vs lupa LuaRuntime()", best(tarvolk.Engine.bare, R, 200)[1],
             peer(Lua, 200)))
    expect_gen = trip_n * (trip_n - 1) // 2
    value, ours = best(lambda: engine.eval(f"(sum-generated {trip_n})"), R)
    assert value == expect_gen
    emit(Row(f"generator of 10^{len(str(trip_n)) - 1} values vs a Lua coroutine", ours,
             peer(lg and (lambda: lg.sum_generated(trip_n)), 1, expect_gen)))
    small_n = map_n // 10  # pyrsistent is slower: a tenth of the entries
    small_src = MAP_SRC.format(n=small_n)
    value, ours = best(lambda: engine.eval(small_src), R)
    assert value == small_n
    emit(Row(f"10^{len(str(small_n)) - 1}-entry map by assoc vs pyrsistent pmap.set", ours,
             peer(set_loop("pyrsistent", "pmap", small_n), 1, small_n)))
    # Growth: the time per element at 8 times the size beside the time per element at the size
    # (the peer column), so the ratio shows how far from linear a build is (best of at most 2:
    # the big builds take seconds).
    grow_n = 10 ** 5 if q else 10 ** 6
    for label, empty, step in GROWN:
        per_element = []
        for n in (grow_n, 8 * grow_n):
            src = GROW_SRC.format(empty=empty, n=n, step=step)
            value, t = best(lambda: engine.eval(src), min(R, 2))
            assert value == n
            per_element.append(t / n)
        emit(Row(f"{label}: per element at 8*10^{len(str(grow_n)) - 1} vs at "
                 f"10^{len(str(grow_n)) - 1}", per_element[1], per_element[0]))
    data = nested_structure(100_000)
    _, ours = best(lambda: engine.define("data", data), R)
    emit(Row("Python -> machine, 10^5-element structure (define)", ours, None))
    engine.define("data", data)
    value, ours = best(lambda: engine.eval("data"), R)
    assert value == data
    emit(Row("machine -> Python, 10^5-element structure (eval)", ours, None))

    # ---- Work that must grow in proportion to its input (sizes 10^4 to 10^6) ----------------
    sizes = (10 ** 4, 10 ** 5) if q else (10 ** 4, 10 ** 5, 10 ** 6)
    for label, make, py_make in DISTINCT_INPUTS:
        for n in sizes:
            rounds = R if n < 10 ** 6 else min(R, 2)
            engine.eval(f"(def xs {make.format(n=n)})")
            value, ours = best(lambda: engine.eval(DISTINCT_SRC), rounds)
            xs = py_make(n)
            expect = len(dict.fromkeys(xs))
            assert value == expect, (value, expect)
            emit(Row(f"distinct, 10^{len(str(n)) - 1} {label} vs dict.fromkeys", ours,
                     peer(lambda: len(dict.fromkeys(xs)), rounds, expect)))
    engine.eval("(def xs nil)")
    for label, unit in CHAR_UNITS:
        for n in sizes:
            rounds = R if n < 10 ** 6 else min(R, 2)
            times = n // len(unit)
            src = CHAR_LOOP_SRC.format(times=times, unit=unit)
            value, ours = best(lambda: engine.eval(src), rounds)
            assert value == times, value
            text = unit * times

            def py_loop():
                acc = 0
                for i in range(len(text)):
                    acc += 1 if text[i] == "a" else 0
                return acc
            emit(Row(f"nth over 10^{len(str(n)) - 1} {label} characters vs a Python loop", ours,
                     peer(py_loop, rounds, times)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5, help="rounds per figure (best of)")
    ap.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    args = ap.parse_args()
    print(f"{platform.python_implementation()} {platform.python_version()} on {sys.platform},"
          f" best of {args.repeat}")
    print(f"{'benchmark':<58}{'tarvolk':>10}{'peer':>10}{'ratio':>8}  goal")
    measure(args)


if __name__ == "__main__":
    main()
