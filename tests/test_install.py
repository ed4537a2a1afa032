"""The wheel as a user installs it, each time into a throwaway venv: it
answers only its own import name, varn.libs.attrs, in every layout, and
varn and varn.libs are namespace packages shared with other varn
distributions.  The wheel is the one tox built for this environment
($TOX_PACKAGE); the other library imported as `attrs` comes from the folder
of wheels that the clash environment downloads ($ATTRS_OTHER_LIBRARY_WHEELS)."""

import base64
import hashlib
import importlib.util
import os
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.no_leak_check  # runs pip and fresh interpreters

NEIGHBOUR = "varn_libs_neighbour"
TYPED_USE_BESIDE = Path(__file__).parent / "typecheck" / "beside_other_attrs.py"


@pytest.fixture(scope="session")
def our_wheel():
    # The wheel installs alike whatever interpreter runs the rest of the
    # suite: one environment tests it, the one that also has the other library.
    if not os.environ.get("ATTRS_OTHER_LIBRARY_WHEELS"):
        pytest.skip("the wheel's install is tested once, in tox -e clash")
    built = os.environ.get("TOX_PACKAGE", "").split(os.pathsep)
    wheels = [Path(path) for path in built if path.endswith(".whl")]
    if not wheels:
        pytest.skip("needs the wheel that tox builds for the environment ($TOX_PACKAGE)")
    if importlib.util.find_spec("pip") is None:
        pytest.skip("needs pip, to install the wheel into venvs")
    return wheels[0]


@pytest.fixture(scope="session")
def other_library():
    """The folder holding a wheel of the PyPI library imported as `attrs`."""
    folder = os.environ.get("ATTRS_OTHER_LIBRARY_WHEELS")
    if not folder:
        pytest.skip(
            "needs the other attrs library's wheel ($ATTRS_OTHER_LIBRARY_WHEELS: tox -e clash)"
        )
    return folder


class Venv:
    """A throwaway venv, filled by this interpreter's pip from local wheels
    only; `env` is what its programs run with."""

    def __init__(self, folder):
        venv.create(folder, with_pip=False)
        self.python = folder / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
        # Not the suite's own PYTHONPATH: a layout that wants one sets it.
        self.env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}

    def pip_install(self, *args):
        command = [sys.executable, "-m", "pip", "--python", self.python, "install"]
        command += ["--quiet", "--no-index", "--no-deps", "--disable-pip-version-check", *args]
        subprocess.run(command, check=True, env=self.env)

    def run(self, *args):
        return subprocess.run(
            [self.python, *args], check=True, capture_output=True, text=True, env=self.env
        )


def test_nothing_of_ours_answers_import_attrs(tmp_path, our_wheel):
    env = Venv(tmp_path / "venv")
    env.pip_install(our_wheel)
    out = env.run(
        "-c",
        "import importlib.util; print(importlib.util.find_spec('attrs'))\n"
        "from varn.libs import attrs; print(attrs.__name__, attrs.attr_check(1, ('real',)))",
    )
    assert out.stdout.splitlines() == ["None", "varn.libs.attrs True"]


# How our wheel lands beside the other library, which is always in the
# venv's site-packages: in the same folder, or on a path entry that comes
# before it (`pip install --target` into a folder on PYTHONPATH).  A user
# site comes before the system's site-packages, never before a venv's: the
# same order as the second, but it needs the interpreter's own folders.
LAYOUTS = ["same folder", "target on PYTHONPATH"]


def install_beside(tmp_path, layout, our_wheel, other_library):
    env = Venv(tmp_path / "venv")
    env.pip_install("--find-links", other_library, "attrs")
    if layout == "same folder":
        env.pip_install(our_wheel)
    else:
        env.pip_install("--target", tmp_path / "target", our_wheel)
        env.env["PYTHONPATH"] = str(tmp_path / "target")
    return env


# Which path entry each module comes from, and that each answers as itself.
BOTH = """
import sys
import attrs
from varn.libs import attrs as ours
def entry(path):
    return next(i for i, e in enumerate(sys.path) if e and path.startswith(e + "/"))
assert hasattr(attrs, "define"), attrs
assert ours.__name__ == "varn.libs.attrs" and ours.attr_check(1, ("real",))
print(entry(ours.__file__), entry(attrs.__file__))
"""


@pytest.mark.parametrize("layout", LAYOUTS)
def test_beside_the_other_library_each_import_finds_its_own(
    tmp_path, layout, our_wheel, other_library
):
    env = install_beside(tmp_path, layout, our_wheel, other_library)
    ours, theirs = map(int, env.run("-c", BOTH).stdout.split())
    if layout == "same folder":
        assert ours == theirs
    else:
        assert ours < theirs, "ours must sit on an earlier path entry"


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy")
@pytest.mark.parametrize("layout", LAYOUTS)
def test_beside_the_other_library_mypy_resolves_both(tmp_path, layout, our_wheel, other_library):
    env = install_beside(tmp_path, layout, our_wheel, other_library)
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable",
         env.python, "--cache-dir", tmp_path / "mypy", TYPED_USE_BESIDE],
        capture_output=True, text=True, env=env.env, cwd=tmp_path,
    )  # fmt: skip
    assert checked.returncode == 0, checked.stdout + checked.stderr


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


def test_a_neighbour_in_varn_libs_comes_and_goes(tmp_path, our_wheel):
    env = Venv(tmp_path / "venv")
    env.pip_install(our_wheel)
    env.pip_install(neighbour_wheel(tmp_path))
    both = env.run("-c", "from varn.libs import attrs, neighbour; print(neighbour.HELLO)")
    assert both.stdout.strip() == "neighbour"
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", env.python, "uninstall", "--quiet", "--yes",
         "varn-libs-neighbour"],
        check=True, env=env.env,
    )  # fmt: skip
    alone = env.run("-c", "from varn.libs import attrs; print(attrs.attr_check(1, ('real',)))")
    assert alone.stdout.strip() == "True"


def test_varn_libs_spans_entries_of_the_path(tmp_path):
    # A neighbour later on sys.path (a source tree, an editable install): a
    # regular package varn or varn.libs would hide it.
    (tmp_path / "varn" / "libs").mkdir(parents=True)
    (tmp_path / "varn" / "libs" / "neighbour.py").write_text("HELLO = 'neighbour'\n")
    both = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path.append({str(tmp_path)!r})\n"
         "from varn.libs import attrs, neighbour; print(neighbour.HELLO)"],
        check=True, capture_output=True, text=True,
    )  # fmt: skip
    assert both.stdout.strip() == "neighbour"
