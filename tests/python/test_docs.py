"""Runs every example of README.md and docs/*.md, so the documentation cannot drift from the
module. The fenced blocks follow these conventions:

- ```pycon: a Python session (`>>> ` and `... ` prompts, then the expected output), checked by
  doctest, which compares the `repr` of each result, so its exact type counts (2 is not 2.0,
  a list is not a tuple, a Keyword is not a str); the blocks of one file share their names,
  in order.
- ```python: a Python script, run as it stands; when the next block is an ```output block, what
  the script prints must be exactly that text.
- ```tarvolk: language source. Forms run in one engine per file, in order. A form may be
  followed by comment lines that state what it gives:
      ;; => VALUE       the value as `pr-str` prints it. The two texts are compared read back
                      with the kind of every part kept: a list is not a vector, 2500 is not
                      2500.0, :a is not "a"; only the order of map entries and set members, the
                      commas and the spelling of string escapes may differ
      ;; prints: TEXT   one line the form prints (in order, all of them)
      ;; error: TEXT    the form fails with an error whose message contains TEXT
  Forms with none of these only have to run without an error.
- ```sh: shell commands (installing the module), the one kind that is not run.
A block right after the line `<!-- CPython only -->` runs only on CPython (PyPy runs no signal
handler while an evaluation runs, so the interruption examples would never stop there). A
```pycon block right after `<!-- run under a 2 GiB address-space limit -->` runs in a child
interpreter under that limit, so its memory budget is 1024 MiB whatever the machine, with only
`tarvolk` and a new `engine` defined.
"""
import contextlib
import ctypes
import doctest
import io
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import tarvolk
from conftest import IS_PYPY, child_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC_FILES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^```(\w*)\s*\n(.*?)^```\s*$", re.M | re.S)


CPYTHON_ONLY = "<!-- CPython only -->"
LIMITED = "<!-- run under a 2 GiB address-space limit -->"
RUN_KINDS = {"tarvolk", "pycon", "python"}
NOT_RUN_KINDS = {"sh"}


def blocks(path):
    """(kind, text, line, note) of each fenced block to run here, in order; the note is the
    line before the block when it is a marker comment, else ""."""
    text = path.read_text(encoding="utf-8")
    out = []
    for m in FENCE.finditer(text):
        before = text[:m.start()].rstrip().rsplit("\n", 1)[-1].strip()
        if IS_PYPY and before == CPYTHON_ONLY:
            continue
        note = before if before.startswith("<!--") else ""
        out.append((m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1, note))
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


DELIMITERS = set('"()[]{},;`~') | {" ", "\t", "\n", "\r"}


def skip_string(text, i):
    """The offset after the string or regex literal whose opening quote is at i."""
    i += 1
    while text[i] != '"':
        i += 2 if text[i] == "\\" else 1
    return i + 1


def token_end(text, i):
    while i < len(text) and text[i] not in DELIMITERS:
        i += 1
    return i


def last_form_start(source):
    """The offset where the last top-level form of the source begins. Quote characters and
    the dispatch character `#` belong to the form they stand before."""
    i, depth, start, prefixed = 0, 0, 0, False
    while i < len(source):
        c = source[i]
        if c in " \t\n\r,":
            i += 1
            continue
        if c == ";":
            i = source.find("\n", i)
            i = len(source) if i < 0 else i
            continue
        if depth == 0 and c not in ")]}" and not prefixed:
            start = i
        prefixed = False
        if c in "'`@~":
            prefixed = depth == 0
            i += 2 if source.startswith("~@", i) else 1
        elif c == '"':
            i = skip_string(source, i)
        elif c in "([{":
            depth, i = depth + 1, i + 1
        elif c in ")]}":
            depth, i = depth - 1, i + 1
        elif source.startswith(("#{", "#("), i):
            depth, i = depth + 1, i + 2
        elif source.startswith(('#"', '#x"'), i):
            i = skip_string(source, source.index('"', i))
        else:
            i = token_end(source, i)
    return start


def eval_printing_last(engine, source):
    """Evaluates the source and returns the readable form of its last value: the forms before
    the last run as they stand, the last one as the argument of `pr-str`."""
    start = last_form_start(source)
    if source[:start].strip():
        engine.eval(source[:start])
    return engine.eval(f"(pr-str {source[start:]}\n)")


ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\"}
CLOSERS = {"(": ")", "[": "]", "{": "}", "#{": "}"}


