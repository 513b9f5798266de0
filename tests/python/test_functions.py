"""Functions, closures, loop and recur, run-time patterns and match, let destructuring: values
seen from Python, the exact compile errors, and a handful of whole programs."""
import gc
import threading

import pytest

import tarvolk
from conftest import IS_PYPY

Engine = tarvolk.Engine
K = tarvolk.Keyword


@pytest.fixture
def bare():
    return Engine.bare()


@pytest.mark.parametrize("src, expected", [
    # fn: clauses, rest parameters, guards, plain closures and templates
    ("((fn [] 1))", 1),
    ("((fn [x y] (+ x y)) 1 2)", 3),
    ("((fn [_ y] y) 1 2)", 2),
    ("((fn [a & r] r) 1 2 3)", [2, 3]),
    ("((fn [a & r] r) 1)", []),
    ("((fn [[a b]] (+ a b)) [1 2])", 3),
    ("((fn [x :when (> x 0)] x) 5)", 5),
    ("((fn [x :when (let [y 1] (> x y))] x) 5)", 5),
    ("((fn ([x :when (< x 0)] :neg) ([x] :pos)) -1)", K("neg")),
    ("((fn ([x] 1) ([x y] 2)) 7 8)", 2),
    ("((fn ([0] :zero) ([n] n)) 0)", K("zero")),
    ("(let [a 1 b 2] ((fn ([] a) ([x] b)) 0))", 2),
    ("((((fn [a] (fn [b] (fn [c] (+ a b c)))) 1) 2) 3)", 6),
    # loop and recur
    ("(loop [x 0] (if (< x 3) (recur (+ x 1)) x))", 3),
    ("(loop [] 1)", 1),
    ("(loop [x 1 y x] y)", 1),
    ("(+ 1 (loop [x 0] (if (< x 5) (recur (+ x 1)) x)))", 6),
    ("(loop [x (let [t 0] t)] (if (< x 3) (recur (+ x 1)) x))", 3),
    ("((fn [n acc] (if (= n 0) acc (recur (- n 1) (* acc n)))) 10 1)", 3628800),
    ("(+ 1 (loop [x 0] (match x 0 5)))", 6),
    ("(do (loop [] (match 1 x x)) 2)", 2),
    # match
    ("(match 5 x x)", 5),
    ("(match 5 _ 1)", 1),
    ("(match 3 1 :a 3 :b _ :c)", K("b")),
    ("(match [1 2] [a b] (+ a b))", 3),
    ("(match [1 2 3] [a & r] r)", [2, 3]),
    ("(match [1] [a :as all] all)", [1]),
    ("(match {:x 1} {:keys [x y] :or {y 0}} [x y])", [1, 0]),
    ("(match {:x 1 :y nil} {:keys [x y] :or {y 0}} [x y])", [1, 0]),
    ("(match {\"s\" 2} {:strs [s] :or {s 1}} s)", 2),
    ("(match {:name 2} {n :name} n)", 2),
    ("(match {} {:or {a (+ 1 2)} :keys [a]} a)", ["+", 1, 2]),
    ("(match nil [a] 1 _ 2)", 2),
    ("(match 'b a/b :yes _ :no)", K("yes")),
    ("(match \"ab\" [a b] [a b])", ["a", "b"]),
    # let destructuring
    ("(let [[a b] [1]] b)", None),
    ("(let [[a & r] [1 2 3]] r)", [2, 3]),
    ("(let [[a & r] nil] r)", []),
    ("(let [[x :as all] [1 2]] all)", [1, 2]),
    ("(let [[a [b c]] [1 [2 3]]] c)", 3),
    ("(let [{:keys [a] :or {a 7}} {}] a)", 7),
    ("(let [{:keys [a] :or {a 7}} {:a nil}] a)", None),
    ("(let [{:keys [a] :or {a (+ 1 2)}} {}] a)", 3),
    ("(let [{:keys [a b] :or {b a}} {:a 1}] b)", 1),
    ("(let [{:strs [s]} {\"s\" 1}] s)", 1),
    ("(let [{:syms [q]} {'q 1}] q)", 1),
    ("(let [{[x y] :p} {:p [1 2]}] y)", 2),
    ("(let [{a :a :or {a 5}} {}] a)", None),
    ("(let [[a a] [1 2]] a)", 2),
])
def test_values(bare, src, expected):
    assert bare.eval(src) == expected


def test_defn_and_docstring(bare):
    assert bare.eval('(defn f "adds one" [x] (+ x 1)) (f 1)') == 2
    assert bare.eval("(defn g ([] 0) ([a] 1) ([a b] 2)) [(g) (g 1) (g 1 2)]") == [0, 1, 2]


