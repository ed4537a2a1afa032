/*
 * Implements the shape cache's table probing, index upkeep, stores and clearing. insert_or_assign
 * reads the key's index slot first: a hit overwrites the answer in place, and only a new key is
 * hashed and placed in the table by find_slot. When the new key's index slot belongs to another
 * key, reseed looks for multipliers that separates accepts, then rebuilds the index. clear and
 * reseed walk only the live node numbers.
 */
#include "shape_cache.h"

namespace attrs {

std::size_t ShapeCache::find_slot(ShapeKey key, std::uint64_t hash) const noexcept {
    // The low seven bits of the hash pick the start slot, since mask is 127.
    std::size_t i = hash & mask;
    // Ends: at most pool_capacity slots are full, so an empty one lies ahead.
    for (;;) {
        const CacheSlot& slot = slots[i];
        if (slot.state == slot_empty) {
            return i;
        }
        // A full slot always has a node, and the hash comparison rejects most other keys before
        // the key is compared.
        if (slot.node->hash == hash && slot.node->key == key) {
            return i;
        }
        i = probe_next(i);
    }
}

bool ShapeCache::separates(IndexSeed candidate, ShapeKey extra) const noexcept {
    // There is one bit per index slot, so 1024 slots need 16 words.
    std::array<std::uint64_t, index_size / 64> taken{};
    const auto take = [&taken](std::size_t i) noexcept {
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        // take reports whether slot i was free before marking it, so slot 130 maps to word 2, bit
        // 2.
        const bool free = (taken[i / 64] & bit) == 0;
        taken[i / 64] |= bit;
        return free;
    };
    take(index_of(extra, candidate));
    for (std::size_t k = 0; k < entry_count; ++k) {
        if (!take(index_of(pool[live[k]].key, candidate))) {
            return false;
        }
    }
    return true;
}

bool ShapeCache::reseed(ShapeKey extra) noexcept {
    std::uint64_t draw = draws;
    IndexSeed candidate;
    do {
        // The search gives up after max_redraws candidates, leaving draws and the index unchanged.
        if (draw - draws == std::uint64_t{max_redraws}) {
            return false;
        }
        candidate = index_seed(++draw);
    } while (!separates(candidate, extra));

    // The old entries must be emptied before set_seed, because index_of uses the current seed.
    for (std::size_t k = 0; k < entry_count; ++k) {
        index[index_of(pool[live[k]].key)].set(IndexEntry{});
    }
    set_seed(candidate);
    draws = draw;
    for (std::size_t k = 0; k < entry_count; ++k) {
        const CacheNode& node = pool[live[k]];
        index[index_of(node.key)].set(IndexEntry{node.key, answer_of(node.result != 0), live[k]});
    }
    return true;
}

Stored ShapeCache::insert_or_assign(ShapeKey key, bool result) noexcept {
    IndexSlot* slot_in_index = &index[index_of(key)];
    IndexEntry entry = slot_in_index->get();
    if (entry.answer != Answer::absent && entry.key == key) {
        entry.answer = answer_of(result);
        slot_in_index->set(entry);
        pool[entry.node].result = result;
        return Stored::assigned;
    }
    // The index is exact: the key is not stored.
    if (free_head == nullptr) {
        return Stored::dropped;
    }
    // The slot holds another key, and a new seed must separate the two; the key's slot then moves.
    if (entry.answer != Answer::absent) {
        if (!reseed(key)) {
            return Stored::dropped;
        }
        slot_in_index = &index[index_of(key)];
    }
    // Only a new key pays the table's hash.
    const std::uint64_t hash = shape_key_hash(key);
    CacheSlot& slot = slots[find_slot(key, hash)];
    CacheNode* node = free_head;
    free_head = node->next_free;
    node->hash = hash;
    node->key = key;
    node->result = result;
    slot.state = slot_full;
    slot.node = node;
    // The pool position fits a byte because pool_capacity is at most 256.
    const auto number = static_cast<std::uint8_t>(node - pool.data());
    live[entry_count++] = number;
    slot_in_index->set(IndexEntry{key, answer_of(result), number});
    return Stored::inserted;
}

std::size_t ShapeCache::clear(std::array<ShapeKey, pool_capacity>& removed) noexcept {
    const std::size_t count = entry_count;
    // Every slot is found before any is emptied: emptying one first could cut
    // the probe path of a key stored past it.
    std::array<std::size_t, pool_capacity> slot_of;
    for (std::size_t k = 0; k < count; ++k) {
        const CacheNode& node = pool[live[k]];
        slot_of[k] = find_slot(node.key, node.hash);
    }
    for (std::size_t k = 0; k < count; ++k) {
        CacheNode& node = pool[live[k]];
        removed[k] = node.key;
        index[index_of(node.key)].set(IndexEntry{});
        slots[slot_of[k]] = CacheSlot{};
        node.next_free = free_head;
        free_head = &node;
    }
    entry_count = 0;
    return count;
}

}  // namespace attrs
