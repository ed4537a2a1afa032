"""Builds the release artifacts and checks them as a user would meet them:

1. `python -m build`: an sdist, and a wheel built from that sdist;
2. `twine check --strict` on both;
3. the wheel holds the extension module and the type stubs, nothing else;
4. `auditwheel repair` turns the Linux wheel into a manylinux one;
5. the sdist alone, unpacked into an empty directory, installs into a fresh
   venv and passes its own tests.

Run by the `dist` tox environment; the artifacts land in build/dist.
"""

import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import venv
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DIST = ROOT / "build" / "dist"


def run(*command, **options):
    print("+", *command, flush=True)
    subprocess.run([str(part) for part in command], check=True, **options)


def only(pattern, folder=DIST):
    found = sorted(folder.glob(pattern))
    assert len(found) == 1, f"expected one {pattern} in {folder}, found {found}"
    return found[0]


def payload(wheel):
    """The files of a wheel other than its metadata (directories aside)."""
    with zipfile.ZipFile(wheel) as archive:
        return sorted(name for name in archive.namelist()
                      if ".dist-info/" not in name and not name.endswith("/"))


def main():
    shutil.rmtree(DIST, ignore_errors=True)
    run(sys.executable, "-m", "build", "--outdir", DIST, ROOT)
    sdist, wheel = only("*.tar.gz"), only("*.whl")
    run(sys.executable, "-m", "twine", "check", "--strict", sdist, wheel)

    expected = sorted(["attrs" + sysconfig.get_config_var("EXT_SUFFIX"),
                       "attrs-stubs/__init__.pyi"])
    assert payload(wheel) == expected, payload(wheel)
    print("wheel holds", ", ".join(expected))

    if sys.platform == "linux":
        run(sys.executable, "-m", "auditwheel", "repair", "--wheel-dir", DIST / "manylinux", wheel)
        repaired = only("*manylinux*.whl", DIST / "manylinux")
        assert payload(repaired) == expected, payload(repaired)
        print("repaired:", repaired.name)

    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        with tarfile.open(sdist) as archive:
            archive.extractall(scratch, filter="data")
        source = only("*", scratch)
        venv.create(scratch / "venv", with_pip=True)
        python = scratch / "venv" / "bin" / "python"
        run(python, "-m", "pip", "install", "--quiet", f"{source}[test]")
        run(python, "-m", "pytest", "-q", "-p", "no:cacheprovider", cwd=source)


if __name__ == "__main__":
    main()
