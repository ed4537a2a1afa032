"""The README is also the PyPI page: every python example in it runs as
written, in order, in one namespace, so that none drifts from the module; and
each runs when pasted into the interactive interpreter, line by line."""

import code

from support import readme_blocks, run_readme


def test_the_readme_examples_run():
    run_readme()


class Pasted(code.InteractiveConsole):
    """The interactive interpreter, keeping what it would print as an error."""

    def __init__(self):
        super().__init__({"__name__": "readme"})
        self.errors = []

    def showtraceback(self):
        self.errors.append("traceback")

    def showsyntaxerror(self, filename=None, **kwargs):
        self.errors.append("syntax error")


def test_the_readme_examples_paste_into_the_interactive_interpreter():
    console = Pasted()
    for number, block in enumerate(readme_blocks(), 1):
        for line in block.splitlines():
            console.push(line)
        console.push("")  # what ends a compound statement at the prompt
        assert not console.errors, f"python example {number} fails when pasted"
