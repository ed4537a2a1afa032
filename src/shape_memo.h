// The shape memo: what has_shape remembers about a (type, shape tuple) pair.
// Plain C++, no Python: the layer above decides what a type allows and owns
// the references that keep the keyed types and tuples alive.
//
// What an entry says.  For each name of the shape, in order, what the type
// alone decides: every instance has it (`present`), no instance has it
// (`absent`), only the object's own dictionary can have it (`own`: the type
// lacks it), or only the object can tell (`ask`: look it up on the object at
// each call).  A plan keeps the names up to the first absent one: the answer
// is no if one is absent, after the asked names before it have been looked
// up; yes if none is, after all of them.  A plan with nothing
// to ask is a verdict, and a hit answers it without looking at the object.
//
// Why an entry cannot outlive what it describes.  An entry is valid only for
// the type's version tag that it was made under.  The interpreter gives a
// type a new tag whenever the type or any of its bases changes, never hands
// a tag out twice within one interpreter, and leaves a type that cannot have
// one at tag 0, which no entry holds.  So a type that changed, or another type
// that later took a dead type's address, presents a tag that no entry of its
// key holds: the entry is stale, never wrong, and the next miss replaces it.
// A class asked about itself is also guarded by its metaclass's tag.
//
// Tags are counted per interpreter, from the same start in each, and legacy
// interpreters share objects: a tag alone cannot tell a dead type from
// another interpreter's type at its address.  So the layer above holds a
// reference to the type and to the shape tuple (which has no tag at all) for
// as long as an entry names them: no other object can take either address.
//
// The table.  `set_count` sets of two ways each, so that two pairs that land
// on one set both stay; a multiply-shift of both addresses picks the set, so
// that the shapes asked of one type, and the types asked one shape, spread.
// A hit reads at most the two ways of one set and writes nothing.  A new key
// takes an empty way; when both ways hold other keys, the set counts such
// misses and lets the new key in only at the `admit_after`-th, evicting the
// ways in turn: a working set larger than the table then pays the type
// analysis on one miss in `admit_after`, while a program whose working set
// moves still gets the new pairs in after a few calls.  An entry whose key
// matches but whose tags are stale is replaced at once.
//
// Free-threaded builds: writes come under the layer above's mutex; hits read
// without a lock.  Each way carries a sequence counter (SeqCount, layout.h):
// a reader that sees a write overlap its reads reports a miss, which takes
// the locked path.  A consistent entry whose key and tags equal the reader's
// describes the reader's own type and tuple: the reader's caller holds both,
// so neither address can have been taken over.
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

// The identity of what is asked about: a type whose instances are asked, or a
// class asked about itself (`type` then has its lowest bit set, which no
// object's address has), and the shape tuple.  Compared by address only.
struct MemoKey {
    std::uintptr_t type;
    std::uintptr_t shape;

    friend constexpr bool operator==(const MemoKey&, const MemoKey&) = default;
};

constexpr std::uintptr_t class_bit = 1;

// The version tags an entry is valid for: the type's, and for a class asked
// about itself its metaclass's (0 otherwise).  Tag 0 means "no tag".
struct MemoTags {
    std::uint32_t type;
    std::uint32_t meta;

    friend constexpr bool operator==(const MemoTags&, const MemoTags&) = default;
    // Both in one word, compared at once.
    constexpr std::uint64_t word() const noexcept { return type | (std::uint64_t{meta} << 32); }
    static constexpr MemoTags of(std::uint64_t word) noexcept {
        return MemoTags{static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32)};
    }
};

// miss: a zeroed plan.  ask_last: the one name to look up is the shape's
// last, and its answer is the answer, whatever the lookup does to the type.
enum class Verdict : std::uint8_t { miss, yes, no, ask, ask_last };

// The most names a remembered shape may have: one bit of `asks` or `owns`
// each.
constexpr std::size_t max_memo_names = 16;

