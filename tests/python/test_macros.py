"""Macros seen from Python: defmacro with expansion in the machine at compile time, persistence
between evaluations and loss on a failed compilation, macroexpand and macroexpand-1, the values a
macro may and may not return, bounded expansion, and syntax-quote templates with unquote,
splicing and generated symbols. Exact compile-error texts throughout."""
import re

import pytest

import tarvolk

Engine = tarvolk.Engine
K = tarvolk.Keyword

MACROS = """
(defmacro twice [x] (list (quote do) x x))
(defmacro tw2 [x] (list (quote twice) x))
(defmacro count-args [& xs] (count xs))
(defmacro ab [a b] [a b])
"""


@pytest.fixture
def bare():
    engine = Engine.bare()
    engine.eval(MACROS)
    return engine


@pytest.mark.parametrize("src, expected", [
    # arguments arrive unevaluated, as data
    ("(count-args a b c)", 3),
    ("(count-args)", 0),
    ("(count-args (undefined-fn) [x y] {:k v})", 3),
    ("(do (def n (atom 0)) (twice (swap! n (fn [v] (+ v 1)))))", 2),
    # a repeated parameter name: the later one wins
    ("(do (defmacro m2 [x x] x) (m2 1 2))", 2),
    # a namespace on the name is ignored; a qualified call is not a macro call
    ("(do (defmacro ns/m3 [] 1) (m3))", 1),
    # a docstring is accepted
    ("(do (defmacro d \"doc\" [x] x) (d 5))", 5),
    # a macro defined earlier in the same form expands later in it
    ("(do (defmacro m4 [] 42) (m4))", 42),
    ("(do (defmacro a1 [] \"x\") (defmacro a2 [] (list (quote str) (a1) \"y\")) (a2))", "xy"),
    # the body's own constants and functions are valid while it runs
    ("(do (defmacro s [] \"abc\") (s))", "abc"),
    ("(do (defmacro k7 [] ((fn [] 7))) (k7))", 7),
    ("(do (defmacro mf [x] (let [f (fn ([0] :zero) ([n] n))] (f x))) [(mf 0) (mf 5)])",
     [K("zero"), 5]),
    ("(do (defmacro q [] (quote [a {:b (c)}])) (quote (q)))", ["q"]),
    # a local of the enclosing code is nil when the macro runs
    ("(let [x 1] (defmacro cap [] x) (cap))", None),
    # a macro sees globals of forms that have already run
    ("(do (def base 40) 0)", 0),
    # what a macro may return, nested in any way
    ("(do (defmacro r1 [] nil) (r1))", None),
    ("(do (defmacro r2 [] (quote {:a [1 2.5 \"s\"] :b #{:k}})) (r2))",
     {K("a"): [1, 2.5, "s"], K("b"): frozenset({K("k")})}),
    ("(do (defmacro r3 [] (keyword \"plain\")) (r3))", K("plain")),
    ("(do (defmacro r4 [] (quote [p q])) (macroexpand (r4)))", ["p", "q"]),
    ("(do (defmacro r5 [] (symbol \"a/b/c\")) (macroexpand (r5)))", "a/b/c"),
    ("(do (defmacro r6 [] (quote (+ 1 2))) (r6))", 3),
    # a returned qualified symbol naming an effect operation becomes an operation call
    ("(do (def Eff (effect (op [x]))) (defmacro opcall [] (list (symbol \"Eff/op\") 20)) 0)", 0),
])
def test_values(bare, src, expected):
    assert bare.eval(src) == expected


def test_returned_forms_keep_their_kinds(bare):
    bare.eval("(defmacro vec-of [a] [a a]) (defmacro list-of [a] (list (quote list) a a))")
    assert bare.eval("(vector? (vec-of 1))") is True
    assert bare.eval("(list? (list-of 1))") is True


def test_macros_use_globals_of_earlier_forms(bare):
    bare.eval("(def base 40)")
    bare.eval("(defmacro plus-base [x] (+ x base))")
    assert bare.eval("(plus-base 2)") == 42


def test_operation_call_built_by_a_macro(bare):
    bare.eval("(def Eff (effect (op [x])))")
    bare.eval("(defmacro opcall [] (list (symbol \"Eff/op\") 20))")
    assert bare.eval("(with-handler [Eff] (opcall) :handle (op [x k] (k (+ x 1))))") == 21


