// Unit tests of conforms's memo: what an entry holds and under which tags,
// the two ways, admission, what a store or a clear hands back to release,
// which Python code cannot observe.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>
#if ATTRS_FREE_THREADED
#include <mutex>

#include "racing.h"
#endif

#include "conforms_memo.h"

namespace {

using attrs::Conformance;
using attrs::ConformsFound;
using attrs::ConformsHit;
using attrs::ConformsKey;
using attrs::ConformsMemo;
using attrs::ConformsReleased;
using attrs::ConformsTags;
using attrs::Decision;

// This is a made-up type address; the memo compares addresses only, so no object has to exist
// behind it.
constexpr std::uintptr_t a_type = 0x7f3a12c45e00;
// The later expectations treat these three tags as the type's, the class's and the metaclass's.
constexpr ConformsTags tags{41, 7, 3};
const ConformsFound yes{Conformance::of(Decision::yes, false), 0, 0};
// This is a counted no whose counter is 17; `yes` has no counter, and neither one names anything
// (the third field is 0).
const ConformsFound no_while_17{Conformance::of(Decision::no, true), 17, 0};

// Each test starts from its own zeroed memo, so no miss counts or ways carry over between tests.
std::unique_ptr<ConformsMemo> fresh_memo() { return std::make_unique<ConformsMemo>(); }

// Class addresses as an allocator hands them out, some way apart.
ConformsKey key(std::uintptr_t type, std::size_t n) {
    // The class addresses are spaced 0x3a0 apart; for example, n = 2 gives 0x7f3a00010740.
    return ConformsKey{type, 0x7f3a00010000 + 0x3a0 * n};
}

// `count` keys of `type` that all land on the set of the first.
std::vector<ConformsKey> same_set(std::uintptr_t type, std::size_t count) {
    std::vector<ConformsKey> keys{key(type, 0)};
    // `keys[0]` is `key(type, 0)` itself, so the scan starts at n = 1 and keeps each later key
    // that lands on the same set.
    for (std::size_t n = 1; keys.size() < count; ++n) {
        if (ConformsMemo::set_of(key(type, n)) == ConformsMemo::set_of(keys[0])) {
            keys.push_back(key(type, n));
        }
    }
    return keys;
}

ConformsHit hit(const ConformsMemo& memo, ConformsKey k, ConformsTags t = tags) {
    // The tags come from a callable; `TagsAreAskedOnlyForAHeldKey` checks when the memo calls it.
    return memo.lookup(k, [t] { return t; });
}

Decision lookup(const ConformsMemo& memo, ConformsKey k, ConformsTags t = tags) {
    return hit(memo, k, t).answer.decision();
}

TEST(ConformanceWord, EveryFieldComesBackAsMade) {
    // These are the `decision` ask, counted, three names asked, then two masks: bits 0 and 2 of
    // the first read back through `none_fails`, and bit 1 of the second through `absent_passes`.
    const Conformance answer = Conformance::of(Decision::ask, true, 3, 0b101, 0b010);
    EXPECT_EQ(answer.decision(), Decision::ask);
    EXPECT_TRUE(answer.counted());
    EXPECT_EQ(answer.asked(), 3u);
    EXPECT_TRUE(answer.none_fails(0) && !answer.none_fails(1) && answer.none_fails(2));
    EXPECT_TRUE(!answer.absent_passes(0) && answer.absent_passes(1) && !answer.absent_passes(2));
    EXPECT_EQ(Conformance{}.decision(), Decision::miss) << "a zeroed word is a miss";
    // Bit 7 checks that the top bit of eight names survives the packing beside an uncounted
    // answer.
    const Conformance last = Conformance::of(Decision::ask, false, 8, 0x80, 0x80);
    EXPECT_TRUE(last.none_fails(7) && last.absent_passes(7) && !last.counted());
}

TEST(ConformsMemo, AnswersComeBackAsStoredAndOnlyUnderAllThreeTags) {
    auto memo = fresh_memo();
    const ConformsKey k = key(a_type, 1);
    EXPECT_EQ(lookup(*memo, k), Decision::miss);
    const ConformsReleased released = memo->store(k, tags, no_while_17);
    EXPECT_EQ(released.type, 0u) << "an empty way displaces nothing";
    const auto found = hit(*memo, k);
    EXPECT_EQ(found.answer.decision(), Decision::no);
    EXPECT_TRUE(found.answer.counted());
    EXPECT_EQ(found.counter, 17u);
    // `entry` takes its tags directly, and a change in only the third tag still misses.
    EXPECT_EQ(memo->entry(k, tags).counter, 17u);
    EXPECT_EQ(memo->entry(k, ConformsTags{41, 7, 4}).answer.decision(), Decision::miss);
    EXPECT_EQ(lookup(*memo, k, ConformsTags{42, 7, 3}), Decision::miss) << "the type changed";
    EXPECT_EQ(lookup(*memo, k, ConformsTags{41, 8, 3}), Decision::miss) << "the class changed";
    EXPECT_EQ(lookup(*memo, k, ConformsTags{41, 7, 4}), Decision::miss) << "the metaclass changed";
    // Swapping the class and type fields makes a different key.
    EXPECT_EQ(lookup(*memo, ConformsKey{k.cls, k.type}), Decision::miss) << "the pair reversed";
    EXPECT_EQ(memo->size(), 1u);
}

// The module reads a class's version tag only once a way holds its key, when
// the entry's reference vouches that the class is a type: a lookup of any
// other key must not ask for the tags.
TEST(ConformsMemo, TagsAreAskedOnlyForAHeldKey) {
    auto memo = fresh_memo();
    // The first two keys fill both ways of the set; the third shares the set but is held by
    // neither.
    const auto keys = same_set(a_type, 3);
    memo->store(keys[0], tags, yes);
    memo->store(keys[1], tags, no_while_17);
    int asked = 0;
    const auto now = [&asked] {
        ++asked;
        return tags;
    };
    EXPECT_EQ(memo->lookup(keys[2], now).answer.decision(), Decision::miss);
    // This key belongs to another type and is not held either.
    EXPECT_EQ(memo->lookup(key(a_type + 0x40, 9), now).answer.decision(), Decision::miss);
    EXPECT_EQ(asked, 0) << "no way holds these keys";
    EXPECT_EQ(memo->lookup(keys[1], now).answer.decision(), Decision::no);
    // The tags are asked only once, for the one held key.
    EXPECT_EQ(asked, 1);
}

TEST(ConformsMemo, AReplacedEntryHandsBackWhatItNamed) {
    auto memo = fresh_memo();
    const ConformsKey k = key(a_type, 1);
    memo->store(k, tags, ConformsFound{Conformance::of(Decision::ask, true, 1), 5, 0x1230});
    EXPECT_EQ(memo->entry(k, tags).names, 0x1230u);
    // A held key is admitted at once, even though the tags stored next differ.
    ASSERT_TRUE(memo->admits(k));
    // Storing the held key under a new type tag replaces its entry and hands back the old key and
    // names, so that the caller can drop what it held for them.
    const ConformsReleased released = memo->store(k, ConformsTags{99, 7, 3}, yes);
    EXPECT_EQ(released.type, k.type);
    EXPECT_EQ(released.cls, k.cls);
    EXPECT_EQ(released.names, 0x1230u);
    EXPECT_EQ(lookup(*memo, k, ConformsTags{99, 7, 3}), Decision::yes);
    EXPECT_EQ(lookup(*memo, k), Decision::miss);
    EXPECT_EQ(memo->size(), 1u);
}

TEST(ConformsMemo, AThirdKeyGetsInAtTheAdmitAfterthMissEvictingInTurn) {
    auto memo = fresh_memo();
    const auto keys = same_set(a_type, 4);
    memo->store(keys[0], tags, yes);
    memo->store(keys[1], tags, no_while_17);
    // Misses 1 through `admit_after` - 1 on a full set are refused.
    for (int miss = 1; miss < ConformsMemo::admit_after; ++miss) {
        EXPECT_FALSE(memo->admits(keys[2])) << "miss " << miss;
    }
    ASSERT_TRUE(memo->admits(keys[2]));
    // The first eviction takes way 0, which holds `keys[0]`.
    EXPECT_EQ(memo->store(keys[2], tags, yes).cls, keys[0].cls) << "the first way goes first";
    EXPECT_EQ(lookup(*memo, keys[0]), Decision::miss);
    EXPECT_EQ(lookup(*memo, keys[1]), Decision::no);
    // Admission reset the count, so `keys[3]` needs a whole new run of refusals.
    for (int miss = 1; miss < ConformsMemo::admit_after; ++miss) {
        EXPECT_FALSE(memo->admits(keys[3]));
    }
    ASSERT_TRUE(memo->admits(keys[3]));
    // The next eviction takes the other way, leaving `keys[2]` in place.
    EXPECT_EQ(memo->store(keys[3], tags, yes).cls, keys[1].cls) << "then the second";
    EXPECT_EQ(lookup(*memo, keys[2]), Decision::yes);
    EXPECT_EQ(memo->size(), 2u);
}

TEST(ConformsMemo, ClearHandsBackEveryEntryOnce) {
    auto memo = fresh_memo();
    std::multiset<std::uintptr_t> expected;
    for (std::size_t n = 0; n < 600; ++n) {
        // The loop spreads 600 keys over three types 0x400 apart; sets fill up, and refused keys
        // are skipped.
        const ConformsKey k = key(a_type + 0x400 * (n % 3), n);
        if (!memo->admits(k)) {
            continue;
        }
        const ConformsReleased released = memo->store(k, tags, yes);
        // `expected` mirrors the live entries: each stored class goes in, and each displaced one
        // comes out.
        expected.insert(k.cls);
        if (released.cls != 0) {
            expected.erase(expected.find(released.cls));
        }
    }
    ASSERT_EQ(memo->size(), expected.size());
    std::array<ConformsReleased, ConformsMemo::capacity> removed{};
    const std::size_t count = memo->clear(removed);
    // `clear` hands back every live entry exactly once.
    ASSERT_EQ(count, expected.size());
    std::multiset<std::uintptr_t> got;
    for (std::size_t i = 0; i < count; ++i) {
        got.insert(removed[i].cls);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(memo->size(), 0u);
    // A second clear finds an empty memo and returns 0.
    EXPECT_EQ(memo->clear(removed), 0u);
}

#if ATTRS_FREE_THREADED

// Readers look up without a lock while a writer, holding the lock as the
// module does, stores, replaces and clears keys that share a set: a reader
// sees each key's own answer or a miss, never another key's.
TEST(ConformsMemoFreeThreaded, LockFreeReadersSeeOnlyTheirOwnAnswers) {
    auto memo = fresh_memo();
    std::mutex lock;
    const auto keys = same_set(a_type, 3);
    // Each key gets its own counter (100 + i) and names, so a reader can tell its own answer from
    // another key's.
    const auto found_of = [](std::size_t i) {
        return ConformsFound{Conformance::of(Decision::ask, true, 1, 1, 0), 100 + i, 0x1000 * i};
    };
    const auto read = [&](std::size_t n) {
        const std::size_t i = n % keys.size();
        const auto found = hit(*memo, keys[i]);
        const ConformsFound own = found_of(i);
        // A hit counts as right only when both the answer word and the counter match the key's
        // own.
        return found.answer.decision() == Decision::miss ? Seen::miss
               : found.answer.word() == own.answer.word() && found.counter == own.counter
                   ? Seen::right
                   : Seen::wrong;
    };
    const auto write = [&](const auto& meet) {
        std::array<ConformsReleased, ConformsMemo::capacity> removed{};
        for (int round = 0; round < 3000; ++round) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const std::lock_guard<std::mutex> held(lock);
                // Each refusal counts a miss, so this loop ends at the admission, as the eviction
                // test shows.
                while (!memo->admits(keys[i])) {
                }
                memo->store(keys[i], tags, found_of(i));
            }
            // Round 0 meets before its clear, so the readers are waiting while the table is full.
            if (round % 100 == 0) {
                meet();
            }
            if (round % 10 == 0) {
                const std::lock_guard<std::mutex> held(lock);
                // Every tenth round empties the table; readers then see misses until the next
                // round stores the keys again.
                memo->clear(removed);
            }
        }
    };
    const RaceCount count = race_readers(read, write);
    // Readers must never see another key's answer, and at least one read has to have found an
    // answer.
    EXPECT_EQ(count.wrong, 0u);
    EXPECT_GT(count.hits, 0u);
}

#endif

}  // namespace
