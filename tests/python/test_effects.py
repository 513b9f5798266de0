"""Effects seen from Python: effect values, perform and operation calls, both shapes of
with-handler, patterned clause parameters, one-shot continuations (resumed in tail position,
inside an expression, after the handler returned), the exn effect with its error maps, host
handlers next to program handlers, and the exact compile and run-time errors."""
import pytest

import tarvolk

Engine = tarvolk.Engine
K = tarvolk.Keyword

EFFECTS = """
(def E (effect (op [x])))
(def F (effect (a []) (b [])))
(def Two (effect (pair [x y])))
"""


@pytest.fixture
def bare():
    engine = Engine.bare()
    engine.eval(EFFECTS)
    return engine


@pytest.mark.parametrize("src, expected", [
    # effect values leave the machine as an opaque label
    ("(effect)", "effect"),
    ("(effect (tick))", "effect"),
    ("(effect (log [msg level]) (ask []))", "effect"),
    # a clause that ignores its continuation gives the value of the whole expression
    ("(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] 42))", 42),
    ("(+ 1 (with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] 42)))", 43),
    # resumption: the perform yields the value, the body's value comes back to the clause
    ("(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (k (* 2 x))))", 3),
    ("(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (+ 100 (k x))))", 102),
    ("(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (let [r (k 5)] (* r 10))))", 60),
    ("(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (if (> x 0) (k 5) (k 6))))", 6),
    ("(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (match x 1 (k 5) _ 0)))", 6),
    ("(with-handler [E] (+ (E/op 1) (E/op 2) (E/op 3)) :handle (op [x k] (k (* x x))))", 14),
    ("(with-handler [E] [(E/op 1) (E/op 2)] :handle (op [x k] (k (+ x 10))))", [11, 12]),
    # perform names the operation by the effect's own name; a namespace on it is dropped
    ("(with-handler E (fn [x k] (k (* 3 x))) (+ 1 (perform E 2)))", 7),
    ("(with-handler E (fn [x k] (k (* 3 x))) (+ 1 (perform my/E 2)))", 7),
    # handler-value shape: one closure for every operation, a map, an empty body
    ("(with-handler E (fn [x k] (k (+ x 10))) (+ 1 (E/op 1)))", 12),
    ("(with-handler F (fn [k] (k 7)) (+ (F/a) (F/b)))", 14),
    ("(with-handler F {'a (fn [k] (k 1)) 'b (fn [k] (k 2))} [(F/a) (F/b)])", [1, 2]),
    ("(with-handler E (fn [x k] 5))", None),
    ("(with-handler E (fn [x k] 5) 1 2 3)", 3),
    # clause shape: several clauses, several arguments, empty clause bodies
    ("(with-handler [F] [(F/a) (F/b)] :handle (a [k] (k :a)) :handle (b [k] (k :b)))",
     [K("a"), K("b")]),
    ("(with-handler [Two] (Two/pair 3 4) :handle (pair [x y k] (k (- x y))))", -1),
    ("(with-handler [E] (E/op 1) :handle (op [x k]))", None),
    ("(with-handler [E] 5 :handle (op [x k] 0))", 5),
    ("(with-handler [E] :handle (op [x k] 0))", None),
    # patterned clause parameters are destructured at the start of the clause
    ("(with-handler [E] (E/op [1 2]) :handle (op [[a b] k] (k (+ a b))))", 3),
    ("(with-handler [E] (E/op {:a 5}) :handle (op [{:keys [a]} k] (k a)))", 5),
    ("(with-handler [E] (E/op [1 [2 3]]) :handle (op [[a [b c]] k] (k (+ a b c))))", 6),
    # clauses see the locals around the form; bodies keep theirs across a resumption
    ("(let [base 7] (with-handler [E] (E/op 1) :handle (op [x k] (k (+ x base)))))", 8),
    ("(let [z 5] ((fn [] (with-handler [E] (+ z (E/op 1)) :handle (op [x k] (k x))))))", 6),
    ("(let [y 10] (with-handler [E] (let [a 1 b (E/op 2)] [a b y]) :handle (op [x k] (k x))))",
     [1, 2, 10]),
    # a clause performing its own effect reaches the next outer handler
    ("(with-handler [E] (with-handler [E] (E/op 1) :handle (op [x k] (k (E/op (+ x 1)))))"
     " :handle (op [x k] (k (* x 10))))", 20),
    ("(with-handler [E] [(E/op 1) (with-handler [E] (E/op 2)"
     " :handle (op [x k] (k (E/op (* x 100)))))] :handle (op [x k] (k (+ x 1))))", [2, 201]),
    # after a resumed handled expression the enclosing handler is the one in force again
    ("(with-handler [E] (+ (with-handler [E] (E/op 1) :handle (op [x k] (k 10))) (E/op 2))"
     " :handle (op [x k] (k 100)))", 110),
    ("(with-handler [E] (+ (with-handler [E] (+ (E/op 1) (E/op 1)) :handle (op [x k] (k 10)))"
     " (E/op 2)) :handle (op [x k] (k 100)))", 120),
    # handlers of other effects installed inside the body travel with the continuation
    ("(with-handler [E] (with-handler [F] (+ (E/op 1) (F/a) (E/op 2)) :handle (a [k] (k 1000)))"
     " :handle (op [x k] (k (* x 10))))", 1030),
    ("(with-handler [E] (with-handler [F] (+ (E/op 1) (F/a) (E/op 2))"
     " :handle (a [k] (+ 0 (k 1000)))) :handle (op [x k] (+ 0 (k (* x 10)))))", 1030),
    # performs from functions called by the body
    ("(do (defn ask-twice [] (+ (E/op 1) (E/op 2)))"
     " (with-handler [E] (* 2 (ask-twice)) :handle (op [x k] (k (* x 3)))))", 18),
    # a continuation kept and resumed after its clause returned
    ("(let [saved (atom nil) r (with-handler [E] (+ 1 (E/op 1))"
     " :handle (op [x k] (reset! saved k) 0))] [r (@saved 5)])", [0, 6]),
    # a continuation is a value the clause may hand around
    ("(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] ((fn [f] (f 4)) k)))", 5),
])
def test_values(bare, src, expected):
    assert bare.eval(src) == expected


