"""The module's type stub (embed/tarvolk.pyi, installed beside the module) states exactly the
surface the built module has: mypy's stubtest compares the two."""
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import IS_PYPY

STUB_DIR = pathlib.Path(__file__).resolve().parents[2] / "embed"


@pytest.mark.skipif(IS_PYPY or importlib.util.find_spec("mypy") is None,
                    reason="stubtest runs on CPython with mypy installed")
def test_stub_matches_the_module():
    env = dict(os.environ, MYPYPATH=str(STUB_DIR), PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarvolk"], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr


def test_stub_is_shipped_with_its_marker():
    assert (STUB_DIR / "tarvolk.pyi").is_file() and (STUB_DIR / "py.typed").is_file()
