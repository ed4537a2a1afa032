// conforms: isinstance's answer, with what the types decide remembered in a
// table of its own, the conformance memo (conforms_memo.h), apart from
// has_shape's: its entries hold other objects and other tags.
//
// The answer is always that of isinstance(obj, cls), exceptions included:
// a pair not yet remembered, or one that nothing settles, is answered by
// calling PyObject_IsInstance itself.  The first such call only notes the
// pair; after the second, the answer is remembered per (type of obj, cls)
// only where the analysis below shows that the types decide it, and the
// analysis agrees with what the call just said.
// An entry is valid for the version tags of the type, of cls and of cls's
// metaclass, which change with any of their attributes or bases; some also
// rest on the abstract base classes' invalidation counter.  What cls's
// metaclass does with the question is read off its __instancecheck__:
//
// - type's own (cls's metaclass is type, or adds no __instancecheck__): yes
//   if type(obj)'s MRO holds cls; otherwise no, if obj.__class__ is
//   type(obj), which holds when type(obj) has the standard attribute lookup
//   and object's __class__ (a mock or a proxy is asked each time).
// - abc.ABCMeta's: the ABC machinery asks its per-class caches first, with
//   obj.__class__.  A type in cls's positive cache stays there (the cache
//   never forgets; the entry holds the type, so its weak reference lives):
//   yes, for good.  A type in cls's negative cache is answered no while the
//   process-wide invalidation counter (abc.get_cache_token()) is the one the
//   cache was made under: no, `counted`.  A type in cls's own registry,
//   which the machinery answers without caching, is yes while it stays
//   there, if cls's hook and subclass check are the machinery's own.  The
//   caches are read from the machinery itself (_abc._get_dump) after the
//   call, never inferred.
// - typing's protocol metaclass: for a runtime-checkable protocol, the ABC
//   machinery first, as above; if it says no (`counted`), each member in
//   turn as inspect.getattr_static finds it on the instance: the type's MRO
//   settles most, and a member the instance's own dictionary may hold, or
//   shadow, is read from that dictionary at each call; None for a member
//   that must be callable means no.  Only types whose bases all have
//   `type` as metaclass, with the usual __dict__, and for members that the
//   instance may shadow, values of immutable types, are analysed.  A
//   concrete subclass of a protocol answers as an ABC.
// - anything else (another __instancecheck__, a tuple, a union, not a
//   class): isinstance at every call.  So is a pair the analysis could not
//   settle: an entry says so, and the next call skips the analysis.
//
// The counter is read from the _abc module's state, whose layout is checked
// once against get_cache_token() and the type of an ABC's _abc_impl; if the
// check fails, no `counted` answer is ever kept.  The private helpers
// _abc_registry_clear() and _abc_caches_clear() empty an ABC's registry or
// caches without moving the counter: remembered answers stand until
// cache_clear().  Also assumed, not watched: the abc and typing modules'
// own functions and the protocol's __protocol_attrs__ and
// __non_callable_proto_members__ sets are not changed in place, and no
// class of those asked about has its __class__ set to a metaclass with an
// __eq__ or __hash__ of its own (the ABC caches compare classes by them).
// Known limits, where a hit differs from the call it stands for: at the
// recursion limit isinstance raises RecursionError and a hit answers; and
// a member read from a dictionary that also holds a str-subclass key whose
// __eq__ raises, equal in hash, may raise where isinstance, which reads the
// members in the protocol set's order, stopped at an earlier one.
//
// Only the main interpreter stores, as for the other caches (checks.cpp).
// Every entry holds references to its type, its class and its tuple of asked
// names, so that no other object can take an address that an entry names.
// On free-threaded builds a verdict is read without a lock; an entry that
// asks the instance's dictionary takes a reference to its names under the
// lock first, since a writer may release them.

#include "checks.h"

#include "conforms_memo.h"

#include <array>
#include <cstdint>
#include <utility>

namespace attrs {
namespace {

constinit ConformsMemo memo;

ConformsKey key_of(PyTypeObject* type, PyObject* cls) noexcept {
    return ConformsKey{reinterpret_cast<std::uintptr_t>(type),
                       reinterpret_cast<std::uintptr_t>(cls)};
}

ConformsTags tags_of(PyTypeObject* type, PyObject* cls) noexcept {
    return ConformsTags{version_tag(type), version_tag(reinterpret_cast<PyTypeObject*>(cls)),
                        version_tag(Py_TYPE(cls))};
}

// --- Reading types as attribute lookup reads them ---------------------------

// A new reference to the type's MRO tuple, or null with an exception set.
PyObject* mro_of(PyTypeObject* type) noexcept { return type_mro(type); }

// Finds `name` in the dictionaries of the type's MRO, as attribute lookup
// does: 1 with a new reference in *value, 0 if absent, -1 with an exception
// set.
int find_on_mro(PyTypeObject* type, PyObject* name, PyObject** value) noexcept {
    *value = nullptr;
    PyObject* mro = mro_of(type);
    if (mro == nullptr) {
        return -1;
    }
    const int found = find_in_mro(mro, name, value);
    Py_DECREF(mro);
    return found;
}

// The names the analysis looks up, and the objects it compares what it
// finds with: made once per runtime by the main interpreter (the first
// analysis), held until the runtime closes, written and copied under the
// cache lock.  typing's are filled in once typing is imported.
enum Name : int {
    instancecheck_name,
    getattribute_name,
    class_name,
    dict_name,
    get_name,
    set_name,
    delete_name,
    is_protocol_name,
    is_runtime_protocol_name,
    deprecated_name,
    protocol_attrs_name,
    non_callable_name,
    abc_impl_name,
    subclasshook_name,
    subclasscheck_name,
    name_count
};

constexpr std::array<const char*, name_count> name_texts = {
    "__instancecheck__",
    "__getattribute__",
    "__class__",
    "__dict__",
    "__get__",
    "__set__",
    "__delete__",
    "_is_protocol",
    "_is_runtime_protocol",
    "__typing_is_deprecated_inherited_runtime_protocol__",
    "__protocol_attrs__",
    "__non_callable_proto_members__",
    "_abc_impl",
    "__subclasshook__",
    "__subclasscheck__",
};

struct Known {
    std::array<PyObject*, name_count> names{};
    PyObject* type_check = nullptr;         // type's own __instancecheck__
    PyObject* object_class = nullptr;       // object's __class__
    PyObject* abc_check = nullptr;          // abc.ABCMeta's __instancecheck__
    PyObject* machinery = nullptr;          // the _abc module that abc calls
    PyObject* protocol_check = nullptr;     // typing._ProtocolMeta's __instancecheck__
    PyObject* protocol = nullptr;           // typing.Protocol
    PyObject* object_hook = nullptr;        // object's __subclasshook__
    PyObject* abc_subclasscheck = nullptr;  // abc.ABCMeta's __subclasscheck__

