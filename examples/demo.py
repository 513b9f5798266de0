"""A small tour of tarvolk: evaluating a program from Python (arithmetic, let, def, a Python
host function, a Python handler for the console effect) and reading data text into Python
values with parse_edn."""
import tarvolk

PROGRAM = """
; Arithmetic over exact ratios, integers and floats.
(def price 499/20)
(def quantity 3)
(def subtotal (* price quantity))

; A local binding, and a call of a function that Python supplies.
(def total
  (let [rate 1/5]
    (round-cents (* subtotal (+ 1 rate)))))

; Output goes through the console effect: the handler below receives it.
(console/println "total with tax")
(console/println total)
[subtotal total]
"""

DOCUMENT = """
; An inventory record, written in the language's data syntax.
{:id        1042
 :name      "Brass lantern"
 :tags      #{:lighting :antique}
 :price     499/20             ; an exact ratio
 :weight-kg 1.25
 :sku       #"[A-Z]{3}-\\d{4}"
 :history   [{:year 1921 :owner "A. Mills"}
             {:year 1980 :owner nil}]
 :note      'needs-polish}
"""


def evaluate_a_program():
    engine = tarvolk.Engine()

    # A Python function callable from the language: arguments and result are converted.
    engine.define_fn("round-cents", lambda amount: round(float(amount), 2))
    # A Python value bound as a global.
    engine.define("customer", {"name": "A. Mills", "tags": ("regular",)})

    # A Python handler for the built-in console effect: it gets the operation name and the
    # arguments, and answers how to continue.
    printed = []

    def console(op, args):
        if op == "println":
            printed.append(args[0] if args else "")
            print("  [console]", *args)
        return ("resume", None)

    engine.register_handler("console", console)

    print("evaluating a program:")
    subtotal, total = engine.eval(PROGRAM)
    print("result:", repr(subtotal), "and", total)
    print("the handler saw:", printed)
    print("(+ 1 2) =", engine.eval("(+ 1 2)"))
    print("customer from Python:", engine.eval("customer"))
    print("quoted symbol:", repr(engine.eval("'done")))

    try:
        engine.eval("(/ 1 0)")
    except tarvolk.EvalError as err:
        print("run-time error:", err)
    try:
        engine.eval("(let [x 1")
    except tarvolk.CompileError as err:
        print("reader error:", err)


def read_data():
    print("reading data text:")
    record = tarvolk.parse_edn(DOCUMENT)
    print("parsed:", type(record).__name__, "with", len(record), "entries")
    for key in sorted(record, key=str):
        value = record[key]
        print(f"  {key!r:22} -> {value!r}  ({type(value).__name__})")

    print("last form wins:", tarvolk.parse_edn("1 2 3"))
    print("empty text:", tarvolk.parse_edn("; nothing here"))
    print("keyword name:", tarvolk.parse_edn(":user/id").name)
    print("sku matches:", bool(record[tarvolk.Keyword("sku")].fullmatch("LMP-0042")))

    try:
        tarvolk.parse_edn("{:unclosed 1")
    except tarvolk.CompileError as err:
        print("error:", err)


def main():
    evaluate_a_program()
    print()
    read_data()


if __name__ == "__main__":
    main()
