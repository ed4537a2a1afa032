"""Calls that mypy must reject.  Checked with `mypy --strict`, whose
--warn-unused-ignores turns every ignore below that catches nothing into an
error: each line must fail to type-check for the file to pass."""

from varn.libs import attrs

attrs.attr_check(object(), ["draw"])  # type: ignore[arg-type]
attrs.attr_check(object(), ("draw", 1))  # type: ignore[arg-type]
attrs.type_attr_check(object(), ("draw",))  # type: ignore[arg-type]
attrs.has_attrs(object())  # type: ignore[call-arg]
attrs.has_attrs(object(), name="draw")  # type: ignore[call-arg]
attrs.is_primitive(obj=1)  # type: ignore[call-arg]
attrs.cache_size(1)  # type: ignore[call-arg]
size: str = attrs.cache_size()  # type: ignore[assignment]
attrs.has_shape(object(), ["draw"])  # type: ignore[arg-type]
attrs.has_shape(object(), shape=("draw",))  # type: ignore[call-arg]
attrs.conforms(object())  # type: ignore[call-overload]
attrs.conforms(object(), cls=int)  # type: ignore[call-overload]
attrs.conforms(object(), "int")  # type: ignore[call-overload]