@pytest.mark.parametrize("src, expected", [
    ("(macroexpand (quote (twice x)))", ["do", "x", "x"]),
    ("(macroexpand (twice x))", ["do", "x", "x"]),
    ("(macroexpand-1 (tw2 y))", ["twice", "y"]),
    ("(macroexpand (tw2 y))", ["do", "y", "y"]),
    ("(macroexpand (quote (+ 1 2)))", ["+", 1, 2]),
    ("(macroexpand 5)", 5),
    ("(macroexpand-1 (quote (count-args 1 2)))", 2),
    # only the outermost form is expanded
    ("(macroexpand (quote (list (twice x))))", ["list", ["twice", "x"]]),
])
def test_macroexpand(bare, src, expected):
    assert bare.eval(src) == expected


def test_macros_persist_between_evaluations_and_go_with_a_failed_compilation(bare):
    # defined by a form whose running fails: kept
    with pytest.raises(tarvolk.EvalError):
        bare.eval("(do (defmacro stays [] 1) (/ 1 0))")
    assert bare.eval("(stays)") == 1
    # defined by a form whose compilation fails: gone, and the name is an ordinary call again
    with pytest.raises(tarvolk.CompileError):
        bare.eval("(do (defmacro gone [] 1) (fn [x x] 1))")
    with pytest.raises(tarvolk.EvalError, match="^Undefined variable: gone$"):
        bare.eval("(gone)")
    # a reader error anywhere in the text: nothing of it is evaluated
    with pytest.raises(tarvolk.CompileError):
        bare.eval("(defmacro unread [] 1) (")
    with pytest.raises(tarvolk.EvalError):
        bare.eval("(unread)")
    # a later defmacro of the same name replaces the earlier one
    bare.eval("(defmacro twice [x] (list (quote +) x x))")
    assert bare.eval("(twice 4)") == 8


def test_macros_are_per_engine():
    a, b = Engine.bare(), Engine.bare()
    a.eval("(defmacro only-a [] 1)")
    assert a.eval("(only-a)") == 1
    with pytest.raises(tarvolk.EvalError):
        b.eval("(only-a)")


def test_macros_survive_collections(bare):
    # Many expansions building fresh data: collections run between and during them.
    bare.eval("(defmacro build [n] (vec (map (fn [i] [i (str i) {:i i}]) (range n))))")
    got = bare.eval("(loop [i 0 acc 0] (if (< i 200) (recur (+ i 1) (+ acc (count (build 50)))) acc))")
    assert got == 200 * 50
    # one form defining several macros, each expanded many times, with garbage in between
    src = "(do " + " ".join(f"(defmacro mk{i} [] (vec (range {i + 20})))" for i in range(30))
    src += " (+ " + " ".join(f"(count (mk{i}))" for i in range(30)) + "))"
    assert bare.eval(src) == sum(i + 20 for i in range(30))