    // Every reference, for release.
    std::array<PyObject*, name_count + 8> all() const noexcept {
        std::array<PyObject*, name_count + 8> every{};
        for (int i = 0; i < name_count; ++i) {
            every[i] = names[i];
        }
        every[name_count] = type_check;
        every[name_count + 1] = object_class;
        every[name_count + 2] = abc_check;
        every[name_count + 3] = machinery;
        every[name_count + 4] = protocol_check;
        every[name_count + 5] = protocol;
        every[name_count + 6] = object_hook;
        every[name_count + 7] = abc_subclasscheck;
        return every;
    }
};

Known known;

// The value of `name` in the dictionary of `type` itself (not its bases), or
// null.  A new reference.
PyObject* own_item(PyObject* type, PyObject* name) noexcept {
    if (type == nullptr || !PyType_Check(type)) {
        return nullptr;
    }
    PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(type));
    PyObject* value = nullptr;
    if (dict == nullptr || PyDict_GetItemRef(dict, name, &value) < 0) {
        value = nullptr;
    }
    Py_XDECREF(dict);
    PyErr_Clear();
    return value;
}

// A new reference to the module of that name if it is imported, or null.
PyObject* imported(const char* name) noexcept {
    PyObject* text = PyUnicode_FromString(name);
    if (text == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* module = PyImport_GetModule(text);
    Py_DECREF(text);
    if (module == nullptr) {
        PyErr_Clear();
    }
    return module;
}

// A new reference to `module.name` as its dictionary holds it, or null.
PyObject* module_item(PyObject* module, const char* name) noexcept {
    PyObject* dict = module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module)
                                                                 : nullptr;  // borrowed
    PyObject* value = nullptr;
    if (dict == nullptr || PyDict_GetItemStringRef(dict, name, &value) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    return value;
}

// A new reference to the _abc module that the abc module calls for its
// checks, its caches' dump and its counter, or null.
PyObject* abc_machinery() noexcept {
    PyObject* abc = imported("abc");
    PyObject* check = module_item(abc, "_abc_instancecheck");
    PyObject* dump = module_item(abc, "_get_dump");
    PyObject* token = module_item(abc, "get_cache_token");
    Py_XDECREF(abc);
    PyObject* module = nullptr;
    if (check != nullptr && dump != nullptr && token != nullptr && PyCFunction_Check(check) &&
        PyCFunction_Check(dump) && PyCFunction_Check(token)) {
        PyObject* self = PyCFunction_GET_SELF(check);
        if (self != nullptr && PyModule_Check(self) && PyCFunction_GET_SELF(dump) == self &&
            PyCFunction_GET_SELF(token) == self) {
            module = Py_NewRef(self);
        }
    }
    Py_XDECREF(check);
    Py_XDECREF(dump);
    Py_XDECREF(token);
    return module;
}

// Makes what `known` lacks: all but typing's at once, typing's once it is
// imported.  Errors are cleared; what cannot be made stays null.
Known made(const Known& have) noexcept {
    Known fresh;
    if (have.names[0] == nullptr) {
        for (int i = 0; i < name_count; ++i) {
            fresh.names[i] = PyUnicode_InternFromString(name_texts[i]);
        }
        PyObject* abc = imported("abc");
        PyObject* abc_meta = module_item(abc, "ABCMeta");
        Py_XDECREF(abc);
        if (fresh.names[instancecheck_name] != nullptr && fresh.names[class_name] != nullptr) {
            PyObject* type = reinterpret_cast<PyObject*>(&PyType_Type);
            fresh.type_check = own_item(type, fresh.names[instancecheck_name]);
            fresh.object_class =
                own_item(reinterpret_cast<PyObject*>(&PyBaseObject_Type), fresh.names[class_name]);
            fresh.abc_check = own_item(abc_meta, fresh.names[instancecheck_name]);
            fresh.object_hook = own_item(reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                                         fresh.names[subclasshook_name]);
            fresh.abc_subclasscheck = own_item(abc_meta, fresh.names[subclasscheck_name]);
        }
        Py_XDECREF(abc_meta);
        fresh.machinery = abc_machinery();
    }
    if (have.protocol_check == nullptr) {
        PyObject* typing = imported("typing");
        PyObject* protocol_meta = module_item(typing, "_ProtocolMeta");
        PyObject* text = PyUnicode_InternFromString("__instancecheck__");
        fresh.protocol = module_item(typing, "Protocol");
        fresh.protocol_check = text == nullptr ? nullptr : own_item(protocol_meta, text);
        Py_XDECREF(text);
        Py_XDECREF(protocol_meta);
        Py_XDECREF(typing);
    }
    PyErr_Clear();
    return fresh;
}

void release(const Known& held) noexcept {
    for (PyObject* object : held.all()) {
        Py_XDECREF(object);
    }
}

// What the analysis compares with, as it stands: borrowed references, which
// live until the runtime closes (when no analysis runs any more).
Known known_now() noexcept {
    Known have;
    {
        CacheLock lock;
        have = known;
    }
    if (have.names[0] != nullptr && have.protocol_check != nullptr) {
        return have;
    }
    Known fresh = made(have);
    {
        CacheLock lock;
        if (owns_cache()) {
            // Each part is published once, by whoever makes it first; what
            // is published leaves `fresh`, which keeps only what to release.
            if (known.names[0] == nullptr && fresh.names[0] != nullptr) {
                std::swap(known.names, fresh.names);
                std::swap(known.type_check, fresh.type_check);
                std::swap(known.object_class, fresh.object_class);
                std::swap(known.abc_check, fresh.abc_check);
                std::swap(known.machinery, fresh.machinery);
                std::swap(known.object_hook, fresh.object_hook);
                std::swap(known.abc_subclasscheck, fresh.abc_subclasscheck);
            }
            if (known.protocol_check == nullptr && fresh.protocol_check != nullptr) {
                std::swap(known.protocol_check, fresh.protocol_check);
                std::swap(known.protocol, fresh.protocol);
            }
        }
        have = known;
    }
    release(fresh);  // what another thread made first, or the runtime closed on
    return have;
}

// find_on_mro for one of the known names: -1 also when it could not be made.
int find_name(PyTypeObject* type, const Known& k, Name name, PyObject** value) noexcept {
    *value = nullptr;
    if (k.names[name] == nullptr) {
        PyErr_SetString(PyExc_TypeError, "conforms() could not make a name");
        return -1;
    }
    return find_on_mro(type, k.names[name], value);
}

// Whether the type's MRO holds, under `name`, the very object `expected`.
// Clears errors.
bool finds(PyTypeObject* type, const Known& k, Name name, PyObject* expected) noexcept {
    PyObject* mine;
    const int found = find_name(type, k, name, &mine);
    const bool same = found > 0 && expected != nullptr && mine == expected;
    Py_XDECREF(mine);
    PyErr_Clear();
    return same;
}

enum class Static { absent, found, unknown };

// The attribute `name` of the class `cls` as type.__getattribute__ finds
// it, where that is settled by dictionaries alone (the caller checked that
// the metaclass has type's lookup): a value with no __get__ in the class's
// MRO, else in the metaclass's.  A new reference in *value when found.
Static class_attr(PyObject* cls, const Known& k, Name name, PyObject** value) noexcept {
    *value = nullptr;
    PyObject* on_meta;
    PyObject* own;
    if (find_name(Py_TYPE(cls), k, name, &on_meta) < 0) {
        PyErr_Clear();
        return Static::unknown;
    }
    if (find_name(reinterpret_cast<PyTypeObject*>(cls), k, name, &own) < 0) {
        PyErr_Clear();
        Py_XDECREF(on_meta);
        return Static::unknown;
    }
    PyObject* seen = own != nullptr ? own : on_meta;
    const bool meta_data = on_meta != nullptr && Py_TYPE(on_meta)->tp_descr_get != nullptr &&
                           Py_TYPE(on_meta)->tp_descr_set != nullptr;
    Static result = Static::absent;
    if (meta_data || (seen != nullptr && Py_TYPE(seen)->tp_descr_get != nullptr)) {
        result = Static::unknown;
    } else if (seen != nullptr) {
        *value = Py_NewRef(seen);
        result = Static::found;
    }
    Py_XDECREF(own);
    Py_XDECREF(on_meta);
    return result;
}

// Whether the class attribute `name` is absent or False.
bool absent_or_false(PyObject* cls, const Known& k, Name name) noexcept {
    PyObject* value;
    const Static seen = class_attr(cls, k, name, &value);
    Py_XDECREF(value);
    return seen == Static::absent || (seen == Static::found && value == Py_False);
}

// Whether the class attribute `name` is True.
bool is_true(PyObject* cls, const Known& k, Name name) noexcept {
    PyObject* value;
    const Static seen = class_attr(cls, k, name, &value);
    Py_XDECREF(value);
    return seen == Static::found && value == Py_True;
}

// Whether attribute lookup on instances of `type` is object's or type's:
// their own slot, or a __getattribute__ that wraps one (a class with only
// a __getattr__ reaches it first).
bool generic_lookup(PyTypeObject* type, const Known& k) noexcept {
    const getattrofunc own = type->tp_getattro;
    if (own == PyObject_GenericGetAttr || own == PyType_Type.tp_getattro) {
        return true;
    }
    PyObject* found;
    if (find_name(type, k, getattribute_name, &found) <= 0) {
        PyErr_Clear();
        return false;
    }
    const bool wraps = Py_IS_TYPE(found, &PyWrapperDescr_Type) &&
                       (reinterpret_cast<PyWrapperDescrObject*>(found)->d_wrapped ==
                            reinterpret_cast<void*>(PyObject_GenericGetAttr) ||
                        reinterpret_cast<PyWrapperDescrObject*>(found)->d_wrapped ==
                            reinterpret_cast<void*>(PyType_Type.tp_getattro));
    Py_DECREF(found);
    return wraps;
}

// Whether obj.__class__ is type(obj) for every instance of `type`: the
// lookup is the generic one (a __getattr__ is never reached: __class__ is
// found), and what it finds is object's __class__, a data descriptor that
// returns the object's type.
bool reports_own_class(PyTypeObject* type, const Known& k) noexcept {
    return generic_lookup(type, k) && finds(type, k, class_name, k.object_class);
}

// Whether the metaclass compares and hashes its classes by identity, as the
// ABC caches' weak sets compare them.
bool identity_compared(PyTypeObject* meta) noexcept {
    return meta->tp_hash == PyType_Type.tp_hash &&
           meta->tp_richcompare == PyType_Type.tp_richcompare;
}

// --- Who answers --------------------------------------------------------------

enum class Checker { nominal, abc, protocol, other };

// Who answers isinstance(x, cls): what cls's metaclass's __instancecheck__ is.
Checker checker_of(PyObject* cls, const Known& k) noexcept {
    if (PyType_CheckExact(cls)) {
        return Checker::nominal;  // isinstance does not even look
    }
    PyObject* checker;
    if (find_name(Py_TYPE(cls), k, instancecheck_name, &checker) <= 0) {
        PyErr_Clear();
        return Checker::other;
    }
    const Checker found = checker == k.type_check       ? Checker::nominal
                          : checker == k.abc_check      ? Checker::abc
                          : checker == k.protocol_check ? Checker::protocol
                                                        : Checker::other;
    Py_DECREF(checker);
    if (found == Checker::abc || found == Checker::protocol) {
        // The ABC machinery reads cls._abc_impl at every call: remembered
        // answers stand for the one in cls's own MRO, which a metaclass's
        // lookup or a metaclass attribute of that name could replace.
        PyObject* on_meta = nullptr;
        int served = 1;
        if (Py_TYPE(cls)->tp_getattro == PyType_Type.tp_getattro) {
            served = find_name(Py_TYPE(cls), k, abc_impl_name, &on_meta);
        }
        Py_XDECREF(on_meta);
        if (served != 0) {
            PyErr_Clear();
            return Checker::other;
        }
    }
    return found;
}

// --- The ABC machinery's invalidation counter -------------------------------

// The _abc module's state as 3.13 to 3.15 lay it out; abc_counter_of checks
// that the module agrees before the counter is read from it.
struct AbcState {
    PyTypeObject* data_type;
    std::uint64_t counter;
};

// What hits read as the counter until it is found, and again once the
// runtime closes: a value that the machinery's counter, which counts up from
// 0 by one per registration, never reaches, so no counted entry holds it.
// Hits then need no test for a missing counter.
std::uint64_t no_counter = UINT64_MAX;

// The main interpreter's _abc module, held while its counter is read, and
// the counter.  Written under the cache lock; read by hits without it.
PyObject* abc_module = nullptr;
std::uint64_t* abc_counter = &no_counter;
bool abc_counter_refused = false;

std::uint64_t* counter_address() noexcept {
#ifdef Py_GIL_DISABLED
    return static_cast<std::uint64_t*>(_Py_atomic_load_ptr_relaxed(&abc_counter));
#else
    return abc_counter;
#endif
}

void set_counter_address(std::uint64_t* counter) noexcept {
#ifdef Py_GIL_DISABLED
    _Py_atomic_store_ptr_relaxed(&abc_counter, counter);
#else
    abc_counter = counter;
#endif
}

std::uint64_t read_counter(std::uint64_t* counter) noexcept {
#ifdef Py_GIL_DISABLED
    return _Py_atomic_load_uint64(counter);  // as the machinery reads it
#else
    return *counter;
#endif
}

bool counter_found() noexcept { return counter_address() != &no_counter; }

// The counter in `module`'s state, if the state is laid out as AbcState
// says: its first word is the type of an ABC's _abc_impl, and its second
// what get_cache_token() answers.  `cls` is an ABC.
std::uint64_t* abc_counter_of(PyObject* module, PyObject* cls, const Known& k) noexcept {
    auto* state = static_cast<AbcState*>(PyModule_GetState(module));
    PyObject* impl =
        k.names[abc_impl_name] == nullptr ? nullptr : PyObject_GetAttr(cls, k.names[abc_impl_name]);
    std::uint64_t* counter = nullptr;
    if (state != nullptr && impl != nullptr && state->data_type == Py_TYPE(impl)) {
        PyObject* token = PyObject_CallMethod(module, "get_cache_token", nullptr);
        if (token != nullptr && PyLong_CheckExact(token)) {
            const unsigned long long value = PyLong_AsUnsignedLongLong(token);
            if (!PyErr_Occurred() && value == read_counter(&state->counter)) {
                counter = &state->counter;
            }
        }
        Py_XDECREF(token);
    }
    Py_XDECREF(impl);
    PyErr_Clear();
    return counter;
}

// Finds the counter, once per runtime: whether it can be read, for the
// machinery in `module`.  `cls` is an ABC, to check the layout by.
bool find_counter(PyObject* module, PyObject* cls, const Known& k) noexcept {
    {
        CacheLock lock;
        if (counter_found()) {
            return abc_module == module;
        }
        if (abc_counter_refused) {
            return false;
        }
    }
    std::uint64_t* counter = abc_counter_of(module, cls, k);
    CacheLock lock;
    if (counter == nullptr) {
        abc_counter_refused = true;
        return false;
    }
    if (!counter_found() && owns_cache()) {  // not found meanwhile, not closed
        abc_module = Py_NewRef(module);
        set_counter_address(counter);
    }
    return counter_address() == counter;
}

// What cls's ABC caches say of `type`, read from the machinery after a call.
struct AbcView {
    bool positive = false;    // in the positive cache: yes for good
    bool registered = false;  // in the registry of the ABC itself
    bool negative = false;    // in a negative cache made under `counter`
    bool settling = false;    // in a negative cache made under another counter
    std::uint64_t counter = 0;
};

// Whether the weak set `set` holds a reference to `type`.  The caller has
// checked that its metaclass compares by identity: no Python code runs.
int holds_weakly(PyObject* set, PyTypeObject* type) noexcept {
    PyObject* ref = PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), nullptr);
    if (ref == nullptr) {
        return -1;
    }
    const int found = PySet_Contains(set, ref);
    Py_DECREF(ref);
    return found;
}

