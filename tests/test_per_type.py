"""Answers are kept per type, and two kinds of argument meet that rule where a
caller may not expect it: class objects, whose type is their metaclass, and
forwarding proxies, whose one type stands for many targets.  These tests pin
what happens to each, and that has_shape answers both as hasattr does."""

import weakref

import pytest

from varn.libs import attrs

ARRAY_LIKE = ("ndim", "shape", "dtype")
NAME = ("name",)


class ArrayClass:  # the class object itself has the three
    ndim, shape, dtype = 1, (3,), "f8"


class Named:
    name = "x"


class Nameless:
    pass


class CallableNamed(Named):
    def __call__(self):
        return None


class CallableNameless(Nameless):
    def __call__(self):
        return None


def test_every_class_of_one_metaclass_shares_one_entry():
    assert attrs.attr_check(ArrayClass, ARRAY_LIKE) is True
    for cls in (float, str, Nameless):  # none has the three, all get ArrayClass's answer
        assert attrs.attr_check(cls, ARRAY_LIKE) is True
        assert not hasattr(cls, "ndim")
    assert attrs.type_attr_check(type, ARRAY_LIKE) is True  # the entry is type's own
    assert attrs.cache_size() == 1


@pytest.mark.parametrize(
    "named, nameless",
    [(Named(), Nameless()), (CallableNamed(), CallableNameless())],
    ids=["proxy", "callable proxy"],
)
def test_every_weakref_proxy_shares_one_entry(named, nameless):
    assert attrs.attr_check(weakref.proxy(named), NAME) is True
    assert attrs.attr_check(weakref.proxy(nameless), NAME) is True  # named's answer
    assert not hasattr(weakref.proxy(nameless), "name")
    assert attrs.cache_size() == 1


@pytest.mark.parametrize("order", ["having first", "lacking first"])
def test_has_shape_answers_both_like_hasattr(order):
    named, nameless = Named(), Nameless()
    callable_named, callable_nameless = CallableNamed(), CallableNameless()
    cases = [
        (ArrayClass, ARRAY_LIKE),
        (float, ARRAY_LIKE),
        (ArrayClass(), ARRAY_LIKE),
        (object(), ARRAY_LIKE),
        (weakref.proxy(named), NAME),
        (weakref.proxy(nameless), NAME),
        (weakref.proxy(callable_named), NAME),
        (weakref.proxy(callable_nameless), NAME),
        (named, NAME),
        (nameless, NAME),
    ]
    if order == "lacking first":
        cases.reverse()
    for _ in range(2):  # the second time with what it remembered
        for obj, shape in cases:
            expected = all(hasattr(obj, name) for name in shape)
            assert attrs.has_shape(obj, shape) is expected, obj
