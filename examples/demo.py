"""A small tour of tarvolk: reading data text into Python values with parse_edn."""
import tarvolk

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


def main():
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


if __name__ == "__main__":
    main()
