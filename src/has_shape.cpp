// has_shape: hasattr's answer for every name of a shape, with what the type
// alone decides remembered in the shape memo (shape_memo.h).
//
// The answer is always that of `all(hasattr(obj, n) for n in shape)` at the
// call.  What is remembered, per (type, shape tuple) and valid while the
// type's version tag stands, is for each name whether the type settles it:
//
// - An instance of a type with the standard attribute lookup (no
//   __getattribute__ or __getattr__ of its own) has a name that the type's
//   MRO holds as something whose lookup cannot fail: a plain value of a type
//   that no class of its MRO lets change (so it can never gain __get__), a
//   function, or a builtin descriptor of an exact type whose __get__ depends
//   only on the type (class and static methods, method and slot-wrapper
//   descriptors) and succeeded once.  A value in the instance's __dict__
//   only shadows it.
// - It lacks a name that no class of the MRO holds when its instances have
//   no __dict__: nothing else could supply it.
// - A class asked about itself is settled by its MRO and its metaclass's, as
//   type.__getattribute__ reads them: a data descriptor on the metaclass runs
//   each time, and so does a metaclass attribute whose class may still become
//   one; otherwise the class's own attribute is found first, and those above,
//   passed to __get__ without an instance, return themselves.
// - Anything else is looked up on the object at each call, in its turn:
//   properties, slots and other data descriptors run as hasattr runs them;
//   instance dictionaries, __getattr__, proxies and modules answer for
//   themselves.
//
// A lookup that runs Python code may change what the later names mean: a
// property may delete a method of its class, assign __bases__ or move the
// object to another class.  So after each lookup the type (and for a class,
// its metaclass) and their tags are compared with those the plan was made
// for, and where anything changed the remaining names are looked up in full,
// as the chain would.
//
// Only shapes that are exact tuples of exact strings are remembered: their
// release runs no Python code, and a hit never needs to look at a name.  A
// tuple subclass is iterated, as the chain iterates it.  Only the main
// interpreter stores (another interpreter's types may carry the same tags),
// and only a type whose tag is the same after the analysis as before it,
// since the analysis reads dictionaries that Python code may change.  No
// type is remembered whose MRO lists a class that __bases__ does not lead
// to (a metaclass's own mro() made it): such a class may change without the
// type's tag changing.  Nor is one whose class dictionaries hold a key that
// is not an exact string: reading them would run that key's __eq__ where
// the chain may not.  Every entry holds a reference to its type and
// its shape tuple, so that no other object can take either address while
// an entry names it, whichever interpreter asks.
//
// The one known difference from the chain: where the type settles a name as
// present, the instance's __dict__ is not read.  A str-subclass key there
// whose hash equals the name's would be compared with it by the chain, and
// its __eq__ could raise or change the class; has_shape never calls it.
// Reading every instance dictionary would cost every hit.  And one the
// interpreter makes: a main-interpreter class that a legacy sub-interpreter
// changes takes its next tag from that interpreter's count, which may equal
// a tag an entry already holds.

#include "checks.h"

#include "shape_memo.h"

#include <algorithm>
#include <array>
#include <bit>