// Reads cls's caches: false if they cannot be read.
bool abc_view(PyObject* cls, PyTypeObject* type, const Known& k, AbcView& view) noexcept {
    PyObject* module = k.machinery;
    if (module == nullptr) {
        return false;
    }
    const bool counted = find_counter(module, cls, k);
    const std::uint64_t before = counted ? read_counter(counter_address()) : 0;
    PyObject* dump = PyObject_CallMethod(module, "_get_dump", "O", cls);
    bool read = false;
    if (dump != nullptr && PyTuple_CheckExact(dump) && PyTuple_GET_SIZE(dump) == 4 &&
        PySet_Check(PyTuple_GET_ITEM(dump, 1)) && PySet_Check(PyTuple_GET_ITEM(dump, 2))) {
        const int registered = PySet_Check(PyTuple_GET_ITEM(dump, 0))
                                   ? holds_weakly(PyTuple_GET_ITEM(dump, 0), type)
                                   : 0;
        const int positive = holds_weakly(PyTuple_GET_ITEM(dump, 1), type);
        const int negative = holds_weakly(PyTuple_GET_ITEM(dump, 2), type);
        const unsigned long long version = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(dump, 3));
        if (registered >= 0 && positive >= 0 && negative >= 0 && !PyErr_Occurred()) {
            view.registered = registered > 0;
            view.positive = positive > 0;
            view.negative = negative > 0 && counted && version == before;
            // The call itself may have moved the counter (a first import
            // that registers classes): the next call settles the cache.
            view.settling = negative > 0 && counted && version != before;
            view.counter = before;
            read = true;
        }
    }
    Py_XDECREF(dump);
    PyErr_Clear();
    return read;
}

