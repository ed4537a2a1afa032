// The cached structural checks and the module functions that expose their cache.
// The method table in attrsmodule.cpp binds them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

// Python code runs below the noexcept functions of the module.  Some CPython
// 3.13 releases (3.13.5, which the free-threaded build here comes from; not
// 3.13.18, which parks the thread) end a daemon thread that wants the
// interpreter back once finalization has begun with pthread_exit, whose
// forced unwinding reaches std::terminate at a noexcept frame that has
// exception tables.  Built without exceptions, no frame of ours has them, and
// the thread unwinds through (tests/test_lifecycle.py shows both).  Windows
// ends such a thread without unwinding, and compilers there (MSVC, clang-cl)
// keep their /EHsc, as CMakeLists.txt does.
#if !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__cpp_exceptions) || defined(__EXCEPTIONS))
#error "the module must be built with -fno-exceptions (see above)"
#endif

namespace attrs {

PyObject* attr_check(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* type_attr_check(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* cache_clear(PyObject* module, PyObject* unused) noexcept;
PyObject* cache_size(PyObject* module, PyObject* unused) noexcept;
PyObject* has_shape(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* conforms(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

// Notes the main interpreter, which alone stores into the cache and releases
// from it, and has the cache emptied, its objects released, when that
// interpreter finalizes, so that no entry outlives the objects it names.
// 0 on success, -1 with an exception set.
int bind_cache_to_main_interpreter() noexcept;

// Whether the calling thread runs in the main interpreter of the running
// runtime, which alone stores into the caches; false once it finalizes.
bool owns_cache() noexcept;

// Holds the caches' mutex for its scope on free-threaded builds; on the
// standard builds the interpreter's lock already does, and this is nothing.
class CacheLock {
public:
#ifdef Py_GIL_DISABLED
    CacheLock() noexcept;
    ~CacheLock();
#else
    CacheLock() noexcept {}  // user-provided: a lock held for its scope is no unused variable
#endif
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
};

// The type's MRO, read as type.__mro__ reads it (on free-threaded builds,
// under the type lock that a __bases__ assignment holds): a new reference,
// or null with an exception set.
PyObject* type_mro(PyTypeObject* type) noexcept;

// Finds `name` in the dictionaries of the classes of `mro`, as attribute
// lookup does: 1 with a new reference in *value, 0 if absent, -1 with an
// exception set.  The caller holds mro.
int find_in_mro(PyObject* mro, PyObject* name, PyObject** value) noexcept;

// Whether the type's version tag covers what its MRO's dictionaries say:
// every class of the MRO passes its changes on to the type (no metaclass's
// mro() listed a class that is not a base), and the dictionaries can be read
// without running Python code (every key is an exact string).  1 yes, 0 no,
// -1 with an exception set.
int tag_covers(PyTypeObject* type) noexcept;

// has_shape's memo: empties it and releases the tuples it held; the caller
// runs in the main interpreter.
void forget_shapes() noexcept;

// conforms's memo: empties it and releases the types, classes and names it
// held; the caller runs in the main interpreter.
void forget_conformances() noexcept;

// Lets go of what conforms holds for the runtime, as it closes: the ABC
// machinery's counter and the names and objects its analysis compares with.
void close_conforms() noexcept;

// The miss and error paths are kept out of line, and reached by tail calls,
// so that the hit paths set up no frame and save no registers for them.
#if defined(_MSC_VER)
#define ATTRS_NOINLINE __declspec(noinline)
#elif defined(__GNUC__)
#define ATTRS_NOINLINE __attribute__((noinline))
#else
#define ATTRS_NOINLINE
#endif

// Raises TypeError with `message`; returns null for the caller to return.
ATTRS_NOINLINE PyObject* type_error(const char* message) noexcept;

// Whether `obj` has every attribute named in the tuple `shape` from index
// `start` on, in tuple order, stopping at the first one missing: 1 yes, 0 no,
// -1 with an exception set.  The caller holds obj and shape.
int has_every_attr(PyObject* obj, PyObject* shape, Py_ssize_t start = 0) noexcept;

// A type's version tag; 0 when it has none.
inline std::uint32_t version_tag(PyTypeObject* type) noexcept {
#ifdef Py_GIL_DISABLED
    // Other threads may be assigning one: read it as the interpreter does.
    return _Py_atomic_load_uint32_relaxed(reinterpret_cast<std::uint32_t*>(&type->tp_version_tag));
#else
    return type->tp_version_tag;
#endif
}

// Gives a type without a version tag one, as a lookup of the interpreter
// would: whether it has one now.  The type that last refused one is asked
// again only now and then, and meanwhile counts as refusing (checks.cpp).
bool assign_tag(PyTypeObject* type) noexcept;

// Whether the type has a version tag, given one here where it has none.
inline bool has_tag(PyTypeObject* type) noexcept {
    return version_tag(type) != 0 || assign_tag(type);
}

// What a function returns for a helper's 1 yes, 0 no or -1 with an exception
// set: True and False are immortal, so no reference is added.
inline PyObject* answer(int found) noexcept {
    if (found < 0) {
        return nullptr;
    }
    return found ? Py_True : Py_False;
}

// Whether `obj` has the attribute `name`: 1 yes, 0 no, -1 with an exception set.
// An AttributeError raised by the lookup counts as no.  The value is released at
// once: only its presence matters.
inline int has_attr(PyObject* obj, PyObject* name) noexcept {
    PyObject* value;
    const int found = PyObject_GetOptionalAttr(obj, name, &value);
    Py_XDECREF(value);
    return found;
}

}  // namespace attrs