namespace attrs {
namespace {

// Hits read it without a lock; everything else holds the CacheLock.
constinit ShapeMemo memo;

// What the memo is asked: the key and the tags it must hold, in one word
// (MemoTags::word).
struct Asked {
    MemoKey key;
    std::uint64_t tags;
};

Asked asked_of(PyObject* obj, PyObject* shape) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    const auto shape_word = reinterpret_cast<std::uintptr_t>(shape);
    if (PyType_Check(obj)) {
        PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(obj);
        return Asked{{reinterpret_cast<std::uintptr_t>(cls) | class_bit, shape_word},
                     MemoTags{version_tag(cls), version_tag(type)}.word()};
    }
    return Asked{{reinterpret_cast<std::uintptr_t>(type), shape_word}, version_tag(type)};
}

// Whether obj still has the type, and the tags, that a plan was made for
// (the key's type word and the tags it was asked under).
bool unchanged(PyObject* obj, std::uintptr_t type_word, std::uint64_t tags) noexcept {
    const Asked now = asked_of(obj, nullptr);
    return now.key.type == type_word && now.tags == tags;
}

// The object that a key's type word names: a type, or a class asked about
// itself.
PyObject* key_type(MemoKey key) noexcept {
    return reinterpret_cast<PyObject*>(key.type & ~class_bit);
}

// Gives back the references that an entry held for `key`, if it names one.
void release(MemoKey key) noexcept {
    if (key.type != 0) {
        Py_DECREF(key_type(key));
        Py_DECREF(reinterpret_cast<PyObject*>(key.shape));
    }
}

// Whether instances of `type` keep their own attributes in a dictionary at
// a fixed place in the object, where has_shape may read it directly.  On
// free-threaded builds another thread may replace that dictionary while it
// is read: there the full lookup reads it.
bool plain_dict(PyTypeObject* type) noexcept {
#ifdef Py_GIL_DISABLED
    (void)type;
    return false;
#else
    return type->tp_dictoffset > 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#endif
}

// Whether `obj`, whose type lacks `name` and has the standard lookup and a
// plain dictionary, has it: exactly what that lookup would answer, without
// first looking the name up on the type.  1 yes, 0 no, -1 with an exception
// set.
int in_own_dict(PyObject* obj, PyObject* name) noexcept {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    if (dict == nullptr) {
        return 0;
    }
    Py_INCREF(dict);  // a key's __eq__ may replace obj.__dict__
    int found = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    if (found < 0 && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();  // as the lookup counts it
        found = 0;
    }
    return found;
}

// The chain itself, for a shape that nothing is remembered of: a tuple
// subclass is iterated, as the chain iterates it.  1 yes, 0 no, -1 with an
// exception set.  The caller holds obj and shape.
int has_every_name(PyObject* obj, PyObject* shape) noexcept {
    if (PyTuple_CheckExact(shape)) {
        // Exact strings need no hold of their own: the held tuple keeps them,
        // and their hashing and comparing run no code that could replace them.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
            PyObject* name = PyTuple_GET_ITEM(shape, i);  // borrowed
            if (!PyUnicode_CheckExact(name)) {
                return has_every_attr(obj, shape, i);
            }
            const int found = has_attr(obj, name);
            if (found <= 0) {
                return found;
            }
        }
        return 1;
    }
    PyObject* names = PyObject_GetIter(shape);
    if (names == nullptr) {
        return -1;
    }
    int found = 1;
    PyObject* name;
    while (found > 0 && (name = PyIter_Next(names)) != nullptr) {
        found = has_attr(obj, name);
        Py_DECREF(name);
    }
    Py_DECREF(names);
    return found > 0 && PyErr_Occurred() ? -1 : found;
}

// Looks name i of the plan up: 1 yes, 0 no, -1 with an exception set.  The
// caller holds obj and shape, an exact tuple, which keeps the name alive.
int look_up(PyObject* obj, PyObject* shape, const Plan& plan, int i) noexcept {
    PyObject* name = PyTuple_GET_ITEM(shape, i);  // borrowed
    return (plan.owns() >> i) & 1 ? in_own_dict(obj, name) : has_attr(obj, name);
}

// Follows a plan made for the type word and tags that the memo was asked
// under: looks up the names it asks, in order, and after each, if Python
// code it ran changed the type, the rest of the shape as the chain does.  1
// yes, 0 no, -1 with an exception set.  The caller holds obj and shape.
int follow(PyObject* obj, PyObject* shape, Plan plan, std::uintptr_t type_word,
           std::uint64_t tags) noexcept {
    for (unsigned looked = plan.looked(); looked != 0; looked &= looked - 1) {
        const int i = std::countr_zero(looked);
        const int found = look_up(obj, shape, plan, i);
        if (found <= 0) {
            return found;
        }
        if (!unchanged(obj, type_word, tags)) {
            return has_every_attr(obj, shape, i + 1);
        }
    }
    return plan.absent() ? 0 : 1;
}