// --- Protocol members, as inspect.getattr_static finds them -----------------

// The instance dictionary that getattr_static reads, for the instances of
// `type`: whether it exists, and whether it is what PyObject_GenericGetDict
// returns.  False if neither can be told from the type.
bool instance_dict(PyTypeObject* type, const Known& k, bool& has_dict) noexcept {
    PyObject* mro = mro_of(type);
    if (mro == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool plain = true;
    PyObject* getter_owner = nullptr;
    for (Py_ssize_t i = 0; plain && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        // Each class's __dict__ is read through its metaclass: only type's
        // is known not to shadow it.
        if (!PyType_Check(base) || Py_TYPE(base) != &PyType_Type) {
            plain = false;
            break;
        }
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(base));
        PyObject* entry = nullptr;
        const int found = dict == nullptr ? 0 : PyDict_GetItemRef(dict, k.names[dict_name], &entry);
        Py_XDECREF(dict);
        if (found < 0) {
            PyErr_Clear();
            plain = false;
        } else if (found > 0) {
            // Not shadowed: the class's own __dict__ getter, as getattr_static
            // asks; from 3.14 on classes share object's, which it accepts too.
            PyTypeObject* owner =
                Py_IS_TYPE(entry, &PyGetSetDescr_Type) ? PyDescr_TYPE(entry) : nullptr;
            const bool own_getter = owner == reinterpret_cast<PyTypeObject*>(base) ||
                                    (PY_VERSION_HEX >= 0x030E0000 && owner == &PyBaseObject_Type);
            plain = own_getter && PyUnicode_EqualToUTF8(PyDescr_NAME(entry), "__dict__");
            if (getter_owner == nullptr) {
                getter_owner = base;
            }
        }
        Py_XDECREF(entry);
    }
    Py_DECREF(mro);
    if (!plain) {
        return false;
    }
    if (getter_owner == nullptr) {
        // No getter: object.__getattribute__(obj, "__dict__") fails, if the
        // instances have no dictionary where the lookup would look.
        has_dict = false;
        return type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
    }
    // A class statement's getter returns what PyObject_GenericGetDict does,
    // unless a builtin base keeps a dictionary of its own.
    has_dict = true;
    if (!PyType_HasFeature(reinterpret_cast<PyTypeObject*>(getter_owner), Py_TPFLAGS_HEAPTYPE)) {
        return false;
    }
    for (PyTypeObject* base = type; base != nullptr; base = base->tp_base) {
        if (base->tp_dictoffset != 0 && !PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) {
            return false;
        }
    }
    return true;
}

