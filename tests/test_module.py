"""The module object: what import finds, its docstring, its namespace, and
what it exports."""

import importlib
import importlib.machinery
import importlib.metadata
import importlib.util
import inspect
import shutil
import subprocess
import sys
import types
from pathlib import Path

import pytest

from support import FUNCTIONS
from varn.libs import attrs

DOC = b"varn.libs.attrs \xe2\x80\x94 structural attr check with a (type, shape) cache."


def test_import_finds_this_extension_at_its_package_path():
    assert attrs.__name__ == "varn.libs.attrs"
    assert isinstance(attrs.attr_check, types.BuiltinFunctionType)  # compiled, not a shim
    assert Path(attrs.__file__).parent.parts[-2:] == ("varn", "libs")
    assert attrs.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert not hasattr(attrs, "__path__")


@pytest.mark.no_leak_check  # the import system's caches fill as the path is read
def test_no_top_level_name_of_ours():
    # `attrs` belongs to another library: where it is installed, the name is
    # its own; where it is not, nothing answers it.
    assert "varn-attrs" not in importlib.metadata.packages_distributions().get("attrs", [])
    spec = importlib.util.find_spec("attrs")
    assert spec is None or Path(spec.origin).parent != Path(attrs.__file__).parents[2]


def test_docstring_is_exact():
    assert attrs.__doc__.encode("utf-8") == DOC


# The functions added after the first six say what they take; those six keep
# no docstring.
SIGNATURES = {"has_shape": "(obj, shape, /)", "conforms": "(obj, cls, /)"}


def test_namespace_holds_the_functions_and_nothing_else():
    assert sorted(name for name in vars(attrs) if not name.startswith("__")) == sorted(FUNCTIONS)
    for name in FUNCTIONS:
        function = getattr(attrs, name)
        if name in SIGNATURES:
            assert str(inspect.signature(function)) == SIGNATURES[name]
            assert function.__doc__.strip()
        else:
            assert function.__doc__ is None
        assert function.__module__ == "varn.libs.attrs"


# Re-importing a single-phase module leaves a little behind in the interpreter
# itself, whatever the module does.
@pytest.mark.no_leak_check
def test_reimport_keeps_the_cache(monkeypatch):
    import varn.libs

    attrs.attr_check(1, ("real",))
    # The import rebinds both; the originals come back after the test.
    monkeypatch.delitem(sys.modules, "varn.libs.attrs")
    monkeypatch.setattr(varn.libs, "attrs", attrs)
    again = importlib.import_module("varn.libs.attrs")
    assert again is not attrs and varn.libs.attrs is again
    assert again.cache_size() == 1


@pytest.mark.skipif(
    sys.platform != "linux" or not shutil.which("nm"), reason="reads the ELF dynamic symbol table"
)
@pytest.mark.no_leak_check  # runs a subprocess; nothing of the module's to measure
def test_only_the_entry_point_is_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", attrs.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_attrs"]
