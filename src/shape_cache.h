// The shape cache: a fixed-size map from (type, shape tuple) identities to a
// remembered yes/no answer.  Plain C++, no Python: the layer above owns the
// references that keep the keyed objects alive.
//
// The table.  A pool of `pool_capacity` nodes holds the entries; an
// open-addressing table of `slot_count` slots points at them.  A slot is either
// empty or full (holding one node).  Entries are never removed one at a time,
// only all at once by `clear`, so there are no tombstones: a probe starts at
// `hash & mask`, walks forward one slot at a time (wrapping from the last slot
// to slot 0) and ends at the key or at the first empty slot.  The pool has half
// as many nodes as the table has slots, so at least half the slots are always
// empty and every probe ends.  Keys are raw addresses, whose low bits are
// nearly constant; the hash mixes them thoroughly before the start slot is
// taken.
//
// The index in front of the table.  The table's hash is a serial chain of a
// dozen multiplications, too slow for a call that should cost what an empty
// call costs.  So every stored key also sits in a direct-mapped index, placed
// by a multiply-shift of its two addresses, and the index is kept exact: no
// two stored keys share an index slot.  A store whose key would land on
// another key's slot draws new multipliers, checks that every stored key and
// the new one then fall into distinct slots, and rebuilds the index with them.
// The cache holds at most 64 keys in 1024 index slots, so a random pair of
// multipliers separates them more often than not, and the redraws are rare.
// Hence:
// - a key is stored exactly when the index slot it maps to holds it, so a
//   lookup, hit or miss, reads one slot and compares once, and never hashes
//   the table;
// - a store of a stored key overwrites the answer through the slot's node
//   number, also without the table's hash;
// - only a store of a new key computes the table's hash, once.
// Should no multipliers be found within `max_redraws` draws (with a full pool,
// each draw fails with probability about 0.86, so this never happens in
// practice), the new key is not stored, as when the pool is full: the index
// stays exact for the keys it has.
//
// Free-threaded builds add what running without the interpreter's lock
// needs, and nothing changes on the standard builds.  The
// layer above serialises every operation but lookup with one mutex; lookup
// takes no lock.  It reads the seed and one index slot through atomics, and
// each slot carries a sequence counter (SeqCount, layout.h): a reader that
// sees a write overlap its reads answers `absent`, sending its caller to the
// locked path.  A consistent
// entry whose key equals the reader's is a true answer for that key, even
// while a reseed or clear is under way: the reader holds its own references
// to the two objects whose addresses form its key, and an entry's objects
// are released only after its slot was emptied (and its counter bumped), so
// an entry can only show those addresses while it names those very objects.
//
// Nothing here allocates after construction: all storage is inside the object.
//
// The two layouts, one per kind of interpreter, are chosen in layout.h.
#pragma once

#include "layout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#if ATTRS_FREE_THREADED
#include <atomic>
#endif

