// attr_check and type_attr_check: structural checks whose answers are kept per
// (type, shape tuple) in the process-wide shape cache.
//
// The cache compares its keys by address.  So that an address cannot be taken
// over by another object while an entry names it, every stored entry owns a
// reference to its type and to its shape tuple; cache_clear gives them back.
//
// Those references belong to the main interpreter.  Other interpreters of the
// process (legacy ones share this library's single module state) answer from
// the cache but never store into it and never release from it: their objects
// die with them, and releasing one interpreter's objects under another's thread
// state corrupts both.  When the main interpreter finalizes, the cache is
// emptied while the objects it holds are still alive.

#include "checks.h"

#include "shape_cache.h"

namespace attrs {
namespace {

// The one cache of the process.  Protected by the GIL.  Its storage is part of
// the library image, so building it cannot fail at load.
constinit ShapeCache cache;

ShapeKey make_key(PyObject* type, PyObject* shape) noexcept {
    return ShapeKey{reinterpret_cast<std::uintptr_t>(type),
                    reinterpret_cast<std::uintptr_t>(shape)};
}

PyObject* key_type(ShapeKey key) noexcept { return reinterpret_cast<PyObject*>(key.type); }
PyObject* key_shape(ShapeKey key) noexcept { return reinterpret_cast<PyObject*>(key.shape); }

// Whether `obj` has every attribute named in the tuple `shape`, in tuple order,
// stopping at the first one missing: 1 yes, 0 no, -1 with an exception set.
int has_every_attr(PyObject* obj, PyObject* shape) noexcept {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
        const int found = has_attr(obj, PyTuple_GET_ITEM(shape, i));  // borrowed
        if (found <= 0) {
            return found;
        }
    }
    return 1;
}

// Only the main interpreter owns what the cache holds.
bool owns_cache() noexcept {
    return PyInterpreterState_Get() == PyInterpreterState_Main();
}

void store(ShapeKey key, bool answer) noexcept {
    if (cache.insert_or_assign(key, answer) == Stored::inserted) {
        Py_INCREF(key_type(key));
        Py_INCREF(key_shape(key));
    }
}

// Kept out of line so that the hit path it follows saves no registers for it.
#if defined(_MSC_VER)
#define ATTRS_NOINLINE __declspec(noinline)
#elif defined(__GNUC__)
#define ATTRS_NOINLINE __attribute__((noinline))
#else
#define ATTRS_NOINLINE
#endif

// Computes the answer that the cache did not have, and stores it.
ATTRS_NOINLINE PyObject* check_and_store(ShapeKey key, PyObject* type, PyObject* obj,
                                         PyObject* shape) noexcept {
    // The lookups run Python code, which may free any of the three: rebind
    // obj.__class__, or drop the container that lent us obj and shape (a
    // caller's arguments are only borrowed).  The key must keep naming live
    // objects until it is stored, and the loop must read live ones.
    Py_INCREF(type);
    Py_INCREF(obj);
    Py_INCREF(shape);
    const int found = has_every_attr(obj, shape);
    if (found >= 0 && owns_cache()) {
        store(key, found != 0);
    }
    Py_DECREF(shape);
    Py_DECREF(obj);
    Py_DECREF(type);
    if (found < 0) {
        return nullptr;
    }
    return found ? Py_True : Py_False;
}

// Answers for `obj` against `shape`, filed under `type`.
PyObject* cached_check(PyObject* type, PyObject* obj, PyObject* shape) noexcept {
    const ShapeKey key = make_key(type, shape);
    if (const std::optional<bool> hit = cache.lookup(key)) {
        return *hit ? Py_True : Py_False;  // immortal: no reference to add
    }
    return check_and_store(key, type, obj, shape);
}

// Empties the cache and releases what it held; the caller runs in the main
// interpreter.
void release_all() noexcept {
    std::array<ShapeKey, ShapeCache::pool_capacity> removed;
    const std::size_t count = cache.clear(removed);
    // The cache is empty before anything is released: a finaliser run by a
    // release may call back into the module and must find it consistent.
    for (std::size_t i = 0; i < count; ++i) {
        Py_DECREF(key_type(removed[i]));
        Py_DECREF(key_shape(removed[i]));
    }
}

PyObject* release_at_exit(PyObject*, PyObject*) noexcept {
    release_all();
    Py_RETURN_NONE;
}

PyMethodDef release_at_exit_def = {"release_at_exit", release_at_exit, METH_NOARGS, nullptr};

}  // namespace

PyObject* attr_check(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "attr_check() requires (obj, shape_tuple)");
        return nullptr;
    }
    if (!PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "attr_check() shape must be a tuple");
        return nullptr;
    }
    return cached_check(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), args[0], args[1]);
}

PyObject* type_attr_check(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "type_attr_check() requires (type, shape_tuple)");
        return nullptr;
    }
    if (!PyType_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "type_attr_check() first arg must be a type");
        return nullptr;
    }
    if (!PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "type_attr_check() shape must be a tuple");
        return nullptr;
    }
    return cached_check(args[0], args[0], args[1]);
}

int clear_cache_at_exit() noexcept {
    if (!owns_cache()) {
        return 0;
    }
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (atexit == nullptr) {
        return -1;
    }
    PyObject* callback = PyCFunction_New(&release_at_exit_def, nullptr);
    if (callback == nullptr) {
        Py_DECREF(atexit);
        return -1;
    }
    PyObject* done = PyObject_CallMethod(atexit, "register", "O", callback);
    Py_DECREF(callback);
    Py_DECREF(atexit);
    if (done == nullptr) {
        return -1;
    }
    Py_DECREF(done);
    return 0;
}

PyObject* cache_clear(PyObject*, PyObject*) noexcept {
    // Another interpreter holds no entry of its own and may release nothing
    // that the main interpreter's entries own.
    if (owns_cache()) {
        release_all();
    }
    Py_RETURN_NONE;
}

PyObject* cache_size(PyObject*, PyObject*) noexcept {
    return PyLong_FromSize_t(cache.size());
}

}  // namespace attrs