// Whether the memo may remember anything about `shape`.
bool memorable(PyObject* shape) noexcept {
    if (!PyTuple_CheckExact(shape) || PyTuple_GET_SIZE(shape) > Py_ssize_t{max_memo_names}) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(shape, i))) {
            return false;
        }
    }
    return true;
}

// One of the type's tuples, `__mro__` or `__bases__` (`field` names its
// slot): a new reference, or null with an exception set.
PyObject* type_tuple(PyTypeObject* type, const char* name,
                     PyObject* PyTypeObject::* field) noexcept {
#ifdef Py_GIL_DISABLED
    // Another thread assigning __bases__ replaces both, and publishes the new
    // tuples under the interpreter's type lock: read them as type's own
    // descriptors do, under that lock.
    (void)field;
    PyObject* dict = PyType_GetDict(&PyType_Type);
    PyObject* getter;
    const int found = PyDict_GetItemStringRef(dict, name, &getter);
    Py_DECREF(dict);
    if (found <= 0) {
        if (found == 0) {
            PyErr_Format(PyExc_TypeError, "has_shape() found no type.%s", name);
        }
        return nullptr;
    }
    PyObject* tuple = Py_TYPE(getter)->tp_descr_get(getter, reinterpret_cast<PyObject*>(type),
                                                    reinterpret_cast<PyObject*>(Py_TYPE(type)));
    Py_DECREF(getter);
#else
    PyObject* tuple = Py_XNewRef(type->*field);
#endif
    if (tuple != nullptr && !PyTuple_Check(tuple)) {
        Py_CLEAR(tuple);
    }
    if (tuple == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "has_shape() found a type without %s", name);
    }
    return tuple;
}

PyObject* mro_of(PyTypeObject* type) noexcept { return type_mro(type); }

PyObject* bases_of(PyTypeObject* type) noexcept {
    return type_tuple(type, "__bases__", &PyTypeObject::tp_bases);
}

// Whether no class on the MRO of `type` can ever change, so that a value of
// it can never gain __get__ or __set__: each is immutable.  An immutable
// type may have a mutable base (the C API still allows it), whose change
// reaches the type's slots.  An MRO that cannot be read counts as mutable.
bool unchangeable(PyTypeObject* type) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) {
        return false;
    }
    PyObject* mro = mro_of(type);
    if (mro == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool fixed = true;
    for (Py_ssize_t i = 0; fixed && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        fixed = PyType_Check(base) &&
                PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base), Py_TPFLAGS_IMMUTABLETYPE);
    }
    Py_DECREF(mro);
    return fixed;
}

// Whether every key of the dictionaries of the classes of `mro` is an exact
// string, so that looking a name up in them runs no Python code: a str
// subclass's __eq__ would run as often as the analysis reads, where the
// chain runs it as often as its own lookups do.  An immutable type's
// dictionary is made by C code and never changes: it is not read, which on
// free-threaded builds also keeps the threads off the locks of the
// dictionaries that every analysis meets (object's, type's): a lock handed
// to a waiting thread as the process forks stays taken in the child.
bool exact_keys(PyObject* mro) noexcept {
    bool exact = true;
    for (Py_ssize_t i = 0; exact && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            exact = false;
            break;
        }
        PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(base);
        if (PyType_HasFeature(cls, Py_TPFLAGS_IMMUTABLETYPE)) {
            continue;
        }
        PyObject* dict = PyType_GetDict(cls);
        if (dict == nullptr) {
            exact = false;
            break;
        }
        Py_BEGIN_CRITICAL_SECTION(dict);
        Py_ssize_t position = 0;
        PyObject* key;
        while (exact && PyDict_Next(dict, &position, &key, nullptr)) {
            exact = PyUnicode_CheckExact(key);
        }
        Py_END_CRITICAL_SECTION();
        Py_DECREF(dict);
    }
    return exact;
}