@pytest.mark.parametrize("clause", [
    "(k x)",                        # tail position
    "(let [r (k x)] r)",            # inside a let
    "(+ 0 (k x))",                  # inside an expression
    "(do (k x))",
    "(if (> x -1) (k x) 0)",
])
def test_resumption_shapes_agree(bare, clause):
    body = "(loop [i 0 acc 0] (if (< i 50) (recur (+ i 1) (+ acc (E/op i))) acc))"
    src = f"(with-handler [E] {body} :handle (op [x k] {clause}))"
    assert bare.eval(src) == sum(range(50))
    # the handler list is clean afterwards: an unhandled perform fails as unhandled
    with pytest.raises(tarvolk.EvalError, match="^Unhandled effect: E$"):
        bare.eval("(E/op 1)")


def test_tail_resumed_performs_keep_no_frames(bare):
    # A clause resuming in tail position runs in constant space: far more performs than the
    # machine's frame limit.
    src = ("(with-handler [E] (loop [i 0 acc 0] (if (< i 300000) (recur (+ i 1) (+ acc (E/op i)))"
           " acc)) :handle (op [x k] (k x)))")
    assert bare.eval(src) == sum(range(300000))


@pytest.mark.parametrize("keep", [
    "(reset! saved k) (k x)",                   # stored
    "(reset! saved (fn [v] (k v))) (k x)",      # captured by a closure
    "(reset! saved k) (resume-with k x)",       # handed to a function that resumes it
])
def test_kept_continuations_stay_spent_beside_tail_resuming_clauses(bare, keep):
    # Performs handled by clauses that only resume in tail position run between the keeping
    # handler and the use of what it kept: the kept continuation is spent all the same.
    bare.eval("(def saved (atom nil)) (defn resume-with [k v] (k v))")
    body = "(loop [i 0 acc 0] (if (< i 20) (recur (+ i 1) (+ acc (E/op i))) acc))"
    tail = f"(with-handler [E] {body} :handle (op [x k] (k x)))"
    assert bare.eval(f"(with-handler [E] (+ (E/op 1) (E/op 2)) :handle (op [x k] {keep}))") == 3
    assert bare.eval(tail) == sum(range(20))
    for src in ["(@saved 1)", "(with-handler [E] (E/op 1) :handle (op [x k] (@saved 5)))"]:
        with pytest.raises(tarvolk.EvalError, match="^Invalid continuation$"):
            bare.eval(src)
    assert bare.eval(tail) == sum(range(20))


def test_deep_chain_of_non_tail_resumptions_fails_cleanly(bare):
    # Each resumption inside an expression keeps its clause frame until the body ends: a long
    # chain ends with the frame limit as a run-time error, and the engine stays usable.
    src = ("(with-handler [E] (loop [i 0] (if (< i {n}) (do (E/op i) (recur (+ i 1))) i))"
           " :handle (op [x k] (+ 0 (k x))))")
    assert bare.eval(src.format(n=2000)) == 2000
    with pytest.raises(tarvolk.EvalError, match="stack overflow"):
        bare.eval(src.format(n=300000))
    assert bare.eval(src.format(n=10)) == 10


