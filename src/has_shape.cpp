// has_shape: hasattr's answer for every name of a shape, with what the type
// alone decides remembered in the shape memo (shape_memo.h).
//
// The answer is always that of `all(hasattr(obj, n) for n in shape)` at the
// call.  What is remembered, per (type, shape tuple) and valid while the
// type's version tag stands, is for each name whether the type settles it:
//
// - An instance of a type with the standard attribute lookup (no
//   __getattribute__ or __getattr__ of its own) has a name that the type's
//   MRO holds as something whose lookup cannot fail: a plain value of an
//   immutable type (which can never gain __get__), a function, or a builtin
//   descriptor of an exact type whose __get__ depends only on the type (class
//   and static methods, method and slot-wrapper descriptors) and succeeded
//   once.  A value in the instance's __dict__ only shadows it.
// - It lacks a name that no class of the MRO holds when its instances have
//   no __dict__: nothing else could supply it.
// - A class asked about itself is settled by its MRO and its metaclass's, as
//   type.__getattribute__ reads them: a data descriptor on the metaclass runs
//   each time; otherwise the class's own attribute is found first, and those
//   above, passed to __get__ without an instance, return themselves.
// - Anything else is looked up on the object at each call, in its turn:
//   properties, slots and other data descriptors run as hasattr runs them;
//   instance dictionaries, __getattr__, proxies and modules answer for
//   themselves.
//
// Only shapes that are exact tuples of exact strings are remembered: their
// release runs no Python code, and a hit never needs to look at a name.
// Only the main interpreter stores (another interpreter's types may carry the
// same tags), and only a type whose tag is the same after the analysis as
// before it, since the analysis reads dictionaries that Python code may
// change.  Another interpreter may read: it cannot hand in a tuple that an
// entry holds, but for the immortal empty one, whose answer is yes for
// every type.  Every entry holds a reference to its shape tuple, so that no other
// tuple can take its address while an entry names it.
//
// Known limit: an instance __dict__ holding a str-subclass key whose __eq__
// raises, equal in hash to a name the type settles as present, makes hasattr
// raise where the memo answers True.

#include "checks.h"

#include "shape_memo.h"

#include <bit>