// Whether the metaclass of every class of `mro` keeps type's own mro().  1
// yes, 0 no, -1 with an exception set.
int standard_mro_methods(PyObject* mro) noexcept {
    int standard = 1;
    PyObject* name = nullptr;
    PyObject* own = nullptr;  // type.mro
    for (Py_ssize_t i = 0; standard == 1 && i < PyTuple_GET_SIZE(mro); ++i) {
        PyTypeObject* meta = Py_TYPE(PyTuple_GET_ITEM(mro, i));
        if (meta == &PyType_Type) {
            continue;
        }
        if (own == nullptr) {
            PyObject* dict = PyType_GetDict(&PyType_Type);
            name = PyUnicode_InternFromString("mro");
            const int found = name == nullptr ? -1 : PyDict_GetItemRef(dict, name, &own);
            Py_DECREF(dict);
            if (found <= 0) {
                standard = found == 0 ? 0 : -1;
                break;
            }
        }
        PyObject* meta_mro = mro_of(meta);
        PyObject* method = nullptr;
        if (meta_mro == nullptr) {
            standard = -1;
        } else if (!exact_keys(meta_mro)) {
            standard = 0;
        } else {
            standard = find_in_mro(meta_mro, name, &method) < 0 ? -1 : method == own ? 1 : 0;
        }
        Py_XDECREF(method);
        Py_XDECREF(meta_mro);
    }
    Py_XDECREF(own);
    Py_XDECREF(name);
    return standard;
}

// The most classes that reached_by_bases walks; a larger hierarchy is not
// remembered.
constexpr std::size_t max_walked = 64;

// Whether every class of `mro`, the MRO of `type`, is `type` or one that
// __bases__ leads to from it.  The interpreter passes a change of a class on
// to the subclasses that __bases__ recorded, and to no other class whose MRO
// lists it: only such a type's tag follows every class of its MRO.  1 yes,
// 0 no, -1 with an exception set.
int reached_by_bases(PyTypeObject* type, PyObject* mro) noexcept {
    std::array<PyObject*, max_walked> seen;  // held
    std::size_t count = 0;
    int reached = 1;
    seen[count++] = Py_NewRef(reinterpret_cast<PyObject*>(type));
    for (std::size_t next = 0; reached == 1 && next < count; ++next) {
        PyObject* bases = bases_of(reinterpret_cast<PyTypeObject*>(seen[next]));
        if (bases == nullptr) {
            reached = -1;
            break;
        }
        for (Py_ssize_t i = 0; reached == 1 && i < PyTuple_GET_SIZE(bases); ++i) {
            PyObject* base = PyTuple_GET_ITEM(bases, i);
            const bool known =
                std::find(seen.begin(), seen.begin() + count, base) != seen.begin() + count;
            if (known) {
                continue;
            }
            if (!PyType_Check(base) || count == max_walked) {
                reached = 0;
                break;
            }
            seen[count++] = Py_NewRef(base);
        }
        Py_DECREF(bases);
    }
    for (Py_ssize_t i = 0; reached == 1 && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(mro, i);
        reached = std::find(seen.begin(), seen.begin() + count, entry) != seen.begin() + count;
    }
    for (std::size_t i = 0; i < count; ++i) {
        Py_DECREF(seen[i]);
    }
    return reached;
}

// Whether what `mro`, the MRO of `type`, says can be remembered under the
// type's tag: its dictionaries can be read without running Python code, and
// every class of it passes its changes on to the type.  1 yes, 0 no, -1
// with an exception set.
int settled_by_tag(PyTypeObject* type, PyObject* mro) noexcept {
    if (!exact_keys(mro)) {
        return 0;
    }
    // type.mro() itself made the MRO of a class whose metaclass is type, from
    // its bases: only other metaclasses need the walk, which on free-threaded
    // builds takes the type lock for each class.
    bool plain_metaclasses = true;
    for (Py_ssize_t i = 0; plain_metaclasses && i < PyTuple_GET_SIZE(mro); ++i) {
        plain_metaclasses = Py_TYPE(PyTuple_GET_ITEM(mro, i)) == &PyType_Type;
    }
    if (plain_metaclasses) {
        return 1;
    }
    const int standard = standard_mro_methods(mro);
    return standard == 1 ? reached_by_bases(type, mro) : standard;
}