namespace attrs {
inline namespace ATTRS_LAYOUT {

// Identity of a type object and of a shape tuple; compared by address only.
struct ShapeKey {
    std::uintptr_t type;
    std::uintptr_t shape;

    friend constexpr bool operator==(const ShapeKey&, const ShapeKey&) = default;
};

namespace detail {

// MurmurHash3's 64-bit finaliser.
constexpr std::uint64_t fmix64(std::uint64_t k) noexcept {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// 64-bit FNV-1a over the eight bytes of v, least significant byte first.
constexpr std::uint64_t fnv1a64(std::uint64_t v) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace detail

constexpr std::uint64_t shape_key_hash(ShapeKey key) noexcept {
    const std::uint64_t a = detail::fmix64(key.type);
    const std::uint64_t b =
        a ^ (std::uint64_t{key.shape} + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    return detail::fmix64(detail::fnv1a64(b));
}

struct CacheNode {
    CacheNode* next_free;  // only meaningful while the node is on the free list
    std::uint64_t hash;
    ShapeKey key;
    std::uint8_t result;
};

struct CacheSlot {
    std::uint8_t state;  // slot_empty or slot_full
    CacheNode* node;     // null when empty
};

constexpr std::uint8_t slot_empty = 0;
constexpr std::uint8_t slot_full = 1;

// The multipliers that place keys in the index; both odd, so that the bits in
// which nearby addresses differ reach the top bits, where the slot is taken.
struct IndexSeed {
    std::uint64_t type_factor;
    std::uint64_t shape_factor;
};

// The seed of the `draw`-th redraw; draw 0 is the seed a new cache starts with.
constexpr IndexSeed index_seed(std::uint64_t draw) noexcept {
    return IndexSeed{detail::fmix64(2 * draw + 1) | 1, detail::fmix64(2 * draw + 2) | 1};
}

// A stored answer, or none.
enum class Answer : std::uint8_t { absent, no, yes };

constexpr Answer answer_of(bool result) noexcept { return result ? Answer::yes : Answer::no; }

// What one slot of the index holds: a stored key, its answer, and the number
// of its node.  An empty slot has the answer `absent`, whatever key it shows.
struct IndexEntry {
    ShapeKey key;
    Answer answer;
    std::uint8_t node;  // position of the key's node in the pool
};

#if !ATTRS_FREE_THREADED

class IndexSlot {
public:
    Answer answer_for(ShapeKey key) const noexcept {
        const IndexEntry& held = entry;
        return held.key == key ? held.answer : Answer::absent;
    }
    IndexEntry get() const noexcept { return entry; }
    void set(const IndexEntry& value) noexcept { entry = value; }

private:
    IndexEntry entry{};
};

#else

// Read without a lock; written only under the cache's mutex.
class IndexSlot {
public:
    // The answer for `key`, or `absent` when the slot holds another key or a
    // writer is changing it.
    Answer answer_for(ShapeKey key) const noexcept {
        const std::uint32_t before = sequence.read_begin();
        const ShapeKey seen{type.load(std::memory_order_relaxed),
                            shape.load(std::memory_order_relaxed)};
        const Answer found = answer.load(std::memory_order_relaxed);
        return sequence.read_valid(before) && seen == key ? found : Answer::absent;
    }
    // For writers, which hold the mutex: no other writer can be busy.
    IndexEntry get() const noexcept {
        return IndexEntry{
            {type.load(std::memory_order_relaxed), shape.load(std::memory_order_relaxed)},
            answer.load(std::memory_order_relaxed),
            node.load(std::memory_order_relaxed)};
    }
    void set(const IndexEntry& value) noexcept {
        sequence.write_begin();
        type.store(value.key.type, std::memory_order_relaxed);
        shape.store(value.key.shape, std::memory_order_relaxed);
        answer.store(value.answer, std::memory_order_relaxed);
        node.store(value.node, std::memory_order_relaxed);
        sequence.write_end();
    }

private:
    SeqCount sequence;
    std::atomic<std::uintptr_t> type{0};
    std::atomic<std::uintptr_t> shape{0};
    std::atomic<Answer> answer{Answer::absent};
    std::atomic<std::uint8_t> node{0};
};

#endif

// What insert_or_assign did with an answer.
enum class Stored {
    assigned,  // the key had an entry; its answer was overwritten
    inserted,  // a free node now holds the key
    dropped,   // no node was free, or no index seed fits; nothing changed
};

class ShapeCache {
public:
    static constexpr std::size_t slot_count = 128;
    static constexpr std::size_t mask = slot_count - 1;
    static constexpr std::size_t pool_capacity = 64;
    static constexpr int index_bits = 10;
    static constexpr std::size_t index_size = std::size_t{1} << index_bits;
    static constexpr int max_redraws = 1000;

    static_assert((slot_count & mask) == 0, "the mask needs a power-of-two table");
    static_assert(2 * pool_capacity <= slot_count,
                  "half the slots must stay empty so that every probe ends");
    static_assert(pool_capacity <= 256, "an index entry numbers its node in one byte");
    // 64 random keys in 1024 slots all fall apart with probability about
    // exp(-64 * 63 / 2048) = 0.14: a handful of draws at worst.
    static_assert(index_size >= 16 * pool_capacity,
                  "a full pool must leave the index sparse enough to separate its keys");

    constexpr ShapeCache() noexcept { link_free_list(); }
    // Nodes point into the object itself, so it must not be copied.
    ShapeCache(const ShapeCache&) = delete;
    ShapeCache& operator=(const ShapeCache&) = delete;

    // The stored answer for `key`, or `absent`.  Reads one index slot.
    Answer lookup(ShapeKey key) const noexcept { return index[index_of(key)].answer_for(key); }
    Stored insert_or_assign(ShapeKey key, bool result) noexcept;
    // Whether insert_or_assign would change anything for `key`: it is stored,
    // or a node is free.  Spares a caller work that only a store needs.
    bool would_store(ShapeKey key) const noexcept {
        return free_head != nullptr || lookup(key) != Answer::absent;
    }
    // Empties the cache and copies the keys it held into `removed`; returns their
    // number.  The caller releases what the keys stood for only afterwards, when
    // the cache is already consistent and empty.  Costs nothing when empty.
    std::size_t clear(std::array<ShapeKey, pool_capacity>& removed) noexcept;
    std::size_t size() const noexcept { return entry_count; }

    // Read-only views, for tests of the probing and of the index.
    const std::array<CacheSlot, slot_count>& slot_table() const noexcept { return slots; }
    const std::array<IndexSlot, index_size>& index_table() const noexcept { return index; }
    std::size_t index_of(ShapeKey key) const noexcept { return index_of(key, current_seed()); }
    std::uint64_t redraws() const noexcept { return draws; }

private:
    static constexpr std::size_t probe_next(std::size_t i) noexcept { return (i + 1) & mask; }
    static constexpr std::size_t index_of(ShapeKey key, IndexSeed with) noexcept {
        return ((key.type * with.type_factor) ^ (key.shape * with.shape_factor)) >>
               (64 - index_bits);
    }

    // Index of the slot holding `key`, or of the empty slot that ends its probe.
    std::size_t find_slot(ShapeKey key, std::uint64_t hash) const noexcept;
#if !ATTRS_FREE_THREADED
    IndexSeed current_seed() const noexcept { return seed; }
    void set_seed(IndexSeed value) noexcept { seed = value; }
#else
    IndexSeed current_seed() const noexcept {
        return IndexSeed{type_factor.load(std::memory_order_relaxed),
                         shape_factor.load(std::memory_order_relaxed)};
    }
    void set_seed(IndexSeed value) noexcept {
        type_factor.store(value.type_factor, std::memory_order_relaxed);
        shape_factor.store(value.shape_factor, std::memory_order_relaxed);
    }
#endif
    // Whether every stored key and `extra` fall into distinct index slots.
    bool separates(IndexSeed candidate, ShapeKey extra) const noexcept;
    // Draws seeds until one separates the stored keys and `extra`, and rebuilds
    // the index with it; false, with nothing changed, when none is found.
    bool reseed(ShapeKey extra) noexcept;

    constexpr void link_free_list() noexcept {
        for (std::size_t k = 0; k + 1 < pool_capacity; ++k) {
            pool[k].next_free = &pool[k + 1];
        }
        pool[pool_capacity - 1].next_free = nullptr;
        free_head = &pool[0];
    }

    std::array<CacheSlot, slot_count> slots{};
    std::array<CacheNode, pool_capacity> pool{};
    CacheNode* free_head = nullptr;
    std::size_t entry_count = 0;
    // The nodes in use, in the order they were taken: clear and reseed visit
    // only these.
    std::array<std::uint8_t, pool_capacity> live{};
#if !ATTRS_FREE_THREADED
    IndexSeed seed = index_seed(0);
#else
    std::atomic<std::uint64_t> type_factor{index_seed(0).type_factor};
    std::atomic<std::uint64_t> shape_factor{index_seed(0).shape_factor};
#endif
    std::uint64_t draws = 0;
    std::array<IndexSlot, index_size> index{};
};

}  // namespace ATTRS_LAYOUT
}  // namespace attrs
