"""Runaway programs against the memory budget, in a child process under a 2 GiB address-space
limit (a budget of 1024 MiB), so that they cannot take the machine's memory."""
import json
import os
import subprocess
import sys
import textwrap

import pytest
import tarvolk

from conftest import IS_PYPY

LIMIT = 2 << 30
MESSAGE = "memory limit reached: 1024 MiB"

RUNAWAY = [
    "(count (repeat 10000000000 1))",
    "(vec (range 10000000000))",
    '(loop [s "abc"] (recur (str s s)))',
    "(loop [m {} i 0] (recur (assoc m i (vec (range 1000))) (inc i)))",
]

CHILD = """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import tarvolk
    e = tarvolk.Engine()
    out = []
    for src in json.loads(sys.argv[1]):
        caught = e.eval("(with-handler [exn] " + src + " :handle (raise [e k] (:message e)))")
        after = e.eval("(count (into [] (range 1000)))")
        try:
            e.eval(src)
            uncaught = None
        except tarvolk.EvalError as err:
            uncaught = str(err)
        out.append([caught, after, uncaught, e.eval("(+ 1 2)")])
    print(json.dumps(out))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer cannot run under an address-space limit")
def test_runaway_programs_fail_with_a_catchable_error_and_the_engine_goes_on():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.dirname(tarvolk.__file__),
                                                    env.get("PYTHONPATH", "")] if p)
    code = textwrap.dedent(CHILD.format(limit=LIMIT))
    child = subprocess.run([sys.executable, "-c", code, json.dumps(RUNAWAY)],
                           capture_output=True, env=env, timeout=600)
    if IS_PYPY and child.returncode != 0 and b"MemoryError" in child.stderr:
        pytest.skip("PyPy does not start under this address-space limit")
    assert child.returncode == 0, child.stderr.decode()[-2000:]
    results = json.loads(child.stdout)
    for src, (caught, after, uncaught, later) in zip(RUNAWAY, results):
        assert caught == "Value error: " + MESSAGE, src
        assert after == 1000, src
        assert uncaught == "Value error: " + MESSAGE, src
        assert later == 3, src