// A value with no __get__ whose class can never gain one, other than a
// module, whose __class__ may be reassigned.
bool plain(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    return type->tp_descr_get == nullptr && !PyModule_Check(value) && unchangeable(type);
}

// Calls the descriptor's __get__ once, as the lookup would.  For the exact
// builtin types it is given, that runs no Python code, and whether it fails
// depends only on the descriptor (an uninitialized class method) and on the
// type (a method descriptor of an unrelated class), which the tags guard.
bool gets(PyObject* descriptor, PyObject* instance, PyTypeObject* owner) noexcept {
    PyObject* got =
        Py_TYPE(descriptor)->tp_descr_get(descriptor, instance, reinterpret_cast<PyObject*>(owner));
    if (got == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(got);
    return true;
}

// Whether `value`, found on the MRO of `owner`, gives every instance of it
// (such as `instance`) the attribute: what PyObject_GenericGetAttr does with
// it cannot fail.  Data descriptors run each time.
bool present_on_instances(PyObject* value, PyObject* instance, PyTypeObject* owner) noexcept {
    PyTypeObject* kind = Py_TYPE(value);
    if (kind->tp_descr_get == nullptr) {
        return plain(value);
    }
    if (kind->tp_descr_set != nullptr) {
        return false;
    }
    if (kind == &PyFunction_Type) {
        return true;
    }
    const bool fixed = kind == &PyClassMethod_Type || kind == &PyStaticMethod_Type ||
                       kind == &PyMethodDescr_Type || kind == &PyClassMethodDescr_Type ||
                       kind == &PyWrapperDescr_Type;
    return fixed && gets(value, instance, owner);
}

// Whether `value`, found on the MRO of the class `cls`, is an attribute of
// the class whose lookup cannot fail: __get__ without an instance.
bool present_on_class(PyObject* value, PyTypeObject* cls) noexcept {
    PyTypeObject* kind = Py_TYPE(value);
    if (kind->tp_descr_get == nullptr) {
        return plain(value);
    }
    const bool fixed = kind == &PyFunction_Type || kind == &PyProperty_Type ||
                       kind == &PyClassMethod_Type || kind == &PyStaticMethod_Type ||
                       kind == &PyMethodDescr_Type || kind == &PyClassMethodDescr_Type ||
                       kind == &PyWrapperDescr_Type || kind == &PyMemberDescr_Type ||
                       kind == &PyGetSetDescr_Type;
    return fixed && gets(value, nullptr, cls);
}

// Whether type.__getattribute__ may pass over `on_meta`, the metaclass's
// attribute, to the class's own: it is no data descriptor now, and its class
// can never make it one.
bool passed_over(PyObject* on_meta) noexcept {
    PyTypeObject* kind = Py_TYPE(on_meta);
    const bool data = kind->tp_descr_get != nullptr && kind->tp_descr_set != nullptr;
    return !data && unchangeable(kind);
}

enum class Kind { present, own, ask, absent };

// Kind of `name` for the instances of `type`, whose MRO is `mro`: -1 with an
// exception set.
int kind_on_instances(PyObject* obj, PyTypeObject* type, PyObject* mro, PyObject* name,
                      Kind& kind) noexcept {
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        kind = Kind::ask;
        return 0;
    }
    PyObject* value;
    const int found = find_in_mro(mro, name, &value);
    if (found < 0) {
        return -1;
    }
    if (found > 0) {
        kind = present_on_instances(value, obj, type) ? Kind::present : Kind::ask;
        Py_DECREF(value);
        return 0;
    }
    if (plain_dict(type)) {
        kind = Kind::own;
    } else {
        const bool has_dict =
            type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
        kind = has_dict ? Kind::ask : Kind::absent;
    }
    return 0;
}