namespace attrs {
namespace {

// Hits read it without a lock; everything else holds the CacheLock.
constinit ShapeMemo memo;

std::uint32_t version_tag(PyTypeObject* type) noexcept {
#ifdef Py_GIL_DISABLED
    // Other threads may be assigning one: read it as the interpreter does.
    return _Py_atomic_load_uint32_relaxed(reinterpret_cast<std::uint32_t*>(&type->tp_version_tag));
#else
    return type->tp_version_tag;
#endif
}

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

// Looks name i of the plan up: 1 yes, 0 no, -1 with an exception set.  Each
// name is held through its own lookup (see has_every_attr).
int look_up(PyObject* obj, PyObject* shape, const Plan& plan, int i) noexcept {
    PyObject* name = Py_NewRef(PyTuple_GET_ITEM(shape, i));
    const int found = (plan.owns() >> i) & 1 ? in_own_dict(obj, name) : has_attr(obj, name);
    Py_DECREF(name);
    return found;
}

// Follows a plan: looks up the names it asks, in order.  1 yes, 0 no, -1
// with an exception set.  The caller holds obj and shape.
int follow(PyObject* obj, PyObject* shape, const Plan& plan) noexcept {
    for (unsigned looked = plan.looked(); looked != 0; looked &= looked - 1) {
        const int found = look_up(obj, shape, plan, std::countr_zero(looked));
        if (found <= 0) {
            return found;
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

// The type's MRO, read as `type.__mro__` reads it (safely against a
// concurrent __bases__ assignment on free-threaded builds).
PyMemberDef mro_member = {"__mro__", Py_T_OBJECT_EX, offsetof(PyTypeObject, tp_mro), Py_READONLY,
                          nullptr};

// Finds `name` in the dictionaries of the type's MRO, as attribute lookup
// does: 1 with a new reference in *value, 0 if absent, -1 with an exception
// set.
int find_on_mro(PyTypeObject* type, PyObject* name, PyObject** value) noexcept {
    *value = nullptr;
    PyObject* mro = PyMember_GetOne(reinterpret_cast<const char*>(type), &mro_member);
    if (mro == nullptr) {
        return -1;
    }
    int found = PyTuple_Check(mro) ? 0 : -1;
    for (Py_ssize_t i = 0; found == 0 && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            found = -1;
            break;
        }
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(base));
        found = dict == nullptr ? 0 : PyDict_GetItemRef(dict, name, value);
        Py_XDECREF(dict);
    }
    Py_DECREF(mro);
    if (found < 0 && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, "has_shape() found a malformed MRO");
    }
    return found;
}

// A value with no __get__ whose class can never gain one: an immutable type
// (no attribute can be set on it) other than a module, whose __class__ may
// be reassigned.
bool plain(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    return type->tp_descr_get == nullptr && PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) &&
           !PyModule_Check(value);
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

enum class Kind { present, own, ask, absent };

// Kind of `name` for the instances of `type`: -1 with an exception set.
int kind_on_instances(PyObject* obj, PyTypeObject* type, PyObject* name, Kind& kind) noexcept {
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        kind = Kind::ask;
        return 0;
    }
    PyObject* value;
    const int found = find_on_mro(type, name, &value);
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
// it: -1 with an exception set.
int kind_on_class(PyTypeObject* cls, PyObject* name, Kind& kind) noexcept {
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro) {
        kind = Kind::ask;  // a metaclass's __getattr__ or __getattribute__
        return 0;
    }
    PyObject* on_meta;
    if (find_on_mro(meta, name, &on_meta) < 0) {
        return -1;
    }
    if (on_meta != nullptr && Py_TYPE(on_meta)->tp_descr_get != nullptr &&
        Py_TYPE(on_meta)->tp_descr_set != nullptr) {
        kind = Kind::ask;  // the metaclass's data descriptor runs first
        Py_DECREF(on_meta);
        return 0;
    }
    PyObject* own;
    if (find_on_mro(cls, name, &own) < 0) {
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

// The plan for obj's type (or for obj itself, a class) and `shape`: -1 with
// an exception set (raised by a dictionary key's __eq__).
int analyse(PyObject* obj, PyObject* shape, Plan& plan) noexcept {
    std::uint16_t asks = 0;
    std::uint16_t owns = 0;
    const auto count = static_cast<std::uint8_t>(PyTuple_GET_SIZE(shape));
    for (std::uint8_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(shape, i);  // borrowed: the caller holds shape
        Kind kind;
        const int done = PyType_Check(obj)
                             ? kind_on_class(reinterpret_cast<PyTypeObject*>(obj), name, kind)
                             : kind_on_instances(obj, Py_TYPE(obj), name, kind);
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

// Gives the types involved a version tag where they have none: whether both
// now have one.
bool tagged(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (PyType_Check(obj) &&
        PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(obj)) == 0) {
        return false;
    }
    return PyUnstable_Type_AssignVersionTag(type) != 0;
}

// Works out and remembers the plan for obj and shape: true with `plan` set,
// or false when nothing may be remembered (the caller then looks every name
// up).  The caller holds obj and shape.
bool remember(PyObject* obj, PyObject* shape, Plan& plan) noexcept {
    if (!memorable(shape) || !owns_cache() || !tagged(obj)) {
        return false;
    }
    const Asked before = asked_of(obj, shape);
    {
        CacheLock lock;
        if (!memo.admits(before.key)) {
            return false;
        }
    }
    if (analyse(obj, shape, plan) < 0) {
        // Attribute lookup swallows such an error the same way (a class
        // dictionary's key raising in __eq__); the lookups will meet it.
        PyErr_Clear();
        return false;
    }
    // Python code run by the analysis may have changed the type: then the
    // plan may describe neither state, and is neither kept nor followed.
    const Asked after = asked_of(obj, shape);
    const MemoTags tags = MemoTags::of(before.tags);
    const bool is_class = (before.key.type & class_bit) != 0;
    if (!(after.key == before.key) || after.tags != before.tags || tags.type == 0 ||
        (is_class && tags.meta == 0)) {
        return false;
    }
    MemoStore stored{};
    {
        CacheLock lock;
        if (owns_cache()) {  // the runtime may have closed the cache meanwhile
            stored = memo.store(before.key, tags, plan);
            if (stored.took_shape) {
                Py_INCREF(shape);
            }
        }
    }
    // A tuple of strings: releasing it runs no Python code.
    Py_XDECREF(reinterpret_cast<PyObject*>(stored.released));
    return true;
}

// The miss path, kept out of line so that a hit sets up no frame for it.
ATTRS_NOINLINE PyObject* learn(PyObject* obj, PyObject* shape) noexcept {
    // The lookups run Python code, which may drop what lent us obj and shape.
    Py_INCREF(obj);
    Py_INCREF(shape);
    Plan plan;
    const int found =
        remember(obj, shape, plan) ? follow(obj, shape, plan) : has_every_attr(obj, shape);
    Py_DECREF(shape);
    Py_DECREF(obj);
    if (found < 0) {
        return nullptr;
    }
    return found ? Py_True : Py_False;
}

// A hit whose plan looks up one name, the common plan: the name alone is
// held, and the shape is not read after its lookup.  Kept apart from the
// general plan, so that this path saves few registers.
ATTRS_NOINLINE PyObject* ask_one(PyObject* obj, PyObject* shape, Plan plan) noexcept {
    Py_INCREF(obj);
    const int found = look_up(obj, shape, plan, std::countr_zero(plan.looked()));
    Py_DECREF(obj);
    if (found < 0) {
        return nullptr;
    }
    return found && !plan.absent() ? Py_True : Py_False;
}

// A hit whose plan looks up several names.
ATTRS_NOINLINE PyObject* ask(PyObject* obj, PyObject* shape, Plan plan) noexcept {
    Py_INCREF(obj);
    Py_INCREF(shape);
    const int found = follow(obj, shape, plan);
    Py_DECREF(shape);
    Py_DECREF(obj);
    if (found < 0) {
        return nullptr;
    }
    return found ? Py_True : Py_False;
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
    if (plan.verdict() == Verdict::miss) {
        return learn(args[0], args[1]);
    }
    const unsigned looked = plan.looked();
    return (looked & (looked - 1)) == 0 ? ask_one(args[0], args[1], plan)
                                        : ask(args[0], args[1], plan);
}

void forget_shapes() noexcept {
    std::array<std::uintptr_t, ShapeMemo::capacity> removed;
    std::size_t count;
    {
        CacheLock lock;
        count = memo.clear(removed);
    }
    for (std::size_t i = 0; i < count; ++i) {
        Py_DECREF(reinterpret_cast<PyObject*>(removed[i]));
    }
}

}  // namespace attrs
