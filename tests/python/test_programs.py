"""Whole programs combining effects, macros and data types, run on a bare engine and on a full
one (the programs define every helper they use, so the standard library changes nothing)."""
import pytest

import tarvolk

K = tarvolk.Keyword


@pytest.fixture(params=["bare", "full"])
def engine(request):
    return tarvolk.Engine.bare() if request.param == "bare" else tarvolk.Engine()


GENERATOR = """
(def Gen (effect (yield [v])))
(defn collect-all [producer]
  (let [acc (atom [])]
    (with-handler [Gen] (producer) :handle (yield [v k] (swap! acc conj v) (k nil)))
    @acc))
(defn take-first [n producer]
  (let [acc (atom [])]
    (with-handler [Gen]
      (do (producer) @acc)
      :handle (yield [v k]
                (swap! acc conj v)
                (if (< (count @acc) n) (k nil) @acc)))))
(defn squares-upto [n]
  (fn [] (loop [i 0] (if (< i n) (do (Gen/yield (* i i)) (recur (+ i 1))) :done))))
(defn naturals [] (loop [i 0] (Gen/yield i) (recur (+ i 1))))
(defn tree-walk [t]
  (if (vector? t) (loop [xs t] (if (empty? xs) nil (do (tree-walk (first xs)) (recur (rest xs)))))
      (Gen/yield t)))
"""


def test_generator_collects_yielded_values(engine):
    engine.eval(GENERATOR)
    assert engine.eval("(collect-all (squares-upto 6))") == [0, 1, 4, 9, 16, 25]
    assert engine.eval("(collect-all (squares-upto 0))") == []
    # an endless producer stopped by a handler that stops resuming
    assert engine.eval("(take-first 4 naturals)") == [0, 1, 2, 3]
    # yields from a recursive walk, in order
    assert engine.eval("(collect-all (fn [] (tree-walk [1 [2 [3 4]] [] 5])))") == [1, 2, 3, 4, 5]
    # many values: a tail-resuming handler runs in constant space
    assert engine.eval("(count (collect-all (squares-upto 100000)))") == 100000


def test_generators_nest(engine):
    engine.eval(GENERATOR)
    # the consumer of an inner generator yields to an outer one
    src = """(collect-all (fn []
               (let [inner (collect-all (squares-upto 3))]
                 (Gen/yield inner)
                 (Gen/yield (count inner)))))"""
    assert engine.eval(src) == [[0, 1, 4], 3]


STATE = """
(def State (effect (get-s []) (put-s [v])))
;; State kept in an atom.
(defn run-state-atom [init thunk]
  (let [s (atom init)]
    (with-handler [State] (thunk)
      :handle (get-s [k] (k @s))
      :handle (put-s [v k] (reset! s v) (k nil)))))
;; Pure state: every clause returns a function of the state; continuations run after their
;; clause has returned.
(defn run-state [init thunk]
  ((with-handler [State]
     (let [r (thunk)] (fn [s] [r s]))
     :handle (get-s [k] (fn [s] ((k s) s)))
     :handle (put-s [v k] (fn [s] ((k nil) v))))
   init))
(defn counter-program []
  (State/put-s (+ (State/get-s) 5))
  (State/put-s (* (State/get-s) 2))
  (+ 1 (State/get-s)))
(defn count-down []
  (loop [] (if (> (State/get-s) 0) (do (State/put-s (- (State/get-s) 1)) (recur)) :finished)))
"""


def test_state_as_an_effect(engine):
    engine.eval(STATE)
    assert engine.eval("(run-state-atom 10 counter-program)") == 31
    assert engine.eval("(run-state 10 counter-program)") == [31, 30]
    assert engine.eval("(run-state 0 (fn [] :untouched))") == [K("untouched"), 0]
    assert engine.eval("(run-state 300 count-down)") == [K("finished"), 0]
    assert engine.eval("(run-state-atom 100000 count-down)") == K("finished")
    # nested state handlers: the inner one shadows the outer, which sees only its own state
    src = """(run-state 1 (fn []
               (let [inner (run-state 50 (fn [] (State/put-s 51) (State/get-s)))]
                 (State/put-s (+ (State/get-s) 1))
                 inner)))"""
    assert engine.eval(src) == [[51, 51], 2]


EXN = """
(defn safe-div [a b]
  (with-handler [exn] (/ a b) :handle (raise [e k] {:failed (:type e)})))
(defn parse-all [xs]
  ;; A failing element is replaced by the default the handler resumes with.
  (with-handler [exn]
    (loop [xs xs acc []] (if (empty? xs) acc (recur (rest xs) (conj acc (* 10 (first xs))))))
    :handle (raise [e k] (k -1))))
(defn checked [x]
  (assert (> x 0) "must be positive")
  x)
(defn try-checked [x]
  (with-handler [exn] (checked x) :handle (raise [{:keys [type message]} k] [type message])))
"""


def test_exn_handlers_recover_and_resume(engine):
    engine.eval(EXN)
    assert engine.eval("(safe-div 10 2)") == 5
    assert engine.eval("(safe-div 1 0)") == {K("failed"): K("division-by-zero")}
    assert engine.eval("(parse-all [1 2 3])") == [10, 20, 30]
    assert engine.eval("(parse-all [1 \"x\" 3 :k])") == [10, -1, 30, -1]
    assert engine.eval("(try-checked 5)") == 5
    assert engine.eval("(try-checked -1)") == [K("assertion-failed"), "Assertion failed: must be positive"]
    # without a handler the error reaches Python
    with pytest.raises(tarvolk.EvalError, match="^Assertion failed: must be positive$"):
        engine.eval("(checked -1)")