@pytest.mark.parametrize("body, kind, message", [
    ("(/ 1 0)", "division-by-zero", "Division by zero"),
    ("(count 5)", "type-error", "Type error: count requires a collection"),
    ("(undefined-thing)", "undefined-variable", "Undefined variable: undefined-thing"),
    ("(1 2)", "not-callable", "Value is not callable"),
    ("((fn [x] x))", "value-error",
     "Value error: Wrong number of arguments (0), function expects [1]"),
    ("([1 2] 5)", "index-out-of-bounds", "Index 5 out of bounds for length 2"),
    ("(assert false \"boom\")", "assertion-failed", "Assertion failed: boom"),
    ("(match 3 1 1)", "no-matching-clause", "No matching clause"),
])
def test_exn_error_maps(bare, body, kind, message):
    src = f"(with-handler [exn] {body} :handle (raise [e k] e))"
    assert bare.eval(src) == {K("type"): K(kind), K("message"): message}


@pytest.mark.parametrize("src, expected", [
    # recovering: the clause's value is the value of the handled expression
    ("(with-handler [exn] (+ 1 (/ 1 0)) :handle (raise [e k] (:type e)))",
     K("division-by-zero")),
    ("(with-handler [exn] (undefined-thing) :handle (raise [{:keys [type]} k] type))",
     K("undefined-variable")),
    ("(with-handler exn (fn [e k] (:type e)) (+ 1 \"a\"))", K("type-error")),
    # resuming: the value stands in for the failed instruction's result
    ("(with-handler [exn] (+ 1 (/ 1 0)) :handle (raise [e k] (k 0)))", 1),
    ("(with-handler [exn] [(count 5) (count [1 2])] :handle (raise [e k] (k -1)))", [-1, 2]),
    # an error inside an exn clause goes to the next outer exn handler
    ("(with-handler [exn] (with-handler [exn] (/ 1 0) :handle (raise [e k] (count 5)))"
     " :handle (raise [e k] (:type e)))", K("type-error")),
])
def test_exn_recovery(bare, src, expected):
    assert bare.eval(src) == expected


@pytest.mark.parametrize("src, message", [
    ("(E/op 1)", "Unhandled effect: E"),
    ("(perform E 1)", "Unhandled effect: E"),
    ("((effect (op [x])) 1)", "Value is not callable"),
    ("(with-handler [F] (F/b) :handle (a [k] 1))", "Unhandled operation 'F/b' "),
    ("(with-handler E nil (E/op 1))", "Type error: handler closure is None"),
    ("(with-handler E 5 1)", "Type error: expected closure, map, or nil for handler"),
    ("(with-handler nosuch (fn [k] 1) 1)", "Undefined variable: nosuch"),
    ("(do (def three 3) (three/op 1))", "Type error: expected effect"),
    ("(with-handler [E] (E/op 1) :handle (op [x k] (k 1) (k 2)))", "Invalid continuation"),
    ("(with-handler [Two] (Two/pair 1 2) :handle (pair [x k] 0))",
     "Wrong number of arguments: expected 2, got 3"),
    # natives do not resume continuations
    ("(with-handler [E] (E/op 1) :handle (op [x k] (map k [1])))", "Value is not callable"),
    ("(perform Nope 1)", "Undefined variable: Nope"),
])
def test_run_time_errors(bare, src, message):
    with pytest.raises(tarvolk.EvalError) as info:
        bare.eval(src)
    assert str(info.value) == message


@pytest.mark.parametrize("src", [
    # never offered to exn handlers
    "(with-handler [E] (E/op 1) :handle (op [x k] (k 1) (k 2)))",
    "(F/a)",
    "(with-handler [F] (F/b) :handle (a [k] 1))",
    # an exn clause that cannot take the error: the first error is reported
    "(/ 1 0)",
])
def test_errors_that_exn_handlers_do_not_take(bare, src):
    with pytest.raises(tarvolk.EvalError) as plain:
        bare.eval(src)
    wrapped = f"(with-handler [exn] {src} :handle (raise [e] :caught))"
    with pytest.raises(tarvolk.EvalError) as info:
        bare.eval(wrapped)
    assert str(info.value) == str(plain.value)
    if src != "(/ 1 0)":
        caught = f"(with-handler [exn] {src} :handle (raise [e k] :caught))"
        with pytest.raises(tarvolk.EvalError):
            bare.eval(caught)


