"""Compiles and links the module for the release's platforms that this machine
cannot run: Windows AMD64 and ARM64 (the MinGW ABI), macOS x86_64 and arm64,
and musl x86_64 and aarch64, each as cp313 and cp313t, with zig's clang
(ziglang, from PyPI, which carries every target's C library and libc++'s
headers), through CMakeLists.txt with warnings as errors; then checks that
each exports PyInit_attrs alone and loads nothing but its interpreter and C
library: no C++ runtime.  The cores' C++ unit tests, built for Windows
AMD64, run under wine.

Each target's pyconfig.h comes from CPython's own sources (Debian 13's
python3.13, through tools/pythons.sh): Windows has PC/pyconfig.h.in; for the
others, CPython's configure writes it, run for that target.  A free-threaded
build is the same configuration with Py_GIL_DISABLED defined, as CPython's
Windows build and CMake's FindPython do.  Debian's archive serves no source
of 3.14 or 3.15, so only 3.13's configurations can be derived here.

    python tools/cross_build.py build/cross     (tox -e cross)
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LLVM = Path("/usr/lib/llvm-14/bin")

# A wheel's platform: zig's target, CMake's system and processor, and the
# suffix that the target's interpreter gives the module (for the report).
TARGETS = {
    "win_amd64": ("x86_64-windows-gnu", "Windows", "AMD64", "{abi}-win_amd64"),
    "win_arm64": ("aarch64-windows-gnu", "Windows", "ARM64", "{abi}-win_arm64"),
    "macosx_x86_64": ("x86_64-macos", "Darwin", "x86_64", "cpython-{ver}-darwin"),
    "macosx_arm64": ("aarch64-macos", "Darwin", "arm64", "cpython-{ver}-darwin"),
    "musllinux_x86_64": ("x86_64-linux-musl", "Linux", "x86_64", "cpython-{ver}-{target}"),
    "musllinux_aarch64": ("aarch64-linux-musl", "Linux", "aarch64", "cpython-{ver}-{target}"),
}
ABIS = ["cp313", "cp313t"]
# Pairs that nothing of ours can mend, and why.
GAPS = {
    ("win_arm64", "cp313t"): "3.13t's object.h calls __getReg, which MinGW's ARM64 headers lack",
}
# What a module may load: its interpreter and the platform's C library.
ALLOWED = re.compile(
    r"(libc\.so|/usr/lib/libSystem\.B\.dylib|KERNEL32\.dll|msvcrt\.dll|ucrtbase\.dll"
    r"|api-ms-win-crt-[a-z0-9-]+\.dll|python313t?\.dll)$",
    re.IGNORECASE,
)


def run(*command, cwd=None, env=None, check=True):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    if done.returncode and check:
        shown = " ".join(map(str, command))
        sys.exit(f"cross_build.py: {shown} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def zig_tools(work):
    """Commands that run zig's compilers, archiver and ranlib for $ZIG_TARGET."""
    # zig's linker crashes making a macOS bundle; dlopen loads a dylib alike.
    bundle = 'for a; do shift; [ "$a" = -bundle ] && a=-shared; set -- "$@" "$a"; done\n'
    tools = {"cc": "cc -target $ZIG_TARGET", "c++": "c++ -target $ZIG_TARGET"}
    tools |= {"ar": "ar", "ranlib": "ranlib"}
    made = {}
    for name, command in tools.items():
        path = work / "bin" / f"zig-{name}"
        path.parent.mkdir(parents=True, exist_ok=True)
        shim = bundle if name == "c++" else ""
        path.write_text(f'#!/bin/sh\n{shim}exec "{sys.executable}" -m ziglang {command} "$@"\n')
        path.chmod(0o755)
        made[name] = path
    return made


def pyconfig(source, work, platform, zig):
    """The target's pyconfig.h, as CPython's sources give it."""
    if platform.startswith("win"):
        return (source / "PC" / "pyconfig.h.in").read_text()
    out = work / "configure" / platform
    if (out / "pyconfig.h").exists():
        return (out / "pyconfig.h").read_text()
    script = (source / "configure").read_text()
    # configure cross-builds for Linux and iOS, not for macOS: it is taught
    # the one case, in its two switches, that names a darwin host's system.
    for ios in ("\t*-apple-ios*)\n\t\tac_sys_system=iOS", "\t*-apple-ios*)\n\t\t_host_os="):
        darwin = "ac_sys_system=Darwin" if "ac_sys" in ios else "_host_ident=$host_cpu"
        script = script.replace(ios, f"\t*-apple-darwin*)\n\t\t{darwin}\n\t\t;;\n{ios}", 1)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    (out / "configure").write_text(script)
    target = TARGETS[platform][0]
    env = {**os.environ, "ZIG_TARGET": target, "MACOSX_DEPLOYMENT_TARGET": "11.0"}
    host = target.replace("-macos", "-apple-darwin")
    run(
        "sh", "configure", f"--srcdir={source}", f"--host={host}",
        f"--build={os.uname().machine}-pc-linux-gnu", f"CC={zig['cc']}",
        f"--with-build-python={shutil.which('python3.13')}",
        # What configure cannot learn without running a program of the target.
        "ac_cv_buggy_getaddrinfo=no", "ac_cv_file__dev_ptmx=yes", "ac_cv_file__dev_ptc=no",
        cwd=out, env=env,
    )  # fmt: skip
    return (out / "pyconfig.h").read_text()