// One word, so that a hit carries it in a register: asks in bits 0-15 (look
// name i up on the object), owns in bits 16-31 (look name i up in the
// object's own dictionary only), stop in bits 32-39 (names from here on are
// not looked at), absent in bit 40 (the name at stop is absent: the answer is
// no), the verdict in bits 48-55 (yes or no when nothing is looked up, else
// ask or ask_last; a zero word is a miss).
class Plan {
public:
    constexpr Plan() noexcept = default;
    static constexpr Plan of(std::uint16_t asks, std::uint16_t owns, std::uint8_t stop,
                             bool absent) noexcept {
        const unsigned looked = asks | owns;
        const bool last = !absent && stop > 0 && looked == 1u << (stop - 1);
        const Verdict verdict = last          ? Verdict::ask_last
                                : looked != 0 ? Verdict::ask
                                : absent      ? Verdict::no
                                              : Verdict::yes;
        return from_word(asks | (std::uint64_t{owns} << 16) | (std::uint64_t{stop} << 32) |
                         (std::uint64_t{absent} << 40) |
                         (std::uint64_t{static_cast<std::uint8_t>(verdict)} << 48));
    }
    static constexpr Plan from_word(std::uint64_t bits) noexcept {
        Plan plan;
        plan.bits = bits;
        return plan;
    }

    constexpr Verdict verdict() const noexcept { return static_cast<Verdict>(bits >> 48); }
    constexpr unsigned asks() const noexcept { return bits & 0xffff; }
    constexpr unsigned owns() const noexcept { return (bits >> 16) & 0xffff; }
    constexpr unsigned stop() const noexcept { return (bits >> 32) & 0xff; }
    constexpr bool absent() const noexcept { return ((bits >> 40) & 1) != 0; }
    // The names looked up on the object, one bit each.
    constexpr unsigned looked() const noexcept { return asks() | owns(); }
    constexpr std::uint64_t word() const noexcept { return bits; }

private:
    std::uint64_t bits = 0;
};

struct MemoEntry {
    MemoKey key;
    MemoTags tags;
    Plan plan;
};

#if !ATTRS_FREE_THREADED

class MemoWay {
public:
    // Whether the way holds `key` under `tags`; its plan is then a stored
    // one, never a miss.
    bool holds(MemoKey key, std::uint64_t tags) const noexcept {
        return type == key.type && shape == key.shape && tag_pair == tags;
    }
    Plan stored_plan() const noexcept { return plan; }
    MemoEntry get() const noexcept {
        return MemoEntry{{type, shape}, MemoTags::of(tag_pair), plan};
    }
    void set(const MemoEntry& value) noexcept {
        type = value.key.type;
        shape = value.key.shape;
        tag_pair = value.tags.word();
        plan = value.plan;
    }

private:
    std::uintptr_t type = 0;
    std::uintptr_t shape = 0;
    std::uint64_t tag_pair = 0;
    Plan plan{};
};

#else

// Read without a lock; written only under the layer above's mutex.
class MemoWay {
public:
    // The plan for `key` under `tags`, or one whose verdict is a miss (also
    // when a writer is changing the way).
    Plan read(MemoKey key, std::uint64_t tags) const noexcept {
        const std::uint32_t before = sequence.read_begin();
        const MemoKey seen{type.load(std::memory_order_relaxed),
                           shape.load(std::memory_order_relaxed)};
        const std::uint64_t seen_tags = tag_pair.load(std::memory_order_relaxed);
        const std::uint64_t seen_plan = packed_plan.load(std::memory_order_relaxed);
        const bool steady = sequence.read_valid(before);
        return steady && seen == key && seen_tags == tags ? Plan::from_word(seen_plan) : Plan{};
    }
    // For writers, which hold the mutex: no other writer can be busy.
    MemoEntry get() const noexcept {
        const std::uint64_t t = tag_pair.load(std::memory_order_relaxed);
        return MemoEntry{
            {type.load(std::memory_order_relaxed), shape.load(std::memory_order_relaxed)},
            {static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t >> 32)},
            Plan::from_word(packed_plan.load(std::memory_order_relaxed))};
    }
    void set(const MemoEntry& value) noexcept {
        sequence.write_begin();
        type.store(value.key.type, std::memory_order_relaxed);
        shape.store(value.key.shape, std::memory_order_relaxed);
        tag_pair.store(value.tags.word(), std::memory_order_relaxed);
        packed_plan.store(value.plan.word(), std::memory_order_relaxed);
        sequence.write_end();
    }