def test_host_handlers_next_to_program_handlers(bare):
    bare.eval("(def Ask (effect (ask [q]) (tell [x])))")
    bare.register_handler("Ask", lambda op, args: ("resume", [op, args]))
    # no program handler: the host answers, with the arguments but no continuation
    assert bare.eval("(Ask/ask 1)") == ["ask", [1]]
    # a program handler hides the host handler, even for operations it lacks
    assert bare.eval("(with-handler [Ask] (Ask/ask 2) :handle (ask [q k] (k :mine)))") == K("mine")
    with pytest.raises(tarvolk.EvalError, match="^Unhandled operation 'Ask/tell' $"):
        bare.eval("(with-handler [Ask] (Ask/tell 2) :handle (ask [q k] (k :mine)))")
    # a clause performing its own effect falls through to the host
    assert bare.eval("(with-handler [Ask] (Ask/ask 2) :handle (ask [q k] (k (Ask/tell q))))") == [
        "tell", [2]]
    # abort from the host behaves like resume: the perform yields the value
    bare.register_handler("Ask", lambda op, args: ("abort", 99))
    assert bare.eval("(+ 1 (Ask/ask 1))") == 100


def test_failing_host_function_is_caught_as_exn(bare):
    def boom(x):
        raise ValueError("bad")
    bare.define_fn("boom", boom)
    got = bare.eval("(with-handler [exn] (boom 1) :handle (raise [e k] e))")
    assert got[K("type")] == K("value-error")
    assert got[K("message")].startswith("Value error: handler error: ")
    assert bare.eval("(with-handler [exn] (+ 1 (boom 1)) :handle (raise [e k] (k 41)))") == 42


def test_redefining_an_effect_makes_a_new_identity(bare):
    bare.eval("(def G (effect (op [x])))")
    bare.eval("(def old-G G)")
    bare.eval("(def G (effect (op [x])))")
    # a handler for the new G does not take performs of the old one
    with pytest.raises(tarvolk.EvalError, match="^Unhandled effect: "):
        bare.eval("(with-handler [G] (old-G/op 1) :handle (op [x k] (k 0)))")
    assert bare.eval("(with-handler [G] (G/op 1) :handle (op [x k] (k 5)))") == 5


OPS_256 = "(effect (op [" + " ".join(f"p{i}" for i in range(256)) + "]))"
PERFORM_256 = "(perform E" + " 1" * 256 + ")"
NAMED_EFFECT = ("with-handler requires a named effect; local effects from let bindings are not "
                "supported \u2014 use def instead")


@pytest.mark.parametrize("src, message", [
    ("(effect log)", "effect operation must be a list"),
    ("(effect ())", "empty operation definition"),
    ("(effect (my/log [x]))", "operation name must be an unqualified symbol"),
    ("(effect (1 [x]))", "operation name must be an unqualified symbol"),
    (OPS_256, "effect operation has too many parameters (max 255)"),
    ("(perform)", "perform requires an effect"),
    ("(perform 1)", "perform effect must be a symbol"),
    ("(perform \"E\" 1)", "perform effect must be a symbol"),
    (PERFORM_256, "too many arguments (max 255)"),
    ("(with-handler E)", "with-handler requires at least effect and body"),
    ("(with-handler)", "with-handler requires at least effect and body"),
    ("(with-handler \"E\" h x)", NAMED_EFFECT),
    ("(with-handler (quote E) h x)", NAMED_EFFECT),
    ("(with-handler [1] x :handle (op [k] 1))", NAMED_EFFECT),
    ("(with-handler [E F] x :handle (op [k] 1))",
     "with-handler effect binding must contain exactly one expression"),
    ("(with-handler [] x :handle (op [k] 1))",
     "with-handler effect binding must contain exactly one expression"),
    ("(with-handler [E] x (op [k] 1))", "with-handler requires at least one :handle clause"),
    ("(with-handler [E] x :handle)", "with-handler requires at least one :handle clause"),
    ("(with-handler [E] x :handle 5)", ":handle clause must be a list"),
    ("(with-handler [E] x :handle (op))", ":handle clause requires (op-name [params] body...)"),
    ("(with-handler [E] x :handle (\"op\" [k]))", "handler operation name must be a symbol"),
    ("(with-handler [E] x :handle (op k))", "handler params must be a vector"),
    # a handled body is not in tail position
    ("(fn [] (with-handler [E] (recur) :handle (op [k] 1)))", "recur must be in tail position"),
    ("(loop [i 0] (perform E (recur 1)))", "recur must be in tail position"),
])
def test_compile_errors(bare, src, message):
    with pytest.raises(tarvolk.CompileError) as info:
        bare.eval(src)
    assert str(info.value) == "compile error: invalid syntax: " + message


def test_clauses_are_checked_before_the_body_runs(bare):
    bare.eval("(def hits (atom 0))")
    with pytest.raises(tarvolk.CompileError):
        bare.eval("(with-handler [E] (swap! hits (fn [n] (+ n 1))) :handle (op k))")
    assert bare.eval("@hits") == 0
