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
// state corrupts both.
//
// No entry may outlive the runtime whose objects it names.  The cache is
// emptied twice as the main interpreter finalizes: first by an atexit
// callback, while the interpreter is whole and whatever a release finalizes
// can run; then, for what later exit callbacks, finalizers run during module
// teardown, or daemon threads stored since, by a hook that runs as the
// interpreter's state is cleared.  That hook also closes the cache: nothing
// is stored again until the module is initialized in a new runtime.
//
// On free-threaded builds a hit reads the cache without any lock (see
// shape_cache.h); everything else that touches it holds `cache_mutex`, never
// across Python code: the lookups of a check run unlocked, and cache_clear
// releases what it removed after unlocking, since a finaliser may call back
// in and the mutex is not re-entrant.

#include "checks.h"

#include "shape_cache.h"

#ifdef Py_GIL_DISABLED
#include <atomic>
#include <cstdint>
#ifdef HAVE_FORK
#include <pthread.h>
#endif
#endif

namespace attrs {
namespace {

// The one cache of the process.  Protected by the GIL, or on free-threaded
// builds by `cache_mutex` (but for lock-free hits).  Its storage is part of
// the library image, so building it cannot fail at load.
constinit ShapeCache cache;

#ifdef Py_GIL_DISABLED
PyMutex cache_mutex = {0};

// Frees the cache's mutex, whoever holds it.  Only for the two moments when
// the calling thread is the only one left that can reach the cache: in the
// child of a fork, and once the runtime is finalizing.  CPython stops every
// other thread before either, and a thread inside a critical section cannot
// be stopped there (none detaches from the interpreter before it unlocks), so
// the cache itself is consistent.  But a thread that waited for the mutex may
// have been handed it just before it was stopped, and it will never run again.
// The store is atomic, through CPython's own helper: libc++ before 19 has no
// std::atomic_ref.
void reclaim_cache_lock() noexcept {
    static_assert(sizeof(PyMutex) == sizeof(std::uint8_t), "a PyMutex is one byte, 0 when free");
    _Py_atomic_store_uint8_relaxed(reinterpret_cast<std::uint8_t*>(&cache_mutex), 0);
}

#ifdef HAVE_FORK
// Part of the library's load, like the cache: one handler for the process.
[[maybe_unused]] const int reclaim_lock_in_child =
    pthread_atfork(nullptr, nullptr, reclaim_cache_lock);
#endif
#endif

ShapeKey make_key(PyObject* type, PyObject* shape) noexcept {
    return ShapeKey{reinterpret_cast<std::uintptr_t>(type),
                    reinterpret_cast<std::uintptr_t>(shape)};
}

PyObject* key_type(ShapeKey key) noexcept { return reinterpret_cast<PyObject*>(key.type); }
PyObject* key_shape(ShapeKey key) noexcept { return reinterpret_cast<PyObject*>(key.shape); }

// The main interpreter of the running runtime, noted when the module is
// initialized; only it owns what the cache holds.  One per runtime: an
// embedding program that initializes Python again initializes the module again.
PyInterpreterState* main_interpreter = nullptr;

// The type that last refused a version tag (its tags ran out, or a base's
// did, or the interpreter keeps it without one), and how often it has been
// passed over since.  Asked at every call it would mostly refuse again, at
// the cost of a call, and on free-threaded builds of the interpreter's type
// lock; so it is asked only at every retry_refused-th call.  Not at none:
// rebased, it may take a tag again, and another type may take a dead one's
// address, and isinstance against a plain class makes no lookup that would
// give either a tag.  Meanwhile their answers come from the lookups, as they
// must for a type without a tag.
constexpr unsigned retry_refused = 64;
#ifdef Py_GIL_DISABLED
// A hint that threads share: a count lost to another thread only delays the
// next try, so relaxed loads and stores are enough.
std::atomic<PyTypeObject*> refused_tag{nullptr};
std::atomic<unsigned> passed_over{0};
PyTypeObject* last_refused() noexcept { return refused_tag.load(std::memory_order_relaxed); }
unsigned pass_over() noexcept {
    const unsigned count = passed_over.load(std::memory_order_relaxed) + 1;
    passed_over.store(count, std::memory_order_relaxed);
    return count;
}
void note_refused(PyTypeObject* type) noexcept {
    refused_tag.store(type, std::memory_order_relaxed);
    passed_over.store(0, std::memory_order_relaxed);
}
#else
PyTypeObject* refused_tag = nullptr;
unsigned passed_over = 0;
PyTypeObject* last_refused() noexcept { return refused_tag; }
unsigned pass_over() noexcept { return ++passed_over; }
void note_refused(PyTypeObject* type) noexcept {
    refused_tag = type;
    passed_over = 0;
}
#endif

// Stores the answer where this interpreter may; a new entry takes references
// to the objects its key names.  The caller holds the cache's lock.
void store(ShapeKey key, bool answer) noexcept {
    // The interpreter test costs a call: a miss with the pool full, the common
    // case once it has filled, stores nothing and needs no test.
    if (!cache.would_store(key) || !owns_cache()) {
        return;
    }
    if (cache.insert_or_assign(key, answer) == Stored::inserted) {
        Py_INCREF(key_type(key));
        Py_INCREF(key_shape(key));
    }
}

// Computes the answer that the cache did not have, and stores it.  `type` is
// obj itself for type_attr_check, else the type of obj.
ATTRS_NOINLINE PyObject* check_and_store(PyObject* type, PyObject* obj, PyObject* shape) noexcept {
    {
        CacheLock lock;
#ifdef Py_GIL_DISABLED
        // Waiting for the lock lets the world stop, and obj.__class__ change
        // and the old type die: the key's type is read again, under the lock.
        // The unlocked read may have met a writer: ask the cache again.
        type = type == obj ? obj : reinterpret_cast<PyObject*>(Py_TYPE(obj));
        switch (cache.lookup(make_key(type, shape))) {
        case Answer::yes:
            return Py_True;
        case Answer::no:
            return Py_False;
        case Answer::absent:
            break;
        }
#endif
        // The lookups run Python code, which may free any of the three: rebind
        // obj.__class__, or drop the container that lent us obj and shape (a
        // caller's arguments are only borrowed).  The key must keep naming
        // live objects until it is stored, and the loop must read live ones.
        Py_INCREF(type);
        Py_INCREF(obj);
        Py_INCREF(shape);
    }
    const ShapeKey key = make_key(type, shape);
    const int found = has_every_attr(obj, shape);
    if (found >= 0) {
        CacheLock lock;
        store(key, found != 0);
    }
    Py_DECREF(shape);
    Py_DECREF(obj);
    Py_DECREF(type);
    return answer(found);
}

// Answers for `obj` against `shape`, filed under `type`.
PyObject* cached_check(PyObject* type, PyObject* obj, PyObject* shape) noexcept {
    const ShapeKey key = make_key(type, shape);
    switch (cache.lookup(key)) {
    case Answer::yes:
        return Py_True;  // immortal: no reference to add
    case Answer::no:
        return Py_False;
    case Answer::absent:
        break;
    }
    return check_and_store(type, obj, shape);
}

// Empties both caches and releases what they held; the caller runs in the
// main interpreter.
void release_all() noexcept {
    note_refused(nullptr);
    forget_shapes();
    forget_conformances();
    std::array<ShapeKey, ShapeCache::pool_capacity> removed;
    std::size_t count;
    {
        CacheLock lock;
        count = cache.clear(removed);
    }
    // The cache is empty before anything is released: a finaliser run by a
    // release may call back into the module and must find it consistent.
    for (std::size_t i = 0; i < count; ++i) {
        Py_DECREF(key_type(removed[i]));
        Py_DECREF(key_shape(removed[i]));
    }
}

// The runtime's last clear, run as the main interpreter's state is cleared:
// after exit callbacks, module teardown and the end of daemon threads, while
// objects can still be released.  The cache is closed first, so that neither
// a finaliser run by a release nor anything later stores an entry; the next
// runtime opens it again when it initializes the module.
void close_cache(void*) noexcept {
    {
        CacheLock lock;
        main_interpreter = nullptr;
    }
    release_all();
    close_conforms();
}

// cache_clear, as the main interpreter's atexit callbacks call it.
PyMethodDef clear_at_exit_def = {"cache_clear", cache_clear, METH_NOARGS, nullptr};

// Registers cache_clear with the atexit module: 0, or -1 with an exception set.
int clear_at_exit() noexcept {
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (atexit == nullptr) {
        return -1;
    }
    PyObject* callback = PyCFunction_New(&clear_at_exit_def, nullptr);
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

std::size_t entries() noexcept {
    CacheLock lock;
    return cache.size();
}

}  // namespace

bool assign_tag(PyTypeObject* type) noexcept {
    if (type == last_refused() && pass_over() % retry_refused != 0) {
        return false;
    }
    if (PyUnstable_Type_AssignVersionTag(type) != 0) {
        return true;
    }
    note_refused(type);
    return false;
}

bool owns_cache() noexcept { return PyThreadState_GetUnchecked()->interp == main_interpreter; }

#ifdef Py_GIL_DISABLED
CacheLock::CacheLock() noexcept {
    if (Py_IsFinalizing()) {
        reclaim_cache_lock();
    }
    PyMutex_Lock(&cache_mutex);
}

CacheLock::~CacheLock() { PyMutex_Unlock(&cache_mutex); }
#endif

PyObject* type_error(const char* message) noexcept {
    PyErr_SetString(PyExc_TypeError, message);
    return nullptr;
}

// Each name is held through its own lookup: C code run by the lookup (a
// name's __hash__, say) may replace it in the tuple, which would free it
// while the lookup still uses it.
int has_every_attr(PyObject* obj, PyObject* shape, Py_ssize_t start) noexcept {
    for (Py_ssize_t i = start; i < PyTuple_GET_SIZE(shape); ++i) {
        PyObject* name = Py_NewRef(PyTuple_GET_ITEM(shape, i));
        const int found = has_attr(obj, name);
        Py_DECREF(name);
        if (found <= 0) {
            return found;
        }
    }
    return 1;
}

PyObject* attr_check(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        return type_error("attr_check() requires (obj, shape_tuple)");
    }
    if (!PyTuple_Check(args[1])) {
        return type_error("attr_check() shape must be a tuple");
    }
    return cached_check(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), args[0], args[1]);
}

PyObject* type_attr_check(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        return type_error("type_attr_check() requires (type, shape_tuple)");
    }
    if (!PyType_Check(args[0])) {
        return type_error("type_attr_check() first arg must be a type");
    }
    if (!PyTuple_Check(args[1])) {
        return type_error("type_attr_check() shape must be a tuple");
    }
    return cached_check(args[0], args[0], args[1]);
}

int bind_cache_to_main_interpreter() noexcept {
    main_interpreter = PyInterpreterState_Main();
    if (!owns_cache()) {
        return 0;
    }
    if (PyUnstable_AtExit(main_interpreter, close_cache, nullptr) < 0) {
        return -1;
    }
    return clear_at_exit();
}

PyObject* cache_clear(PyObject*, PyObject*) noexcept {
    // Another interpreter holds no entry of its own and may release nothing
    // that the main interpreter's entries own.
    if (owns_cache()) {
        release_all();
    }
    Py_RETURN_NONE;
}

PyObject* cache_size(PyObject*, PyObject*) noexcept { return PyLong_FromSize_t(entries()); }

}  // namespace attrs