// Kind of `name` for the class `cls` itself, as type.__getattribute__ finds
// it on the class's MRO and its metaclass's: -1 with an exception set.
int kind_on_class(PyTypeObject* cls, PyObject* mro, PyObject* meta_mro, PyObject* name,
                  Kind& kind) noexcept {
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro) {
        kind = Kind::ask;  // a metaclass's __getattr__ or __getattribute__
        return 0;
    }
    PyObject* on_meta;
    if (find_in_mro(meta_mro, name, &on_meta) < 0) {
        return -1;
    }
    if (on_meta != nullptr && !passed_over(on_meta)) {
        kind = Kind::ask;  // the metaclass's data descriptor runs first
        Py_DECREF(on_meta);
        return 0;
    }
    PyObject* own;
    if (find_in_mro(mro, name, &own) < 0) {
        Py_XDECREF(on_meta);
        return -1;
    }
    if (own != nullptr) {
        kind = present_on_class(own, cls) ? Kind::present : Kind::ask;
    } else if (on_meta != nullptr) {
        kind = present_on_instances(on_meta, reinterpret_cast<PyObject*>(cls), meta) ? Kind::present
                                                                                     : Kind::ask;
    } else {
        kind = Kind::absent;
    }
    Py_XDECREF(own);
    Py_XDECREF(on_meta);
    return 0;
}

// The plan for each name of `shape`, given the MROs that settle them (the
// metaclass's only for a class asked about itself): -1 with an exception set
// (raised by a dictionary key's __eq__).
int plan_names(PyObject* obj, PyObject* shape, PyObject* mro, PyObject* meta_mro,
               Plan& plan) noexcept {
    std::uint16_t asks = 0;
    std::uint16_t owns = 0;
    const auto count = static_cast<std::uint8_t>(PyTuple_GET_SIZE(shape));
    for (std::uint8_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(shape, i);  // borrowed: the caller holds shape
        Kind kind;
        const int done =
            meta_mro != nullptr
                ? kind_on_class(reinterpret_cast<PyTypeObject*>(obj), mro, meta_mro, name, kind)
                : kind_on_instances(obj, Py_TYPE(obj), mro, name, kind);
        if (done < 0) {
            return -1;
        }
        const auto bit = static_cast<std::uint16_t>(1u << i);
        switch (kind) {
        case Kind::absent:
            plan = Plan::of(asks, owns, i, true);
            return 0;
        case Kind::own:
            owns |= bit;
            break;
        case Kind::ask:
            asks |= bit;
            break;
        case Kind::present:
            break;
        }
    }
    plan = Plan::of(asks, owns, count, false);
    return 0;
}

// The plan for obj's type (or for obj itself, a class) and `shape`: 1 with
// `plan` set, 0 when the types allow none, -1 with an exception set.
int analyse(PyObject* obj, PyObject* shape, Plan& plan) noexcept {
    const bool is_class = PyType_Check(obj);
    PyTypeObject* type = is_class ? reinterpret_cast<PyTypeObject*>(obj) : Py_TYPE(obj);
    PyObject* mro = mro_of(type);
    PyObject* meta_mro = is_class && mro != nullptr ? mro_of(Py_TYPE(obj)) : nullptr;
    int made = mro == nullptr || (is_class && meta_mro == nullptr) ? -1 : settled_by_tag(type, mro);
    if (made == 1 && is_class) {
        made = settled_by_tag(Py_TYPE(obj), meta_mro);
    }
    if (made == 1 && plan_names(obj, shape, mro, meta_mro, plan) < 0) {
        made = -1;
    }
    Py_XDECREF(meta_mro);
    Py_XDECREF(mro);
    return made;
}

// Gives the types involved a version tag where they have none: whether both
// now have one.
bool tagged(PyObject* obj) noexcept {
    return (!PyType_Check(obj) || has_tag(reinterpret_cast<PyTypeObject*>(obj))) &&
           has_tag(Py_TYPE(obj));
}

// What remember() learnt: whether a plan may be followed, and what the store
// evicted, for the caller to release once the lookups are done.
struct Learnt {
    bool kept = false;
    Plan plan;
    Asked asked{};
    MemoKey evicted{};
};