@pytest.mark.parametrize("src, message", [
    ("(defmacro)", "invalid syntax: defmacro requires a name and parameter vector"),
    ("(defmacro m)", "invalid syntax: defmacro requires a name and parameter vector"),
    ("(defmacro \"m\" [x] x)", "invalid syntax: defmacro name must be a symbol"),
    ("(defmacro m (x) x)", "invalid syntax: defmacro parameters must be a vector"),
    ("(defmacro m \"doc\")", "invalid syntax: defmacro parameters must be a vector"),
    ("(defmacro m [:k] 1)", "invalid syntax: defmacro parameter must be a symbol"),
    ("(defmacro m [ns/a] 1)", "invalid syntax: defmacro parameter must be a symbol"),
    ("(defmacro m [&] 1)", "invalid syntax: missing rest parameter after &"),
    ("(defmacro m [a &] 1)", "invalid syntax: missing rest parameter after &"),
    ("(defmacro m [& a b] 1)", "invalid syntax: only one rest parameter allowed"),
    ("(defmacro m [& & a] 1)", "invalid syntax: multiple & in parameters"),
    ("(defmacro m [& a &] 1)", "invalid syntax: multiple & in parameters"),
    ("(defmacro m [] (recur))", "invalid syntax: recur outside of loop"),
    ("(macroexpand)", "invalid syntax: macroexpand expects exactly 1 argument"),
    ("(macroexpand-1 a b)", "invalid syntax: macroexpand expects exactly 1 argument"),
    # failures while expanding
    ("(do (defmacro bad [] (undefined-fn)) (bad))",
     "macro expansion error: Undefined variable: undefined-fn"),
    ("(twice)", "macro expansion error: Wrong number of arguments: expected 1, got 0"),
    ("(ab 1 2 3)", "macro expansion error: Wrong number of arguments: expected 2, got 3"),
    ("(do (defmacro div0 [] (/ 1 0)) (div0))", "macro expansion error: Division by zero"),
    # what a macro may not return, not even inside a collection
    ("(do (defmacro rf [] (fn [] 1)) (rf))", "invalid macro result: cannot convert closure to AST"),
    ("(do (defmacro rv [] [(fn [] 1)]) (rv))",
     "invalid macro result: cannot convert closure to AST"),
    ("(do (defmacro ra [] (atom 1)) (ra))", "invalid macro result: cannot convert atom to AST"),
    ("(do (defmacro re [] {:e (effect)}) (re))",
     "invalid macro result: cannot convert effect to AST"),
    ("(do (defmacro rn [] count) (rn))",
     "invalid macro result: cannot convert native function to AST"),
    ("(do (defmacro rk [] (with-handler [exn] (/ 1 0) :handle (raise [e k] k))) (rk))",
     "invalid macro result: cannot convert continuation to AST"),
    ("(do (defmacro ro [] [each]) (ro))", "invalid macro result: cannot convert optic to AST"),
    # expansion without end is a compile error, never a crash or a hang
    ("(do (defmacro loops [] (list (quote loops))) (macroexpand (loops)))",
     "macro expansion error: expansion did not end after 1000 steps"),
])
def test_compile_errors(bare, src, message):
    with pytest.raises(tarvolk.CompileError) as info:
        bare.eval(src)
    assert str(info.value) == "compile error: " + message


@pytest.mark.parametrize("src", [
    "(do (defmacro loops [] (list (quote loops))) (loops))",
    "(do (defmacro ping [] (list (quote pong))) (defmacro pong [] (list (quote ping))) (ping))",
    "(do (defmacro grow [& xs] (list (quote grow) xs)) (grow 1))",
])
def test_endless_expansion_is_a_compile_error(bare, src):
    with pytest.raises(tarvolk.CompileError):
        bare.eval(src)
    assert bare.eval("(+ 1 2)") == 3


def test_deeply_nested_macro_result_is_refused_not_a_crash(bare):
    bare.eval("(defmacro deep [n] (loop [i 0 acc 1] (if (< i n) (recur (+ i 1) [acc]) acc)))")
    with pytest.raises(tarvolk.CompileError):
        bare.eval("(deep 100000)")
    assert bare.eval("(deep 3)") == [[[1]]]


# ---------------------------------------------------------------------------------------------
# syntax-quote

@pytest.mark.parametrize("src, expected", [
    ("(syntax-quote a)", "a"),
    ("(syntax-quote x/a)", "x/a"),
    ("(syntax-quote (a b))", ["a", "b"]),
    ("(let [x 1] (syntax-quote (a (unquote x))))", ["a", 1]),
    ("(let [x 1] (syntax-quote (unquote x)))", 1),
    ("(let [xs [1 2]] (syntax-quote (a (unquote-splicing xs))))", ["a", 1, 2]),
    ("(let [xs [1 2]] (syntax-quote [a (unquote-splicing xs)]))", ["a", 1, 2]),
    ("(let [xs (list 1 2)] (syntax-quote (a (unquote-splicing xs) b)))", ["a", 1, 2, "b"]),
    ("(syntax-quote (a (unquote-splicing nil)))", ["a"]),
    ("(syntax-quote ())", []),
    ("(syntax-quote (f ()))", ["f", []]),
    ("(syntax-quote [])", []),
    ("(syntax-quote [a [b (c)]])", ["a", ["b", ["c"]]]),
    # maps and sets are data: nothing inside them is unquoted or generated
    ("(let [x 1] (syntax-quote {:a (unquote x)}))", {K("a"): ["unquote", "x"]}),
    ("(syntax-quote #{x#})", frozenset({"x#"})),
    ("(syntax-quote \"s\")", "s"),
    ("(syntax-quote 5)", 5),
    ("(syntax-quote :k)", K("k")),
    ("(syntax-quote nil)", None),
    # the reader's prefixes
    ("`(a ~(+ 1 2) ~@[3 4])", ["a", 3, 3, 4]),
    ("(let [x 2] `[~x ~@(list x x)])", [2, 2, 2]),
    # a nested syntax-quote is data to the outer one
    ("(let [x 1] `(a `(b ~x)))", ["a", ["syntax-quote", ["b", 1]]]),
])
def test_syntax_quote_values(bare, src, expected):
    assert bare.eval(src) == expected


