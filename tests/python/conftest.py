"""Shared helpers for the Python tests of the tarvolk module."""
import os
import platform

import pytest
import tarvolk

IS_PYPY = platform.python_implementation() == "PyPy"

# PyPy's C-API emulation runs no Python signal handler from PyErr_CheckSignals while an
# extension function runs (the handler runs once the call has returned), and a signal did not
# stop a loop of Python callbacks there either.
needs_signal_checks = pytest.mark.skipif(
    IS_PYPY, reason="PyPy runs no signal handler from PyErr_CheckSignals inside a C call")


# The source of a child interpreter's readings of its own memory, in KiB: peak_kib(), its peak
# resident memory, and resident_kib(), what it holds now. getrusage's ru_maxrss would not do for
# the peak: a process started from another carries the peak of the one that started it (the
# kernel keeps it across exec), so in a long test run a child's figure would be that of the test
# process. VmHWM belongs to the child's own memory, made at exec.
CHILD_MEMORY = """
def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])

def peak_kib():
    try:
        return _status_kib("VmHWM:")
    except OSError:
        import resource
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

def resident_kib():
    return _status_kib("VmRSS:")
"""


def child_env():
    """The environment of a child interpreter that imports the same tarvolk module as this one."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.dirname(tarvolk.__file__),
                                                    env.get("PYTHONPATH", "")] if p)
    return env

# Class properties that PyPy's C-API emulation does not enforce for extension types.
pypy_cannot_enforce = pytest.mark.skipif(
    IS_PYPY, reason="PyPy's cpyext does not enforce this property of extension types")


def siphash13(data: bytes, k0: int = 0, k1: int = 0) -> int:
    """Reference SipHash-1-3 (64-bit result), written from the algorithm's definition."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def sip_round():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask
        v1 = rotl(v1, 13) ^ v0
        v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask
        v3 = rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & mask
        v3 = rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & mask
        v1 = rotl(v1, 17) ^ v2
        v2 = rotl(v2, 32)

    n = len(data)
    end = n - n % 8
    for i in range(0, end, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        sip_round()
        v0 ^= m
    last = ((n & 0xFF) << 56) | int.from_bytes(data[end:], "little")
    v3 ^= last
    sip_round()
    v0 ^= last
    v2 ^= 0xFF
    for _ in range(3):
        sip_round()
    return v0 ^ v1 ^ v2 ^ v3