def headers(source, work, platform, zig):
    """CPython's headers beside the target's pyconfig.h, as an install has them."""
    include = work / "include" / platform
    shutil.rmtree(include, ignore_errors=True)
    shutil.copytree(source / "Include", include)
    (include / "pyconfig.h").write_text(pyconfig(source, work, platform, zig))


def import_library(work, source, platform, abi):
    """An import library of every function and datum that CPython's headers
    declare, to link against python313.dll (or python313t.dll) with."""
    declared = set()
    for header in (source / "Include").rglob("*.h"):
        text = header.read_text(errors="replace")
        for kind, name in re.findall(r"PyAPI_(FUNC|DATA)\([^;{]*?\)\s*\(?\s*\**\s*(\w+)", text):
            declared.add(f"{name} DATA" if kind == "DATA" else name)
    dll = "python313t" if abi.endswith("t") else "python313"
    definition = work / f"{dll}-{platform}.def"
    definition.write_text(f"LIBRARY {dll}.dll\nEXPORTS\n" + "\n".join(sorted(declared)) + "\n")
    library = work / f"lib{dll}-{platform}.a"
    machine = "arm64" if platform.endswith("arm64") else "i386:x86-64"
    run(LLVM / "llvm-dlltool", "-d", definition, "-l", library, "-m", machine)
    return library


def exports_and_needs(module, system):
    if system == "Windows":
        exports = re.findall(r"Name: (\S+)", run(LLVM / "llvm-readobj", "--coff-exports", module))
        imports = run(LLVM / "llvm-readobj", "--coff-imports", module)
        return exports, re.findall(r"Name: (\S+\.dll)", imports)
    if system == "Darwin":
        symbols = run(LLVM / "llvm-nm", "-g", "--defined-only", "--just-symbol-name", module)
        # Less the Mach-O header and DSO handle that the linker defines itself.
        ignored = re.compile(r"_(_mh_\w+_header|__dso_handle)$")
        exports = [name[1:] for name in symbols.split() if not ignored.match(name)]
        dylibs = run(LLVM / "llvm-objdump", "--macho", "--dylibs-used", module).splitlines()[1:]
        # Less its own name, which a dylib (see zig_tools) lists first.
        needed = [line.split()[0] for line in dylibs if line.strip()]
        return exports, [name for name in needed if not name.endswith(f"/{module.name}")]
    symbols = run(LLVM / "llvm-nm", "-D", "--defined-only", "--just-symbol-name", module)
    needed = run(LLVM / "llvm-readobj", "--needed-libs", module)
    return symbols.split(), re.findall(r"^\s+(\S+)$", needed, re.MULTILINE)


def build(source, work, zig, platform, abi):
    target, system, processor, suffix = TARGETS[platform]
    free_threaded = abi.endswith("t")
    build_dir = work / f"{platform}-{abi}"
    include = work / "include" / platform
    options = [
        f"-DCMAKE_SYSTEM_NAME={system}", f"-DCMAKE_SYSTEM_PROCESSOR={processor}",
        f"-DCMAKE_CXX_COMPILER={zig['c++']}", f"-DCMAKE_AR={zig['ar']}",
        f"-DCMAKE_RANLIB={zig['ranlib']}", f"-DCMAKE_MAKE_PROGRAM={shutil.which('ninja')}",
        "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
        "-DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY",
        f"-DCMAKE_CXX_FLAGS={'-DPy_GIL_DISABLED=1' if free_threaded else ''}",
        f"-DATTRS_FREE_THREADED={'ON' if free_threaded else 'OFF'}",
        f"-DPython_INCLUDE_DIR={include}",
        # Neither this machine's interpreters nor their python-config speak for the target.
        f"-DCMAKE_FIND_ROOT_PATH={include}", "-DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=ONLY",
    ]  # fmt: skip
    if system == "Windows":
        options.append(f"-DPython_LIBRARY={import_library(work, source, platform, abi)}")
    env = {**os.environ, "ZIG_TARGET": target}
    run("cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", *options, env=env)
    run("cmake", "--build", build_dir, env=env)
    (module,) = (build_dir / "varn" / "libs").glob("attrs.[ps][yo]*")
    exports, needed = exports_and_needs(module, system)
    assert exports == ["PyInit_attrs"], (platform, abi, exports)
    assert all(ALLOWED.search(name) for name in needed), (platform, abi, needed)
    named = f"attrs.{suffix.format(abi=abi, ver=abi[2:], target=target)}{module.suffix}"
    return f"{platform:18} {abi:7} {named:42} needs {', '.join(needed)}"


