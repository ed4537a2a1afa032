// The conformance memo: what conforms remembers about a (type, class) pair.
// Plain C++, no Python: the layer above (conforms.cpp) decides what the
// types settle, and owns the references that keep the keyed objects alive.
//
// What an entry says.  For instances of a type asked against a class: yes,
// no, or ask the instance's own dictionary for a few names (Verdict), and
// whether the answer also rests on the abstract base classes' negative
// caches, which one process-wide counter validates (`counted`).
//
// Why an entry cannot outlive what it describes.  An entry is valid only for
// the three version tags it was made under: the type's, the class's and the
// class's metaclass's.  The interpreter gives a type a new tag whenever it or
// any of its bases changes and never hands a tag out twice, so a changed
// type, or another type at a dead one's address, presents tags that no entry
// of its key holds: the entry is stale, never wrong, and a miss replaces it.
// An entry that is `counted` is valid only while the counter equals the
// entry's; the layer above reads the counter and compares.
//
// The table.  `set_count` sets of two ways, placed by a multiply-shift of
// both addresses; a hit reads at most the two ways of one set and writes
// nothing.  A new key takes an empty way, or a way of its own key with stale
// tags; when both ways hold other keys, only the `admit_after`-th such miss
// of the set lets it in, evicting the ways in turn, so that a working set
// larger than the table pays the analysis on one miss in `admit_after`.
//
// Free-threaded builds: writes come under the layer above's mutex; hits read
// without a lock, each way behind a sequence counter (SeqCount, layout.h): a
// reader that sees a write overlap its reads reports a miss.  A consistent
// entry whose key and tags equal the reader's describes the reader's own type
// and class.  The names an `ask` entry holds are not the reader's own: the
// layer above takes a reference to them under the mutex before it reads them.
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

// A type whose instances are asked about, and the class they are checked
// against, compared by address only.
struct ConformsKey {
    std::uintptr_t type;
    std::uintptr_t cls;

    friend constexpr bool operator==(const ConformsKey&, const ConformsKey&) = default;
};

// The version tags an entry is valid for; 0 means "no tag", and no entry
// holds it.
struct ConformsTags {
    std::uint32_t type;
    std::uint32_t cls;
    std::uint32_t meta;

    friend constexpr bool operator==(const ConformsTags&, const ConformsTags&) = default;
    // The first two in one word, compared at once.
    constexpr std::uint64_t pair() const noexcept { return type | (std::uint64_t{cls} << 32); }
    constexpr bool complete() const noexcept { return type != 0 && cls != 0 && meta != 0; }
};

// miss: a zeroed answer; call: nothing settles the pair, ask isinstance;
// seen: the pair was asked once, and the next miss analyses it.
enum class Decision : std::uint8_t { miss, yes, no, ask, call, seen };

// The most names whose presence in the instance's dictionary an entry asks.
constexpr unsigned max_asked_names = 8;

// One word: the verdict in bits 0-7, `counted` in bit 8, the number of asked
// names in bits 16-23, for each asked name i whether a None found in the
// instance's dictionary makes the answer no (bit 24 + i), and whether its
// absence leaves the answer yes (bit 32 + i).
class Conformance {
public:
    constexpr Conformance() noexcept = default;
    static constexpr Conformance of(Decision verdict, bool counted, unsigned asked = 0,
                                    unsigned none_fails = 0, unsigned absent_passes = 0) noexcept {
        return from_word(static_cast<std::uint64_t>(verdict) | (std::uint64_t{counted} << 8) |
                         (std::uint64_t{asked} << 16) | (std::uint64_t{none_fails & 0xff} << 24) |
                         (std::uint64_t{absent_passes & 0xff} << 32));
    }
    static constexpr Conformance from_word(std::uint64_t bits) noexcept {
        Conformance answer;
        answer.bits = bits;
        return answer;
    }

    constexpr Decision decision() const noexcept { return static_cast<Decision>(bits & 0xff); }
    constexpr bool counted() const noexcept { return ((bits >> 8) & 1) != 0; }
    constexpr unsigned asked() const noexcept { return (bits >> 16) & 0xff; }
    constexpr bool none_fails(unsigned i) const noexcept { return ((bits >> (24 + i)) & 1) != 0; }
    constexpr bool absent_passes(unsigned i) const noexcept {
        return ((bits >> (32 + i)) & 1) != 0;
    }
    constexpr std::uint64_t word() const noexcept { return bits; }

private:
    std::uint64_t bits = 0;
};

