"""varn and varn.libs are namespace packages, shared with other varn
distributions: one installed beside the module and uninstalled again leaves
varn.libs.attrs where it was."""

import base64
import hashlib
import importlib.util
import subprocess
import sys
import zipfile

import pytest

pytestmark = [
    pytest.mark.no_leak_check,  # runs pip and fresh interpreters
    pytest.mark.skipif(importlib.util.find_spec("pip") is None, reason="needs pip"),
]

NEIGHBOUR = "varn_libs_neighbour"


def neighbour_wheel(folder):
    """A wheel of another distribution in varn.libs, which also ships a
    varn/__init__.py of its own, as a careless neighbour might."""
    files = {
        "varn/__init__.py": "",
        "varn/libs/neighbour.py": "HELLO = 'neighbour'\n",
        f"{NEIGHBOUR}-1.0.dist-info/METADATA": (
            "Metadata-Version: 2.1\nName: varn-libs-neighbour\nVersion: 1.0\n"
        ),
        f"{NEIGHBOUR}-1.0.dist-info/WHEEL": (
            "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
        ),
    }
    record = [f"{NEIGHBOUR}-1.0.dist-info/RECORD,,"]
    for name, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=")
        record.append(f"{name},sha256={digest.decode()},{len(text.encode())}")
    files[f"{NEIGHBOUR}-1.0.dist-info/RECORD"] = "\n".join(record) + "\n"
    wheel = folder / f"{NEIGHBOUR}-1.0-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for name, text in files.items():
            archive.writestr(name, text)
    return wheel


def python(*args):
    return subprocess.run([sys.executable, *args], check=True, capture_output=True, text=True)


def test_a_neighbour_in_varn_libs_comes_and_goes(tmp_path):
    python("-m", "pip", "install", "--quiet", "--no-index", "--no-deps", neighbour_wheel(tmp_path))
    try:
        both = python("-c", "from varn.libs import attrs, neighbour; print(neighbour.HELLO)")
        assert both.stdout.strip() == "neighbour"
    finally:
        python("-m", "pip", "uninstall", "--quiet", "--yes", "varn-libs-neighbour")
    alone = python("-c", "from varn.libs import attrs; print(attrs.attr_check(1, ('real',)))")
    assert alone.stdout.strip() == "True"


def test_varn_libs_spans_entries_of_the_path(tmp_path):
    # A neighbour later on sys.path (a source tree, an editable install): a
    # regular package varn or varn.libs would hide it.
    (tmp_path / "varn" / "libs").mkdir(parents=True)
    (tmp_path / "varn" / "libs" / "neighbour.py").write_text("HELLO = 'neighbour'\n")
    both = python(
        "-c",
        f"import sys; sys.path.append({str(tmp_path)!r})\n"
        "from varn.libs import attrs, neighbour; print(neighbour.HELLO)",
    )
    assert both.stdout.strip() == "neighbour"
