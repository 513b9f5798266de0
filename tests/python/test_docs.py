"""Runs every example of README.md and docs/*.md, so the documentation cannot drift from the
module. The fenced blocks follow three conventions:

- ```pycon: a Python session (`>>> ` and `... ` prompts, then the expected output), checked by
  doctest; the blocks of one file share their names, in order.
- ```python: a Python script, run as it stands; when the next block is an ```output block, what
  the script prints must be exactly that text.
- ```tarvolk: language source. Forms run in one engine per file, in order. A form may be
  followed by comment lines that state what it gives:
      ;; => VALUE       the value, written as data text (compared after parse_edn)
      ;; prints: TEXT   one line the form prints (in order, all of them)
      ;; error: TEXT    the form fails with an error whose message contains TEXT
  Forms with none of these only have to run without an error.
Other fences (```sh, ```text ...) are not run. A block right after the line
`<!-- CPython only -->` runs only on CPython (PyPy runs no signal handler while an evaluation
runs, so the interruption examples would never stop there).
"""
import contextlib
import ctypes
import doctest
import io
import pathlib
import re

import pytest

import tarvolk
from conftest import IS_PYPY

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC_FILES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^```(\w*)\s*\n(.*?)^```\s*$", re.M | re.S)


CPYTHON_ONLY = "<!-- CPython only -->"


def blocks(path):
    """(kind, text, line) of each fenced block to run here, in order."""
    text = path.read_text(encoding="utf-8")
    out = []
    for m in FENCE.finditer(text):
        before = text[:m.start()].rstrip().rsplit("\n", 1)[-1]
        if IS_PYPY and before.strip() == CPYTHON_ONLY:
            continue
        out.append((m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1))
    return out


def doc_ids():
    return [str(p.relative_to(ROOT)) for p in DOC_FILES if p.exists()]


# ---------------------------------------------------------------------------------------------
# Language blocks

MARK = re.compile(r"^;;\s*(=>|prints:|error:)\s?(.*)$")


def steps(source):
    """Splits a language block into (source, [(mark, text)]) steps: the source up to a run of
    marker lines, and those markers."""
    out, src, marks = [], [], []
    for line in source.splitlines():
        m = MARK.match(line.strip())
        if m:
            marks.append((m.group(1), m.group(2).rstrip()))
            continue
        if marks:
            out.append(("\n".join(src), marks))
            src, marks = [], []
        src.append(line)
    if marks or "".join(src).strip():
        out.append(("\n".join(src), marks))
    return out


LIBC = ctypes.CDLL(None)


def printed_text(capfd):
    """What the program wrote to standard output since the last call."""
    LIBC.fflush(None)
    return capfd.readouterr().out


def run_language_block(engine, capfd, source, where):
    for src, marks in steps(source):
        printed_text(capfd)
        expected_error = [t for m, t in marks if m == "error:"]
        if expected_error:
            with pytest.raises(tarvolk.TarvolkError) as info:
                engine.eval(src)
            assert expected_error[0] in str(info.value), f"{where}: {src}"
            continue
        try:
            value = engine.eval(src)
        except tarvolk.TarvolkError as error:
            pytest.fail(f"{where}: {src}\n  failed: {error}")
        printed = [t for m, t in marks if m == "prints:"]
        if printed:
            assert printed_text(capfd).rstrip("\n").split("\n") == printed, f"{where}: {src}"
        for mark, text in marks:
            if mark == "=>":
                assert value == tarvolk.parse_edn(text), f"{where}: {src}\n  gave {value!r}"


# ---------------------------------------------------------------------------------------------
# The test: one per documentation file

@pytest.mark.parametrize("name", doc_ids())
def test_documentation_examples_run(name, capfd):
    path = ROOT / name
    found = blocks(path)
    engine = tarvolk.Engine()
    names = {"__name__": "__doc_examples__"}
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for i, (kind, text, line) in enumerate(found):
        where = f"{name}:{line}"
        if kind == "tarvolk":
            run_language_block(engine, capfd, text, where)
        elif kind == "pycon":
            test = doctest.DocTestParser().get_doctest(text, names, where, name, line)
            out = io.StringIO()
            result = runner.run(test, out=out.write, clear_globs=False)
            assert result.failed == 0, out.getvalue()
            names.update(test.globs)  # doctest runs on a copy
        elif kind == "python":
            buffer = io.StringIO()
            with contextlib.redirect_stdout(buffer):
                exec(compile(text, where, "exec"), dict(names))
            if i + 1 < len(found) and found[i + 1][0] == "output":
                assert buffer.getvalue() == found[i + 1][1], where


def test_every_documentation_file_has_examples():
    for name in doc_ids():
        kinds = {kind for kind, _, _ in blocks(ROOT / name)}
        assert kinds & {"tarvolk", "pycon", "python"}, name
