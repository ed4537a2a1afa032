"""Builds the release artifacts and checks them as a user would meet them:

1. `python -m build`: an sdist, and a wheel built from that sdist;
2. `twine check --strict` on both, and license metadata 2.4 in both; the
   long description (the README, which PyPI shows) links to nothing and shows
   no image by a relative address, which PyPI cannot resolve;
3. the sdist holds the files that git tracks under the sources, build files,
   tests and documents, and nothing else: not even a stray directory that no
   ignore file covers, as a tool's cache is while the tool is writing it;
4. the wheel holds the package varn.libs (the extension module, its inline
   stubs and py.typed) and nothing else: nothing at the top level but varn/
   and its metadata, so that no other library's name is answered by ours;
5. `auditwheel repair` turns the Linux wheel into a manylinux one;
6. the sdist alone, unpacked into an empty directory, installs into a fresh
   venv, where it too puts nothing at the top level but varn/, and passes its
   own tests.

Run by the `dist` tox environment; the artifacts land in build/dist.
"""

import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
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
        return sorted(
            name
            for name in archive.namelist()
            if ".dist-info/" not in name and not name.endswith("/")
        )


# What the sdist carries: the paths that pyproject.toml lists for it.
SDIST_SETTINGS = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]
SDIST_PATHS = tuple(SDIST_SETTINGS["sdist"]["include"])

LICENSE_METADATA = ("Metadata-Version: 2.4", "License-Expression: MIT", "License-File: LICENSE")


def tracked_sdist_files():
    listed = subprocess.run(
        ["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True
    ).stdout.split()
    return sorted(name for name in listed if name.startswith(SDIST_PATHS))


def sdist_files(sdist):
    with tarfile.open(sdist) as archive:
        names = [member.name.split("/", 1)[1] for member in archive.getmembers() if member.isfile()]
    return sorted(name for name in names if name != "PKG-INFO")


def check_metadata(text, what):
    missing = [line for line in LICENSE_METADATA if line not in text.splitlines()]
    assert not missing, f"{what} lacks {missing}"


# The targets of Markdown links and images, inline or by reference, and of
# HTML ones.
LINK_TARGETS = (
    r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)",
    r"^\s*\[[^\]]+\]:\s*<?(\S+?)>?$",
    r"\b(?:src|href)\s*=\s*[\"']([^\"']+)",
)


def check_long_description(metadata):
    """Every link and image of the long description has an absolute address:
    PyPI resolves no relative one, and makes no anchors for headings."""
    description = metadata.split("\n\n", 1)[1]
    targets = [
        target
        for pattern in LINK_TARGETS
        for target in re.findall(pattern, description, re.MULTILINE)
    ]
    relative = [target for target in targets if not re.match(r"[a-z][a-z0-9+.-]*:", target)]
    assert not relative, f"the long description links to relative addresses: {relative}"
    print("long description:", len(targets), "links and images, all absolute")


def check_top_level(wheel):
    """The wheel installs nothing at the top level but varn/ (and its own
    .dist-info): an `attrs.py` or `attrs/` there would answer `import attrs`,
    another library's name, in every environment that installs us."""
    with zipfile.ZipFile(wheel) as archive:
        tops = {name.split("/", 1)[0] for name in archive.namelist()}
    strays = sorted(top for top in tops if top != "varn" and not top.endswith(".dist-info"))
    assert not strays, f"{wheel.name} installs at the top level: {strays}"


SDIST_INSTALL_TOP_LEVEL = """
import importlib.metadata, importlib.util
files = importlib.metadata.distribution("varn-attrs").files
tops = {f.parts[0] for f in files if f.parts[0] != ".." and not f.parts[0].endswith(".dist-info")}
assert tops == {"varn"}, tops
assert importlib.util.find_spec("attrs") is None, importlib.util.find_spec("attrs")
"""


def wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        name = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
        return archive.read(name).decode()


def sdist_metadata(sdist):
    with tarfile.open(sdist) as archive:
        member = next(m for m in archive.getmembers() if m.name.endswith("/PKG-INFO"))
        return archive.extractfile(member).read().decode()


def build_beside_a_stray():
    """Builds the sdist and the wheel while an untracked directory with no
    ignore file of its own lies in the tree: linters and test runners running
    beside the build write theirs there, and the sdist must not pack them."""
    stray = ROOT / ".stray_cache"
    stray.mkdir(exist_ok=True)  # a run killed before its cleanup left one
    try:
        (stray / "CACHEDIR.TAG").write_text("left by a tool\n")
        run(sys.executable, "-m", "build", "--outdir", DIST, ROOT)
    finally:
        shutil.rmtree(stray)


def main():
    shutil.rmtree(DIST, ignore_errors=True)
    build_beside_a_stray()
    sdist, wheel = only("*.tar.gz"), only("*.whl")
    run(sys.executable, "-m", "twine", "check", "--strict", sdist, wheel)
    check_metadata(sdist_metadata(sdist), sdist.name)
    check_long_description(sdist_metadata(sdist))
    check_metadata(wheel_metadata(wheel), wheel.name)
    with zipfile.ZipFile(wheel) as archive:
        assert any(n.endswith(".dist-info/licenses/LICENSE") for n in archive.namelist())

    assert sdist_files(sdist) == tracked_sdist_files(), sorted(
        set(sdist_files(sdist)) ^ set(tracked_sdist_files())
    )
    print("sdist holds the", len(tracked_sdist_files()), "tracked files under", *SDIST_PATHS)

    check_top_level(wheel)
    # varn and varn.libs are namespace packages: no __init__.py of ours.
    expected = sorted(
        [
            "varn/libs/attrs" + sysconfig.get_config_var("EXT_SUFFIX"),
            "varn/libs/attrs.pyi",
            "varn/libs/py.typed",
        ]
    )
    assert payload(wheel) == expected, payload(wheel)
    print("wheel holds", ", ".join(expected))

    if sys.platform == "linux":
        run(sys.executable, "-m", "auditwheel", "repair", "--wheel-dir", DIST / "manylinux", wheel)
        repaired = only("*manylinux*.whl", DIST / "manylinux")
        check_top_level(repaired)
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
        # What the sdist's install put at the top level: varn/ and its metadata.
        run(python, "-c", SDIST_INSTALL_TOP_LEVEL)
        run(python, "-m", "pytest", "-q", "-p", "no:cacheprovider", cwd=source)


if __name__ == "__main__":
    main()
