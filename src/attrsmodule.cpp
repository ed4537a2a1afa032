// The attrs module: its definition, its entry point and the two predicates that
// need no cache.  The cached checks live in checks.cpp.

#include "checks.h"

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
    if (type == &PyBool_Type || (flags & primitive_flags) != 0 ||
        type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type)) {
        Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

PyObject* has_attrs(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 2) {
        PyErr_SetString(PyExc_TypeError,
                        "has_attrs() requires an object and at least one attr name");
        return nullptr;
    }
    for (Py_ssize_t i = 1; i < nargs; ++i) {
        const int found = has_attr(args[0], args[i]);
        if (found < 0) {
            return nullptr;
        }
        if (found == 0) {
            Py_RETURN_FALSE;
        }
    }
    Py_RETURN_TRUE;
}

// The method table stores every function as a PyCFunction; the flags tell the
// interpreter the real signature.  Going through void(*)() keeps the compiler
// from warning about the cast between function types.
template <typename F>
PyCFunction as_cfunction(F function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef methods[] = {
    {"is_primitive", as_cfunction(is_primitive), METH_O, nullptr},
    {"attr_check", as_cfunction(attr_check), METH_FASTCALL, nullptr},
    {"type_attr_check", as_cfunction(type_attr_check), METH_FASTCALL, nullptr},
    {"has_attrs", as_cfunction(has_attrs), METH_FASTCALL, nullptr},
    {"cache_clear", as_cfunction(cache_clear), METH_NOARGS, nullptr},
    {"cache_size", as_cfunction(cache_size), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Single-phase initialisation: the module's only state, the shape cache, belongs
// to the library, so one module object per process is all there is.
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