// What a hit hands back: the answer, the counter it rests on if `counted`,
// and the names it asks (a tuple the layer above owns), or 0.
struct ConformsFound {
    Conformance answer;
    std::uint64_t counter;
    std::uintptr_t names;
};

// What a hit reads: two words, which a call returns in registers.
struct ConformsHit {
    Conformance answer;
    std::uint64_t counter;
};

struct ConformsEntry {
    ConformsKey key;
    ConformsTags tags;
    ConformsFound found;
};

#if !ATTRS_FREE_THREADED

class ConformsWay {
public:
    bool holds(ConformsKey k) const noexcept { return key == k; }
    // The entry's answer if it is valid under `now`; a zeroed one otherwise.
    ConformsHit hit(ConformsTags now) const noexcept {
        return tag_pair == now.pair() && meta_tag == now.meta
                   ? ConformsHit{found.answer, found.counter}
                   : ConformsHit{};
    }
    ConformsEntry get() const noexcept {
        return ConformsEntry{key,
                             {static_cast<std::uint32_t>(tag_pair),
                              static_cast<std::uint32_t>(tag_pair >> 32), meta_tag},
                             found};
    }
    void set(const ConformsEntry& value) noexcept {
        key = value.key;
        tag_pair = value.tags.pair();
        meta_tag = value.tags.meta;
        found = value.found;
    }

private:
    ConformsKey key{};
    std::uint64_t tag_pair = 0;
    std::uint32_t meta_tag = 0;
    ConformsFound found{};
};

#else

// What a way shows a reader who looks for a key: the tags its entry is valid
// for, and its answer.
struct ConformsRead {
    ConformsTags tags;
    ConformsHit hit;
};

// Read without a lock; written only under the layer above's mutex.
class ConformsWay {
public:
    // The entry's tags and answer if it holds `k`; a zeroed answer
    // otherwise, also when a writer is changing the way.
    ConformsRead read(ConformsKey k) const noexcept {
        const std::uint32_t before = sequence.read_begin();
        const ConformsKey seen{type.load(std::memory_order_relaxed),
                               cls.load(std::memory_order_relaxed)};
        const std::uint64_t pair = tag_pair.load(std::memory_order_relaxed);
        const ConformsRead read{
            {static_cast<std::uint32_t>(pair), static_cast<std::uint32_t>(pair >> 32),
             meta_tag.load(std::memory_order_relaxed)},
            {Conformance::from_word(answer.load(std::memory_order_relaxed)),
             counter.load(std::memory_order_relaxed)}};
        const bool steady = sequence.read_valid(before);
        return steady && seen == k ? read : ConformsRead{};
    }
    // For writers, which hold the mutex: no other writer can be busy.
    ConformsEntry get() const noexcept {
        const std::uint64_t pair = tag_pair.load(std::memory_order_relaxed);
        return ConformsEntry{
            {type.load(std::memory_order_relaxed), cls.load(std::memory_order_relaxed)},
            {static_cast<std::uint32_t>(pair), static_cast<std::uint32_t>(pair >> 32),
             meta_tag.load(std::memory_order_relaxed)},
            {Conformance::from_word(answer.load(std::memory_order_relaxed)),
             counter.load(std::memory_order_relaxed), names.load(std::memory_order_relaxed)}};
    }
    void set(const ConformsEntry& value) noexcept {
        sequence.write_begin();
        type.store(value.key.type, std::memory_order_relaxed);
        cls.store(value.key.cls, std::memory_order_relaxed);
        tag_pair.store(value.tags.pair(), std::memory_order_relaxed);
        meta_tag.store(value.tags.meta, std::memory_order_relaxed);
        answer.store(value.found.answer.word(), std::memory_order_relaxed);
        counter.store(value.found.counter, std::memory_order_relaxed);
        names.store(value.found.names, std::memory_order_relaxed);
        sequence.write_end();
    }

private:
    SeqCount sequence;
    std::atomic<std::uint32_t> meta_tag{0};
    std::atomic<std::uintptr_t> type{0};
    std::atomic<std::uintptr_t> cls{0};
    std::atomic<std::uint64_t> tag_pair{0};
    std::atomic<std::uint64_t> answer{0};
    std::atomic<std::uint64_t> counter{0};
    std::atomic<std::uintptr_t> names{0};
};

