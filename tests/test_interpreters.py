"""Other interpreters in the process: an isolated sub-interpreter refuses the
import instead of sharing the process-wide cache, a legacy one answers
without storing, and a free-threaded build runs the module with its global
lock off."""

import re
import sysconfig

import pytest

from support import run_python

pytestmark = pytest.mark.no_leak_check  # each test runs a fresh interpreter


SUBINTERPRETER = """
    import os, _interpreters
    {main_import}
    read, write = os.pipe()
    interp = _interpreters.create()  # isolated: own GIL, strict extension checks
    _interpreters.exec(interp, '''
    import os
    try:
        from varn.libs import attrs
    except ImportError as error:
        os.write({{write}}, ("ImportError: " + str(error)).encode())
    else:
        os.write({{write}}, b"imported")
    '''.replace("{{write}}", str(write)))
    _interpreters.destroy(interp)
    print(os.read(read, 1000).decode())
"""


@pytest.mark.parametrize(
    "main_import",
    ["from varn.libs import attrs", "pass"],
    ids=["imported in main", "not imported in main"],
)
def test_isolated_subinterpreter_refuses_the_import(main_import):
    done = run_python(SUBINTERPRETER.format(main_import=main_import))
    # The interpreter names the module by its full name once it has loaded it.
    assert re.fullmatch(
        r"ImportError: module (varn\.libs\.)?attrs does not support "
        r"loading in subinterpreters",
        done.stdout.strip(),
    )


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_import_leaves_the_gil_off_and_warns_of_nothing():
    done = run_python("""
        import sys, warnings
        warnings.simplefilter("error")
        from varn.libs import attrs
        print(sys._is_gil_enabled(), attrs.attr_check(1, ("real",)))
    """)
    assert done.stdout.split() == ["False", "True"]


LEGACY = """
    import _interpreters, abc, threading
    from varn.libs import attrs

    # Runs in each sub-interpreter: checks of its own classes come out right
    # and store nothing; cache_clear leaves the main interpreter's entries.
    SUB = '''if True:
        import abc
        from varn.libs import attrs
        class Abstract(abc.ABC):
            pass
        class C:
            def m(self):
                return 1
        for _ in range(50):
            assert attrs.attr_check(C(), ("m",)) is True
            assert attrs.type_attr_check(C, ("m", "x")) is False
            assert attrs.has_shape(C(), ("m",)) is True
            assert attrs.has_shape(C, ("m", "x")) is False
            assert attrs.attr_check(1, SHARED) is True, "a hit on the main entry"
            assert attrs.has_shape(1, SHARED) is True
            assert attrs.has_shape(MAIN_OBJ, ("m",)) is True, "a main interpreter object"
            assert attrs.conforms(C(), C) is True and attrs.conforms(C(), int) is False
            assert attrs.conforms(C(), Abstract) is False
            assert attrs.conforms(True, int) is True, "a hit on the main entry"
            size = attrs.cache_size()
            attrs.cache_clear()
            assert attrs.cache_size() == size
        Abstract.register(C)
        assert attrs.conforms(C(), Abstract) is True
    '''

    def run_one(failures):
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            _interpreters.set___main___attrs(interp, {{"SHARED": SHARED, "MAIN_OBJ": Main()}})
            failure = _interpreters.exec(interp, SUB)
            if failure is not None:
                failures.append(failure)
        finally:
            _interpreters.destroy(interp)

    class Main:
        def m(self):
            return 2

    class Registered(abc.ABC):
        pass

    SHARED = ("real",)
    assert attrs.attr_check(1, SHARED) is True
    for _ in range(2):  # a pair is noted, then remembered
        assert attrs.conforms(True, int) is True
    failures = []
    threads = [threading.Thread(target=run_one, args=(failures,))
               for _ in range({threads})]
    for thread in threads:
        thread.start()
    for _ in range(200):
        assert attrs.attr_check(Main(), ("m",)) is True
        assert attrs.has_shape(Main(), ("m",)) is True
        assert attrs.conforms(Main(), Registered) is False
        attrs.cache_clear()
        assert attrs.attr_check(1, SHARED) is True
        assert attrs.conforms(True, int) is True and attrs.conforms(True, int) is True
    for thread in threads:
        thread.join()
    assert not failures, failures
    assert attrs.cache_size() == 1, attrs.cache_size()
    attrs.cache_clear()
    # The sub-interpreters are gone: nothing of theirs may be left to release.
    assert Main().m() == 2 and attrs.attr_check(Main(), ("m",)) is True
    assert attrs.has_shape(Main(), ("m",)) is True and attrs.has_shape(1, SHARED) is True
    Registered.register(Main)
    assert attrs.conforms(Main(), Registered) is True and attrs.conforms(True, int) is True
    print("ok")
"""


# A free-threaded build checks every sub-interpreter's extensions, legacy or
# not, and refuses this single-phase module there: the test above covers that.
@pytest.mark.skipif(FREE_THREADED, reason="legacy sub-interpreters cannot import it")
@pytest.mark.parametrize("threads", [1, 4])
def test_legacy_subinterpreters_answer_without_storing(threads):
    done = run_python(LEGACY.format(threads=threads))
    assert done.stdout.strip() == "ok"
