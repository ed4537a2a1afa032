// The shape cache: a fixed-size map from (type, shape tuple) identities to a
// remembered yes/no answer.  Plain C++, no Python: the layer above owns the
// references that keep the keyed objects alive.
//
// Layout.  A pool of `pool_capacity` nodes holds the entries; an open-addressing
// table of `slot_count` slots points at them.  A slot is either empty or full
// (holding one node).  Entries are never removed one at a time, only all at once
// by `clear`, so there are no tombstones: a probe starts at `hash & mask`, walks
// forward one slot at a time (wrapping from the last slot to slot 0) and ends at
// the key or at the first empty slot.  The pool has half as many nodes as the
// table has slots, so at least half the slots are always empty and every probe
// ends.  Keys are raw addresses, whose low bits are nearly constant; the hash
// mixes them thoroughly before the start slot is taken.
//
// Nothing here allocates after construction: all storage is inside the object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace attrs {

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

// What insert_or_assign did with an answer.
enum class Stored {
    assigned,  // the key had an entry; its answer was overwritten
    inserted,  // a free node now holds the key
    dropped,   // no node was free; nothing changed
};

class ShapeCache {
public:
    static constexpr std::size_t slot_count = 128;
    static constexpr std::size_t mask = slot_count - 1;
    static constexpr std::size_t pool_capacity = 64;

    static_assert((slot_count & mask) == 0, "the mask needs a power-of-two table");
    static_assert(2 * pool_capacity <= slot_count,
                  "half the slots must stay empty so that every probe ends");

    constexpr ShapeCache() noexcept { link_free_list(); }
    // Nodes point into the object itself, so it must not be copied.
    ShapeCache(const ShapeCache&) = delete;
    ShapeCache& operator=(const ShapeCache&) = delete;

    std::optional<bool> lookup(ShapeKey key) const noexcept;
    Stored insert_or_assign(ShapeKey key, bool result) noexcept;
    // Empties the cache and copies the keys it held into `removed`; returns their
    // number.  The caller releases what the keys stood for only afterwards, when
    // the cache is already consistent and empty.
    std::size_t clear(std::array<ShapeKey, pool_capacity>& removed) noexcept;
    std::size_t size() const noexcept { return entry_count; }

    // Read-only view of the table, for tests of the probing.
    const std::array<CacheSlot, slot_count>& slot_table() const noexcept { return slots; }

private:
    static constexpr std::size_t probe_next(std::size_t i) noexcept { return (i + 1) & mask; }
    // Index of the slot holding `key`, or of the empty slot that ends its probe.
    std::size_t find_slot(ShapeKey key, std::uint64_t hash) const noexcept;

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
};

}  // namespace attrs