@pytest.mark.parametrize("src, message", [
    ("(fn)", "invalid syntax: fn requires parameters"),
    ("(fn f x)", "invalid syntax: fn clause requires a parameter vector"),
    ("(fn ([x] 1) [y] 2)", "invalid syntax: fn clause must be a list"),
    ("(fn ())", "invalid syntax: fn clause is empty"),
    ("(fn [&] 1)", "invalid syntax: missing rest parameter after &"),
    ("(fn [& a b] 1)", "invalid syntax: multiple rest parameters"),
    ("(fn [x :when] x)", "invalid syntax: :when requires an expression"),
    ("(fn [x x] x)", "duplicate parameter: x"),
    ("(defn f)", "invalid syntax: defn requires a name and parameter vector"),
    ("(defn 3 [x] x)", "invalid syntax: defn name must be a symbol"),
    ("(loop)", "invalid syntax: loop requires bindings vector"),
    ("(loop x 1)", "invalid syntax: loop bindings must be a vector"),
    ("(loop [x])", "invalid syntax: loop bindings must have even count"),
    ("(loop [[a b] [1 2]] a)", "invalid syntax: only simple symbol patterns supported in loop bindings"),
    ("(recur 1)", "invalid syntax: recur outside of loop"),
    ("(loop [x 0] (do (recur 1) 2))", "invalid syntax: recur must be in tail position"),
    ("(loop [x 0] (recur))", "invalid syntax: recur arity mismatch: expected 1, got 0"),
    ("(match 1)", "invalid syntax: match requires a scrutinee and pattern/body pairs"),
    ("(match 1 2 3 4)", "invalid syntax: match requires a scrutinee and pattern/body pairs"),
    ("(match 1 (foo y) 1)",
     "invalid syntax: list patterns are only supported for variant constructors in match"),
    ("(match 1 [(foo y)] 1)", "invalid syntax: list patterns require a variant constructor"),
    ("(match 1 () 1)", "invalid syntax: invalid pattern"),
    ("(match 1 [& a & b] 1)", "invalid syntax: multiple & in pattern"),
    ("(match 1 {:or 3} 1)", "invalid syntax: expected map after :or"),
    ("(let [(foo x) 1] x)",
     "invalid syntax: list patterns in let bindings are only supported for ADT variant destructuring"),
    ("(let [:k 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings"),
    ("(let [[a & b c] [1]] a)", "invalid syntax: only :as allowed after rest parameter"),
])
def test_compile_errors(bare, src, message):
    with pytest.raises(tarvolk.CompileError) as info:
        bare.eval(src)
    assert str(info.value) == "compile error: " + message


@pytest.mark.parametrize("src, message", [
    ("((fn [x :when (> x 0)] x) -5)", "No matching clause"),
    ("((fn ([x] 1) ([x y] 2)) 7 8 9)",
     "Value error: Wrong number of arguments (3), function expects [1, 2]"),
    ("(match 5 [a] 1 _ 2)", "Type error: expected sequential"),
    ("(match 5 {:keys [a]} 1 _ 2)", "Type error: expected map"),
    ("(let [[a] 5] a)", "Type error: nth requires a sequence"),
])
def test_run_time_errors(bare, src, message):
    with pytest.raises(tarvolk.EvalError) as info:
        bare.eval(src)
    assert str(info.value) == message


def test_recursive_fib(bare):
    bare.eval("(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))")
    assert bare.eval("(fib 20)") == 6765


def test_loop_to_a_million(bare):
    src = "(loop [i 0 acc 0] (if (< i 1000000) (recur (+ i 1) (+ acc i)) acc))"
    assert bare.eval(src) == 499999500000


def test_mutual_recursion_through_globals(bare):
    bare.eval("(defn ev? [n] (if (= n 0) true (od? (- n 1))))")
    bare.eval("(defn od? [n] (if (= n 0) false (ev? (- n 1))))")
    assert bare.eval("[(ev? 100) (od? 7) (ev? 7)]") == [True, True, False]


def run_on_a_thread(work, stack_size):
    """Runs work() to its end on a new thread with a stack of stack_size bytes."""
    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)


