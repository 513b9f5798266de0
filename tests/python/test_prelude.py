"""The standard library that every full engine loads: its functions and macros by section,
their edge cases and errors, which print/println/prn a program reaches, the random effect of
rand-nth and shuffle, and inputs large or deep enough to catch recursion."""
import pytest

import subprocess
import sys
import textwrap

import tarvolk
from conftest import child_env
from tarvolk import Keyword as K


@pytest.fixture(scope="module")
def engine():
    return tarvolk.Engine()


def run_child(code):
    """Runs code in a fresh interpreter that finds the same module; its output streams."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         env=child_env(), timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout, out.stderr


def readable(engine, src):
    """The readable form of a value: tells lists from vectors, unlike the Python conversion."""
    return engine.eval(f"(pr-str (do {src}))")


# ---------------------------------------------------------------------------------------------
# Results, section by section. Each row: source, readable form of its value.

REDUCE_AND_BASICS = [
    ("(reduce (fn [acc x] (if (> x 2) (Reduced acc) (+ acc x))) 0 [1 2 3 4])", "3"),
    ("(reduce (fn [a x] (Reduced x)) [1 2 3])", "2"),
    ("[(reduced? (Reduced 1)) (reduced? 1) (reduced? {:value 1})]", "[true false false]"),
    ("[(unreduced (Reduced 5)) (unreduced {:value 3}) (unreduced 7)]", "[5 3 nil]"),
    ("[(is (= 1 1)) (when true 1 2) (when false 1) (when-not false 3) (when-not 1 3)]",
     "[nil 2 nil 3 nil]"),
    ("[(if-not nil :a :b) (if-not 0 :a :b)]", "[:a :b]"),
    ("[(not nil) (not false) (not 0) (not= 1 2) (not= 1 1.0)]", "[true true false true false]"),
    ("[(some? nil) (some? false) (true? true) (true? 1) (false? false) (false? nil)]",
     "[false true true false true false]"),
    ("[(inc 1) (dec 1) (inc 1.5) (pos? 1) (pos? 0) (neg? -0.5) (zero? 0.0) (zero? :a)]",
     "[2 0 2.5 true false true true false]"),
    ("[(abs -3) (abs 3) (abs -2.5) (min 3) (min 4 2 8 1) (max 1 5 3)]", "[3 3 2.5 3 1 5]"),
    ("[(float? (min 1 1.0)) (float? (max 1 1.0)) (int? (min 1.0 1))]", "[true true true]"),
]

FUNCTION_TOOLS_AND_THREADING = [
    ("[(second [1 2]) (second [1]) (second nil) (identity :x) ((constantly 4) 1 2 3)]",
     "[2 nil nil :x 4]"),
    ("[((comp) 5) ((comp inc) 5) ((comp inc (fn [x] (* x 10))) 1)]", "[5 6 11]"),
    ("((comp (fn [x] (* x 2)) inc (fn [x] (* x 10))) 1)", "22"),  # rightmost runs first
    ("[((partial +) 1) ((partial + 1) 2) ((partial + 1 2) 3) ((partial + 1 2 3) 4)]",
     "[1 3 6 10]"),
    ("((partial list 1 2 3 4 5) 6 7)", "(1 2 3 4 5 6 7)"),
    ("(-> 5 (- 1) inc)", "5"),
    ("(->> 5 (- 1))", "-4"),
    ("(-> 1)", "1"),
    ("(-> {:a {:b 2}} :a :b)", "2"),
    ("(->> [1 2 3] (map inc) (filter odd?) (reduce +))", "3"),
    ("(macroexpand '(-> a [b c] (f d)))", "(f ([b c] a) d)"),  # a vector form is not a call
    ("(macroexpand '(->> a (f b) g))", "(g (f b a))"),
    ("[(cond false 1 :else 2) (cond false 1) (cond) (cond nil 1 false 2 3)]", "[2 nil nil nil]"),
    ("(macroexpand-1 '(cond a 1 b 2))", "(if a 1 (cond b 2))"),
    ("[(case 2 1 :a 2 :b :z) (case 9 1 :a :z) (case 9 1 :a) (case 1)]", "[:b :z nil nil]"),
    ("(let [k 3] (case 3 k :var 3 :lit))", ":var"),  # keys are evaluated
    ("(case 1.0 1 :one :other)", ":one"),  # compared with =
]

MAP_OPERATIONS = [
    ("[(get-in {:a {:b 1}} [:a :b]) (get-in {:a 1} [:x :y]) (get-in {:a {:b 1}} [])]",
     "[1 nil {:a {:b 1}}]"),
    ("[(get-in {:a nil} [:a] 5) (get-in {:a false} [:a] 5) (get-in {:a 1} [] 5)]", "[5 false {:a 1}]"),
    ("(get-in {:a [10 20]} [:a 1] :nf)", "20"),
    ("[(update {:a 1} :a inc) (update {} :n (fn [x] (nil? x)))]", "[{:a 2} {:n true}]"),
    ("[(update-in {:a {:b 1}} [:a :b] inc) (update-in {} [:x :y] (fn [v] :new))]",
     "[{:a {:b 2}} {:x {:y :new}}]"),
    ("(update-in 5 [] inc)", "6"),
    ("[(merge) (merge nil) (merge {:a 1} nil {:a 3}) (merge nil [[:b 2]])]",
     "[{} {} {:a 3} {:b 2}]"),
]

SEQUENCE_OPERATIONS = [
    ("[(some even? [1 2 4]) (some even? []) (some even? nil) (some nil? [1 nil])]", "[2 nil nil nil]"),
    ("[(every? odd? [1 3]) (every? odd? []) (every? odd? [1 2])]", "[true true false]"),
    ('(frequencies ["a" "a"])', '{"a" 2}'),
    ("[(partition 2 [1 2 3]) (partition 2 [1 2 3 4]) (partition 3 []) (partition 1 '(1 2))]",
     "[[[1 2]] [[1 2] [3 4]] [] [[1] [2]]]"),
    ("[(partition-all 2 [1 2 3]) (partition-all 5 [1 2]) (partition-all 0 [])]",
     "[[[1 2] [3]] [[1 2]] []]"),
    ("[(interpose 0 [1 2 3]) (interpose 0 [1]) (interpose 0 []) (interpose 0 '(1 2))]",
     "[[1 0 2 0 3] [1] [] [1 0 2]]"),
    ("[(interleave [1 2 3] [:a :b]) (interleave [1 2]) (interleave [1] [])]",
     "[[1 :a 2 :b] [1 2] []]"),
    ("(flatten [1 [2 nil [3]] {:a 4}])", "[1 2 3 :a 4]"),
    ("[(flatten nil) (flatten []) (flatten '(1 (2 (3)))) (flatten [#{5}])]",
     "[[] [] [1 2 3] [5]]"),
    ('(flatten [["a" "b"] "c"])', '["a" "b" "c"]'),  # strings are not collections
    ("[(distinct [1 1.0 2]) (distinct [nil nil false]) (distinct '(1 2 1 3))]",
     "[[1 2] [nil false] [1 2 3]]"),
    ("(distinct [[1 2] '(1 2) [3]])", "[[1 2] [3]]"),
]

OPTIC_UPDATERS = [
    ("(+= (_idx 0) 10 [1 2])", "[11 2]"),
    ("((-= (_idx 0) 1) [5])", "[4]"),
    ("(-= each 1 [5 6])", "[4 5]"),
    ("(*= each 3 [1 2])", "[3 6]"),
    ("[(set= (_idx 1) 9 [1 2]) ((set= (_idx 0) :x) [1 2])]", "[[1 9] [:x 2]]"),
    ("(++= (_idx 0) [3] [[1 2]])", "[(1 2 3)]"),
    ("[(conj= (_idx 0) 3 [[1 2]]) (conj= (_idx 0) 3 ['(1 2)])]", "[[[1 2 3]] [(3 1 2)]]"),
    ("(+>> (_idx 0) (+ 1) (* 2) [1 2])", "[4 2]"),
    ("(+>> each (- 10) [1 2])", "[9 8]"),
    ("(let [e (macroexpand '(+>> l (f a) d)) f (nth e 2) p (first (nth f 1))]"
     " [(first e) (nth e 1) (first f) (= (nth f 2) (list '->> p '(f a))) (= p 'x) (nth e 3)])",
     "[over l fn true false d]"),  # the parameter is a generated name
    ("(do (deflens foo [:a]) foo)", "[:a]"),
    ("(do (deflens g2 :get (fn [s] (:a s)) :set (fn [s v] (assoc s :a v))) (view g2 {:a 7}))", "7"),
    ("(do (deflens g3 :get (fn [s] (:a s)) :set (fn [s v] (assoc s :a v))) (sett g3 1 {:a 7}))", "{:a 1}"),
    ("(do (deflens h (_idx 1)) (view h [5 6]))", "6"),
]

COLLECTION_FUNCTIONS = [
    ("[(butlast [1 2 3]) (butlast '(1)) (butlast []) (butlast nil)]", "[[1 2] [] nil nil]"),
    ("[(assoc-in {} [:a :b] 1) (assoc-in {:a 1} [:a] 2) (assoc-in {:a nil} [:a :b] 1)]",
     "[{:a {:b 1}} {:a 2} {:a {:b 1}}]"),
    ("(assoc-in [1 [2 3]] [1 0] :x)", "[1 [:x 3]]"),
    ("(select-keys {:a 1 :b 2} [:a :c])", "{:a 1}"),
    ("(select-keys {:a nil} [:a])", "{:a nil}"),
    ("[(zipmap [:a] [1 2]) (zipmap [] [1]) (zipmap nil nil)]", "[{:a 1} {} {}]"),
    ("(update-keys {:a 1} name)", '{"a" 1}'),
    ("(count (update-keys {:a 1 :b 2} (constantly :k)))", "1"),
    ("[(update-vals {:a 1} inc) (update-vals {} inc)]", "[{:a 2} {}]"),
]

SEQUENCE_FUNCTIONS = [
    ("[(mapcat (fn [x] [x x]) [1 2]) (mapcat identity [[1] '(2) nil])]", "[[1 1 2 2] [1 2]]"),
    ("[((complement odd?) 1) ((complement =) 1 2)]", "[false true]"),
    ("[(remove odd? [1 2 3]) (remove odd? '(1 2 3))]", "[[2] (2)]"),
    ("(keep (fn [x] (if (odd? x) x nil)) [1 2 3])", "[1 3]"),
    ("(keep (fn [x] (odd? x)) [1 2])", "[true false]"),  # false stays
    ("[(take-while odd? [1 3 2 5]) (take-while odd? '(2)) (take-while odd? nil)]", "[[1 3] [] []]"),
    ("[(drop-while odd? [1 3 2 5]) (drop-while odd? [1 3]) (drop-while odd? '(2 1))]",
     "[[2 5] [] [2 1]]"),
    ("[(partition-by odd? [1 3 2 4 5]) (partition-by odd? []) (partition-by odd? '(1))]",
     "[[[1 3] [2 4] [5]] [] [[1]]]"),
    ("(count (partition-by identity [1 1.0 2]))", "2"),  # runs compare keys with =
    ("[(includes? [1 2] 2) (includes? [1 2] 3) (includes? [nil] nil) (includes? [false] false)]",
     "[true false false true]"),
    ("[(not-any? nil? [nil]) (not-any? odd? [2 4]) (not-any? odd? [2 3])]", "[true true false]"),
]

MATH_COMBINATORS_PREDICATES = [
    ("[(clamp 5 1 10) (clamp -1 1 10) (clamp 50 1 10) (clamp 5 10 1)]", "[5 1 10 1]"),
    ("[(radians 180) (float? (degrees 0)) (float? (radians 0))]", "[3.141592653589793 true true]"),
    ("[((juxt inc dec) 5) ((juxt) 1) ((juxt + *) 2 3)]", "[[6 4] [] [5 6]]"),
    ('[(blank? nil) (blank? "") (blank? " \\t\\n") (blank? " a ")]', "[true true true false]"),
]

BINDING_AND_ITERATION = [
    ("[(as-> 1 x) (as-> 1 x (+ x 1)) (as-> 1 x (+ x 1) (* x 10) [x x])]", "[1 2 [20 20]]"),
    ("[(if-let [x 5] (+ x 1) 0) (if-let [x nil] x :else) (if-let [x false] x :else)]",
     "[6 :else :else]"),
    ("(if-let [[a b] [1 2]] (+ a b) 0)", "3"),
    ("[(when-let [x 2] 1 (* x 3)) (when-let [x nil] (undefined-fn))]", "[6 nil]"),
    ("[(condp = 2 1 :a 2 :b :z) (condp = 9 1 :a :z) (condp = 9 1 :a)]", "[:b :z nil]"),
    ("(condp < 5 10 :ten 3 :three :none)", ":three"),  # (pred test value)
    ("(let [a (atom [])] [(doseq [x [1 2 3]] (swap! a conj x)) (deref a)])", "[nil [1 2 3]]"),
    ("(let [a (atom 0)] (doseq [[k v] {:a 1}] (reset! a v)) (deref a))", "1"),
    ("(let [a (atom [])] [(dotimes [i 3] (swap! a conj i)) (deref a)])", "[nil [0 1 2]]"),
    ("[(for [x [1 2]] (* x x)) (for [x '(1)] x) (for [x nil] x)]", "[[1 4] [1] []]"),
    ("[(nthnext [1 2 3] 1) (nthnext [1 2] 5) (nthnext [] 1) (nthnext nil 0) (nthnext [1 2] -1)]",
     "[(2 3) () nil nil (1 2)]"),
    ("[(nthrest [1 2 3] 1) (nthrest nil 1) (nthrest '(1 2) 0)]", "[[2 3] [] [1 2]]"),
    ("[(take-last 5 [1 2]) (take-last 1 '(1 2)) (take-last 0 [1])]", "[[1 2] [2] []]"),
    ("[(split-at 1 [1 2 3]) (split-at 9 [1]) (split-with odd? [1 3 2 5])]",
     "[[[1] [2 3]] [[1] []] [[1 3] [2 5]]]"),
    ("[(iterate inc 0 3) (iterate inc 0 1) (iterate inc 0 0) (count (iterate inc 0))]",
     "[[0 1 2] [0] [0] 1000]"),
    ("[(repeatedly 3 (constantly 7)) (repeatedly 0 list) (repeatedly -2 list)]", "[[7 7 7] [] []]"),
    ("[(cycle [1 2] 2) (cycle '(1) 3) (cycle [1] 0) (cycle [1] -1)]", "[[1 2 1 2] [1 1 1] [] []]"),
    ("[(mapv inc '(1 2)) (filterv odd? '(1 2 3)) (mapv inc nil)]", "[[2 3] [1 3] []]"),
    ("(reduce-kv (fn [acc k v] (+ acc v)) 0 {:a 1 :b 2})", "3"),
    ("(reduce-kv (fn [acc k v] (conj acc k v)) [] [[:a 1]])", "[:a 1]"),
    ("[(map-indexed vector [:a :b]) (map-indexed vector []) (map-indexed vector nil)]",
     "[([0 :a] [1 :b]) [] []]"),
    ("(map-indexed-helper vector '(:x) 5)", "([5 :x])"),
    ("(keep-indexed (fn [i x] (if (odd? i) x nil)) [:a :b :c :d])", "(:b :d)"),
    ("(keep-indexed vector [])", "[]"),
    ("[(find {:a 1} :a) (find {:a nil} :a) (find {} :a) (find [5 6] 1)]",
     "[[:a 1] [:a nil] nil [1 6]]"),
    ("[(not-empty []) (not-empty nil) (not-empty [1]) (not-empty \"\")]", "[nil nil [1] nil]"),
    ("[(bounded-count 2 [1 2 3]) (bounded-count 5 [1])]", "[2 1]"),
]

OPTIC_QUERIES = [
    ("(view-all (by-all :k 1) [{:k 1} {:k 2} [{:k 1}]])", "[{:k 1} {:k 1}]"),
    ("(sett (by :k 1) :hit [{:k 1} {:k 1}])", "[:hit {:k 1}]"),
    ("(sett (by-id 2) :hit [{:id 1} [{:id 2}] {:id 2}])", "[{:id 1} [:hit] {:id 2}]"),
    ("(view-all (by-all-id 5) [1 \"a\" nil])", "[]"),
]

ALL_RESULTS = (REDUCE_AND_BASICS + FUNCTION_TOOLS_AND_THREADING + MAP_OPERATIONS +
               SEQUENCE_OPERATIONS + OPTIC_UPDATERS + COLLECTION_FUNCTIONS + SEQUENCE_FUNCTIONS +
               MATH_COMBINATORS_PREDICATES + BINDING_AND_ITERATION + OPTIC_QUERIES)


@pytest.mark.parametrize("src, expected", ALL_RESULTS, ids=[c[0] for c in ALL_RESULTS])
def test_results(engine, src, expected):
    assert readable(engine, src) == expected


# A name that a macro's expansion binds for itself never captures the caller's name: the
# forms passed in still see the caller's binding.
HYGIENE = [
    ("(let [x 10] (+>> :a (+ x) {:a 1}))", "{:a 11}"),
    ("(let [x 10] (+>> (_idx 0) (- x) (* x) [1]))", "[90]"),
    ("(+>> :a (+>> :b inc) {:a {:b 1}})", "{:a {:b 2}}"),  # nested expansions
    ("(let [__case_val__ 5] (case 1 1 __case_val__))", "5"),
    ("(let [__case_val__ 2] (case 2 __case_val__ :key :none))", ":key"),
    ("(let [__condp_val__ 5] (condp = 1 1 __condp_val__))", "5"),
    ("(case 1 1 (case 2 2 :inner) :outer)", ":inner"),
]


@pytest.mark.parametrize("src, expected", HYGIENE, ids=[c[0] for c in HYGIENE])
def test_macro_expansions_do_not_capture_names(engine, src, expected):
    assert readable(engine, src) == expected


# Rows whose values print in an order that varies (maps of several entries) or print floats
# like integers: compared as Python values.
PYTHON_VALUES = [
    ("(group-by odd? [1 2 3])", {True: [1, 3], False: [2]}),
    ("(group-by :k [{:k 1 :n 1} {:k 2} {:k 1 :n 2}])",
     {1: [{K("k"): 1, K("n"): 1}, {K("k"): 1, K("n"): 2}], 2: [{K("k"): 2}]}),
    ("(merge {:a 1 :b 2} {:b 3 :c 4})", {K("a"): 1, K("b"): 3, K("c"): 4}),
    ("(merge {:a 1} [[:b 2] [:a 5]])", {K("a"): 5, K("b"): 2}),
    ("(frequencies [:a :b :a])", {K("a"): 2, K("b"): 1}),
    ("(assoc-in {:a {:c 3}} [:a :b] 1)", {K("a"): {K("c"): 3, K("b"): 1}}),
    ("(zipmap [:a :b :c] [1 2])", {K("a"): 1, K("b"): 2}),
    ("(zipmap '(:a :a) [1 2])", {K("a"): 2}),
    ("(select-keys {:a 1 :b 2 :c 3} #{:a :c})", {K("a"): 1, K("c"): 3}),
    ("(update-keys {:a 1 :b 2} name)", {"a": 1, "b": 2}),
    ("(update-vals {:a 1 :b 2} (fn [v] (* v 10)))", {K("a"): 10, K("b"): 20}),
    ("(view-all (by-all-id 2) [{:id 1} {:id 2 :x 1} {:y {:id 2}}])",
     [{K("id"): 2, K("x"): 1}, {K("id"): 2}]),
    ("(view (by-id 2) [{:id 1} {:id 2 :n 1} {:id 2 :n 2}])", {K("id"): 2, K("n"): 1}),
    ("(over (by-all-id 1) (fn [m] (assoc m :seen true)) [{:id 1} {:id 2}])",
     [{K("id"): 1, K("seen"): True}, {K("id"): 2}]),
    ("(max 2 2.0)", 2.0),
    ("(min 1 1.0)", 1.0),
    ("(degrees (pi))", 180.0),
    ("(time (+ 1 2))", 3),
]


@pytest.mark.parametrize("src, expected", PYTHON_VALUES, ids=[c[0] for c in PYTHON_VALUES])
def test_results_as_python_values(engine, src, expected):
    value = engine.eval(src)
    assert value == expected
    assert type(value) is type(expected)


# ---------------------------------------------------------------------------------------------
# Errors: the natives' own errors pass through; the definitions that would never end fail
# with an assertion naming the function.

ERRORS = [
    ("(partition 0 [1 2])", "Assertion failed: partition: group size must be at least 1"),
    ("(partition -1 [])", "Assertion failed: partition: group size must be at least 1"),
    ("(partition-all 0 [1])", "Assertion failed: partition-all: group size must be at least 1"),
    ("(partition-all -3 '(1 2))", "Assertion failed: partition-all: group size must be at least 1"),
    # The groups are taken as by take: a count that is not an Int fails with take's error.
    ("(partition 1.5 [1 2 3])", "Type error: take requires integer count"),
    ("(partition 2.0 [])", "Type error: take requires integer count"),
    ("(partition 3/2 [1 2 3])", "Type error: take requires integer count"),
    ("(partition :a [1 2])", "Type error: take requires integer count"),
    ("(partition-all 1.5 [1 2 3])", "Type error: take requires integer count"),
    ("(partition-all nil '(1))", "Type error: take requires integer count"),
    ("(interleave)", "Assertion failed: interleave: at least one collection is required"),
    ("(assoc-in {} [] 1)", "Assertion failed: assoc-in: the key path must not be empty"),
    ("(assoc-in {} nil 1)", "Assertion failed: assoc-in: the key path must not be empty"),
    ("(apply prn [1 2])", "Wrong number of arguments: expected 1, got 2"),
    ("(apply prn [])", "Wrong number of arguments: expected 1, got 0"),
    ("(pos? :a)", "Type error: "),
    ("(min 1 :a)", "Type error: "),
    ("(clamp \"a\" 1 2)", "Type error: "),
    ("(take-last 1 #{1})", "Type error: vec requires a sequence"),
    ("(butlast {:a 1})", "Type error: vec requires a sequence"),
    ("(take-while odd? #{1})", "Type error: seq requires a seqable"),
    ("(blank? 5)", "Type error: "),
    ("(some odd? 5)", "Type error: "),
    ("(flatten 5)", "Type error: reduce requires a sequence"),
    ("(interleave [1] #{2})", "Type error: vec requires a sequence"),
    ("(iterate inc 0 :n)", "Type error: "),
    ("(unreduced)", "Value error: Wrong number of arguments"),
]


@pytest.mark.parametrize("src, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(engine, src, message):
    with pytest.raises(tarvolk.EvalError) as info:
        engine.eval(src)
    assert str(info.value).startswith(message)


MACRO_ARITY = [
    ("(is)", "expected 1, got 0"),
    ("(is 1 2)", "expected 1, got 2"),
    ("(time)", "expected 1, got 0"),
    ("(if-not true 1)", "expected 3, got 2"),
    ("(if-not true 1 2 3)", "expected 3, got 4"),
    ("(if-let [x 1] x)", "expected 3, got 2"),
    ("(for [x [1]])", "expected 2, got 1"),
    ("(for [x [1]] x x)", "expected 2, got 3"),
    ("(when)", "expected 1, got 0"),
    ("(->)", "expected 1, got 0"),
    ("(case)", "expected 1, got 0"),
    ("(condp =)", "expected 2, got 1"),
    ("(as-> 1)", "expected 2, got 1"),
    ("(deflens)", "expected 1, got 0"),
    ("(+>>)", "expected 1, got 0"),
]


@pytest.mark.parametrize("src, counts", MACRO_ARITY, ids=[m[0] for m in MACRO_ARITY])
def test_macros_with_wrong_arity_fail_to_expand(engine, src, counts):
    with pytest.raises(tarvolk.CompileError) as info:
        engine.eval(src)
    assert str(info.value) == ("compile error: macro expansion error: "
                               f"Wrong number of arguments: {counts}")


def test_a_failed_expansion_runs_nothing(engine):
    engine.eval("(def side (atom 0))")
    with pytest.raises(tarvolk.CompileError):
        engine.eval("(do (swap! side inc) (if-not 1))")
    assert engine.eval("(deref side)") == 0


# ---------------------------------------------------------------------------------------------
# print, println, prn: a call by name runs the native and writes to standard output; the name
# used as a value reaches the library's function, which performs console.

CONSOLE_AS_VALUE = [
    ('(apply println ["a" "b"])', [("println", ["ab"])]),
    ('(apply print ["a" 1 :k])', [("print", ["a1:k"])]),
    ("(apply println [])", [("println", [""])]),
    ('(map print ["x" "y"])', [("print", ["x"]), ("print", ["y"])]),
    ('(let [p println] (p "a" [1 "b"] nil 2))', [("println", ["a<seq>2"])]),  # display forms
    ('(apply prn [[1 "x"]])', [("println", ['[1 "x"]'])]),
    ('((comp prn inc) 1)', [("println", ["2"])]),
]


@pytest.mark.parametrize("src, ops", CONSOLE_AS_VALUE, ids=[c[0] for c in CONSOLE_AS_VALUE])
def test_print_functions_as_values_perform_console(src, ops):
    engine = tarvolk.Engine()
    seen = []
    engine.register_handler("console", lambda op, args: (seen.append((op, args)), ("resume", 7))[1])
    engine.eval(src)
    assert seen == ops


def test_print_function_returns_what_the_handler_resumes_with():
    engine = tarvolk.Engine()
    engine.register_handler("console", lambda op, args: ("resume", 7))
    assert engine.eval('(apply println ["a"])') == 7


def test_direct_calls_write_natively_even_inside_a_program_handler():
    out = run_child("""
        import sys, tarvolk
        e = tarvolk.Engine()
        seen = e.eval('''
          (def seen (atom []))
          (with-handler [console]
            (do (println "a" "b") (print "c" 1) (prn "q")
                (apply println ["d" "e"])
                (deref seen))
            :handle (println [s k] (do (swap! seen conj s) (k nil))))''')
        sys.stderr.write(repr(seen))
    """)
    assert out == (b'a b\nc 1"q"\n', b"['de']")


def test_default_handler_prints_the_library_functions_output():
    out = run_child("""
        import tarvolk
        e = tarvolk.Engine()
        e.eval('(apply println ["a" "b"]) (apply print [1 2]) (apply prn [[:k]]) (time 1)')
    """)[0]
    assert out.startswith(b"ab\n12[:k]\nElapsed time: ")
    assert out.endswith(b" msecs\n")


# ---------------------------------------------------------------------------------------------
# rand-nth and shuffle perform random/rand-int.

@pytest.mark.parametrize("src, answers, expected, asked", [
    ("(rand-nth [])", [], None, []),
    ("(rand-nth nil)", [], None, []),
    ("(rand-nth [:a :b :c])", [2], K("c"), [3]),
    ("(rand-nth '(:a))", [0], K("a"), [1]),
    ("(shuffle [7])", [], [7], []),
    ("(shuffle [])", [], [], []),
    # i = 3, 2, 1 with j answered 0, 0, 0: swaps (3 0), (2 0), (1 0)
    ("(shuffle [1 2 3 4])", [0, 0, 0], [2, 3, 4, 1], [4, 3, 2]),
    ("(shuffle '(1 2 3))", [2, 1], [1, 2, 3], [3, 2]),
])
def test_random_functions(src, answers, expected, asked):
    engine = tarvolk.Engine()
    seen = []
    queue = list(answers)

    def handler(op, args):
        assert op == "rand-int"
        seen.append(args[0])
        return ("resume", queue.pop(0))

    engine.register_handler("random", handler)
    assert engine.eval(src) == expected
    assert seen == asked


def test_default_random_handler_shuffles_a_permutation():
    engine = tarvolk.Engine()
    for _ in range(20):
        assert sorted(engine.eval("(shuffle (range 10))")) == list(range(10))
        assert engine.eval("(rand-nth [1 2 3])") in (1, 2, 3)


# ---------------------------------------------------------------------------------------------
# The library is ordinary code: globals a program can rebind, and none of it in a bare engine.

def test_definitions_are_ordinary_globals():
    engine = tarvolk.Engine()
    engine.eval("(defn inc [x] (- x 1))")
    assert engine.eval("(inc 5)") == 4
    assert engine.eval("(map inc [1])") == [0]
    engine.eval("(defmacro when [t & body] :replaced)")
    assert engine.eval("(when false 1)") == K("replaced")


@pytest.mark.parametrize("src", ["(inc 1)", "(when true 1)", "(Reduced 1)", "(reduced? 1)"])
def test_bare_engine_has_no_library(src):
    with pytest.raises((tarvolk.EvalError, tarvolk.CompileError)):
        tarvolk.Engine.bare().eval(src)


def test_bare_reduce_never_stops_early():
    engine = tarvolk.Engine.bare()
    engine.eval("(defdata ReduceSignal (Reduced [value]))")
    # Without the library the marker is an ordinary value: every element is visited.
    assert engine.eval("(:value (reduce (fn [a x] (Reduced x)) 0 [1 2]))") == 2


# ---------------------------------------------------------------------------------------------
# Large and deep inputs: walks are loops, so neither length nor nesting depth nests calls.

@pytest.mark.parametrize("src, expected", [
    ("(count (flatten (reduce (fn [acc _] [acc 1]) [] (range 20000))))", 20000),
    ("(count (distinct (range 1000)))", 1000),
    ("(count (partition 3 (range 30000)))", 10000),
    ("(count (partition-all 7 (range 30000)))", 4286),
    ("(count (map-indexed vector (range 20000)))", 20000),
    ("(some (fn [x] (= x 49999)) (range 50000))", 49999),
    ("(every? int? (range 50000))", True),
    ("(count (take-while (fn [x] (< x 40000)) (range 50000)))", 40000),
    ("(count (drop-while (fn [x] (< x 40000)) (range 50000)))", 10000),
    ("(count (interleave (range 20000) (range 20000)))", 40000),
    ("(count (partition-by (fn [x] (quot x 2)) (range 20000)))", 10000),
    ("(count (zipmap (range 5000) (range 5000)))", 5000),
    ("(get-in (assoc-in {} (vec (range 200)) :deep) (vec (range 200)))", K("deep")),
    ("(count (iterate inc 0 50000))", 50000),
])
def test_large_inputs(engine, src, expected):
    assert engine.eval(src) == expected
