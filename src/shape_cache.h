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
// In front of the table sit two small structures that spare the common calls
// the hash, a serial chain of a dozen multiplications:
// - the memo, a direct-mapped array of recent keys with their answers, indexed
//   by a one-multiply hash.  Every memo entry mirrors a table entry: it is
//   filled on a table hit or a store, overwritten by a later store of its key,
//   and emptied by `clear`.  A memo hit is a table hit.
// - the presence filter, one bit per value of another part of that cheap hash,
//   set for every key the table holds and reset by `clear`.  A clear bit proves
//   the key absent, which answers a miss (and a store into a full pool) without
//   probing the table.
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

// The one-multiply hash that places a key in the memo and the presence filter:
// each address is multiplied by an odd constant, so that the bits in which
// nearby objects differ reach the top bits, where the indices are taken.
constexpr std::uint64_t shape_key_quick_hash(ShapeKey key) noexcept {
    return (std::uint64_t{key.type} * 0x9e3779b97f4a7c15ULL) ^
           (std::uint64_t{key.shape} * 0xc2b2ae3d27d4eb4fULL);
}

struct MemoEntry {
    ShapeKey key;
    std::uint8_t state;  // memo_empty, memo_false or memo_true
};

constexpr std::uint8_t memo_empty = 0;
constexpr std::uint8_t memo_false = 1;
constexpr std::uint8_t memo_true = 2;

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

    static constexpr int memo_bits = 8;
    static constexpr int filter_bits = 14;

    static_assert((slot_count & mask) == 0, "the mask needs a power-of-two table");
    static_assert(2 * pool_capacity <= slot_count,
                  "half the slots must stay empty so that every probe ends");
    static_assert(memo_bits + filter_bits <= 64, "memo and filter use distinct hash bits");
    // A full pool sets at most 64 of 16384 bits: a missing key is sent on to
    // the table by mistake less than once in 250 calls.
    static_assert((std::size_t{1} << filter_bits) >= 256 * pool_capacity,
                  "a full pool should leave nearly all filter bits clear");

    constexpr ShapeCache() noexcept { link_free_list(); }
    // Nodes point into the object itself, so it must not be copied.
    ShapeCache(const ShapeCache&) = delete;
    ShapeCache& operator=(const ShapeCache&) = delete;

    // Changes no answer; may remember the key in the memo.
    std::optional<bool> lookup(ShapeKey key) const noexcept {
        const std::uint64_t quick = shape_key_quick_hash(key);
        const MemoEntry& recent = memo[memo_index(quick)];
        if (recent.key == key && recent.state != memo_empty) {
            return recent.state == memo_true;
        }
        return lookup_table(key, quick);
    }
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
    static constexpr std::size_t memo_index(std::uint64_t quick) noexcept {
        return quick >> (64 - memo_bits);
    }
    static constexpr std::size_t filter_index(std::uint64_t quick) noexcept {
        return (quick >> (64 - memo_bits - filter_bits)) & ((1u << filter_bits) - 1);
    }
    bool maybe_present(std::uint64_t quick) const noexcept {
        const std::size_t bit = filter_index(quick);
        return (filter[bit / 64] >> (bit % 64)) & 1;
    }
    void remember(ShapeKey key, std::uint64_t quick, bool result) const noexcept {
        memo[memo_index(quick)] = MemoEntry{key, result ? memo_true : memo_false};
    }

    std::optional<bool> lookup_table(ShapeKey key, std::uint64_t quick) const noexcept;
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
    // Both only ever speed up a lookup, so a const lookup may fill the memo.
    mutable std::array<MemoEntry, std::size_t{1} << memo_bits> memo{};
    std::array<std::uint64_t, (std::size_t{1} << filter_bits) / 64> filter{};
};

}  // namespace attrs
