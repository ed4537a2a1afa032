"""Code that uses both this module and the other library imported as `attrs`,
as an application beside it would.  The type checkers must accept it in an
environment that holds both: neither may take over the other's types."""

import attrs

from varn.libs import attrs as shapes

SIZED: tuple[str, ...] = ("width", "height")


@attrs.define
class Box:
    width: int
    height: int = attrs.field(default=1)
    label: str = attrs.field(default="box", repr=False)


def area(box: Box) -> int:
    return box.width * box.height


def is_sized(thing: object) -> bool:
    return shapes.attr_check(thing, SIZED)


if __name__ == "__main__":
    box = Box(3)
    print(area(box), is_sized(box), attrs.asdict(box), shapes.cache_size())
