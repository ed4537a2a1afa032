// The attrs module: its definition, its entry point and the two predicates that
// need no cache.  The cached checks live in checks.cpp.

#include "checks.h"

#include <array>

namespace attrs {
namespace {

// int, bytes and str set these bits on themselves and on every subclass, so one
// flag test covers the three and their subclasses.
constexpr unsigned long primitive_flags =
    Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS;

// Reads the object's own type, never its __class__, and runs no Python code.
PyObject* is_primitive(PyObject*, PyObject* obj) noexcept {
    if (obj == Py_None) {
        Py_RETURN_TRUE;
    }
    PyTypeObject* type = Py_TYPE(obj);
#ifdef Py_GIL_DISABLED
    // Other threads may change a type's flags: read them as the interpreter does.
    const unsigned long flags = PyType_GetFlags(type);
#else
    const unsigned long flags = type->tp_flags;
#endif
    if (type == &PyBool_Type || (flags & primitive_flags) != 0 || type == &PyFloat_Type ||
        PyType_IsSubtype(type, &PyFloat_Type)) {
        Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

// Whether `held[0]` has every attribute named in `held[1]` to `held[count - 1]`,
// stopping at the first one missing: 1 yes, 0 no, -1 with an exception set.
int has_named_attrs(PyObject* const* held, Py_ssize_t count) noexcept {
    for (Py_ssize_t i = 1; i < count; ++i) {
        const int found = has_attr(held[0], held[i]);
        if (found <= 0) {
            return found;
        }
    }
    return 1;
}

// Calls with up to this many arguments hold them on the stack; longer ones in
// a tuple.
constexpr Py_ssize_t held_on_stack = 16;

// has_named_attrs over the arguments, each held for the whole call.  They are
// only lent, and a lookup runs Python code that may drop them, and the vector
// that holds them with them (a partial's __setstate__ replaces the tuple it
// calls with): so all are held before the first lookup, and the vector is not
// read after it.
int has_named_attrs_held(PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs == 2) {  // the common call, one name, on a straight path
        PyObject* obj = Py_NewRef(args[0]);
        PyObject* name = Py_NewRef(args[1]);
        const int found = has_attr(obj, name);
        Py_DECREF(name);
        Py_DECREF(obj);
        return found;
    }
    if (nargs > held_on_stack) {
        PyObject* held = PyTuple_New(nargs);
        if (held == nullptr) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyTuple_SET_ITEM(held, i, Py_NewRef(args[i]));
        }
        const int found = has_named_attrs(PySequence_Fast_ITEMS(held), nargs);
        Py_DECREF(held);
        return found;
    }
    std::array<PyObject*, held_on_stack> held;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        held[i] = Py_NewRef(args[i]);
    }
    const int found = has_named_attrs(held.data(), nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_DECREF(held[i]);
    }
    return found;
}

PyObject* has_attrs(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 2) {
        PyErr_SetString(PyExc_TypeError,
                        "has_attrs() requires an object and at least one attr name");
        return nullptr;
    }
    const int found = has_named_attrs_held(args, nargs);
    if (found < 0) {
        return nullptr;
    }
    return found ? Py_True : Py_False;  // immortal: no reference to add
}

// The method table stores every function as a PyCFunction; the flags tell the
// interpreter the real signature.  Going through void(*)() keeps the compiler
// from warning about the cast between function types.
template <typename F>
PyCFunction as_cfunction(F function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Text signatures (the line before "--"), so that help() and
// inspect.signature show the parameters.
constexpr char has_shape_doc[] =
    "has_shape(obj, shape, /)\n--\n\n"
    "Whether obj has every attribute named in the tuple shape: always what\n"
    "all(hasattr(obj, name) for name in shape) answers at the call.  What\n"
    "obj's type alone decides is remembered while the type is unchanged.";

constexpr char conforms_doc[] =
    "conforms(obj, cls, /)\n--\n\n"
    "isinstance(obj, cls): the same answer, and the same exception where\n"
    "isinstance raises.  What the types decide (classes, ABCs, runtime-\n"
    "checkable protocols) is remembered per (type of obj, cls) while the\n"
    "types, and the ABCs' registrations, are unchanged.";

PyMethodDef methods[] = {
    {"is_primitive", as_cfunction(is_primitive), METH_O, nullptr},
    {"attr_check", as_cfunction(attr_check), METH_FASTCALL, nullptr},
    {"type_attr_check", as_cfunction(type_attr_check), METH_FASTCALL, nullptr},
    {"has_attrs", as_cfunction(has_attrs), METH_FASTCALL, nullptr},
    {"cache_clear", as_cfunction(cache_clear), METH_NOARGS, nullptr},
    {"cache_size", as_cfunction(cache_size), METH_NOARGS, nullptr},
    {"has_shape", as_cfunction(has_shape), METH_FASTCALL, has_shape_doc},
    {"conforms", as_cfunction(conforms), METH_FASTCALL, conforms_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Single-phase initialisation: the module's only state, the shape cache, belongs
// to the library.  Another import may make another module object; the cache
// stays one per process.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "attrs",
    // The dash is U+2014 spelled as UTF-8 bytes, whatever the compiler's charset.
    "varn.libs.attrs \xe2\x80\x94 structural attr check with a (type, shape) cache.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace attrs

PyMODINIT_FUNC PyInit_attrs(void) {
    // Runs once per initialization of the runtime: an embedding program that
    // finalizes and initializes again imports the module anew.
    PyObject* module = PyModule_Create2(&attrs::module_def, PYTHON_API_VERSION);
    if (module == nullptr) {
        return nullptr;
    }
#ifdef Py_GIL_DISABLED
    // Hits read the cache without a lock and the rest takes the cache's own
    // mutex, so the module does not need the interpreter's lock.
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    if (attrs::bind_cache_to_main_interpreter() < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
