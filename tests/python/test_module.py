"""The module surface: contents, exception classes, parse_edn's signature, exported symbols."""
import shutil
import subprocess

import pytest

import tarvolk

EXCEPTIONS = [
    ("TarvolkError", Exception, "Base exception for all Tarvolk errors."),
    ("EvalError", tarvolk.TarvolkError, "Raised when Tarvolk code fails to evaluate."),
    ("CompileError", tarvolk.TarvolkError, "Raised when Tarvolk code fails to compile."),
    ("HandlerError", tarvolk.TarvolkError, "Raised when an effect handler callback fails."),
    ("EffectNotFoundError", tarvolk.TarvolkError, "Raised when a named effect does not exist."),
]


def test_module_contents():
    names = ["Engine", "Keyword", "AgentJournal", "parse_edn"] + [e[0] for e in EXCEPTIONS]
    for name in names:
        assert hasattr(tarvolk, name), name
    assert tarvolk.__name__ == "tarvolk"
    assert tarvolk.__doc__ == ""
    # Added in this order, and nothing else public.
    public = [n for n in vars(tarvolk) if not n.startswith("_")]
    assert public == names


@pytest.mark.parametrize("name, base, doc", EXCEPTIONS)
def test_exception_classes(name, base, doc):
    cls = getattr(tarvolk, name)
    assert cls.__bases__ == (base,)
    assert issubclass(cls, Exception)
    assert cls.__module__ == "tarvolk"
    assert cls.__name__ == name
    assert cls.__doc__ == doc
    err = cls("message")
    assert err.args == ("message",) and str(err) == "message"


def test_exception_classes_are_distinct():
    classes = {getattr(tarvolk, e[0]) for e in EXCEPTIONS}
    assert len(classes) == len(EXCEPTIONS)
    assert not issubclass(tarvolk.CompileError, tarvolk.EvalError)


def test_raised_exception_shape():
    with pytest.raises(tarvolk.TarvolkError) as info:
        tarvolk.parse_edn("{")
    err = info.value
    assert type(err) is tarvolk.CompileError
    assert err.args == ("invalid EDN: Reader error: Unclosed map",)
    assert err.__cause__ is None


def test_parse_edn_text_signature():
    assert tarvolk.parse_edn.__text_signature__ == "(src)"
    assert tarvolk.parse_edn.__doc__ is None


@pytest.mark.parametrize("args, kwargs, exc, needle", [
    ((), {}, TypeError, "src"),
    (("1", "2"), {}, TypeError, "positional"),
    ((), {"text": "1"}, TypeError, "text"),
    (("1",), {"src": "2"}, TypeError, "multiple values"),
    ((1,), {}, TypeError, "src"),
    ((b"1",), {}, TypeError, "src"),
    ((None,), {}, TypeError, "src"),
])
def test_parse_edn_argument_errors(args, kwargs, exc, needle):
    with pytest.raises(exc, match=needle):
        tarvolk.parse_edn(*args, **kwargs)


def test_parse_edn_keyword_argument():
    assert tarvolk.parse_edn(src="[1]") == [1]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", tarvolk.__file__],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert names == {"PyInit_tarvolk"}
