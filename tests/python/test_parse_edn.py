"""tarvolk.parse_edn: every literal kind, the Python types it returns, reader errors, and
inputs that must never crash the process."""
import math
import re
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import tarvolk
from tarvolk import Keyword as K, parse_edn

INT_MAX = 2**63 - 1
INT_MIN = -2**63


def same(a, b):
    """Structural equality that also demands identical types at every level (1, 1.0, True and
    Fraction(1) differ; list and tuple differ) and compares floats by bits."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        if len(a) != len(b):
            return False
        typed_b = {(type(k), k): v for k, v in b.items()}
        return all((type(k), k) in typed_b and same(v, typed_b[(type(k), k)])
                   for k, v in a.items())
    if isinstance(a, frozenset):
        return {(type(x), x) for x in a} == {(type(x), x) for x in b}
    if isinstance(a, float):
        return math.copysign(1, a) == math.copysign(1, b) and (a == b or (a != a and b != b))
    if isinstance(a, re.Pattern):
        return a.pattern == b.pattern
    return a == b


LITERALS = [
    # absent forms and the last form
    ("", None), ("; only a comment", None), (" ,,\n\t ", None), ("\u00a0\u3000", None),
    ("1 2 3", 3), ("1 ; trailing comment", 1), ("[1] ;c\n 2", 2),
    # nil and booleans
    ("nil", None), ("true", True), ("false", False),
    # integers
    ("0", 0), ("42", 42), ("-7", -7), ("+5", 5),
    ("9223372036854775807", INT_MAX), ("-9223372036854775808", INT_MIN),
    ("9223372036854775808", "9223372036854775808"),  # out of range: a symbol
    ("0x1F", 31), ("0X1f", 31), ("0x-1f", -31), ("0x7fffffffffffffff", INT_MAX),
    ("-0x1", "-0x1"),
    ("2r1010", 10), ("36rZZ", 1295), ("16r-ff", -255), ("+16rff", 255), ("8r777", 511),
    ("-16rff", "-16rff"), ("1r0", "1r0"), ("37r1", "37r1"), ("bar", "bar"),
    # ratios: reduced by the reader, always a Fraction
    ("1/2", Fraction(1, 2)), ("-1/2", Fraction(-1, 2)), ("2/-4", Fraction(-1, 2)),
    ("+1/+2", Fraction(1, 2)), ("4/2", Fraction(2, 1)), ("0/5", Fraction(0, 1)),
    ("-9223372036854775808/2", Fraction(-2**62, 1)),
    ("a/0", "0"), ("1/2/3", "2/3"),
    # floats
    ("1.5", 1.5), (".5", 0.5), ("5.", 5.0), ("-1.5e3", -1500.0), ("1E2", 100.0),
    ("-0.0", -0.0), ("1e999", math.inf), ("-1e999", -math.inf), ("1e-999", 0.0),
    ("1.2.3", "1.2.3"), ("1e", "1e"), ("e", "e"),
    # strings
    ('""', ""), ('"abc"', "abc"), (r'"a\"b"', 'a"b'), (r'"a\\b"', "a\\b"),
    (r'"\n\r\t"', "\n\r\t"), (r'"a\u0041"', "aA"), (r'"\u00e9\u2713"', "é✓"),
    ('"multi\nline"', "multi\nline"), ('"é😀"', "é😀"), ('"; not a comment"', "; not a comment"),
    # keywords: the namespace is dropped
    (":k", K("k")), (":a/id", K("id")), ("::a", K(":a")), (":a/b/c", K("b/c")),
    # symbols come back as str, without their namespace
    ("sym", "sym"), ("a/b", "b"), ("/", "/"), ("a/", "a/"), ("/a", "/a"), ("+", "+"),
    ("-", "-"), ("->", "->"), ("a'b", "a'b"), ("x@3", "x@3"), ("a#b", "a#b"),
    # collections
    ("()", []), ("(1 2)", [1, 2]), ("[]", []), ("[1 [2 (3)]]", [1, [2, [3]]]),
    ("{}", {}), ("{:a 1}", {K("a"): 1}), ("{:a 1 :a 2}", {K("a"): 2}), ("{1 2, 3 4}", {1: 2, 3: 4}),
    ("{:a/id 1 :b/id 1}", {K("id"): 1}),
    ('{"a" #{1} nil [nil]}', {"a": frozenset({1}), None: [None]}),
    ("#{}", frozenset()), ("#{1 2}", frozenset({1, 2})), ("#{1 1}", frozenset({1})),
    ("#{:a/x :b/x}", frozenset({K("x")})), ("#{#{1}}", frozenset({frozenset({1})})),
    ("{1 1.0}", {1: 1.0}), ("[1 1.0 1/1]", [1, 1.0, Fraction(1)]),
    ('[nil true 1 1.5 3/4 "s" :k s]', [None, True, 1, 1.5, Fraction(3, 4), "s", K("k"), "s"]),
    # quoting forms and shorthands come back as lists
    ("'x", ["quote", "x"]), ("`x", ["syntax-quote", "x"]), ("~x", ["unquote", "x"]),
    ("~@x", ["unquote-splicing", "x"]), ("@x", ["deref", "x"]), ("'(1 :a)", ["quote", [1, K("a")]]),
    ("''x", ["quote", ["quote", "x"]]),
    ("#(+ % 1)", ["fn", ["%1"], ["+", "%1", 1]]),
    ("#(+ % %2)", ["fn", ["%1", "%2"], ["+", "%1", "%2"]]),
    ("#(%2)", ["fn", ["%1", "%2"], ["%2"]]),
    ("#(apply f %&)", ["fn", ["&", "%&"], ["apply", "f", "%&"]]),
    ("#()", ["fn", [], []]),
    ('#x"/a/b"', ["xpath", "/a/b"]),
    # discard
    ("[1 #_2 3]", [1, 3]), ("#_1 2", 2), ("1 #_2 3", 3), ("#_ #_ 1 2 3", 3),
    # regular expressions become compiled re patterns with the text as written
    (r'#"\d+"', re.compile(r"\d+")), (r'#"a\"b"', re.compile('a"b')), ('#""', re.compile("")),
]


@pytest.mark.parametrize("text, expected", LITERALS)
def test_literal(text, expected):
    assert same(parse_edn(text), expected), (text, parse_edn(text), expected)


def test_regex_is_usable():
    pat = parse_edn(r'#"(\w+)@(\w+)"')
    assert isinstance(pat, re.Pattern)
    assert pat.match("me@host").groups() == ("me", "host")


def test_fresh_objects_each_call():
    a, b = parse_edn("[1 [2]]"), parse_edn("[1 [2]]")
    assert a == b and a is not b and a[1] is not b[1]


READER_ERRORS = [
    ("(a b", "Unclosed list"), ("(a]", "Unexpected token"), (")", "Unexpected token"),
    ("1 2 (", "Unclosed list"), ("[1", "Unclosed vector"), ("{", "Unclosed map"),
    ("{:a 1 :b}", "Map literal requires even number of forms"),
    ("[1 #_2]", "Unexpected token"), ("#_1", "Unexpected EOF"), ("'", "Unexpected EOF"),
    ("(1 '", "Unexpected EOF"), (":", "Invalid keyword"), ("[:]", "Invalid keyword"),
    ("1/0", "Division by zero in ratio literal"),
    ("0x", "Invalid hex literal"), ("0xyz", "Invalid hex literal"), ("0xff-thing", "Invalid hex literal"),
    ("0x10000000000000000", "Invalid hex literal"),
    ("3rd", "Invalid radix literal"), ("2r", "Invalid radix literal"), ("2r12", "Invalid radix literal"),
    ('"abc', "Unclosed string"), ('"\\', "Invalid escape"), (r'"\q"', "Unsupported escape"),
    (r'"\u12"', "Invalid unicode escape"), (r'"\u12', "Invalid unicode escape"),
    (r'"\ud800"', "Invalid unicode code point"),
    ("#{1", "Unclosed set"), ('#"abc', "Unclosed regex"), ('#"a\\\\"', "Unclosed regex"),
    ("#(+ 1", "Unclosed anonymous fn"), ('#x "/a"', "Expected string after #x"),
    ("#!x", "Unsupported reader macro"), ('#inst "x"', "Unsupported reader macro"),
    ("##Inf", "Unsupported reader macro"), ("#", "Unsupported reader macro"),
    ("#{}#", "Unsupported reader macro"),
]


@pytest.mark.parametrize("text, message", READER_ERRORS)
def test_reader_error(text, message):
    with pytest.raises(tarvolk.CompileError) as info:
        parse_edn(text)
    assert info.value.args == ("invalid EDN: Reader error: " + message,)


def test_invalid_regex_message():
    with pytest.raises(tarvolk.CompileError) as info:
        parse_edn('#"("')
    assert str(info.value).startswith("invalid EDN: Reader error: Invalid regex: ")


@pytest.mark.parametrize("text, exc", [
    ("{[1] 2}", TypeError),        # a vector key becomes an unhashable list
    ("{{} 1}", TypeError),         # a map key becomes an unhashable dict
    ("#{[1]}", TypeError),
    ("[1 #{{:a 1}}]", TypeError),
    (r'#"\pL"', re.error),         # accepted by the engine, rejected by Python's re
])
def test_python_conversion_errors_pass_unchanged(text, exc):
    with pytest.raises(exc):
        parse_edn(text)


@pytest.mark.parametrize("text", ["\ud800", '"\udfff"', "[1 \ud83d]", ":\udc80"])
def test_lone_surrogates_raise_unicode_error(text):
    with pytest.raises(UnicodeEncodeError):
        parse_edn(text)


def nesting_depth(value):
    depth = 0
    while True:
        if isinstance(value, list) and value:
            value = value[0]
        elif isinstance(value, dict) and value:
            value = next(iter(value.values()))
        elif isinstance(value, frozenset) and value:
            value = next(iter(value))
        else:
            return depth
        depth += 1


@pytest.mark.parametrize("n", [4000, 10**4])
@pytest.mark.parametrize("open_, close", [("[", "]"), ("(", ")"), ("{:a ", "}"), ("#{", "}")])
def test_deep_nesting_converts_or_fails_cleanly(n, open_, close):
    text = open_ * n + "1" + close * n
    try:
        value = parse_edn(text)
    except tarvolk.CompileError as err:
        assert str(err) == "invalid EDN: Reader error: Nesting too deep"
    else:
        assert nesting_depth(value) == n


@pytest.mark.parametrize("text", [
    "[" * 10**6,
    "[" * 10**6 + "]" * 10**6,
    "{:a " * 10**5 + "1" + "}" * 10**5,
    "#{" * 10**5 + "}" * 10**5,
    "'" * 10**5 + "x",
    "#_" * 10**5 + "1",
    "#(" * 10**4 + ")" * 10**4,
    "(" * 10**5 + "]",
])
def test_hostile_nesting_never_crashes(text):
    try:
        parse_edn(text)
    except (tarvolk.CompileError, TypeError, RecursionError):
        pass


@pytest.mark.parametrize("text, expected", [
    ("1" * 5000, "1" * 5000),
    ("-" + "9" * 30, "-" + "9" * 30),
    ("1e" + "9" * 400, math.inf),
    ("0." + "0" * 400 + "1", 0.0),
    ('"' + "x" * 10**6 + '"', "x" * 10**6),
    ("#(%99999999999999999999999)", None),  # checked below: a reader error or a list
])
def test_huge_tokens(text, expected):
    try:
        value = parse_edn(text)
    except tarvolk.CompileError:
        assert expected is None
        return
    if expected is not None:
        assert same(value, expected)


def test_huge_anonymous_fn_index_is_bounded():
    with pytest.raises(tarvolk.CompileError):
        parse_edn("#(%4294967295)")


def test_many_siblings():
    n = 200_000
    assert parse_edn("[" + " ".join(map(str, range(n))) + "]") == list(range(n))
    d = parse_edn("{" + " ".join(f"{i} {i}" for i in range(n)) + "}")
    assert len(d) == n and d[n - 1] == n - 1


# --- property tests ---------------------------------------------------------------------

SYNTAX = "()[]{}#\"'`~@^:;,\\/%&_ \n\t0123456789aexrEX.+-"
ALLOWED = (tarvolk.CompileError, TypeError, re.error)


@settings(max_examples=500, deadline=None)
@given(st.text(alphabet=SYNTAX, max_size=60))
def test_random_syntax_never_crashes(text):
    try:
        parse_edn(text)
    except tarvolk.CompileError as err:
        assert str(err).startswith("invalid EDN: Reader error: ")
    except ALLOWED[1:]:
        pass


@settings(max_examples=300, deadline=None)
@given(st.text(max_size=80))
def test_random_unicode_never_crashes(text):
    try:
        parse_edn(text)
    except ALLOWED:
        pass


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=80))
def test_random_bytes_never_crash(data):
    for text in (data.decode("latin-1"), data.decode("utf-8", "replace"),
                 data.decode("utf-8", "surrogateescape")):
        try:
            parse_edn(text)
        except ALLOWED + (UnicodeEncodeError,):
            pass


# Round trip: Python data written as text reads back as the same data.
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=INT_MIN, max_value=INT_MAX),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=12),
    st.builds(K, st.from_regex(r"[a-z][a-z0-9?!*-]{0,8}", fullmatch=True)),
    st.builds(Fraction, st.integers(-10**6, 10**6), st.integers(1, 10**6)),
)
hashable = st.recursive(scalars, lambda inner: st.frozensets(inner, max_size=3), max_leaves=6)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.dictionaries(hashable, inner, max_size=4),
        st.frozensets(hashable, max_size=4),
    ),
    max_leaves=20,
)


def to_text(v):
    if v is None:
        return "nil"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v) if ("." in repr(v) or "e" in repr(v)) else repr(v) + ".0"
    if isinstance(v, Fraction):
        return f"{v.numerator}/{v.denominator}"
    if isinstance(v, str):
        return '"' + "".join(
            {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(c, c)
            for c in v) + '"'
    if isinstance(v, K):
        return ":" + v.name
    if isinstance(v, list):
        return "[" + " ".join(map(to_text, v)) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join(to_text(k) + " " + to_text(x) for k, x in v.items()) + "}"
    if isinstance(v, frozenset):
        return "#{" + " ".join(map(to_text, v)) + "}"
    raise AssertionError(v)


@settings(max_examples=300, deadline=None)
@given(values)
def test_round_trip(v):
    text = to_text(v)
    assert same(parse_edn(text), v), text


# --- plain data texts read straight into Python objects agree with the reader ----------------
# A leading quote form is syntax that only the reader reads, so the sentinel text takes the
# reader's path for the whole text; its own form counts as the result only when the text adds
# none. Errors carry no position, so both paths raise the same.

SENTINEL = "'reader-path-sentinel\n"


def outcome(text):
    try:
        return ("value", parse_edn(text))
    except Exception as err:  # noqa: BLE001 - the kind and text are what is compared
        return ("error", type(err), str(err))


def reader_outcome(text):
    result = outcome(SENTINEL + text)
    if result == ("value", ["quote", "reader-path-sentinel"]):
        return ("value", None)
    return result


def assert_same_outcome(text):
    direct, reader = outcome(text), reader_outcome(text)
    if direct[0] == "value" and reader[0] == "value":
        assert same(direct[1], reader[1]), (text, direct[1], reader[1])
    else:
        assert direct == reader, text


TRICKY = [
    # forms, spaces and comments
    "", " ,\t\n\v\f\r", "; c", "1 ;c\n2", "1;c", "[1;c\n]", "[1,2,,3]", "a;b", "\u00a0[1]",
    "[1\u00a02]", "[1\u20282]", "x\u3000", ":k\u00a0",
    # numbers of every form, and tokens that are not numbers
    "0", "-0", "+0", "007", "-9223372036854775808", "9223372036854775808", "1.5", "-0.0",
    ".5", "5.", "1e5", "1E-5", "1e999", "0x1F", "0x-1f", "2r101", "36rZZ", "1/2", "4/2", "-1/2",
    "1/0", "0x", "3rd", "1.2.3", "1e", "+", "-", "->", "1a", "NaN", "nan", "inf", "-inf",
    "##NaN",
    # strings and escapes
    '""', '"a b"', r'"a\"b"', r'"\\"', r'"\n\r\t"', r'"\u0041"', r'"\u00e9x"', r'"\ud800"',
    r'"\q"', '"\\', '"abc', '"é😀"', '"a\u00a0b"', r'"é\n"', r'"x\"', r'"\\\""',
    # keywords and symbols, namespaced or not
    ":k", ":a/b", "::a", ":a/b/c", ":/", ":a/", ":", "[:]", ":k]", "a/b", "/", "a/", "/a",
    "a#b", "a'b", "x@3", "a~b", "a`b", "a^b", "nil", "true", "false", "nil?", "truex", "%",
    "%1", "&", "\\a", "a\\b", "é", "aé", ":é",
    # collections, matched and not
    "()", "[]", "{}", "#{}", "(1 [2 {3 #{4}}])", "[1 (2]", "[1", "(", "{", "#{", ")", "]", "}",
    "#", "#{1", "{1}", "{:a 1 :b}", "[1 2]]", "#{}#", "# {}", "#_1 2", "[1 #_2 3]",
    # keys and members that meet: repeated, or equal only in Python, or unhashable
    "{:a 1 :a 2}", "{:a/x 1 :b/x 2}", "{1 :a 1.0 :b}", "{true 1 1 2}", "{0.0 1 -0.0 2}",
    '{"a" 1 a 2}', "#{1 1}", "#{1 1.0}", "#{0.0 -0.0}", "#{:a/x :b/x}", "#{true 1}",
    "{[1] 2}", "{{} 1}", "#{[1]}", "{#{1} 2 #{1.0} 3}", "{nil 1 nil 2}",
    # syntax only the reader reads, alone and inside data
    "'x", "[1 'x]", "`x", "~x", "~@x", "@x", "#(+ % 1)", '#"a+"', '#x"/a"', "#inst \"x\"",
    "[1 #(inc %)]", '{:re #"\\d"}', "[1/2 3]",
    # the last form
    "1 2 3", "[1] {:a 2}", "1 (", "(1) )",
]


@pytest.mark.parametrize("text", TRICKY)
def test_direct_path_matches_reader(text):
    assert_same_outcome(text)


@pytest.mark.parametrize("depth", [1, 4094, 4095, 4096, 4097])
@pytest.mark.parametrize("open_, close", [("[", "]"), ("(", ")"), ("{:a ", "}"), ("#{", "}")])
def test_direct_path_matches_reader_at_depth_limit(depth, open_, close):
    # the sentinel's quote frame is closed before the text starts; values too deep for `same`
    # are compared by their depth
    text = open_ * depth + "1" + close * depth
    direct, reader = outcome(text), reader_outcome(text)
    assert direct[0] == reader[0]
    if direct[0] == "value":
        assert nesting_depth(direct[1]) == nesting_depth(reader[1]) == depth
    else:
        assert direct == reader


RECORD = '{:id 7, :name "x\\"y", :ns/tags [:a :b/c], "k" (1 -2.5e3 nil true), #{1} sym}'


def test_direct_path_matches_reader_when_cut_or_spoiled_anywhere():
    for i in range(len(RECORD) + 1):
        assert_same_outcome(RECORD[:i])
        for bad in (")", "]", "}", "#", "'", ":", '"', "\\", "\u00a0", "1/0", "{"):
            assert_same_outcome(RECORD[:i] + bad + RECORD[i:])


PLAIN = "()[]{}#\"\\:;, \n0123456789.eE+-/xabnrtu\u00a0é"


@settings(max_examples=500, deadline=None)
@given(st.text(alphabet=PLAIN, max_size=40))
def test_direct_path_matches_reader_on_random_text(text):
    assert_same_outcome(text)


@settings(max_examples=300, deadline=None)
@given(values)
def test_direct_path_matches_reader_on_written_data(v):
    assert_same_outcome(to_text(v))
