"""Performs after the machine has already dispatched the same names: an effect global rebound
to a new effect or to a non-effect, and several dispatch tables (and several operations of one
table) used one after another and nested. The machine remembers what a name and a table gave
last time; these runs check it never answers from a stale memory."""
import pytest

import tarvolk

Engine = tarvolk.Engine
K = tarvolk.Keyword

SETUP = """
(def G (effect (op [x])))
(def F (effect (a []) (b [])))
(defn run-g [v] (with-handler [G] (G/op v) :handle (op [x k] (k (* x 2)))))
"""


@pytest.mark.parametrize("steps, expected", [
    # the perform after the rebinding goes to the new effect, not the one the name gave before
    (["(run-g 1)", "(def old-G G)", "(def G (effect (op [x])))",
      "(with-handler [old-G] (G/op 1) :handle (op [x k] (k :old)))"], "Unhandled effect: "),
    (["(run-g 1)", "(def old-G G)", "(def G (effect (op [x])))",
      "(with-handler [G] (old-G/op 1) :handle (op [x k] (k :new)))"], "Unhandled effect: "),
    (["(run-g 1)", "(def old-G G)", "(def G (effect (op [x])))", "(run-g 4)"], 8),
    (["(run-g 1)", "(def G (effect (op [x])))", "(def G2 G)",
      "(with-handler [G2] (G/op 3) :handle (op [x k] (k :same)))"], K("same")),
    # a name rebound to something that is not an effect
    (["(run-g 1)", "(def G 5)", "(G/op 1)"], "expected effect"),
    (["(run-g 1)", "(def G 5)", "(def G (effect (op [x])))", "(run-g 5)"], 10),
    # operations of one table, alternating
    (["(with-handler [F] (+ (F/a) (F/b) (F/a) (F/b)) :handle (a [k] (k 1)) (b [k] (k 10)))"], 22),
    # one table after another for the same operation
    (["(with-handler [G] (G/op 1) :handle (op [x k] (k :first)))",
      "(with-handler [G] (G/op 1) :handle (op [x k] (k :second)))"], K("second")),
    # nested tables: the inner clause's perform goes to the outer table
    (["(with-handler [G] (with-handler [G] (G/op 1) :handle (op [x k] (k (+ 100 (G/op x)))))"
      " :handle (op [x k] (k (* x 7))))"], 107),
    (["(run-g 1)",
      "(with-handler [G] (+ (run-g 2) (G/op 3)) :handle (op [x k] (k (* x 1000))))"], 3004),
])
def test_dispatch_after_earlier_performs(steps, expected):
    engine = Engine.bare()
    engine.eval(SETUP)
    for src in steps[:-1]:
        engine.eval(src)
    if isinstance(expected, str):
        with pytest.raises(tarvolk.EvalError, match=expected):
            engine.eval(steps[-1])
    else:
        assert engine.eval(steps[-1]) == expected
