"""Data types seen from Python: defdata constructors, zero-field singletons, variant and type
predicates, field reads by keyword, variant patterns in match, variant destructuring in let,
redeclaration, width limits, and the exact compile errors."""
import re

import pytest

import tarvolk

Engine = tarvolk.Engine
K = tarvolk.Keyword

TYPES = """
(defdata Opt (None) (Some [x]))
(defdata Shape (Circle [r]) (Rect [w h]))
"""


@pytest.fixture
def bare():
    engine = Engine.bare()
    engine.eval(TYPES)
    return engine


@pytest.mark.parametrize("src, expected", [
    ("(defdata ReduceSignal (Reduced [value]))", None),
    ("(do (defdata RS (Red [value])) (:value (Red 5)))", 5),
    # predicates: variant, whole type, anything else
    ("[(Some? (Some 1)) (Opt? (Some 1)) (Opt? (None)) (None? (None))]", [True] * 4),
    ("[(Opt? 5) (Some? (None)) (None? None) (Opt? nil) (Some? [1]) (Opt? (Circle 1))]",
     [False] * 6),
    # a zero-field variant is one instance; the bare name is its constructor function
    ("(= (None) (None))", True),
    ("(None? None)", False),
    # instances compare by content
    ("(= (Some [1 2]) (Some [1 2]))", True),
    ("(= (Some 1) (Some 2))", False),
    ("(= (Rect 1 2) (Rect 1 2))", True),
    # fields by keyword; assoc rebuilds an instance of the same variant
    ("[(:w (Rect 2 3)) (:h (Rect 2 3))]", [2, 3]),
    ("(:missing (Rect 2 3))", None),
    ("(:w (assoc (Rect 1 2) :w 5))", 5),
    ("(Rect? (assoc (Rect 1 2) :w 5))", True),
    # instances as map keys and set members
    ("(get {(Some 1) :a} (Some 1))", K("a")),
    ("(contains? #{(None)} (None))", True),
    # printed forms
    ("(pr-str (Some [1 \"a\"]))", "#Opt/Some{x: [1 \"a\"]}"),
    ("(pr-str (None))", "#Opt/None"),
    # match on variants, nested, with fallbacks
    ("(match (Rect 2 3) (Circle r) r (Rect w h) (* w h))", 6),
    ("(match (Circle 2) (Circle r) r (Rect w h) (* w h))", 2),
    ("(match (None) (Some v) v (None) :none)", K("none")),
    ("(match 5 (Some v) v _ :other)", K("other")),
    ("(match (Some (Some 2)) (Some (Some x)) x _ 0)", 2),
    ("(match (Some (None)) (Some (Some x)) x (Some (None)) :inner-none)", K("inner-none")),
    ("(match (Some [1 2]) (Some [a b]) (+ a b))", 3),
    ("(match (Some 1) (Some 2) :two (Some n) n)", 1),
    # multi-clause functions over variants
    ("(do (defn area ([(Circle r)] (* 3 r r)) ([(Rect w h)] (* w h))) [(area (Circle 1)) (area (Rect 2 5))])",
     [3, 10]),
    # let destructuring
    ("(let [(Some v) (Some 4)] v)", 4),
    ("(let [(Rect w h) (Rect 2 3)] [h w])", [3, 2]),
    ("(let [(Some [a b]) (Some [1 2])] b)", 2),
    # the type is known as soon as its defdata is compiled
    ("(do (defdata T3 (B [x])) (match (B 1) (B y) y))", 1),
    ("(do (defdata T4 (B4 [x])) (let [(B4 y) (B4 7)] y))", 7),
    # odd but accepted declarations
    ("(do (defdata Empty) [(Empty? 1) (Empty? nil)])", [False, False]),
    ("(do (defdata Foo (Foo [x])) [(Foo? (Foo 1)) (Foo? 2)])", [True, False]),
    ("(do (defdata Twice (P [a a])) (:a (P 1 2)))", 2),
    ("(do (defdata Extra (A [x] extra)) (:x (A 1)))", 1),
    ("(do (defdata ns/Named (ns/V [ns/f])) [(V? (V 1)) (Named? (V 1)) (:f (V 1))])",
     [True, True, 1]),
])
def test_values(bare, src, expected):
    assert bare.eval(src) == expected