def test_syntax_quote_keeps_list_and_vector_kinds(bare):
    assert bare.eval("(let [xs [1]] [(list? `(a ~@xs)) (vector? `[a ~@xs]) (vector? `[a])])") == [
        True, True, True]


def test_generated_symbols():
    engine = Engine.bare()
    # one name per base within a form; the numbers follow the machine's single counter
    first = engine.eval("(syntax-quote (x# x# y#))")
    assert first == ["x__1__auto", "x__1__auto", "y__2__auto"]
    second = engine.eval("(syntax-quote (x# ns/x#))")
    assert second[0] == second[1]
    assert re.fullmatch(r"x__\d+__auto", second[0])
    assert second[0] not in first


def test_generated_symbols_do_not_capture_across_macros(bare):
    bare.eval("(defmacro my-or2 [a b] `(let [v# ~a] (if v# v# ~b)))")
    bare.eval("(defmacro my-swap [a b] `(let [v# ~a] [~b v#]))")
    # both macros bind v#, nested in each other: the generated names differ
    assert bare.eval("(my-swap (my-or2 nil 1) 2)") == [2, 1]
    assert bare.eval("(my-or2 (my-swap 1 2) 3)") == [2, 1]
    one = bare.eval("(macroexpand (my-or2 1 2))")[1][0]
    two = bare.eval("(macroexpand (my-swap 1 2))")[1][0]
    assert one != two and one.endswith("__auto") and two.endswith("__auto")


def test_syntax_quote_in_function_bodies(bare):
    bare.eval("(defn tag [x] `(a ~(match x 1 :one _ :other)))")
    assert bare.eval("[(tag 1) (tag 2)]") == [["a", K("one")], ["a", K("other")]]


def test_splicing_goes_through_the_concat_global(bare):
    bare.eval("(def concat (fn [a b] :redefined))")
    assert bare.eval("`(a ~@[1])") == K("redefined")
    assert bare.eval("`(a b)") == ["a", "b"]  # no splicing, no call


@pytest.mark.parametrize("src, message", [
    ("(syntax-quote (unquote-splicing x))", "unquote-splicing not in list context"),
    ("(syntax-quote a b)", "syntax-quote expects exactly 1 argument"),
    ("(syntax-quote)", "syntax-quote expects exactly 1 argument"),
    ("(syntax-quote (unquote))", "unquote expects 1 argument"),
    ("(syntax-quote (a (unquote x y)))", "unquote expects 1 argument"),
    ("(syntax-quote ((unquote-splicing)))", "unquote-splicing expects 1 argument"),
    ("(fn [] `(a ~(recur)))", "recur must be in tail position"),
])
def test_syntax_quote_compile_errors(bare, src, message):
    with pytest.raises(tarvolk.CompileError) as info:
        bare.eval(src)
    assert str(info.value) == "compile error: invalid syntax: " + message


@pytest.mark.parametrize("src, message", [
    ("(syntax-quote (a (unquote-splicing 1)))", "Type error: concat requires sequences"),
    ("(syntax-quote [a (unquote-splicing :k)])", "Type error: concat requires sequences"),
])
def test_syntax_quote_run_time_errors(bare, src, message):
    with pytest.raises(tarvolk.EvalError) as info:
        bare.eval(src)
    assert str(info.value) == message


def test_large_templates():
    engine = Engine.bare()
    items = " ".join(str(i) for i in range(70000))
    with pytest.raises(tarvolk.CompileError):
        engine.eval(f"`({items})")
    assert engine.eval(f"(count `[{' '.join(str(i) for i in range(1000))}])") == 1000
