// An embedding program that runs two interpreter lifetimes in one process, as
// servers that reload their Python do.  The library, and so the cache, stays
// loaded across them; the second lifetime must start with an empty cache and
// answer afresh.  Exits non-zero when a step fails.
#include <Python.h>

#include <cstdio>

namespace {

// Runs `code` in a new interpreter lifetime; false when it raised.
bool run_lifetime(const char* code) {
    Py_Initialize();
    const bool ok = PyRun_SimpleString(code) == 0;
    return Py_FinalizeEx() == 0 && ok;
}

constexpr const char* first = R"(
import attrs
class Kept:
    a = 1
assert attrs.type_attr_check(Kept, ("a",)) is True
for _ in range(10):
    attrs.attr_check(1, tuple(["real"]))
assert attrs.cache_size() == 11, attrs.cache_size()
)";

constexpr const char* second = R"(
import attrs
assert attrs.cache_size() == 0, attrs.cache_size()
class Fresh:
    pass
assert attrs.type_attr_check(Fresh, ("a",)) is False
assert attrs.attr_check(1, ("real",)) is True
assert attrs.cache_size() == 2, attrs.cache_size()
)";

}  // namespace

int main() {
    if (!run_lifetime(first) || !run_lifetime(second)) {
        std::fputs("reinitialize: a lifetime failed\n", stderr);
        return 1;
    }
    return 0;
}