#endif

// What a store displaced: the objects an evicted or replaced entry named,
// for the layer above to release (0 where there is nothing).
struct ConformsReleased {
    std::uintptr_t type;
    std::uintptr_t cls;
    std::uintptr_t names;
};

class ConformsMemo {
public:
    static constexpr int set_bits = 7;
    static constexpr std::size_t set_count = std::size_t{1} << set_bits;
    static constexpr std::size_t ways = 2;
    static constexpr std::size_t capacity = set_count * ways;
    // Misses, on a set whose two ways hold other keys, before a new key may
    // evict one (see the opening comment).
    static constexpr std::uint8_t admit_after = 16;
    // Odd multipliers from the golden ratio and from MurmurHash3's finaliser.
    static constexpr std::uint64_t type_factor = 0x9e3779b97f4a7c15ULL;
    static constexpr std::uint64_t cls_factor = 0xff51afd7ed558ccdULL;

    static_assert((type_factor & 1) != 0 && (cls_factor & 1) != 0, "multipliers must be odd");
    static_assert(ways == 2, "a set's turn to evict is one bit");

    constexpr ConformsMemo() noexcept = default;
    ConformsMemo(const ConformsMemo&) = delete;
    ConformsMemo& operator=(const ConformsMemo&) = delete;

    static constexpr std::size_t set_of(ConformsKey key) noexcept {
        return ((key.type * type_factor) ^ (key.cls * cls_factor)) >> (64 - set_bits);
    }

    // The answer of `key` under the tags `now()` gives, or a zeroed one (a
    // miss).  `now` is called only once a way holds the key, which a key
    // holds at most one of: the layer above may read the tags only then.
    template <class Tags>
    ConformsHit lookup(ConformsKey key, Tags now) const noexcept {
        for (const ConformsWay& way : sets[set_of(key)].way) {
#if !ATTRS_FREE_THREADED
            if (way.holds(key)) {
                return way.hit(now());
            }
#else
            const ConformsRead seen = way.read(key);
            if (seen.hit.answer.decision() != Decision::miss) {
                return seen.tags == now() ? seen.hit : ConformsHit{};
            }
#endif
        }
        return ConformsHit{};
    }
    // The entry of `key` under `tags` in full, or a zeroed one.  On
    // free-threaded builds only for those who hold the layer above's mutex.
    ConformsFound entry(ConformsKey key, ConformsTags tags) const noexcept {
        for (const ConformsWay& way : sets[set_of(key)].way) {
            const ConformsEntry held = way.get();
            if (held.key == key && held.tags == tags) {
                return held.found;
            }
        }
        return ConformsFound{};
    }
    // Whether a miss of `key` may store: the key has a way, a way is empty,
    // or this is the admit_after-th miss of its set since the last
    // admission.  Counts the miss otherwise.
    bool admits(ConformsKey key) noexcept;
    // Makes `found` the entry of `key` under `tags`, which must be complete;
    // returns what the displaced entry named.  The new entry names `key`'s
    // objects and `found.names`: the caller holds a reference to each.
    ConformsReleased store(ConformsKey key, ConformsTags tags, const ConformsFound& found) noexcept;
    // Empties the memo; what the entries named goes to `removed`, and their
    // number is returned.
    std::size_t clear(std::array<ConformsReleased, capacity>& removed) noexcept;
    std::size_t size() const noexcept { return entries; }

private:
    // A set's two ways share a line or two; what only a miss reads lies
    // apart, so that hits never share a line with a writer.
    struct alignas(64) Ways {
        std::array<ConformsWay, ways> way{};
    };
    struct Turns {
        std::uint8_t misses = 0;
        std::uint8_t next_victim = 0;
    };

    std::array<Ways, set_count> sets{};
    std::array<Turns, set_count> turns{};
    std::size_t entries = 0;
};

}  // namespace ATTRS_LAYOUT
}  // namespace attrs
