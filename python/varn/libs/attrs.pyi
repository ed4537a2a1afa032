"""varn.libs.attrs — structural attr check with a (type, shape) cache."""

import types
from collections.abc import Callable
from typing import TypeIs, overload

def is_primitive(obj: object, /) -> bool:
    """Whether obj is None, a bool, or an int, float, str or bytes (or an
    instance of a subclass of one of them).  Reads the object's real type,
    never its __class__; never fails."""

def attr_check(obj: object, shape: tuple[str, ...], /) -> bool:
    """Whether obj has every attribute named in shape.

    The answer is computed once per (type(obj), shape) pair, compared by
    identity, and kept until cache_clear(): every instance of a type gets the
    answer its first instance gave.  Use module-level constant tuples.
    Raises TypeError unless shape is a tuple; an exception other than
    AttributeError raised by a lookup propagates and nothing is kept."""

def type_attr_check(cls: type, shape: tuple[str, ...], /) -> bool:
    """Whether the class object cls has every attribute named in shape
    (including what its metaclass provides).  Shares attr_check's cache: for
    a class T, attr_check(T(), s) and type_attr_check(T, s) give whichever
    answer was computed first.  Raises TypeError unless cls is a type and shape
    a tuple."""

def has_attrs(obj: object, name: str, /, *names: str) -> bool:
    """Whether obj has every named attribute, like hasattr over each name in
    turn, stopping at the first missing one.  Never cached."""

def cache_clear() -> None:
    """Forget every remembered answer, attr_check's and has_shape's, and
    release the types and shape tuples that the entries kept alive."""

def cache_size() -> int:
    """How many attr_check and type_attr_check answers are remembered: 0 to
    64.  has_shape's memory is not counted."""

def has_shape(obj: object, shape: tuple[str, ...], /) -> bool:
    """Whether obj has every attribute named in shape: always what
    all(hasattr(obj, name) for name in shape) answers at the call, names
    looked up in order and stopping at the first missing one.  What obj's
    type alone decides is remembered per (type, shape) while the type is
    unchanged; the rest (properties, instance attributes, __getattr__) is
    looked up on obj at each call.  Raises TypeError unless shape is a tuple;
    an exception other than AttributeError raised by a lookup propagates."""

# What isinstance accepts as its second argument, as typeshed spells it.
type _ClassInfo = type | types.UnionType | tuple[_ClassInfo, ...]

@overload
def conforms[T](obj: object, cls: type[T], /) -> TypeIs[T]:
    """isinstance(obj, cls): the same answer, and the same exception where
    isinstance raises (a protocol that is not runtime-checkable, a second
    argument that is no class).  What the types decide is remembered per
    (type of obj, cls): plain classes by their MRO, ABCs by their caches
    while no ABC registers a class, runtime-checkable protocols by the
    members that the class settles, the instance's own dictionary read at
    each call for the rest.  A tuple or a union is asked of isinstance."""

@overload
def conforms[T1, T2](obj: object, cls: tuple[type[T1], type[T2]], /) -> TypeIs[T1 | T2]: ...
@overload
def conforms[T1, T2, T3](
    obj: object, cls: tuple[type[T1], type[T2], type[T3]], /
) -> TypeIs[T1 | T2 | T3]: ...
@overload
def conforms[T](obj: object, cls: tuple[type[T], ...], /) -> TypeIs[T]: ...

# mypy refuses an abstract class or a protocol where type[T] is asked for,
# but takes it as a callable that makes a T: the protocol then narrows as
# with the first overload, and a generic ABC with its parameters unsolved.
@overload
def conforms[T](obj: object, cls: Callable[..., T], /) -> TypeIs[T]: ...
@overload
def conforms(obj: object, cls: _ClassInfo, /) -> bool: ...
