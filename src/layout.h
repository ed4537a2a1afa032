// The layout that the two cores (shape_cache.h, shape_memo.h) are built in,
// and the sequence counter that both read their slots by on free-threaded
// builds.
// The build says once which one every file gets, in ATTRS_FREE_THREADED
// (CMakeLists.txt reads it off the interpreter): the cores include no Python
// header to ask.  A file that does include them first checks here that the
// interpreter agrees, and each layout's names live in an inline namespace of
// their own, so that code built for one layout never links against the other.
#pragma once

#ifndef ATTRS_FREE_THREADED
#error "the build names the cache's layout: ATTRS_FREE_THREADED must be 0 or 1"
#endif
#if defined(PY_VERSION_HEX) && defined(Py_GIL_DISABLED) != ATTRS_FREE_THREADED
#error "ATTRS_FREE_THREADED disagrees with the interpreter's headers (Py_GIL_DISABLED)"
#endif

#if ATTRS_FREE_THREADED
#define ATTRS_LAYOUT free_threaded
#else
#define ATTRS_LAYOUT standard
#endif

#if ATTRS_FREE_THREADED
#include <atomic>
#include <cstdint>

namespace attrs {
inline namespace ATTRS_LAYOUT {

// Guards a slot that writers change under a lock and readers read without
// one.  A writer makes the count odd, stores the fields (relaxed), and makes
// it even again with a release store; a reader loads the count (acquire),
// the fields (relaxed), fences (acquire) and loads the count again.  Only if
// both loads agree on an even count did no write overlap the reads, and the
// fields are one writer's; otherwise the reader treats the slot as a miss.
class SeqCount {
public:
    std::uint32_t read_begin() const noexcept { return count.load(std::memory_order_acquire); }
    bool read_valid(std::uint32_t before) const noexcept {
        std::atomic_thread_fence(std::memory_order_acquire);
        return (before & 1) == 0 && count.load(std::memory_order_relaxed) == before;
    }
    // Writers hold the lock: no other writer changes the count meanwhile.
    void write_begin() noexcept {
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void write_end() noexcept {
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

private:
    std::atomic<std::uint32_t> count{0};
};

}  // namespace ATTRS_LAYOUT
}  // namespace attrs
#endif