// Works out and remembers the plan for obj and shape, whose type the caller
// holds; when nothing may be remembered, the caller looks every name up.
Learnt remember(PyObject* obj, PyObject* shape) noexcept {
    Learnt learnt;
    const Asked before = asked_of(obj, shape);
    {
        CacheLock lock;
        if (!memo.admits(before.key)) {
            return learnt;
        }
    }
    const int made = analyse(obj, shape, learnt.plan);
    if (made <= 0) {
        // Attribute lookup swallows such an error the same way (a class
        // dictionary's key raising in __eq__); the lookups will meet it.
        PyErr_Clear();
        return learnt;
    }
    // Python code run by the analysis may have changed the type: then the
    // plan may describe neither state, and is neither kept nor followed.
    const MemoTags tags = MemoTags::of(before.tags);
    const bool is_class = (before.key.type & class_bit) != 0;
    if (!unchanged(obj, before.key.type, before.tags) || tags.type == 0 ||
        (is_class && tags.meta == 0)) {
        return learnt;
    }
    {
        CacheLock lock;
        if (owns_cache()) {  // the runtime may have closed the cache meanwhile
            const MemoStore stored = memo.store(before.key, tags, learnt.plan);
            if (stored.took_key) {
                Py_INCREF(key_type(before.key));
                Py_INCREF(shape);
            }
            learnt.evicted = stored.released;
        }
    }
    learnt.kept = true;
    learnt.asked = before;
    return learnt;
}

// Learns the plan for obj and shape, and follows it.
ATTRS_NOINLINE PyObject* learn_and_follow(PyObject* obj, PyObject* shape) noexcept {
    // The lookups run Python code, which may drop what lent us obj and shape,
    // and reassign obj.__class__, dropping the type that the key names: all
    // three are held through them.  What the store evicted is released after
    // them too, since releasing a type may run Python code.
    PyObject* type = Py_NewRef(PyType_Check(obj) ? obj : reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    Py_INCREF(obj);
    Py_INCREF(shape);
    const Learnt learnt = remember(obj, shape);
    const int found =
        learnt.kept ? follow(obj, shape, learnt.plan, learnt.asked.key.type, learnt.asked.tags)
                    : has_every_name(obj, shape);
    Py_DECREF(shape);
    Py_DECREF(obj);
    Py_DECREF(type);
    release(learnt.evicted);
    return answer(found);
}

// A hit whose plan looks up several names, or one that others follow.  obj
// and shape are held through the lookups, which run Python code (the shape,
// an exact tuple of strings, holds each name), since both are read after.
ATTRS_NOINLINE PyObject* ask(PyObject* obj, PyObject* shape, Plan plan, std::uintptr_t type_word,
                             std::uint64_t tags) noexcept {
    Py_INCREF(obj);
    Py_INCREF(shape);
    const int found = follow(obj, shape, plan, type_word, tags);
    Py_DECREF(shape);
    Py_DECREF(obj);
    return answer(found);
}

// ask_last for what another lookup answers (__getattr__, a module's, a
// class's own) or the object's own dictionary: each may read the object and
// the name after running Python code that drops what lent them to us.
ATTRS_NOINLINE PyObject* ask_last_held(PyObject* obj, PyObject* shape, Plan plan) noexcept {
    const int last = static_cast<int>(plan.stop()) - 1;
    PyObject* name = Py_NewRef(PyTuple_GET_ITEM(shape, last));
    Py_INCREF(obj);
    const int found = look_up(obj, shape, plan, last);
    Py_DECREF(obj);
    Py_DECREF(name);
    return answer(found);
}

// A hit whose plan looks up only the shape's last name: its answer is the
// answer, and nothing is read after the lookup.  The common case is made as
// hasattr makes it, holding neither object nor name: the generic lookup
// holds the name itself, and reads the object after Python code only where
// hasattr's caller must hold it too.
ATTRS_NOINLINE PyObject* ask_last(PyObject* obj, PyObject* shape, Plan plan) noexcept {
    if (plan.owns() != 0 || Py_TYPE(obj)->tp_getattro != PyObject_GenericGetAttr) {
        return ask_last_held(obj, shape, plan);
    }
    PyObject* name = PyTuple_GET_ITEM(shape, plan.stop() - 1);  // borrowed
#if PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x030F0000
    // On 3.14 the optional lookup makes the generic one through a path of its
    // own that costs fewer instructions than the exported function.
    const int found = has_attr(obj, name);
    return answer(found);
#else
    PyObject* value = _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
    if (value != nullptr) {
        Py_DECREF(value);
        return Py_True;
    }
    return PyErr_Occurred() ? nullptr : Py_False;
#endif
}

// The chain, holding obj and shape through the lookups, which may drop what
// lent them to us.
ATTRS_NOINLINE PyObject* look_up_all_held(PyObject* obj, PyObject* shape) noexcept {
    Py_INCREF(obj);
    Py_INCREF(shape);
    const int found = has_every_name(obj, shape);
    Py_DECREF(shape);
    Py_DECREF(obj);
    return answer(found);
}

// The chain, for what nothing may be remembered of.  A lone name is looked
// up as a hit's lone last name is, on a path that saves no registers.
PyObject* look_up_all(PyObject* obj, PyObject* shape) noexcept {
    if (PyTuple_CheckExact(shape) && PyTuple_GET_SIZE(shape) == 1 &&
        PyUnicode_CheckExact(PyTuple_GET_ITEM(shape, 0))) {
        return ask_last(obj, shape, Plan::of(1, 0, 1, false));
    }
    return look_up_all_held(obj, shape);
}

// The miss path, kept out of line so that a hit sets up no frame for it.  A
// type that cannot be given a tag (it ran out of them), another
// interpreter, or a shape that cannot be held goes straight to the lookups.
ATTRS_NOINLINE PyObject* learn(PyObject* obj, PyObject* shape) noexcept {
    if (!tagged(obj) || !owns_cache() || !memorable(shape)) {
        return look_up_all(obj, shape);
    }
    return learn_and_follow(obj, shape);
}

}  // namespace

