"""Writes the README's python examples, in order, as one module to the path
given, for the type checkers: they run in the suite (tests/test_readme.py),
and must also pass `mypy --strict` as typed user code would (tox -e typing)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support import readme_blocks  # the suite's own reading of the README

out = Path(sys.argv[1])
out.parent.mkdir(parents=True, exist_ok=True)
out.write_text("\n\n".join(readme_blocks()), encoding="utf-8")
