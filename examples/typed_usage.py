"""Typed use of varn.libs.attrs; `mypy --strict` and strict pyright accept it."""

from typing import Protocol, runtime_checkable

from varn.libs import attrs

DRAWABLE: tuple[str, ...] = ("draw", "bounds")


class Circle:
    def draw(self) -> str:
        return "circle"

    def bounds(self) -> tuple[int, int, int, int]:
        return (0, 0, 1, 1)


def render(shape: object) -> str:
    if attrs.has_shape(shape, DRAWABLE):
        return "drawable now"
    if attrs.attr_check(shape, DRAWABLE) and attrs.has_attrs(shape, "draw"):
        return "drawable"
    return "plain" if attrs.is_primitive(shape) else "unknown"


@runtime_checkable
class Closable(Protocol):
    def close(self) -> None: ...


def close_if_closable(obj: object) -> int | str:
    # conforms narrows as isinstance does: a protocol, a class, a tuple.
    if attrs.conforms(obj, Closable):
        obj.close()
        return "closed"
    if attrs.conforms(obj, (int, str)):
        return obj
    return 0


def describe_class(cls: type) -> bool:
    return attrs.type_attr_check(cls, DRAWABLE)


def reset() -> int:
    attrs.cache_clear()
    return attrs.cache_size()


if __name__ == "__main__":
    print(render(Circle()), describe_class(Circle), close_if_closable(3), reset())
