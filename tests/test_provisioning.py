"""Where the interpreter store writes its commands, and which lock it takes
for the machine's apt: a store other than the default must never repoint the
commands that every user of the machine runs, and runs with different stores
must still take turns at apt.

Each run happens in a throwaway user and mount namespace whose /usr/local/bin
and /run/lock are directories of the test's own, so that nothing the scripts
write reaches the machine.  The store holds a stand-in interpreter that passes
the store's check, so that nothing is fetched or built."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parent.parent / "tools"
SHARED = "/usr/local/bin"
# Binds the test's directories over the machine's, then runs the command.
ENTER = 'mount --bind "$1" /usr/local/bin && mount --bind "$2" /run/lock && shift 2 && exec "$@"'


def _namespaces_work():
    if not (sys.platform == "linux" and shutil.which("unshare") and shutil.which("flock")):
        return False
    if not (os.path.isdir(SHARED) and os.path.isdir("/run/lock")):
        return False
    probe = ["unshare", "--user", "--map-root-user", "--mount", "true"]
    return subprocess.run(probe, capture_output=True).returncode == 0


pytestmark = [
    pytest.mark.skipif(
        not (TOOLS / "pythons.sh").exists(), reason="the tools are not in this tree"
    ),
    pytest.mark.skipif(not _namespaces_work(), reason="no user and mount namespaces here"),
]


@pytest.fixture
def machine(tmp_path):
    """A throwaway machine: run(command, **env) runs it in a namespace whose
    /usr/local/bin is `shared` and whose /run/lock is `locks`, with `home`
    as HOME and no store named unless env names one."""
    home, shared, locks = (tmp_path / name for name in ("home", "shared", "locks"))
    for directory in (home, shared, locks):
        directory.mkdir()
    base = {
        key: value for key, value in os.environ.items() if not key.startswith(("ATTRS_", "XDG_"))
    }
    base["HOME"] = str(home)

    def start(command, **env):
        namespace = ["unshare", "--user", "--map-root-user", "--mount"]
        wrapped = [*namespace, "bash", "-c", ENTER, "enter", str(shared), str(locks), *command]
        return subprocess.Popen(
            wrapped,
            cwd=TOOLS.parent,
            env=base | env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )

    def run(command, **env):
        process = start(command, **env)
        output, _ = process.communicate(timeout=120)
        return process.returncode, output

    default_store = home / ".cache" / "varn-attrs" / "pythons"
    return types.SimpleNamespace(shared=shared, default_store=default_store, start=start, run=run)


def stand_in(store):
    """Puts into `store` a python3.13 that passes the store's check."""
    python = store / "debian" / "3.13" / "usr" / "bin" / "python3.13"
    python.parent.mkdir(parents=True, exist_ok=True)
    python.write_text("#!/bin/sh\nexit 0\n")
    python.chmod(0o755)
    return python


# Where the command goes: (the store named, the directory named, where).
@pytest.mark.parametrize(
    ("store", "bindir", "where"),
    [
        pytest.param(None, None, "shared", id="default store"),
        pytest.param("{default}/./", None, "shared", id="default store spelled otherwise"),
        pytest.param("{tmp}/other", None, "{tmp}/other/bin", id="other store"),
        pytest.param(
            "{tmp}/other", "{tmp}/named", "{tmp}/named", id="other store, directory named"
        ),
        pytest.param(None, "{tmp}/named", "{tmp}/named", id="default store, directory named"),
    ],
)
def test_commands_go_where_the_store_belongs(machine, tmp_path, store, bindir, where):
    fill = {"tmp": tmp_path, "default": machine.default_store}
    env = {}
    if store:
        env["ATTRS_PYTHONS"] = store.format(**fill)
    if bindir:
        env["ATTRS_BINDIR"] = bindir.format(**fill)
    python = stand_in(Path(env.get("ATTRS_PYTHONS", machine.default_store)).resolve())

    status, output = machine.run(["bash", "tools/pythons.sh", "3.13"], **env)

    assert status == 0, output
    directory = machine.shared if where == "shared" else Path(where.format(**fill))
    assert (directory / "python3.13").read_text() == f'#!/bin/sh\nexec "{python}" "$@"\n'
    written = sorted(path.parent for path in tmp_path.rglob("python3.13") if path != python)
    assert written == [directory], "a command was written elsewhere too"


@pytest.mark.parametrize("command", [["3.13"], ["plan", "3.13"]], ids=["provision", "plan"])
def test_other_store_refuses_the_shared_directory(machine, tmp_path, command):
    stand_in(tmp_path / "other")
    (machine.shared / "python3.13").write_text("left alone\n")

    status, output = machine.run(
        ["bash", "tools/pythons.sh", *command],
        ATTRS_PYTHONS=str(tmp_path / "other"),
        ATTRS_BINDIR=SHARED,
    )

    assert status != 0 and "default store" in output, output
    assert (machine.shared / "python3.13").read_text() == "left alone\n"


def test_runs_with_different_stores_take_turns_at_apt(machine, tmp_path):
    # Files of this call's own: --leaks calls a test again with the same tmp_path.
    signals = Path(tempfile.mkdtemp(dir=tmp_path))
    held, release, second_ran = (signals / name for name in ("held", "release", "second-ran"))
    # The first holds the lock until it is released; the second only takes it.
    wait = 'touch "$0"; until [[ -e $1 ]]; do sleep 0.05; done'
    hold = f"source tools/common.sh; host_locked apt bash -c '{wait}' \"$@\""
    take = 'source tools/common.sh; host_locked apt touch "$1"'
    first = machine.start(
        ["bash", "-c", hold, "first", held, release], ATTRS_PYTHONS=str(tmp_path / "a")
    )
    try:
        deadline = time.monotonic() + 60
        while not held.exists():
            assert first.poll() is None and time.monotonic() < deadline, first.communicate()[0]
            time.sleep(0.05)
        second = machine.start(
            ["bash", "-c", take, "second", second_ran], ATTRS_PYTHONS=str(tmp_path / "b")
        )
        time.sleep(1)
        waited = not second_ran.exists()
    finally:
        release.touch()
        first.communicate(timeout=60)
    output = second.communicate(timeout=60)[0]
    assert waited, "the second store's run did not wait for the first's"
    assert second.returncode == 0 and second_ran.exists(), output
