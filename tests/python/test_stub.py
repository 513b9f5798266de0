"""The module's type stub (embed/tarvolk.pyi) states exactly the surface the built module has
(mypy's stubtest compares the two), and an install ships it where type checkers look for the
stubs of a single-file module: the stub-only package tarvolk-stubs beside the module."""
import importlib.util
import os
import pathlib
import site
import subprocess
import sys
import venv

import pytest

import tarvolk
from conftest import IS_PYPY

STUB_DIR = pathlib.Path(__file__).resolve().parents[2] / "embed"

needs_mypy = pytest.mark.skipif(IS_PYPY or importlib.util.find_spec("mypy") is None,
                                reason="mypy runs on CPython with mypy installed")


@needs_mypy
def test_stub_matches_the_module():
    env = dict(os.environ, MYPYPATH=str(STUB_DIR), PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarvolk"], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr


def run_ok(*cmd):
    done = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def fresh_environment(tmp_path):
    """A new environment without pip (nothing in its site-packages): its Python and that
    directory."""
    venv.create(tmp_path / "env", with_pip=False)
    python = tmp_path / "env" / "bin" / "python"
    purelib = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                             capture_output=True, text=True, check=True).stdout.strip()
    return python, pathlib.Path(purelib)


def installed_python(tmp_path):
    """A Python that has tarvolk installed the way a user gets it, and the top-level names the
    install put into its site-packages (None when that directory holds other things too).

    The wheel named by TARVOLK_WHEEL (`make python-test` builds one) goes into a fresh
    environment with pip. Without it, a module imported from a CMake build tree is installed from
    there by its install rules, the ones the wheel is made from; a module imported from an
    installed site-packages is checked where it is."""
    wheel = os.environ.get("TARVOLK_WHEEL")
    module_dir = pathlib.Path(tarvolk.__file__).resolve().parent
    cache = module_dir / "CMakeCache.txt"
    if wheel:
        python, purelib = fresh_environment(tmp_path)
        run_ok(sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-deps",
            "--no-index", wheel)
    elif cache.is_file():
        cmake = next(line.split("=", 1)[1] for line in cache.read_text().splitlines()
                     if line.startswith("CMAKE_COMMAND:"))
        python, purelib = fresh_environment(tmp_path)
        run_ok(cmake, "--install", module_dir, "--prefix", purelib)
    elif str(module_dir) in map(str, site.getsitepackages() + [site.getusersitepackages()]):
        return sys.executable, None
    else:
        pytest.skip(f"tarvolk at {module_dir} comes from neither a CMake build nor an installed "
                    "site-packages, and TARVOLK_WHEEL names no wheel")
    return python, {p.name for p in purelib.iterdir() if not p.name.endswith(".dist-info")}


# One deliberately wrong call among right ones: reported only when mypy reads the stub (an
# unresolved import makes everything Any and reports the import instead).
TYPED_SCRIPT = """\
import tarvolk

engine = tarvolk.Engine()
effect: int | None = engine.effect_id("console")
engine.define("answer", val=42)
engine.eval(42)
"""


@needs_mypy
def test_mypy_finds_the_installed_stub(tmp_path):
    python, installed = installed_python(tmp_path)
    if installed is not None:
        assert installed == {pathlib.Path(tarvolk.__file__).name, "tarvolk-stubs"}
    work = tmp_path / "work"
    work.mkdir()
    (work / "script.py").write_text(TYPED_SCRIPT)
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    done = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", python,
                           "--cache-dir", os.devnull, "--no-error-summary", "script.py"],
                          cwd=work, env=env, capture_output=True, text=True, timeout=600)
    assert done.stdout.splitlines() == [
        'script.py:6: error: Argument 1 to "eval" of "Engine" has incompatible type "int"; '
        'expected "str"  [arg-type]'], done.stdout + done.stderr
    assert done.returncode == 1
