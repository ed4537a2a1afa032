"""Typed use of varn.libs.attrs; `mypy --strict` and strict pyright accept it."""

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


def describe_class(cls: type) -> bool:
    return attrs.type_attr_check(cls, DRAWABLE)


def reset() -> int:
    attrs.cache_clear()
    return attrs.cache_size()


if __name__ == "__main__":
    print(render(Circle()), describe_class(Circle), reset())
