"""Helpers shared by the Python benchmarks: best-of-N timing and the Lua runtimes of the
`lupa` package, when it is installed."""
import time


def best(fn, repeat, clock=time.perf_counter):
    """fn's last result and its best time in seconds over `repeat` runs: wall time, or what
    `clock` measures (time.process_time for processor time)."""
    result, times = None, []
    for _ in range(repeat):
        t0 = clock()
        result = fn()
        times.append(clock() - t0)
    return result, min(times)


def lua_runtimes(*sources):
    """(label, runtime) for each of Lua 5.4 and LuaJIT 2.1 that lupa provides, each with
    `sources` executed; empty without lupa."""
    try:
        import lupa  # noqa: F401
    except ImportError:
        return []
    found = []
    for label, module in (("Lua 5.4", "lua54"), ("LuaJIT 2.1", "luajit21")):
        try:
            mod = __import__("lupa." + module, fromlist=["LuaRuntime"])
        except ImportError:
            continue
        rt = mod.LuaRuntime()
        for source in sources:
            rt.execute(source)
        found.append((label, rt))
    return found