def test_instances_leave_the_machine_as_labels(bare):
    assert isinstance(bare.eval("(Some 1)"), str)
    assert isinstance(bare.eval("(None)"), str)


def test_constructors_are_functions(bare):
    assert bare.eval("(map :x (map Some [1 2 3]))") == [1, 2, 3]
    assert bare.eval("(count (filter Some? [(Some 1) (None) 3 (Some 2)]))") == 2


def test_redeclaration_makes_a_new_type(bare):
    bare.eval("(def a0 (Some 1))")
    bare.eval("(def n0 (None))")
    bare.eval("(defdata Opt (None) (Some [x]))")
    assert bare.eval("[(Some? a0) (Opt? a0) (None? n0)]") == [False, False, False]
    assert bare.eval("[(Some? (Some 1)) (= n0 (None))]") == [True, False]
    # the old instance still reads its fields
    assert bare.eval("(:x a0)") == 1


def test_a_rejected_form_registers_nothing(bare):
    with pytest.raises(tarvolk.CompileError):
        bare.eval("(defdata T5 (C5 [x]) (D5 3))")
    for name in ("C5", "C5?", "T5?"):
        with pytest.raises(tarvolk.EvalError, match="^" + re.escape(f"Undefined variable: {name}") + "$"):
            bare.eval(f"({name} 1)")
    with pytest.raises(tarvolk.CompileError):
        bare.eval("(match 1 (C5 x) x)")


def test_types_survive_a_form_that_fails_later(bare):
    with pytest.raises(tarvolk.EvalError):
        bare.eval("(do (defdata Kept (K1 [x])) (/ 1 0))")
    # the constructor global was not defined (the form did not run to it) but patterns know it
    assert bare.eval("(match 3 (K1 x) x _ :no)") == K("no")


@pytest.mark.parametrize("src, message", [
    ("(Rect 1)", "Value error: Wrong number of arguments (1), function expects [2]"),
    ("(Some 1 2)", "Value error: Wrong number of arguments (2), function expects [1]"),
    ("(None 1)", "Value error: Wrong number of arguments (1), function expects [0]"),
    ("(Some?)", "Value error: Wrong number of arguments (0), function expects [1, 1]"),
    ("(match (Circle 1) (Rect w h) w)", "No matching clause"),
])
def test_run_time_errors(bare, src, message):
    with pytest.raises(tarvolk.EvalError) as info:
        bare.eval(src)
    assert str(info.value) == message


VARIANTS_257 = "(defdata Big " + " ".join(f"(V{i})" for i in range(257)) + ")"
VARIANTS_256 = "(defdata Big " + " ".join(f"(V{i})" for i in range(256)) + ")"
FIELDS_256 = "(defdata Wide (W [" + " ".join(f"f{i}" for i in range(256)) + "]))"
FIELDS_255 = "(defdata Wide (W [" + " ".join(f"f{i}" for i in range(255)) + "]))"


@pytest.mark.parametrize("src, message", [
    ("(defdata)", "defdata requires a type name"),
    ("(defdata 3 (A))", "defdata name must be a symbol"),
    ("(defdata T A)", "variant spec must be a list like (Name [field1 field2])"),
    ("(defdata T ())", "empty variant spec"),
    ("(defdata T (\"A\"))", "variant name must be a symbol"),
    ("(defdata T (A (x)))", "variant fields must be a vector"),
    ("(defdata T (A [:x]))", "field name must be a symbol"),
    ("(defdata T (A [x]) (B 3))", "variant fields must be a vector"),
    (VARIANTS_257, "data type has too many variants (max 256)"),
    (FIELDS_256, "variant has too many fields (max 255)"),
])
def test_compile_errors(bare, src, message):
    with pytest.raises(tarvolk.CompileError) as info:
        bare.eval(src)
    assert str(info.value) == "compile error: invalid syntax: " + message


def test_widest_accepted_types(bare):
    bare.eval(VARIANTS_256)
    assert bare.eval("[(V0? (V0)) (V255? (V255)) (V0? (V255)) (Big? (V255))]") == [
        True, True, False, True]
    bare.eval(FIELDS_255)
    args = " ".join(str(i) for i in range(255))
    assert bare.eval(f"[(:f0 (W {args})) (:f254 (W {args}))]") == [0, 254]
    assert bare.eval(f"(W? (W {args}))") is True