def readable(text):
    """Reads printed data back into a tuple of (kind, ...) items that keeps what the printed
    form shows: numbers and symbols as their text, strings unescaped, lists apart from
    vectors. Map entries and set members are compared as sets, since their printed order
    depends on hashing; a data-type instance (`#Type/Variant{...}`) keeps its field order."""
    items, stack, i = [], [], 0
    while i < len(text):
        c = text[i]
        if c in " \t\n\r,":
            i += 1
        elif c in "([{" or text.startswith("#{", i):
            opener = "#{" if c == "#" else c
            stack.append((items, opener, None))
            items, i = [], i + len(opener)
        elif c == "#" and text[i + 1:i + 2] == '"':
            end = skip_string(text, i + 1)
            items.append(("regex", text[i + 2:end - 1]))
            i = end
        elif c == "#" and text[token_end(text, i):token_end(text, i) + 1] == "{":
            end = token_end(text, i)
            stack.append((items, "{", text[i:end]))
            items, i = [], end + 1
        elif c in ")]}":
            outer, opener, tag = stack.pop()
            assert CLOSERS[opener] == c, f"unbalanced printed text: {text}"
            if tag is not None:
                outer.append(("variant", tag, tuple(items)))
            elif opener == "(":
                outer.append(("list", tuple(items)))
            elif opener == "[":
                outer.append(("vector", tuple(items)))
            elif opener == "{":
                outer.append(("map", frozenset(zip(items[::2], items[1::2]))))
            else:
                outer.append(("set", frozenset(items)))
            items, i = outer, i + 1
        elif c == '"':
            end, chars, j = skip_string(text, i), [], i + 1
            while j < end - 1:
                if text[j] == "\\":
                    if text[j + 1] == "u":
                        chars.append(chr(int(text[j + 2:j + 6], 16)))
                        j += 6
                        continue
                    chars.append(ESCAPES[text[j + 1]])
                    j += 2
                else:
                    chars.append(text[j])
                    j += 1
            items.append(("string", "".join(chars)))
            i = end
        else:
            end = max(token_end(text, i), i + 1)
            items.append(("atom", text[i:end]))
            i = end
    assert not stack, f"unbalanced printed text: {text}"
    return tuple(items)


def run_language_block(engine, capfd, source, where):
    for src, marks in steps(source):
        printed_text(capfd)
        expected_error = [t for m, t in marks if m == "error:"]
        if expected_error:
            with pytest.raises(tarvolk.TarvolkError) as info:
                engine.eval(src)
            assert expected_error[0] in str(info.value), f"{where}: {src}"
            continue
        expected_values = [t for m, t in marks if m == "=>"]
        try:
            shown = eval_printing_last(engine, src) if expected_values else engine.eval(src)
        except tarvolk.TarvolkError as error:
            pytest.fail(f"{where}: {src}\n  failed: {error}")
        printed = [t for m, t in marks if m == "prints:"]
        if printed:
            assert printed_text(capfd).rstrip("\n").split("\n") == printed, f"{where}: {src}"
        for text in expected_values:
            assert readable(shown) == readable(text), f"{where}: {src}\n  gave {shown}"


# ---------------------------------------------------------------------------------------------
# Session blocks that run in a child under an address-space limit

LIMITED_CHILD = """
    import doctest, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    import tarvolk
    names = {"tarvolk": tarvolk, "engine": tarvolk.Engine()}
    test = doctest.DocTestParser().get_doctest(sys.argv[1], names, sys.argv[2], sys.argv[2], 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    sys.exit(1 if runner.run(test).failed else 0)
"""


def run_limited_session(text, where):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(LIMITED_CHILD), text, where],
                           capture_output=True, env=child_env(), timeout=600)
    assert child.returncode == 0, (child.stdout + child.stderr).decode()[-4000:]


# ---------------------------------------------------------------------------------------------
# The test: one per documentation file

@pytest.mark.parametrize("name", doc_ids())
def test_documentation_examples_run(name, capfd):
    path = ROOT / name
    found = blocks(path)
    engine = tarvolk.Engine()
    names = {"__name__": "__doc_examples__"}
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for i, (kind, text, line, note) in enumerate(found):
        where = f"{name}:{line}"
        if kind == "tarvolk":
            run_language_block(engine, capfd, text, where)
        elif kind == "pycon" and note == LIMITED:
            run_limited_session(text, where)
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
        kinds = {kind for kind, _, _, _ in blocks(ROOT / name)}
        assert kinds & RUN_KINDS, name


def test_every_block_is_run_or_a_shell_command():
    """The README says which blocks are not run: only shell commands, and an ```output block
    only as what the script before it prints."""
    for name in doc_ids():
        found = blocks(ROOT / name)
        for i, (kind, _, line, note) in enumerate(found):
            where = f"{name}:{line}"
            if kind == "output":
                assert i > 0 and found[i - 1][0] == "python", where
            else:
                assert kind in RUN_KINDS | NOT_RUN_KINDS, where
            assert note in ("", CPYTHON_ONLY, LIMITED), where
            assert note != LIMITED or kind == "pycon", where


# ---------------------------------------------------------------------------------------------
# The comparison itself: what it must tell apart, and what it must not

@pytest.mark.parametrize("printed, expected, same", [
    ("(1 2)", "[1 2]", False),
    ("2500", "2500.0", False),
    (":a", '"a"', False),
    ("[1 (2)]", "[1 [2]]", False),
    ("#Shape/Rect{w: 2, h: 3}", "#Shape/Rect{h: 3, w: 2}", False),
    ("{:a 1 :b [2]}", "{:b [2], :a 1}", True),
    ("#{1 :k}", "#{:k 1}", True),
    ('"a\nb \\"q\\""', '"a\\nb \\"q\\""', True),
])
def test_printed_values_compare_by_kind(printed, expected, same):
    assert (readable(printed) == readable(expected)) is same


@pytest.mark.parametrize("source, last", [
    ("(def x 1)\n(+ x 1)", "(+ x 1)"),
    ("(reset! c 10)\n@c", "@c"),
    ("'(1 2)", "'(1 2)"),
    ('(f "a)") ; ( not a form\n#{1}', "#{1}"),
    ('(def p 1) #x"/a(" ', '#x"/a(" '),
])
def test_last_form_is_found(source, last):
    assert source[last_form_start(source):] == last