// Whether values of `kind` are data descriptors to getattr_static: their
// type has __get__, and __set__ or __delete__.  False in `known` unless
// `kind` is immutable, so that the answer stays.
bool data_descriptor(PyTypeObject* kind, const Known& k, bool& known) noexcept {
    known = false;
    if (!PyType_HasFeature(kind, Py_TPFLAGS_IMMUTABLETYPE)) {
        return false;
    }
    PyObject* mro = mro_of(kind);
    if (mro == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool plain = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        plain = plain && Py_TYPE(PyTuple_GET_ITEM(mro, i)) == &PyType_Type;
    }
    Py_DECREF(mro);
    if (!plain) {
        return false;
    }
    PyObject* get;
    PyObject* set;
    PyObject* del;
    const int found_get = find_name(kind, k, get_name, &get);
    const int found_set = find_name(kind, k, set_name, &set);
    const int found_del = find_name(kind, k, delete_name, &del);
    Py_XDECREF(get);
    Py_XDECREF(set);
    Py_XDECREF(del);
    if (found_get < 0 || found_set < 0 || found_del < 0) {
        PyErr_Clear();
        return false;
    }
    known = true;
    return found_get > 0 && (found_set > 0 || found_del > 0);
}

// What the members of the protocol `cls` come to for instances of `type`
// (no class): a verdict, or the names to read from the instance's
// dictionary.  False if the types do not settle it.  `names` receives a new
// tuple when the answer asks.
bool members(PyTypeObject* type, PyObject* cls, const Known& k, Conformance& answer,
             PyObject** names) noexcept {
    *names = nullptr;
    bool has_dict = false;
    if (PyType_IsSubtype(type, &PyType_Type) || !instance_dict(type, k, has_dict)) {
        return false;
    }
    PyObject* attrs;
    PyObject* non_callable;
    const Static seen_attrs = class_attr(cls, k, protocol_attrs_name, &attrs);
    const Static seen_non_callable = class_attr(cls, k, non_callable_name, &non_callable);
    PyObject* iterator = nullptr;
    if (seen_attrs == Static::found && seen_non_callable == Static::found &&
        PyAnySet_CheckExact(attrs) && PyAnySet_CheckExact(non_callable)) {
        iterator = PyObject_GetIter(attrs);
    }
    std::array<PyObject*, max_asked_names> asked{};  // borrowed from attrs
    unsigned count = 0, none_fails = 0, absent_passes = 0;
    bool settled = iterator != nullptr, fails = false;
    while (settled) {
        PyObject* name = PyIter_Next(iterator);
        if (name == nullptr) {
            settled = !PyErr_Occurred();
            break;
        }
        const int may_be_none =
            PyUnicode_CheckExact(name) ? PySet_Contains(non_callable, name) : -1;
        PyObject* on_class = nullptr;
        const int found = may_be_none < 0 ? -1 : find_on_mro(type, name, &on_class);
        const bool callable = may_be_none == 0;
        bool ask = false, passes = false;
        if (found < 0) {
            settled = false;
        } else if (found == 0) {
            ask = has_dict;  // absent from the class: only the instance may have it
        } else {
            passes = !(on_class == Py_None && callable);
            bool known = false;
            const bool data = data_descriptor(Py_TYPE(on_class), k, known);
            if (has_dict && !known) {
                settled = false;  // the instance may shadow it, or not
            }
            ask = has_dict && !data;
        }
        if (settled && ask) {
            if (count == max_asked_names) {
                settled = false;
            } else {
                asked[count] = name;
                none_fails |= callable ? 1u << count : 0;
                absent_passes |= passes ? 1u << count : 0;
                ++count;
            }
        } else if (settled && !passes) {
            fails = true;
        }
        Py_XDECREF(on_class);
        Py_DECREF(name);  // attrs still holds it
    }
    if (settled && !fails && count > 0) {
        *names = PyTuple_New(count);
        settled = *names != nullptr;
        for (unsigned i = 0; settled && i < count; ++i) {
            PyTuple_SET_ITEM(*names, i, Py_NewRef(asked[i]));
        }
    }
    if (settled) {
        const Decision decision = fails ? Decision::no : count > 0 ? Decision::ask : Decision::yes;
        answer = Conformance::of(decision, true, fails ? 0 : count, none_fails, absent_passes);
    }
    Py_XDECREF(iterator);
    Py_XDECREF(attrs);
    Py_XDECREF(non_callable);
    PyErr_Clear();
    return settled;
}

