// Unit tests of has_shape's memo: placement, the two ways, admission,
// staleness and clearing, which Python code cannot observe.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>
#if ATTRS_FREE_THREADED
#include <mutex>

#include "racing.h"
#endif

#include "shape_memo.h"

namespace {

using attrs::MemoKey;
using attrs::MemoTags;
using attrs::Plan;
using attrs::ShapeMemo;
using attrs::Verdict;

// The tests read the first tag as the type's and the second as its metaclass's. Changing either
// one, as with 42 or 7 below, turns a stored plan into a miss.
constexpr std::uintptr_t a_type = 0x7f3a12c45e00;
constexpr MemoTags tags{41, 0};
// With no names to ask, the last flag alone decides. As the lookups below show, `yes` (false)
// comes back as Verdict::yes and `no` (true) as Verdict::no.
const Plan yes = Plan::of(0, 0, 3, false);
const Plan no = Plan::of(0, 0, 1, true);
// Bit 0 of the first mask, with stop 2, makes a plan that must still ask a name, so its verdict is
// ask rather than ask_last.
const Plan asks_first = Plan::of(0b01, 0, 2, false);

// The memo is too large for the stack of every platform's test runner.
std::unique_ptr<ShapeMemo> fresh_memo() { return std::make_unique<ShapeMemo>(); }

// Tuple addresses as an allocator hands them out: 16 bytes apart and more.
MemoKey key(std::uintptr_t type, std::size_t n) { return MemoKey{type, 0x7f3a00010000 + 48 * n}; }

// `count` keys of `type` that all land on the set of the first.
std::vector<MemoKey> same_set(std::uintptr_t type, std::size_t count) {
    // Keys step 48 bytes apart from key 0, so n = 1 is shape 0x7f3a00010030. Only those whose
    // set_of equals key 0's are kept, until `count` are found.
    std::vector<MemoKey> keys{key(type, 0)};
    for (std::size_t n = 1; keys.size() < count; ++n) {
        if (ShapeMemo::set_of(key(type, n)) == ShapeMemo::set_of(keys[0])) {
            keys.push_back(key(type, n));
        }
    }
    return keys;
}

// Reduces a lookup to its verdict, using the file's tags unless a test passes others.
Verdict lookup(const ShapeMemo& memo, MemoKey key, MemoTags tags = ::tags) {
    return memo.lookup(key, tags).verdict();
}

TEST(ShapeMemo, PlacementSpreadsTheShapesOfATypeAndTheTypesOfAShape) {
    std::set<std::size_t> by_shape, by_type;
    // The same 64 shapes are placed once under one type and once under 64 types that share a
    // shape. This exercises both halves of the key.
    for (std::size_t n = 0; n < 64; ++n) {
        by_shape.insert(ShapeMemo::set_of(key(a_type, n)));
        // Heap type objects, allocated one after another, lie 0x3a0 bytes apart.
        by_type.insert(ShapeMemo::set_of(MemoKey{a_type + 0x3a0 * n, key(a_type, 0).shape}));
    }
    // 64 random picks of 256 sets fill about 57 of them; the multipliers do
    // better on evenly spaced addresses.
    EXPECT_GE(by_shape.size(), 48u);
    EXPECT_GE(by_type.size(), 48u);
}

TEST(ShapeMemo, PlansComeBackAsStoredAndOnlyUnderTheirTags) {
    auto memo = fresh_memo();
    const MemoKey k = key(a_type, 1);
    EXPECT_EQ(lookup(*memo, k), Verdict::miss);
    // On a fresh entry, `stored` and `took_key` are both true. A default MemoKey in `released`
    // means nothing was evicted.
    const auto stored = memo->store(k, tags, asks_first);
    EXPECT_TRUE(stored.stored && stored.took_key);
    EXPECT_EQ(stored.released, MemoKey{}) << "nothing was evicted";
    const Plan plan = memo->lookup(k, tags);
    ASSERT_EQ(plan.verdict(), Verdict::ask);
    EXPECT_EQ(plan.asks(), 0b01u);
    EXPECT_EQ(plan.stop(), 2u);
    EXPECT_FALSE(plan.absent());
    EXPECT_EQ(lookup(*memo, k, MemoTags{42, 0}), Verdict::miss) << "the type changed";
    EXPECT_EQ(lookup(*memo, k, MemoTags{41, 7}), Verdict::miss) << "the metaclass differs";
    // ORing class_bit into the type word makes a distinct key, so the plan stored for `k` must not
    // answer for it.
    EXPECT_EQ(lookup(*memo, MemoKey{k.type | attrs::class_bit, k.shape}), Verdict::miss)
        << "a class asked about itself is another question";
    EXPECT_EQ(memo->size(), 1u);
}

TEST(ShapeMemo, APlanWhoseLastNameAloneDecidesSaysSo) {
    // ask_last needs exactly one name bit set, at position stop - 1 in either mask, and a false
    // last flag. For example, 0b100 with stop 3 has its only bit at 2.
    EXPECT_EQ(Plan::of(0b100, 0, 3, false).verdict(), Verdict::ask_last);
    EXPECT_EQ(Plan::of(0, 0b1, 1, false).verdict(), Verdict::ask_last);
    EXPECT_EQ(Plan::of(0b010, 0, 3, false).verdict(), Verdict::ask) << "a name follows it";
    EXPECT_EQ(Plan::of(0b100, 0, 3, true).verdict(), Verdict::ask) << "the name at stop is absent";
    EXPECT_EQ(Plan::of(0b101, 0, 3, false).verdict(), Verdict::ask) << "two names to look up";
}

TEST(ShapeMemo, NoEntryIsMadeForTagZero) {
    auto memo = fresh_memo();
    // A first tag of zero is refused outright, so no lookup under it can ever hit.
    EXPECT_FALSE(memo->store(key(a_type, 1), MemoTags{0, 0}, yes).stored);
    EXPECT_EQ(lookup(*memo, key(a_type, 1), MemoTags{0, 0}), Verdict::miss);
    EXPECT_EQ(memo->size(), 0u);
}

TEST(ShapeMemo, AStaleEntryIsReplacedInPlaceKeepingItsShape) {
    auto memo = fresh_memo();
    const MemoKey k = key(a_type, 1);
    memo->store(k, tags, yes);
    ASSERT_TRUE(memo->admits(k));
    // The same key under new tags overwrites the stale entry. `took_key` stays false because the
    // entry already holds this type and tuple, and size stays 1.
    const auto stored = memo->store(k, MemoTags{99, 0}, no);
    EXPECT_TRUE(stored.stored);
    EXPECT_FALSE(stored.took_key) << "the entry already holds this type and tuple";
    EXPECT_EQ(lookup(*memo, k, MemoTags{99, 0}), Verdict::no);
    EXPECT_EQ(lookup(*memo, k), Verdict::miss);
    EXPECT_EQ(memo->size(), 1u);
}

TEST(ShapeMemo, TwoKeysOfOneSetBothStay) {
    auto memo = fresh_memo();
    const auto keys = same_set(a_type, 2);
    // A set holds two keys. Over three rounds each key is stored only on a miss, so both staying
    // shows that neither evicts the other.
    for (int round = 0; round < 3; ++round) {
        for (const MemoKey& k : keys) {
            if (lookup(*memo, k) == Verdict::miss) {
                ASSERT_TRUE(memo->admits(k));
                memo->store(k, tags, yes);
            }
        }
    }
    for (const MemoKey& k : keys) {
        EXPECT_EQ(lookup(*memo, k), Verdict::yes);
    }
}

TEST(ShapeMemo, AThirdKeyGetsInAtTheAdmitAfterthMissEvictingInTurn) {
    auto memo = fresh_memo();
    const auto keys = same_set(a_type, 4);
    memo->store(keys[0], tags, yes);
    memo->store(keys[1], tags, no);
    // A third key in a full set is refused admit_after - 1 times. The next call to admits lets it
    // in, so each call counts a miss.
    for (int miss = 1; miss < ShapeMemo::admit_after; ++miss) {
        EXPECT_FALSE(memo->admits(keys[2])) << "miss " << miss;
    }
    ASSERT_TRUE(memo->admits(keys[2]));
    // Evictions take the ways in turn. `released` names the key pushed out, keys[0] here and
    // keys[1] on the next admission.
    const auto first = memo->store(keys[2], tags, yes);
    EXPECT_EQ(first.released, keys[0]) << "the first way goes first";
    EXPECT_EQ(lookup(*memo, keys[0]), Verdict::miss);
    EXPECT_EQ(lookup(*memo, keys[1]), Verdict::no);

    for (int miss = 1; miss < ShapeMemo::admit_after; ++miss) {
        EXPECT_FALSE(memo->admits(keys[3]));
    }
    ASSERT_TRUE(memo->admits(keys[3]));
    EXPECT_EQ(memo->store(keys[3], tags, yes).released, keys[1]) << "then the second";
    EXPECT_EQ(lookup(*memo, keys[2]), Verdict::yes);
    EXPECT_EQ(memo->size(), 2u);
}

TEST(ShapeMemo, ClearHandsBackEveryHeldKeyOnce) {
    auto memo = fresh_memo();
    std::vector<MemoKey> keys;
    for (std::size_t n = 0; n < 300; ++n) {
        // Keys spread over three types 0x400 apart and 300 shapes. A key is recorded only when
        // `took_key` shows the memo took it, so evicted keys never appear twice.
        const MemoKey k = key(a_type + 0x400 * (n % 3), n);
        if (memo->admits(k) && memo->store(k, tags, yes).took_key) {
            keys.push_back(k);
        }
    }
    ASSERT_EQ(memo->size(), keys.size());
    std::array<MemoKey, ShapeMemo::capacity> removed{};
    // clear fills `removed` and returns how many keys it held. The multiset comparison checks that
    // each key comes back exactly once, whatever order the sets give.
    const std::size_t count = memo->clear(removed);
    ASSERT_EQ(count, keys.size());
    const auto pair = [](const MemoKey& k) { return std::pair{k.type, k.shape}; };
    std::multiset<std::pair<std::uintptr_t, std::uintptr_t>> expected, got;
    for (std::size_t i = 0; i < count; ++i) {
        got.insert(pair(removed[i]));
    }
    for (const MemoKey& k : keys) {
        expected.insert(pair(k));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(memo->size(), 0u);
    for (const MemoKey& k : keys) {
        EXPECT_EQ(lookup(*memo, k), Verdict::miss);
    }
    EXPECT_EQ(memo->clear(removed), 0u);
}

#if ATTRS_FREE_THREADED

// Readers look up without a lock while a writer, holding the lock as the
// module does, stores, replaces and clears keys that share sets: a reader
// sees each key's own plan or a miss, never another key's.  The writer meets
// the readers every hundredth round, with the set full.  Built with
// ThreadSanitizer, this also shows that no read races a write.
TEST(ShapeMemoFreeThreaded, LockFreeReadersSeeOnlyTheirOwnPlans) {
    auto memo = fresh_memo();
    std::mutex lock;
    // Three keys in one two-way set mean every pass of stores evicts, so readers race replacements
    // as well as clears.
    const auto keys = same_set(a_type, 3);
    const auto plan_of = [](std::size_t i) {
        // Each key gets its own stop and last flag, so a reader that is shown another key's plan
        // fails the word comparison.
        return Plan::of(0, 0, static_cast<std::uint8_t>(i), i % 2);
    };
    const auto read = [&](std::size_t n) {
        const std::size_t i = n % keys.size();
        const Plan plan = memo->lookup(keys[i], tags);
        return plan.verdict() == Verdict::miss    ? Seen::miss
               : plan.word() == plan_of(i).word() ? Seen::right
                                                  : Seen::wrong;
    };
    const auto write = [&](const auto& meet) {
        std::array<MemoKey, ShapeMemo::capacity> removed{};
        for (int round = 0; round < 3000; ++round) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const std::lock_guard<std::mutex> held(lock);
                // admits counts a miss on each call, so spinning here reaches admission. It is
                // done under the lock, before the store.
                while (!memo->admits(keys[i])) {
                }
                memo->store(keys[i], tags, plan_of(i));
            }
            if (round % 100 == 0) {
                meet();
            }
            // Clearing every tenth round, while meeting only every hundredth, keeps readers
            // exposed to empty, partly filled and full sets.
            if (round % 10 == 0) {
                const std::lock_guard<std::mutex> held(lock);
                memo->clear(removed);
            }
        }
    };
    const RaceCount count = race_readers(read, write);
    EXPECT_EQ(count.wrong, 0u);
    EXPECT_GT(count.hits, 0u);
}

#endif

}  // namespace