def unit_tests_under_wine(work, zig):
    """The cores' C++ unit tests, both layouts, built for Windows AMD64 with
    GoogleTest (from Debian's source) and run under wine."""
    common = [
        "-DCMAKE_SYSTEM_NAME=Windows", "-DCMAKE_SYSTEM_PROCESSOR=AMD64",
        f"-DCMAKE_C_COMPILER={zig['cc']}", f"-DCMAKE_CXX_COMPILER={zig['c++']}",
        f"-DCMAKE_AR={zig['ar']}", f"-DCMAKE_RANLIB={zig['ranlib']}",
        f"-DCMAKE_MAKE_PROGRAM={shutil.which('ninja')}", "-DCMAKE_BUILD_TYPE=Release",
        "-DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY",
    ]  # fmt: skip
    env = {**os.environ, "ZIG_TARGET": "x86_64-windows-gnu", "WINEDEBUG": "-all"}
    gtest = work / "googletest-win_amd64"
    run("cmake", "-S", "/usr/src/googletest", "-B", gtest, "-G", "Ninja", *common,
        "-DBUILD_GMOCK=OFF", "-Dgtest_disable_pthreads=ON",
        f"-DCMAKE_INSTALL_PREFIX={gtest / 'install'}", env=env)  # fmt: skip
    run("cmake", "--build", gtest, "--target", "install", env=env)
    # wine's Windows installation lives for this run only, neither in $HOME nor
    # in the tree, which its drive letters (links to /) would fill.
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as prefix:
        env["WINEPREFIX"] = prefix
        wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
        run(wine, "wineboot", "--init", env=env)  # before the tests' short timeouts
        for layout in ("OFF", "ON"):
            run_unit_tests(work, common, env, gtest, wine, layout)
        run(Path(wine).with_name("wineserver"), "-k", env=env, check=False)


def run_unit_tests(work, common, env, gtest, wine, layout):
    """One layout's tests, listed and run by CTest under wine."""
    tests = work / f"unit-tests-win_amd64-free-threaded-{layout}"
    run("cmake", "-S", ROOT, "-B", tests, "-G", "Ninja", *common,
        "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON", "-DATTRS_BUILD_MODULE=OFF",
        "-DATTRS_BUILD_TESTS=ON", f"-DATTRS_FREE_THREADED={layout}",
        f"-DGTest_DIR={gtest / 'install' / 'lib' / 'cmake' / 'GTest'}",
        f"-DCMAKE_CROSSCOMPILING_EMULATOR={wine}",
        # wine starts too slowly for the listing at build time.
        "-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST", env=env)  # fmt: skip
    run("cmake", "--build", tests, env=env)
    done = run(
        "ctest", "--test-dir", tests, "--output-on-failure", "-j", str(os.cpu_count()), env=env
    )
    print(f"win_amd64 under wine, free-threaded layout {layout}: {done.splitlines()[-3]}")


def main():
    work = Path(sys.argv[1]).resolve()
    work.mkdir(parents=True, exist_ok=True)
    # A zig cache of this environment's own: zig processes of two
    # installations (the musl environments have theirs), building the same
    # cache entries at once, were seen to wait for each other forever.
    os.environ["ZIG_GLOBAL_CACHE_DIR"] = str(work / "zig-cache")
    source = Path(run("bash", ROOT / "tools" / "pythons.sh", "source").strip())
    zig = zig_tools(work)
    jobs = [(platform, abi) for platform in TARGETS for abi in ABIS if (platform, abi) not in GAPS]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        # Each target's headers once, before its two builds read them.
        list(pool.map(lambda platform: headers(source, work, platform, zig), TARGETS))
        for line in pool.map(lambda job: build(source, work, zig, *job), jobs):
            print(line)
    for (platform, abi), why in GAPS.items():
        print(f"{platform:18} {abi:7} not built: {why}")
    unit_tests_under_wine(work, zig)


if __name__ == "__main__":
    main()