// Follows an answer that asks: reads each name from obj's own dictionary,
// in the protocol's order.  1 yes, 0 no, -1 with an exception set.  The
// caller holds obj and names.
int read_members(PyObject* obj, PyObject* names, Conformance answer) noexcept {
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (dict == nullptr) {
        return -1;
    }
    int conforms = 1;
    for (unsigned i = 0; conforms == 1 && i < answer.asked(); ++i) {
        PyObject* value;
        const int found = PyDict_GetItemRef(dict, PyTuple_GET_ITEM(names, i), &value);
        if (found < 0) {
            conforms = -1;
        } else if (found > 0) {
            conforms = value == Py_None && answer.none_fails(i) ? 0 : 1;
            Py_DECREF(value);
        } else {
            conforms = answer.absent_passes(i) ? 1 : 0;
        }
    }
    Py_DECREF(dict);
    return conforms;
}

// --- What the types decide ---------------------------------------------------

// Whether the ABC machinery's subclass check of `cls` is its own, and its
// hook object's, which has no opinion: then a class in cls's registry is
// an instance's class for as long as it stays there (the machinery answers
// it from the registry without caching it).
bool plain_registry(PyObject* cls, const Known& k) noexcept {
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro || k.object_hook == nullptr ||
        k.abc_subclasscheck == nullptr) {
        return false;
    }
    PyObject* on_meta;
    if (find_name(meta, k, subclasshook_name, &on_meta) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool meta_data = on_meta != nullptr && Py_TYPE(on_meta)->tp_descr_set != nullptr;
    Py_XDECREF(on_meta);
    PyObject* own_check;
    const int overridden =
        find_name(reinterpret_cast<PyTypeObject*>(cls), k, subclasscheck_name, &own_check);
    Py_XDECREF(own_check);
    PyErr_Clear();
    return !meta_data && overridden == 0 &&
           finds(reinterpret_cast<PyTypeObject*>(cls), k, subclasshook_name, k.object_hook) &&
           finds(meta, k, subclasscheck_name, k.abc_subclasscheck);
}

