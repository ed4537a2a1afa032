"""A short tour of the functions of the attrs extension module."""

from varn.libs import attrs

# Shapes are compared by identity: keep them as module-level constants.
DRAWABLE = ("draw", "bounds")
POINT = ("x", "y")


class Circle:
    def __init__(self, r):
        self.r = r

    def draw(self):
        return f"circle r={self.r}"

    def bounds(self):
        return (-self.r, -self.r, self.r, self.r)


class Label:
    text = "hello"

    def __init__(self, framed=False):
        if framed:
            self.bounds = (0, 0, 5, 1)  # only framed labels have bounds

    def draw(self):
        return self.text


def show(expression, value):
    print(f"{expression:<44} -> {value!r}")


print(attrs.__doc__)
show("has_shape(Circle(1), DRAWABLE)", attrs.has_shape(Circle(1), DRAWABLE))
show("has_shape(Label(), DRAWABLE)", attrs.has_shape(Label(), DRAWABLE))
show("has_shape(Label(framed=True), DRAWABLE)", attrs.has_shape(Label(framed=True), DRAWABLE))
show("has_shape(Circle, DRAWABLE)", attrs.has_shape(Circle, DRAWABLE))
show("attr_check(Circle(1), DRAWABLE)", attrs.attr_check(Circle(1), DRAWABLE))
show("attr_check(Label(), DRAWABLE)", attrs.attr_check(Label(), DRAWABLE))
show("type_attr_check(Circle, DRAWABLE)", attrs.type_attr_check(Circle, DRAWABLE))
show("attr_check(Circle(2), POINT)", attrs.attr_check(Circle(2), POINT))
show("cache_size()", attrs.cache_size())
show("has_attrs(Circle(1), 'r', 'draw')", attrs.has_attrs(Circle(1), "r", "draw"))
show("has_attrs(Label(), 'text', 'bounds')", attrs.has_attrs(Label(), "text", "bounds"))
for value in (None, True, 3, 2.5, "s", b"b", [1], 1j):
    show(f"is_primitive({value!r})", attrs.is_primitive(value))
show("cache_clear()", attrs.cache_clear())
show("cache_size()", attrs.cache_size())
