"""Interpreters the module does not claim to support must stay safe: a
free-threaded build keeps its global lock on, and an isolated subinterpreter
refuses the import instead of sharing the process-wide cache."""

import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

pytestmark = pytest.mark.no_leak_check  # each test runs a fresh interpreter


def run_python(code):
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done


SUBINTERPRETER = """
    import os, _interpreters
    {main_import}
    read, write = os.pipe()
    interp = _interpreters.create()  # isolated: own GIL, strict extension checks
    _interpreters.exec(interp, '''
    import os
    try:
        import attrs
    except ImportError as error:
        os.write({{write}}, ("ImportError: " + str(error)).encode())
    else:
        os.write({{write}}, b"imported")
    '''.replace("{{write}}", str(write)))
    _interpreters.destroy(interp)
    print(os.read(read, 1000).decode())
"""


@pytest.mark.parametrize("main_import", ["import attrs", "pass"],
                         ids=["imported in main", "not imported in main"])
def test_isolated_subinterpreter_refuses_the_import(main_import):
    done = run_python(SUBINTERPRETER.format(main_import=main_import))
    assert done.stdout.strip() == (
        "ImportError: module attrs does not support loading in subinterpreters")


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="needs a free-threaded interpreter")
def test_free_threaded_build_keeps_the_gil_on():
    done = run_python("""
        import sys, attrs
        print(sys._is_gil_enabled(), attrs.attr_check(1, ("real",)))
    """)
    assert done.stdout.split() == ["True", "True"]