// The answer for an ABC: its caches, read after isinstance said `result`.
// `later` says that they may settle it at the next call.
bool abc_answer(PyTypeObject* type, PyObject* cls, const Known& k, int result, ConformsFound& found,
                bool& later) noexcept {
    AbcView view;
    if (!reports_own_class(type, k) || !identity_compared(Py_TYPE(type)) ||
        !abc_view(cls, type, k, view)) {
        return false;
    }
    if ((view.positive || (view.registered && plain_registry(cls, k))) && result == 1) {
        found.answer = Conformance::of(Decision::yes, false);
        return true;
    }
    if (view.negative && !view.positive && result == 0) {
        found.answer = Conformance::of(Decision::no, true);
        found.counter = view.counter;
        return true;
    }
    later = view.settling;
    return false;
}

// The answer for a runtime-checkable protocol, as typing's metaclass works
// it out: the ABC caches, then the members.
bool protocol_answer(PyObject* obj, PyTypeObject* type, PyObject* cls, const Known& k, int result,
                     ConformsFound& found, PyObject** names, bool& later) noexcept {
    // What the metaclass reads of cls before it asks the ABC caches: only
    // an explicitly runtime-checkable protocol neither raises nor warns.
    if (!is_true(cls, k, is_runtime_protocol_name) || !absent_or_false(cls, k, deprecated_name)) {
        return false;
    }
    AbcView view;
    if (!reports_own_class(type, k) || !identity_compared(Py_TYPE(type)) ||
        !abc_view(cls, type, k, view)) {
        return false;
    }
    if (view.positive) {
        found.answer = Conformance::of(Decision::yes, false);
        return result == 1;
    }
    Conformance answer;
    later = view.settling;
    // The members are read off the type's MRO, which its tag must cover.
    if (!view.negative || tag_covers(type) != 1 || !members(type, cls, k, answer, names)) {
        return false;
    }
    found = ConformsFound{answer, view.counter, reinterpret_cast<std::uintptr_t>(*names)};
    // The members' answer for this very object must be what isinstance said.
    int agrees = answer.decision() == Decision::yes ? 1 : 0;
    if (answer.decision() == Decision::ask) {
        Py_INCREF(obj);
        agrees = read_members(obj, *names, answer);
        Py_DECREF(obj);
        PyErr_Clear();
    }
    return agrees == result;
}

// Works out what the types decide of isinstance(obj, cls), which said
// `result`: false if they do not settle it, with `later` set if they may at
// the next call.  A tuple of names to hold may come back in `names`, also
// when false.
bool analyse(PyObject* obj, PyTypeObject* type, PyObject* cls, int result, ConformsFound& found,
             PyObject** names, bool& later) noexcept {
    *names = nullptr;
    const Known k = known_now();
    switch (checker_of(cls, k)) {
    case Checker::nominal: {
        // A subclass is an instance whatever its __class__ says: only a no
        // depends on __class__.
        const int subclass = PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls));
        if (subclass != result || (!subclass && !reports_own_class(type, k))) {
            return false;
        }
        found.answer = Conformance::of(result ? Decision::yes : Decision::no, false);
        return true;
    }
    case Checker::abc:
        return abc_answer(type, cls, k, result, found, later);
    case Checker::protocol:
        break;
    case Checker::other:
        return false;
    }
    if (Py_TYPE(cls)->tp_getattro != PyType_Type.tp_getattro || cls == k.protocol) {
        // What typing's metaclass reads of cls may vary; Protocol itself is
        // checked as type checks.
        return false;
    }
    if (absent_or_false(cls, k, is_protocol_name)) {
        return abc_answer(type, cls, k, result, found, later);  // a concrete subclass
    }
    return is_true(cls, k, is_protocol_name) &&
           protocol_answer(obj, type, cls, k, result, found, names, later);
}

// --- Calls -------------------------------------------------------------------

// isinstance itself, holding its arguments: Python code it runs may drop
// what lent them.
ATTRS_NOINLINE PyObject* ask_isinstance(PyObject* obj, PyObject* cls) noexcept {
    Py_INCREF(obj);
    Py_INCREF(cls);
    const int result = PyObject_IsInstance(obj, cls);
    Py_DECREF(cls);
    Py_DECREF(obj);
    return answer(result);
}

// Gives the three types a version tag where they have none: whether all have one.
bool tagged(PyTypeObject* type, PyObject* cls) noexcept {
    return has_tag(type) && has_tag(reinterpret_cast<PyTypeObject*>(cls)) && has_tag(Py_TYPE(cls));
}

// Stores `found` as the pair's entry, if the types are as they were before
// the call: Python code run by the call or the analysis may have changed any
// of them, and then the answer may describe neither state.  The entry takes
// its own references to what it names.
void keep(PyObject* obj, PyTypeObject* type, PyObject* cls, ConformsTags before,
          const ConformsFound& found) noexcept {
    ConformsReleased released{};
    if (Py_TYPE(obj) == type && tags_of(type, cls) == before && before.complete()) {
        CacheLock lock;
        if (owns_cache()) {  // the runtime may have closed the cache meanwhile
            released = memo.store(key_of(type, cls), before, found);
            Py_INCREF(type);
            Py_INCREF(cls);
            Py_XINCREF(reinterpret_cast<PyObject*>(found.names));
        }
    }
    // Releasing a class may run a finaliser, which may call back in: the
    // memo is consistent by now.
    Py_XDECREF(reinterpret_cast<PyObject*>(released.names));
    Py_XDECREF(reinterpret_cast<PyObject*>(released.cls));
    Py_XDECREF(reinterpret_cast<PyObject*>(released.type));
}

