"""Writes the seed corpus of the hostile-input driver (bench/fuzz_driver.cpp): every string
literal of the C++ and Python tests that looks like a program (starts with "("), one program a
line with line feeds written as \\n and backslashes as \\\\.

    python3 bench/fuzz_corpus.py > /tmp/corpus.txt
    bench_fuzz_driver --corpus /tmp/corpus.txt ...
"""
import codecs
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
    seen = set()
    for p in programs:
        if not p.strip().startswith("(") or p in seen:
            continue
        seen.add(p)
        sys.stdout.write(p.replace("\\", "\\\\").replace("\n", "\\n") + "\n")


if __name__ == "__main__":
    main()