private:
    SeqCount sequence;
    std::atomic<std::uintptr_t> type{0};
    std::atomic<std::uintptr_t> shape{0};
    std::atomic<std::uint64_t> tag_pair{0};
    std::atomic<std::uint64_t> packed_plan{0};
};

#endif

// What a store did, so that the caller can hold and release the types and
// tuples that entries name.
struct MemoStore {
    bool stored;       // the key's entry holds the new plan
    bool took_key;     // the entry names the key anew: hold its type and shape
    MemoKey released;  // a key that no entry names any more, or zeros
};

class ShapeMemo {
public:
    static constexpr int set_bits = 8;
    static constexpr std::size_t set_count = std::size_t{1} << set_bits;
    static constexpr std::size_t ways = 2;
    static constexpr std::size_t capacity = set_count * ways;
    // Misses, on a set whose two ways hold other keys, before a new key may
    // evict one: the analysis a new key needs costs a few uncached lookups,
    // and a working set larger than the table should not pay it every call.
    static constexpr std::uint8_t admit_after = 16;
    // Odd multipliers from the golden ratio and from MurmurHash3's finaliser:
    // the bits in which nearby addresses differ reach the top bits.
    static constexpr std::uint64_t type_factor = 0x9e3779b97f4a7c15ULL;
    static constexpr std::uint64_t shape_factor = 0xff51afd7ed558ccdULL;

    static_assert((type_factor & 1) != 0 && (shape_factor & 1) != 0, "multipliers must be odd");
    static_assert(ways == 2, "a set's turn to evict is one bit");

    constexpr ShapeMemo() noexcept = default;
    ShapeMemo(const ShapeMemo&) = delete;
    ShapeMemo& operator=(const ShapeMemo&) = delete;

    static constexpr std::size_t set_of(MemoKey key) noexcept {
        return ((key.type * type_factor) ^ (key.shape * shape_factor)) >> (64 - set_bits);
    }

    // The plan for `key` under `tags`, or one whose verdict is a miss.
    // Reads at most two ways.
    Plan lookup(MemoKey key, MemoTags tags) const noexcept { return lookup(key, tags.word()); }
    Plan lookup(MemoKey key, std::uint64_t tags) const noexcept {
        const MemoSet& set = sets[set_of(key)];
#if !ATTRS_FREE_THREADED
        for (const MemoWay& way : set.way) {
            if (way.holds(key, tags)) {
                return way.stored_plan();
            }
        }
        return Plan{};
#else
        const Plan first = set.way[0].read(key, tags);
        return first.verdict() != Verdict::miss ? first : set.way[1].read(key, tags);
#endif
    }
    // Whether a miss of `key` may analyse and store: the key has a way (with
    // stale tags), a way is empty, or this is the admit_after-th miss of its
    // set since the last admission.  Counts the miss otherwise.
    bool admits(MemoKey key) noexcept;
    // Makes `plan` the entry of `key` under `tags`.  Tags must not be 0.
    MemoStore store(MemoKey key, MemoTags tags, const Plan& plan) noexcept;
    // Empties the memo; the keys that entries named go to `removed`, and
    // their number is returned.
    std::size_t clear(std::array<MemoKey, capacity>& removed) noexcept;
    std::size_t size() const noexcept { return entries; }

private:
    // A set's two ways share one cache line; what only a miss reads lies
    // apart, so that hits never share a line with a writer.
    struct alignas(64) MemoSet {
        std::array<MemoWay, ways> way{};
    };
    struct Turns {
        std::uint8_t misses = 0;       // misses since the last admission
        std::uint8_t next_victim = 0;  // which way a full set evicts next
    };

    std::array<MemoSet, set_count> sets{};
    std::array<Turns, set_count> turns{};
    std::size_t entries = 0;
};

}  // namespace ATTRS_LAYOUT
}  // namespace attrs