// Analyses what isinstance said and keeps it.  The caller holds obj, type
// and cls.
void remember(PyObject* obj, PyTypeObject* type, PyObject* cls, int result,
              ConformsTags before) noexcept {
    ConformsFound found{};
    PyObject* names = nullptr;
    bool later = false;
    if (!analyse(obj, type, cls, result, found, &names, later)) {
        Py_CLEAR(names);
        if (later) {
            PyErr_Clear();
            return;  // the note stays: the next call analyses again
        }
        found = ConformsFound{Conformance::of(Decision::call, false), 0, 0};
    }
    PyErr_Clear();
    keep(obj, type, cls, before, found);
    Py_XDECREF(names);
}

// The miss path: isinstance, then what may be remembered of its answer.
ATTRS_NOINLINE PyObject* learn(PyObject* obj, PyObject* cls) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (reinterpret_cast<PyObject*>(type) == cls) {
        return Py_True;  // isinstance's own first test: never an entry
    }
    if (!PyType_Check(cls)) {
        return ask_isinstance(obj, cls);  // a tuple, a union, or an error
    }
    Py_INCREF(obj);
    Py_INCREF(cls);
    Py_INCREF(type);  // the key's type, whatever the call does to obj.__class__
    ConformsTags before = tags_of(type, cls);
    bool may_store = owns_cache();
    if (may_store && !before.complete()) {
        may_store = tagged(type, cls);
        before = tags_of(type, cls);
    }
    bool seen = false;
    if (may_store) {
        // A noted pair has its way: only a pair not seen yet asks for one.
        CacheLock lock;
        seen = memo.entry(key_of(type, cls), before).answer.decision() == Decision::seen;
        may_store = seen || memo.admits(key_of(type, cls));
    }
    const int result = PyObject_IsInstance(obj, cls);
    if (result >= 0 && may_store) {
        if (seen) {
            remember(obj, type, cls, result, before);
        } else {
            // A pair's first sight is only noted: the analysis costs several
            // calls of isinstance, which a pair asked once never pays back.
            keep(obj, type, cls, before,
                 ConformsFound{Conformance::of(Decision::seen, false), 0, 0});
        }
    }
    Py_DECREF(type);
    Py_DECREF(cls);
    Py_DECREF(obj);
    return answer(result);
}

// A hit that asks the instance's dictionary.
ATTRS_NOINLINE PyObject* ask_members(PyObject* obj, PyObject* cls, Conformance answer) noexcept {
    PyObject* names;
    {
        // On free-threaded builds a writer may release the names once the
        // entry is replaced: take them from the entry as it stands, under
        // the lock.  Without that lock, a key's __eq__ may still clear the
        // memo while the names are read: they are held either way.
        CacheLock lock;
        const ConformsFound now = memo.entry(key_of(Py_TYPE(obj), cls), tags_of(Py_TYPE(obj), cls));
        names = now.answer.word() == answer.word() && now.names != 0
                    ? Py_NewRef(reinterpret_cast<PyObject*>(now.names))
                    : nullptr;
    }
    if (names == nullptr) {
        return learn(obj, cls);
    }
    Py_INCREF(obj);
    const int result = read_members(obj, names, answer);
    Py_DECREF(obj);
    Py_DECREF(names);
    return attrs::answer(result);
}

}  // namespace

PyObject* conforms(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        return type_error("conforms() requires (obj, cls)");
    }
    PyObject* obj = args[0];
    PyObject* cls = args[1];
    PyTypeObject* type = Py_TYPE(obj);
    // The counter is read ahead of the lookup, at every call: read only once
    // a counted entry is found, it held up the hit by about a twentieth of
    // an empty call on 3.13, far more than its two instructions.
    const std::uint64_t counter = read_counter(counter_address());
    // Only a class the memo holds has its tags read: an entry's reference
    // vouches that what lies at that address is a type.
    const ConformsHit hit =
        memo.lookup(key_of(type, cls), [type, cls] { return tags_of(type, cls); });
    const Decision decision = hit.answer.decision();
    if (!hit.answer.counted() || hit.counter == counter) {
        // The verdicts first: they are the hits that must cost least.
        if (decision == Decision::yes) {
            return Py_True;  // immortal: no reference to add
        }
        if (decision == Decision::no) {
            return Py_False;
        }
        if (decision == Decision::ask) {
            return ask_members(obj, cls, hit.answer);
        }
        if (decision == Decision::call) {
            return ask_isinstance(obj, cls);
        }
    }
    return learn(obj, cls);
}

void forget_conformances() noexcept {
    std::array<ConformsReleased, ConformsMemo::capacity> removed;
    std::size_t count;
    {
        CacheLock lock;
        count = memo.clear(removed);
    }
    for (std::size_t i = 0; i < count; ++i) {
        Py_XDECREF(reinterpret_cast<PyObject*>(removed[i].names));
        Py_DECREF(reinterpret_cast<PyObject*>(removed[i].cls));
        Py_DECREF(reinterpret_cast<PyObject*>(removed[i].type));
    }
}

void close_conforms() noexcept {
    PyObject* module;
    Known held;
    {
        CacheLock lock;
        set_counter_address(&no_counter);
        abc_counter_refused = false;
        module = abc_module;
        abc_module = nullptr;
        held = known;
        known = Known{};
    }
    Py_XDECREF(module);
    release(held);
}

}  // namespace attrs