CONTROL = """
(defmacro my-unless [test & body] (list (quote if) test nil (cons (quote do) body)))
(defmacro my-while [test & body]
  `(loop [] (if ~test (do ~@body (recur)) nil)))
(defmacro my-cond [& clauses]
  (if (empty? clauses) nil
      (list (quote if) (first clauses) (first (rest clauses))
            (cons (quote my-cond) (rest (rest clauses))))))
(defmacro swap-vals! [a b] `(let [t# @~a] (reset! ~a @~b) (reset! ~b t#)))
"""


def test_macro_defined_control_forms(engine):
    engine.eval(CONTROL)
    assert engine.eval("(my-unless false 1 2)") == 2
    assert engine.eval("(my-unless true (undefined-fn))") is None
    engine.eval("(def i (atom 0)) (def total (atom 0))")
    engine.eval("(my-while (< @i 5) (swap! total (fn [t] (+ t @i))) (swap! i (fn [x] (+ x 1))))")
    assert engine.eval("[@i @total]") == [5, 10]
    engine.eval("(defn sign [n] (my-cond (< n 0) :neg (= n 0) :zero :else :pos))")
    assert engine.eval("[(sign -3) (sign 0) (sign 9)]") == [K("neg"), K("zero"), K("pos")]
    assert engine.eval("(my-cond false 1)") is None
    engine.eval("(def a (atom 1)) (def b (atom 2))")
    engine.eval("(swap-vals! a b)")
    assert engine.eval("[@a @b]") == [2, 1]
    assert engine.eval("(macroexpand-1 (my-unless x y))") == ["if", "x", None, ["do", "y"]]


SHAPES = """
(defdata Shape (Circle [r]) (Rect [w h]) (Tri [a b c]) (Dot))
(defn area [s]
  (match s
    (Circle r) (* 3 r r)
    (Rect w h) (* w h)
    (Tri a b c) (let [p (/ (+ a b c) 2)] (* p (- p a) (- p b) (- p c)))
    (Dot) 0))
(defn describe ([(Circle r) :when (> r 10)] :big-circle)
               ([(Circle r)] :circle)
               ([(Rect w h) :when (= w h)] :square)
               ([(Rect w h)] :rect)
               ([s :when (Shape? s)] :other-shape)
               ([_] :not-a-shape))
(defn total-area [shapes] (loop [xs shapes acc 0] (if (empty? xs) acc (recur (rest xs) (+ acc (area (first xs)))))))
"""


def test_data_type_with_pattern_matching(engine):
    engine.eval(SHAPES)
    assert engine.eval("[(area (Circle 2)) (area (Rect 3 4)) (area (Tri 3 4 5)) (area (Dot))]") == [
        12, 12, 36, 0]
    assert engine.eval("(total-area [(Circle 1) (Rect 2 2) (Dot)])") == 7
    assert engine.eval("(map describe [(Circle 11) (Circle 1) (Rect 2 2) (Rect 2 3) (Dot) 5])") == [
        K("big-circle"), K("circle"), K("square"), K("rect"), K("other-shape"), K("not-a-shape")]
    assert engine.eval("(Shape? (assoc (Rect 1 2) :h 5))") is True
    assert engine.eval("(area (assoc (Rect 1 2) :h 5))") == 5
    with pytest.raises(tarvolk.EvalError, match="^No matching clause$"):
        engine.eval("(area 5)")


INTERPRETER = """
(defdata Expr (Num [n]) (Var [name]) (Add [l r]) (Div [l r]) (Let [name value body]))
(def Env (effect (lookup [name])))
;; (with-bindings {sym val ...} body...) answers Env/lookup from the map, and passes unknown
;; names to the next handler out.
(defmacro with-bindings [m & body]
  `(let [env# ~m]
     (with-handler [Env] (do ~@body)
       :handle (lookup [n# k#] (k# (if (contains? env# n#) (get env# n#) (Env/lookup n#)))))))
(defn evaluate [e]
  (match e
    (Num n) n
    (Var name) (Env/lookup name)
    (Add l r) (+ (evaluate l) (evaluate r))
    (Div l r) (/ (evaluate l) (evaluate r))
    (Let name value body) (let [v (evaluate value)] (with-bindings {name v} (evaluate body)))))
(defn run [e]
  (with-handler [exn]
    (with-handler [Env] (evaluate e) :handle (lookup [n k] {:unbound n}))
    :handle (raise [err k] {:error (:type err)})))
"""


def test_macros_effects_and_data_together(engine):
    engine.eval(INTERPRETER)
    assert engine.eval("(run (Add (Num 1) (Num 2)))") == 3
    assert engine.eval("(run (Let 'x (Num 5) (Add (Var 'x) (Var 'x))))") == 10
    # inner bindings shadow outer ones; the outer stays visible for other names
    src = "(run (Let 'x (Num 1) (Let 'y (Num 2) (Let 'x (Num 10) (Add (Var 'x) (Var 'y))))))"
    assert engine.eval(src) == 12
    # an unbound name: the outermost handler answers without resuming
    assert engine.eval("(run (Add (Num 1) (Var 'z)))") == {K("unbound"): "z"}
    # a division by zero deep inside handled lookups reaches the exn handler
    src = "(run (Let 'x (Num 0) (Div (Num 1) (Var 'x))))"
    assert engine.eval(src) == {K("error"): K("division-by-zero")}
    # the macro's generated names do not leak into the evaluated program
    expansion = engine.eval("(macroexpand (with-bindings {} 1))")
    assert expansion[0] == "let" and expansion[1][0].endswith("__auto")
