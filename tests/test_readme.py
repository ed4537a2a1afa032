"""The README is also the PyPI page: every python example in it runs as
written, in order, in one namespace, so that none drifts from the module."""

from support import run_readme


def test_the_readme_examples_run():
    run_readme()
