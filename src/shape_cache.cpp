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

std::optional<bool> ShapeCache::lookup(ShapeKey key) const noexcept {
    const CacheSlot& slot = slots[find_slot(key, shape_key_hash(key))];
    if (slot.state == slot_empty) {
        return std::nullopt;
    }
    return slot.node->result != 0;
}

Stored ShapeCache::insert_or_assign(ShapeKey key, bool result) noexcept {
    const std::uint64_t hash = shape_key_hash(key);
    CacheSlot& slot = slots[find_slot(key, hash)];
    if (slot.state == slot_full) {
        slot.node->result = result;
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
    return count;
}

}  // namespace attrs
