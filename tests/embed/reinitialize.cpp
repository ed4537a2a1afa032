// An embedding program that runs several interpreter lifetimes in one
// process, as servers that reload their Python do.  The library, and so the
// cache, stays loaded across them, and each lifetime must start with an empty
// cache however the one before it stored: an entry left over names objects of
// a dead runtime, which the new one would release.  The lifetimes store late
// in each way that comes after the module's own exit callback: from an exit
// callback registered before the import, from a finalizer run while the main
// module is torn down, and from daemon threads that store while the exit
// callbacks run.  Exits non-zero when a lifetime fails.
#include <Python.h>

#include <cstdio>
#include <initializer_list>

namespace {

constexpr const char* lifetime = R"(
import abc, atexit, threading

# Exit callbacks run last registered first: these run after the module's.
if ORDER == "exit callback":
    atexit.register(lambda: attrs.type_attr_check(Kept, SHAPE))
    atexit.register(lambda: attrs.conforms(Kept(), Abstract))
elif ORDER == "daemon threads":
    go, daemons = threading.Event(), []

    @atexit.register
    def let_daemons_store():
        go.set()
        for daemon in daemons:
            daemon.join()

from varn.libs import attrs

assert attrs.cache_size() == 0, f"{attrs.cache_size()} entries left from the last lifetime"

class Kept:
    a = 1

SHAPE = ("a",)
assert attrs.type_attr_check(Kept, SHAPE) is True
for _ in range(10):
    assert attrs.attr_check(1, tuple(["real"])) is True
    # Tuples of the last lifetime had these addresses: a remembered answer
    # left over would be given to a new tuple of other names.
    assert attrs.has_shape(1, tuple(["real"])) is True
    assert attrs.has_shape(1, tuple(["nope"])) is False
assert attrs.cache_size() == 11, attrs.cache_size()

# The ABC machinery is new in each lifetime, and so is its counter: a
# remembered no must rest on this lifetime's.
class Abstract(abc.ABC):
    pass

for _ in range(3):
    assert attrs.conforms(Kept(), Abstract) is False
Abstract.register(Kept)
for _ in range(3):
    assert attrs.conforms(Kept(), Abstract) is True
    assert attrs.conforms(1, Abstract) is False

if ORDER == "finalizer":
    class Late:
        def __del__(self, check=attrs.type_attr_check, kept=Kept, shape=SHAPE,
                    has_shape=attrs.has_shape, conforms=attrs.conforms, abstract=Abstract):
            check(kept, shape)
            has_shape(kept, tuple(["a"]))
            conforms(1, abstract)

    late = Late()
elif ORDER == "daemon threads":
    def store_late():
        go.wait()
        for _ in range(10):
            attrs.attr_check(1, tuple(["real"]))
            attrs.has_shape(1, tuple(["real"]))
            attrs.conforms(1, Abstract)

    daemons.extend(threading.Thread(target=store_late, daemon=True) for _ in range(4))
    for daemon in daemons:
        daemon.start()
)";

// Runs one interpreter lifetime that stores late in the way `order` names;
// false when it raised or did not finalize cleanly.
bool run_lifetime(const char* order) {
    Py_Initialize();
    PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
    PyObject* name = PyUnicode_FromString(order);
    bool ok = name != nullptr && PyDict_SetItemString(main_dict, "ORDER", name) == 0 &&
              PyRun_SimpleString(lifetime) == 0;
    Py_XDECREF(name);
    if (PyErr_Occurred()) {
        PyErr_Print();
    }
    ok = Py_FinalizeEx() == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "reinitialize: the lifetime storing late from %s failed\n", order);
    }
    return ok;
}

}  // namespace

int main() {
    // The last lifetime checks what the one before it left.
    for (const char* order : {"exit callback", "finalizer", "daemon threads", "nothing"}) {
        if (!run_lifetime(order)) {
            return 1;
        }
    }
    return 0;
}
