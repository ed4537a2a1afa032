#include "shape_cache.h"

namespace attrs {

std::size_t ShapeCache::find_slot(ShapeKey key, std::uint64_t hash) const noexcept {
    std::size_t i = hash & mask;
    // Ends: at most pool_capacity slots are full, so an empty one lies ahead.
    for (;;) {
        const CacheSlot& slot = slots[i];
        if (slot.state == slot_empty) {
            return i;
        }
        if (slot.node->hash == hash && slot.node->key == key) {
            return i;
        }
        i = probe_next(i);
    }
}

std::optional<bool> ShapeCache::lookup_table(ShapeKey key, std::uint64_t quick) const noexcept {
    if (!maybe_present(quick)) {
        return std::nullopt;
    }
    const CacheSlot& slot = slots[find_slot(key, shape_key_hash(key))];
    if (slot.state == slot_empty) {
        return std::nullopt;
    }
    const bool result = slot.node->result != 0;
    remember(key, quick, result);
    return result;
}

Stored ShapeCache::insert_or_assign(ShapeKey key, bool result) noexcept {
    const std::uint64_t quick = shape_key_quick_hash(key);
    if (free_head == nullptr && !maybe_present(quick)) {
        return Stored::dropped;  // absent, and no node to store it in
    }
    const std::uint64_t hash = shape_key_hash(key);
    CacheSlot& slot = slots[find_slot(key, hash)];
    if (slot.state == slot_full) {
        slot.node->result = result;
        remember(key, quick, result);
        return Stored::assigned;
    }
    if (free_head == nullptr) {
        return Stored::dropped;
    }
    CacheNode* node = free_head;
    free_head = node->next_free;
    node->hash = hash;
    node->key = key;
    node->result = result;
    slot.state = slot_full;
    slot.node = node;
    ++entry_count;
    const std::size_t bit = filter_index(quick);
    filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
    remember(key, quick, result);
    return Stored::inserted;
}

std::size_t ShapeCache::clear(std::array<ShapeKey, pool_capacity>& removed) noexcept {
    std::size_t count = 0;
    for (CacheSlot& slot : slots) {
        if (slot.state == slot_full) {
            removed[count++] = slot.node->key;
            slot.node->next_free = free_head;
            free_head = slot.node;
        }
        slot.state = slot_empty;
        slot.node = nullptr;
    }
    entry_count = 0;
    memo.fill(MemoEntry{});
    filter.fill(0);
    return count;
}

}  // namespace attrs
