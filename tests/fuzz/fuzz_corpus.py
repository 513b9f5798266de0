"""Writes the seed corpus of the hostile-input tests (tests/fuzz/fuzz_programs.cpp): every string
literal of the C++ and Python tests that looks like a program (starts with "("), one program a
line with line feeds written as \\n and backslashes as \\\\.

    python3 tests/fuzz/fuzz_corpus.py > /tmp/corpus.txt
    fuzz_programs --corpus /tmp/corpus.txt ...

With `--dir DIR` each program becomes a file of its own in DIR instead: the seed corpus of the
libFuzzer targets. It holds programs of the tests that loop without end or run for seconds, so
it seeds a run named by hand (`fuzz_eval DIR ...`) rather than build/fuzz/corpus/, which every
run of tests/fuzz/run.sh replays.
"""
import codecs
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cpp_literals(text):
    for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"', text):
        raw = m.group(1)
        try:
            yield codecs.decode(raw.encode("utf-8"), "unicode_escape").encode("latin-1").decode("utf-8")
        except (UnicodeError, ValueError):
            continue


def py_literals(text):
    pattern = r'"""(.*?)"""|\'((?:[^\'\\\n]|\\.)*)\'|"((?:[^"\\\n]|\\.)*)"'
    for m in re.finditer(pattern, text, re.S):
        yield m.group(1) or m.group(2) or m.group(3) or ""


def main():
    programs = []
    for path in sorted(glob.glob(os.path.join(ROOT, "tests/cpp/**/*.cpp"), recursive=True)):
        with open(path, encoding="utf-8", errors="replace") as f:
            programs.extend(cpp_literals(f.read()))
    for path in sorted(glob.glob(os.path.join(ROOT, "tests/python/*.py"))):
        with open(path, encoding="utf-8") as f:
            programs.extend(py_literals(f.read()))
    out_dir = sys.argv[2] if len(sys.argv) == 3 and sys.argv[1] == "--dir" else None
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
    seen = set()
    for p in programs:
        if not p.strip().startswith("(") or p in seen:
            continue
        seen.add(p)
        if out_dir:
            with open(os.path.join(out_dir, "t%05d" % len(seen)), "w", encoding="utf-8") as f:
                f.write(p)
        else:
            sys.stdout.write(p.replace("\\", "\\\\").replace("\n", "\\n") + "\n")


if __name__ == "__main__":
    main()
