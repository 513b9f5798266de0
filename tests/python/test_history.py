"""What one engine keeps from the history of its evaluations, row by row in child processes (the
memory tests' style: resident memory read by the child itself, time as CPU time per evaluation
at two points of one run): effects defined again and again, macros defined without end, source
names, and data types up to their limit."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import CHILD_MEMORY, child_env

HISTORY_CHILD = """
    import gc, json, sys, time
    import tarvolk

    def resident_mib():
        gc.collect()
        return resident_kib() / 1024

    def steady(i):
        # PyPy keeps the room its heap took between two collections: collected this often, its
        # own garbage stays as small as at the marks.
        if i % 10_000 == 0:
            gc.collect()

    def per_eval(engine, src, n):
        # Best of five rounds: CPU seconds per evaluation.
        best = None
        for _ in range(5):
            t = time.process_time()
            for _ in range(n):
                engine.eval(src)
            spent = (time.process_time() - t) / n
            best = spent if best is None else min(best, spent)
        return best

    def effect_redefined(n):
        # Resident memory after a fifth of the definitions and after all of them.
        e = tarvolk.Engine()
        src = "(def Store (effect (put [k v])))"
        marks = []
        for i in range(1, n + 1):
            e.eval(src)
            steady(i)
            if i in (n // 5, n):
                marks.append(resident_mib())
        performed = e.eval("(with-handler [Store] (Store/put 1 2) :handle (put [k v r] (r v)))")
        return marks + [performed]

    def macros(counts):
        # (when true 1) in a fresh engine and after `defined` defmacros; then one new macro per
        # evaluation, `new` of them, timed over the first tenth and the last.
        defined, new = counts
        e = tarvolk.Engine()
        fresh = per_eval(e, "(when true 1)", 2000)
        for i in range(defined):
            e.eval("(defmacro m%d [x] x)" % i)
        after = per_eval(e, "(when true 1)", 2000)
        tenth = new // 10
        spans = []
        t = time.process_time()
        for i in range(new):
            e.eval("(defmacro fresh%d [x] (list 'inc x)) (fresh%d %d)" % (i, i, i))
            if (i + 1) % tenth == 0:
                now = time.process_time()
                spans.append((now - t) / tenth)
                t = now
        return [fresh, after, spans[0], spans[-1], e.eval("[(m0 1) (fresh0 1) (when true 1)]")]

    def source_names(n):
        # n evaluations under one name, then n under distinct names of 16 characters: resident
        # memory after a fifth of the distinct ones and after all. (PyPy's own memory settles
        # over the first 10^5 or so calls of any kind: the first n are those.)
        e = tarvolk.Engine()
        for i in range(1, n + 1):
            e.eval_with_source("(+ 1 2)", "pricing-rules.tv")
            steady(i)
        marks = []
        for i in range(1, n + 1):
            e.eval_with_source("(+ 1 2)", "request-%08d" % i)
            steady(i)
            if i in (n // 5, n):
                marks.append(resident_mib())
        return marks + [e.eval_with_source("(+ 1 2)", "pricing-rules.tv")]

    def data_types(rules):
        # The rules text reloaded until its defdata fails, then again; the engine afterwards.
        e = tarvolk.Engine()
        before = resident_mib()
        loaded = 0
        errors = []
        while len(errors) < 2:
            try:
                e.eval(rules)
                loaded += 1
            except tarvolk.CompileError as err:
                errors.append(str(err))
        grown = resident_mib() - before
        after = [e.eval("(match (verdict 5) (Allow r) (name r) _ nil)"),
                 e.eval("(match (Deny :x) (Deny r) (name r) _ nil)"),
                 e.eval("(do (def E (effect (op []))) (defn twice [x] (* 2 x)) (twice 21))")]
        return [loaded, errors, grown * (1 << 20) / loaded, after]

    kind, arg = json.loads(sys.argv[1])
    print(json.dumps(globals()[kind](arg)))
"""

DATA_TYPE_RULES = ("(defdata Verdict (Allow [reason]) (Deny [reason]))"
                   " (defn verdict [x] (if (< x 10) (Allow :small) (Deny :large)))")
LIMIT_ERROR = "compile error: limit reached: too many data types (max 65536)"


def effects_flat(r):
    # Defining an effect again left an index entry behind for good: 36 bytes a definition.
    at_fifth, at_end, performed = r
    return at_end - at_fifth < 4 and performed == 2


def macros_cost_the_same(r):
    # Every expansion copied every macro closure into the roots: 3.5 us became 120 us after
    # 20,000 defmacros, and a new macro per evaluation went from 93 to 1,342 us over 10^5.
    fresh, after, first_tenth, last_tenth, answers = r
    return after <= 2 * fresh and last_tenth <= 2.5 * first_tenth and answers == [1, 2, 1]


def source_names_as_documented(r):
    # Each distinct name stays, taking its length and some 35 bytes (the docs' figure, within
    # twice).
    at_fifth, at_end, answer = r
    per_name = (at_end - at_fifth) * (1 << 20) / 160_000
    return per_name < 2 * (16 + 35) and answer == 3


def data_types_to_their_limit(r):
    loaded, errors, per_load, after = r
    # The library registers one type of its own; each reload a few hundred bytes.
    return (loaded == 65_535 and errors == [LIMIT_ERROR, LIMIT_ERROR] and per_load < 1024
            and after == ["small", "x", 42])


HISTORY_ROWS = [
    ("effect-redefined-500000-times", "effect_redefined", 500_000, effects_flat),
    ("macros", "macros", [20_000, 100_000], macros_cost_the_same),
    ("source-names", "source_names", 200_000, source_names_as_documented),
    ("data-types-to-their-limit", "data_types", DATA_TYPE_RULES, data_types_to_their_limit),
]


@pytest.mark.parametrize("kind, arg, check", [row[1:] for row in HISTORY_ROWS],
                         ids=[row[0] for row in HISTORY_ROWS])
def test_an_engine_keeps_what_its_history_needs(kind, arg, check):
    code = CHILD_MEMORY + textwrap.dedent(HISTORY_CHILD)
    child = subprocess.run([sys.executable, "-c", code, json.dumps([kind, arg])],
                           capture_output=True, env=child_env(), timeout=600)
    assert child.returncode == 0, child.stderr.decode()[-2000:]
    result = json.loads(child.stdout)
    assert check(result), result
