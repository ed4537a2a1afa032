/*
 * Writes to the memo's two-way sets: admits decides whether a miss may store, store places an
 * entry and reports what it displaced, and clear empties every way. The three share each set's
 * Turns (miss count and next victim) and the entry count.
 */
#include "conforms_memo.h"

namespace attrs {
namespace {

// Tag 0 marks an empty way, since store is given only complete tags.
bool empty(const ConformsEntry& entry) noexcept { return entry.tags.type == 0; }

ConformsReleased named_by(const ConformsEntry& entry) noexcept {
    return ConformsReleased{entry.key.type, entry.key.cls, entry.found.names};
}

}  // namespace

bool ConformsMemo::admits(ConformsKey key) noexcept {
    for (const ConformsWay& way : sets[set_of(key)].way) {
        const ConformsEntry entry = way.get();
        // A free way, or the key's own way, lets the key store without evicting another.
        if (empty(entry) || entry.key == key) {
            return true;
        }
    }
    Turns& turn = turns[set_of(key)];
    // With admit_after 16, misses 1 to 15 on a full set are refused, and the 16th resets the count
    // and is admitted.
    if (++turn.misses < admit_after) {
        return false;
    }
    turn.misses = 0;
    return true;
}

ConformsReleased ConformsMemo::store(ConformsKey key, ConformsTags tags,
                                     const ConformsFound& found) noexcept {
    Ways& set = sets[set_of(key)];
    const ConformsEntry fresh{key, tags, found};
    ConformsWay* free_way = nullptr;
    for (ConformsWay& way : set.way) {
        const ConformsEntry held = way.get();
        if (!empty(held) && held.key == key) {
            way.set(fresh);  // stale tags, or another answer: the old one goes
            // The old entry's objects go back to the caller to release.
            return named_by(held);
        }
        if (empty(held) && free_way == nullptr) {
            free_way = &way;
        }
    }
    if (free_way != nullptr) {
        free_way->set(fresh);
        // Only filling an empty way grows the count.
        ++entries;
        return ConformsReleased{};
    }
    Turns& turn = turns[set_of(key)];
    ConformsWay& victim = set.way[turn.next_victim];
    // Flipping one bit alternates the victim between way 0 and way 1.
    turn.next_victim ^= 1;
    const ConformsEntry evicted = victim.get();
    victim.set(fresh);
    return named_by(evicted);
}

std::size_t ConformsMemo::clear(std::array<ConformsReleased, capacity>& removed) noexcept {
    std::size_t count = 0;
    if (entries == 0) {
        return 0;  // cache_clear runs often, mostly on an empty memo
    }
    for (Ways& set : sets) {
        for (ConformsWay& way : set.way) {
            const ConformsEntry held = way.get();
            if (!empty(held)) {
                removed[count++] = named_by(held);
                way.set(ConformsEntry{});
            }
        }
    }
    turns.fill(Turns{});
    entries = 0;
    return count;
}

}  // namespace attrs