# (r n) is n, reached through n nested native calls: through map, through over along a two-step
# path, and through the first-focus walks of a First (a getter in view, f and a predicate in over,
# a setter in sett): the optics nest no deeper than any other native.
RECURSIONS = {
    "map": "(defn r [n] (if (= n 0) 0 (+ 1 (first (map r [(- n 1)])))))",
    "over": "(defn r [n] (if (= n 0) 0 (+ 1 (view [:d 0] (over [:d each] r {:d [(- n 1)]})))))",
    "view first": "(defn r [n] (if (= n 0) 0 (+ 1 (view (_first [each (lens (fn [_] (r (- n 1)))"
                  " (fn [s v] s))]) [0]))))",
    "over first": "(defn r [n] (if (= n 0) 0 (+ 1 (view [0 :a] (over (_first [each :a]) r [{:a (- n 1)}])))))",
    "over first when": "(defn r [n] (if (= n 0) 0 (let [d (atom 0)] (over (_first [each (_when (fn [x]"
                       " (reset! d (r (- n 1))) true)) :a]) (fn [x] x) [{}]) (+ 1 (deref d)))))",
    "sett first": "(defn r [n] (if (= n 0) 0 (+ 1 (first (sett (_first [each (lens (fn [s] s)"
                  " (fn [s v] (r (- n 1))))]) 0 [0])))))",
}


def nested_first(call, optic, last):
    """(r n) through `call` on a nest of first-focus optics, recursing from the predicate P of a
    _when inside it. P runs more than once per level, and each call has a stack of its own: the
    first call recurses, or (last) the last, whose number a run with a P that counts finds."""
    def run(predicate):
        return call.replace("OPTIC", optic.replace("P", predicate))
    tick = "(swap! c (fn [i] (+ i 1)))"
    counted = run(f"(fn [x] {tick} true)") + " (reset! m (deref c)) (reset! c 0) " if last else ""
    which = "(deref m)" if last else "1"
    recursing = f"(fn [x] (if (= {which} {tick}) (reset! d (r (- n 1))) nil) true)"
    return ("(defn r [n] (if (= n 0) 0 (let [d (atom 0) c (atom 0) m (atom 0)] "
            f"{counted}{run(recursing)} (+ 1 (deref d)))))")


# Nests of first-focus optics, three levels at most.
for name, call, optic in [
        ("over first first", "(over OPTIC (fn [x] x) [{}])", "(_first (_first [each (_when P)]))"),
        ("sett first first", "(sett OPTIC 5 [{}])", "(_first (_first [each (_when P)]))"),
        ("sett first path in path", "(sett OPTIC 5 [{}])", "(_first [[each (_when P)]])"),
        ("sett first first in path", "(sett OPTIC 5 [{}])",
         "(_first [(_first [each (_when P)]) :a])"),
        ("sett first first first in path", "(sett OPTIC 5 [{}])",
         "(_first (_first [(_first [each (_when P)]) :a]))"),
        ("over first first in path", "(over OPTIC (fn [x] x) [{}])",
         "(_first [(_first [each (_when P)]) :a])"),
        # Two such levels: a _first before further steps inside another one, in a third.
        ("sett first in path in path", "(sett OPTIC 5 [{}])",
         "(_first [(_first [(_first [each (_when P)]) :a]) :b])"),
        ("over first in path in path", "(over OPTIC (fn [x] x) [{}])",
         "(_first [(_first [(_first [each (_when P)]) :a]) :b])"),
        # A _first last in the path of a _first, after steps with several foci.
        ("over first deep first deep", "(over OPTIC (fn [x] x) [1])",
         "(_first [deep (_first [deep (_when P)])])"),
        ("sett first deep first deep", "(sett OPTIC 5 [1])",
         "(_first [deep (_first [deep (_when P)])])"),
        ("over first each first each first each", "(over OPTIC (fn [x] x) [[[1]]])",
         "(_first [each (_first [each (_first [each (_when P)])])])"),
        ("over first vals first each", "(over OPTIC (fn [x] x) {:a [1]})",
         "(_first [_vals (_first [each (_when P)])])"),
        ("over first slice first first", "(over OPTIC (fn [x] x) [1])",
         "(_first [(_slice 0 nil) (_first (_first (_when P)))])"),
        ("sett first slice first first", "(sett OPTIC 5 [1])",
         "(_first [(_slice 0 nil) (_first (_first (_when P)))])")]:
    RECURSIONS[name + ", first call"] = nested_first(call, optic, last=False)
    RECURSIONS[name + ", last call"] = nested_first(call, optic, last=True)


@pytest.mark.parametrize("recursion", RECURSIONS.values(), ids=RECURSIONS.keys())
def test_recursion_through_natives_goes_as_deep_as_python_does(bare, recursion):
    bare.eval(recursion)
    assert bare.eval("(r 1000)") == 1000