PyObject* has_shape(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        return type_error("has_shape() requires (obj, shape_tuple)");
    }
    if (!PyTuple_Check(args[1])) {
        return type_error("has_shape() shape must be a tuple");
    }
    const Asked asked = asked_of(args[0], args[1]);
    const Plan plan = memo.lookup(asked.key, asked.tags);
    if (plan.verdict() == Verdict::yes) {
        return Py_True;  // immortal: no reference to add
    }
    if (plan.verdict() == Verdict::no) {
        return Py_False;
    }
    if (plan.verdict() == Verdict::ask_last) {
        return ask_last(args[0], args[1], plan);
    }
    if (plan.verdict() == Verdict::miss) {
        return learn(args[0], args[1]);
    }
    return ask(args[0], args[1], plan, asked.key.type, asked.tags);
}

int find_in_mro(PyObject* mro, PyObject* name, PyObject** value) noexcept {
    *value = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);  // borrowed: the caller holds mro
        if (!PyType_Check(base)) {
            PyErr_SetString(PyExc_TypeError, "an MRO holds something other than a class");
            return -1;
        }
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(base));
        const int found = dict == nullptr ? 0 : PyDict_GetItemRef(dict, name, value);
        Py_XDECREF(dict);
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

PyObject* type_mro(PyTypeObject* type) noexcept {
    return type_tuple(type, "__mro__", &PyTypeObject::tp_mro);
}

int tag_covers(PyTypeObject* type) noexcept {
    PyObject* mro = mro_of(type);
    if (mro == nullptr) {
        return -1;
    }
    const int covers = settled_by_tag(type, mro);
    Py_DECREF(mro);
    return covers;
}

void forget_shapes() noexcept {
    std::array<MemoKey, ShapeMemo::capacity> removed;
    std::size_t count;
    {
        CacheLock lock;
        count = memo.clear(removed);
    }
    for (std::size_t i = 0; i < count; ++i) {
        release(removed[i]);
    }
}

}  // namespace attrs
