"""Writes the README's python examples, in order, as one module to the path
given, for the type checkers: they run in the suite (tests/test_readme.py),
and must also pass `mypy --strict` as typed user code would (tox -e typing)."""

import re
import sys
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"

blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text("utf-8"), re.MULTILINE | re.DOTALL)
assert blocks, "the README has no python example"
out = Path(sys.argv[1])
out.parent.mkdir(parents=True, exist_ok=True)
out.write_text("\n\n".join(blocks), encoding="utf-8")