@pytest.mark.parametrize("recursion", RECURSIONS.values(), ids=RECURSIONS.keys())
def test_recursion_through_natives_on_a_small_thread_stack_fails_cleanly(recursion):
    # The engine made and used on a thread with a small stack: the nesting stops where that
    # stack ends, as a catchable error, and the engine goes on working.
    seen = {}

    def work():
        engine = Engine.bare()
        engine.eval(recursion)
        try:
            engine.eval("(r 100000)")
        except tarvolk.EvalError as error:  # not kept: the engine stays on its own thread
            seen["error"] = str(error)
        seen["caught"] = engine.eval("(with-handler [exn] (r 100000) :handle (raise [e k] (:type e)))")
        seen["after"] = engine.eval("(r 20)")

    run_on_a_thread(work, stack_size=512 * 1024)
    assert "stack overflow" in seen["error"]
    assert seen["caught"] == K("value-error")
    assert seen["after"] == 20


@pytest.mark.skipif(IS_PYPY, reason="PyPy's C-API layer checks its own stack depth and ends the "
                    "process (a fatal cpyext error) before the engine's stack check is reached")
def test_engines_nested_through_host_functions_stop_where_the_stack_does():
    # Each level evaluates a call of the next through a new engine, until there is too little
    # stack left to compile even that one-level form: the error names the stack, not nesting.
    innermost = {}

    def deeper(n):
        engine = Engine.bare()
        engine.define_fn("deeper", deeper)
        try:
            return engine.eval(f"(deeper {n + 1})")
        except tarvolk.CompileError as error:
            innermost["depth"], innermost["error"] = n, str(error)
            raise

    def work():
        try:
            deeper(0)
        except tarvolk.TarvolkError:
            pass
        # Each level's error holds the frames of the levels inside it, which hold their engines
        # in cycles with the errors' tracebacks: they are released here, on the engines' thread.
        gc.collect()

    gc.collect()  # earlier garbage is released here, not by the collection on the new thread
    run_on_a_thread(work, stack_size=2 * 1024 * 1024)
    assert innermost["depth"] > 10
    assert "stack exhausted" in innermost["error"]
    assert "nested too deeply" not in innermost["error"]


def test_long_optic_paths_on_a_small_thread_stack():
    # A path's steps take no C++ stack of their own: 100000 of them on a 512 KB stack.
    seen = {}

    def work():
        engine = Engine.bare()
        engine.eval("(def ks (vec (repeat 100000 :a)))")
        seen["set"] = engine.eval("(view ks (sett ks 1 {}))")
        seen["over"] = engine.eval("(view ks (over ks (fn [x] (+ x 1)) (sett ks 1 {})))")

    run_on_a_thread(work, stack_size=512 * 1024)
    assert seen == {"set": 1, "over": 2}


def test_closures_capture_loop_variables(bare):
    src = """(let [fs (loop [i 0 fs []]
                      (if (< i 3) (recur (+ i 1) (conj fs (fn [] (* i 10)))) fs))]
               [((nth fs 0)) ((nth fs 1)) ((nth fs 2))])"""
    assert bare.eval(src) == [0, 10, 20]


def test_pattern_matched_list_processing(bare):
    bare.eval("(defn my-sum ([acc []] acc) ([acc [x & r]] (my-sum (+ acc x) r)))")
    assert bare.eval("(my-sum 0 [1 2 3 4])") == 10
    bare.eval("(defn my-map [f xs] (match xs [] [] [x & r] (cons (f x) (my-map f r))))")
    assert bare.eval("(my-map (fn [x] (* x x)) [1 2 3])") == [1, 4, 9]
    bare.eval("""(defn total [items]
                   (loop [xs items acc 0]
                     (if (empty? xs) acc
                         (let [[{:keys [qty price] :or {qty 1}} & more] xs]
                           (recur more (+ acc (* qty price)))))))""")
    assert bare.eval("(total [{:qty 2 :price 3} {:price 5}])") == 11


def test_recur_destructures_patterned_parameters_again(bare):
    bare.eval("(defn swap-n [[a b] n] (if (= n 0) a (recur [b a] (- n 1))))")
    assert bare.eval("[(swap-n [1 2] 3) (swap-n [1 2] 4)]") == [2, 1]


def test_failed_forms_leave_the_engine_usable(bare):
    with pytest.raises(tarvolk.CompileError):
        bare.eval("(defn broken [x x] x)")
    bare.eval("(defn ok [x] x)")
    assert bare.eval("(ok 3)") == 3
