/*
 * Implements the writing side of a two-way, set-associative memo: deciding whether a missed key
 * may be analysed, storing a plan, and emptying the table. `admits` and `store` both find the set
 * with `set_of` and share that set's `Turns` record. `admits` counts refusals on a full set.
 * `store` uses `next_victim` to evict the two ways in turn, and does not consult `admits` itself.
 * `entries` counts occupied ways, which lets `clear` return at once when the memo is empty.
 */
#include "shape_memo.h"

namespace attrs {
namespace {

// `store` refuses tag 0, so a way is empty exactly when its type tag is 0, as a zeroed way's is.
bool empty(const MemoEntry& entry) noexcept { return entry.tags.type == 0; }

}  // namespace

bool ShapeMemo::admits(MemoKey key) noexcept {
    MemoSet& set = sets[set_of(key)];
    for (const MemoWay& way : set.way) {
        const MemoEntry entry = way.get();
        // A key that is already held, even under stale tags, or a free way is admitted without
        // counting a miss.
        if (empty(entry) || entry.key == key) {
            return true;
        }
    }
    Turns& turn = turns[set_of(key)];
    // With `admit_after` 16, refusals one to fifteen return false, and the sixteenth resets the
    // count and admits.
    if (++turn.misses < admit_after) {
        return false;
    }
    turn.misses = 0;
    return true;
}

MemoStore ShapeMemo::store(MemoKey key, MemoTags tags, const Plan& plan) noexcept {
    if (tags.type == 0) {
        return MemoStore{false, false, {}};
    }
    MemoSet& set = sets[set_of(key)];
    const MemoEntry fresh{key, tags, plan};
    MemoWay* free_way = nullptr;
    for (MemoWay& way : set.way) {
        const MemoEntry held = way.get();
        if (!empty(held) && held.key == key) {
            // Replacing in place names no new key and frees none, so the caller neither takes nor
            // releases a reference.
            way.set(fresh);  // the same type and tuple, already held
            return MemoStore{true, false, {}};
        }
        if (empty(held) && free_way == nullptr) {
            free_way = &way;
        }
    }
    if (free_way != nullptr) {
        free_way->set(fresh);
        ++entries;
        return MemoStore{true, true, {}};
    }
    Turns& turn = turns[set_of(key)];
    MemoWay& victim = set.way[turn.next_victim];
    // Toggling one bit alternates between ways 0 and 1, which is valid only because `ways` is 2.
    turn.next_victim ^= 1;
    const MemoKey released = victim.get().key;
    victim.set(fresh);
    return MemoStore{true, true, released};
}

std::size_t ShapeMemo::clear(std::array<MemoKey, capacity>& removed) noexcept {
    std::size_t count = 0;
    if (entries == 0) {
        return 0;  // cache_clear runs often, mostly on an empty memo
    }
    for (MemoSet& set : sets) {
        for (MemoWay& way : set.way) {
            const MemoEntry held = way.get();
            if (!empty(held)) {
                removed[count++] = held.key;
                way.set(MemoEntry{});
            }
        }
    }
    // Clearing also resets the miss counts and eviction turns, so every set starts over from way
    // 0.
    turns.fill(Turns{});
    entries = 0;
    return count;
}

}  // namespace attrs
