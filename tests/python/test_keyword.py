"""tarvolk.Keyword: construction, name, str/repr, comparisons, hashing, final class."""
import operator
import threading
import weakref

import pytest

import tarvolk
from conftest import pypy_cannot_enforce, siphash13

K = tarvolk.Keyword


@pytest.mark.parametrize("name", ["a", "", ":a", "a/b", "with space", "é✓😀", "x" * 100])
def test_name_str_repr(name):
    k = K(name)
    assert k.name == name and type(k.name) is str
    assert str(k) == name and type(str(k)) is str
    assert repr(k) == 'Keyword("' + name + '")'


def test_repr_does_not_escape():
    assert repr(K('x"y\\z\n')) == 'Keyword("x"y\\z\n")'


def test_keyword_argument_and_str_subclass():
    class S(str):
        pass

    assert K(name="a") == K("a")
    k = K(S("sub"))
    assert k.name == "sub" and type(k.name) is str


@pytest.mark.parametrize("args, kwargs, needle", [
    ((), {}, "name"),
    ((1,), {}, "name"),
    ((b"a",), {}, "name"),
    ((None,), {}, "name"),
    (("a", "b"), {}, "positional"),
    ((), {"nam": "a"}, "nam"),
    (("a",), {"name": "b"}, "multiple values"),
])
def test_bad_arguments(args, kwargs, needle):
    with pytest.raises(TypeError, match=needle):
        K(*args, **kwargs)


def test_lone_surrogate_name():
    with pytest.raises(UnicodeEncodeError):
        K("a\ud800")


def test_name_is_read_only():
    k = K("a")
    with pytest.raises(AttributeError):
        k.name = "b"
    with pytest.raises(AttributeError):
        del k.name


@pytest.mark.parametrize("a, b, equal", [
    (K("a"), K("a"), True),
    (K("a"), K("b"), False),
    (K("a"), K("a "), False),
    (K(""), K(""), True),
    (K("a"), "a", False),
    ("a", K("a"), False),
    (K("1"), 1, False),
    (K("a"), None, False),
])
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [K("b"), "b", 1])
def test_ordering_not_implemented(op, other):
    with pytest.raises(TypeError):
        op(K("a"), other)
    with pytest.raises(TypeError):
        op(other, K("a"))


def test_rich_compare_returns_not_implemented():
    assert K("a").__eq__("a") is NotImplemented
    assert K("a").__lt__(K("b")) is NotImplemented
    assert K("a").__eq__(K("a")) is True
    assert K("a").__ne__(K("a")) is False


def test_hash_value():
    assert hash(K("a")) == 8186225505942432243


@pytest.mark.parametrize("name", ["", "a", "b", "id", "é✓😀", "name-with-dashes", "x" * 9, "y" * 64])
def test_hash_is_siphash13_of_utf8_and_ff(name):
    digest = siphash13(name.encode() + b"\xff")
    signed = digest - (1 << 64) if digest >= 1 << 63 else digest
    if signed == -1:
        signed = -2
    assert hash(K(name)) == signed
    assert hash(K(name)) == hash(K(name))


def test_dict_and_set_keys():
    d = {K("a"): 1, "a": 2}
    assert d[K("a")] == 1 and d["a"] == 2
    assert len({K("a"), K("a"), K("b")}) == 2


def test_usable_from_another_thread():
    k = K("shared")
    out = []
    t = threading.Thread(target=lambda: out.append((str(k), hash(k), k == K("shared"))))
    t.start()
    t.join()
    assert out == [("shared", hash(k), True)]


def test_class_identity():
    assert K.__name__ == "Keyword"
    assert K.__module__ == "tarvolk"
    assert K.__qualname__ == "Keyword"
    assert type(K("a")) is K


def test_text_signature_and_no_doc():
    assert K.__text_signature__ == "(name)"
    assert K.__doc__ is None


def test_final_class():
    with pytest.raises(TypeError):
        class Sub(K):  # noqa: F841
            pass


@pytest.mark.parametrize("attack", [
    lambda k: k.__dict__,
    lambda k: setattr(k, "extra", 1),
])
def test_no_instance_dict(attack):
    with pytest.raises(AttributeError):
        attack(K("a"))


@pypy_cannot_enforce  # PyPy's garbage collector gives every object weak references
def test_no_weak_references():
    with pytest.raises(TypeError):
        weakref.ref(K("a"))


def test_type_attributes_are_fixed():
    with pytest.raises(TypeError):
        K.extra = 1
