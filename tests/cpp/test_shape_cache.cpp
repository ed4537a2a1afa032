// Unit tests of the shape cache core: what Python code cannot observe.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>
#if ATTRS_FREE_THREADED
#include <mutex>

#include "racing.h"
#endif

#include "shape_cache.h"

namespace {

using attrs::Answer;
using attrs::ShapeCache;
using attrs::ShapeKey;
using attrs::Stored;

struct HashRow {
    ShapeKey key;
    std::uint64_t hash;
    std::size_t start_slot;
};

constexpr HashRow hash_rows[] = {
    {{0x0, 0x0}, 0x2d572db3847874a1ULL, 33},
    {{0x1000, 0x2000}, 0xe72a44e1446da488ULL, 8},
    {{0x7ffb2c1d4e60, 0x21f3a5b7c80}, 0xee789d5f12e7a880ULL, 0},
};

// The hash is constexpr: a wrong constant fails the build, not just the test.
static_assert(attrs::shape_key_hash(hash_rows[1].key) == hash_rows[1].hash);

TEST(ShapeKeyHash, MatchesWorkedValues) {
    for (const HashRow& row : hash_rows) {
        const std::uint64_t hash = attrs::shape_key_hash(row.key);
        EXPECT_EQ(hash, row.hash) << std::hex << row.key.type << ", " << row.key.shape;
        EXPECT_EQ(hash & ShapeCache::mask, row.start_slot);
    }
}

// `count` distinct keys whose probe starts at `slot`, found by walking shapes.
std::vector<ShapeKey> keys_starting_at(std::size_t slot, std::size_t count) {
    std::vector<ShapeKey> keys;
    for (std::uintptr_t shape = 0x10000; keys.size() < count; shape += 16) {
        const ShapeKey key{0x5000, shape};
        if ((attrs::shape_key_hash(key) & ShapeCache::mask) == slot) {
            keys.push_back(key);
        }
    }
    return keys;
}

// `count` distinct keys, one per shape address.
std::vector<ShapeKey> distinct_keys(std::size_t count, std::uintptr_t type = 0x7000) {
    std::vector<ShapeKey> keys;
    for (std::size_t i = 0; i < count; ++i) {
        keys.push_back({type, 0x100000 + 16 * i});
    }
    return keys;
}

// The cache is some 30 KiB; keep it off the test's stack frame.
std::unique_ptr<ShapeCache> fresh_cache() { return std::make_unique<ShapeCache>(); }

TEST(ShapeCache, StartsEmpty) {
    auto cache = fresh_cache();
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_EQ(cache->lookup({0x0, 0x0}), Answer::absent);
}

TEST(ShapeCache, CollidingKeysTakeAdjacentSlotsAndWrap) {
    auto cache = fresh_cache();
    const std::vector<ShapeKey> keys = keys_starting_at(ShapeCache::slot_count - 1, 3);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(cache->insert_or_assign(keys[i], i % 2 == 0), Stored::inserted);
    }
    const auto& slots = cache->slot_table();
    const std::size_t expected_slots[] = {127, 0, 1};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& slot = slots[expected_slots[i]];
        ASSERT_EQ(slot.state, attrs::slot_full);
        EXPECT_EQ(slot.node->key, keys[i]);
        EXPECT_EQ(cache->lookup(keys[i]), attrs::answer_of(i % 2 == 0));
    }
    EXPECT_EQ(slots[2].state, attrs::slot_empty);
    // A missing key with the same start is absent.
    EXPECT_EQ(cache->lookup(keys_starting_at(ShapeCache::slot_count - 1, 4)[3]), Answer::absent);
}

TEST(ShapeCache, OverwritesAnswerInPlace) {
    auto cache = fresh_cache();
    const ShapeKey key{0x1000, 0x2000};
    EXPECT_EQ(cache->insert_or_assign(key, false), Stored::inserted);
    EXPECT_EQ(cache->insert_or_assign(key, true), Stored::assigned);
    EXPECT_EQ(cache->lookup(key), Answer::yes);
    EXPECT_EQ(cache->size(), 1u);
}

TEST(ShapeCache, KeysDifferByEitherWord) {
    auto cache = fresh_cache();
    cache->insert_or_assign({0x1000, 0x2000}, true);
    EXPECT_EQ(cache->lookup({0x1000, 0x2010}), Answer::absent);
    EXPECT_EQ(cache->lookup({0x1010, 0x2000}), Answer::absent);
    EXPECT_EQ(cache->lookup({0x2000, 0x1000}), Answer::absent);
}

TEST(ShapeCache, FullPoolRefusesNewKeysButOverwritesStoredOnes) {
    auto cache = fresh_cache();
    const std::vector<ShapeKey> keys = distinct_keys(ShapeCache::pool_capacity + 1);
    for (std::size_t i = 0; i < ShapeCache::pool_capacity; ++i) {
        EXPECT_EQ(cache->insert_or_assign(keys[i], false), Stored::inserted);
    }
    EXPECT_EQ(cache->size(), ShapeCache::pool_capacity);

    const ShapeKey extra = keys.back();
    EXPECT_FALSE(cache->would_store(extra));
    EXPECT_TRUE(cache->would_store(keys[5]));
    EXPECT_EQ(cache->insert_or_assign(extra, true), Stored::dropped);
    EXPECT_EQ(cache->lookup(extra), Answer::absent);
    EXPECT_EQ(cache->size(), ShapeCache::pool_capacity);

    EXPECT_EQ(cache->insert_or_assign(keys[5], true), Stored::assigned);
    for (std::size_t i = 0; i < ShapeCache::pool_capacity; ++i) {
        EXPECT_EQ(cache->lookup(keys[i]), attrs::answer_of(i == 5)) << i;
    }
}

TEST(ShapeCache, ClearReturnsEveryKeyAndEveryNode) {
    auto cache = fresh_cache();
    const std::vector<ShapeKey> first = distinct_keys(ShapeCache::pool_capacity, 0x7000);
    for (const ShapeKey& key : first) {
        cache->insert_or_assign(key, true);
    }

    std::array<ShapeKey, ShapeCache::pool_capacity> removed{};
    ASSERT_EQ(cache->clear(removed), ShapeCache::pool_capacity);
    EXPECT_TRUE(std::is_permutation(removed.begin(), removed.end(), first.begin()));
    EXPECT_EQ(cache->size(), 0u);
    for (const auto& slot : cache->slot_table()) {
        EXPECT_EQ(slot.state, attrs::slot_empty);
        EXPECT_EQ(slot.node, nullptr);
    }
    for (const ShapeKey& key : first) {
        EXPECT_EQ(cache->lookup(key), Answer::absent);
    }
    for (const attrs::IndexSlot& slot : cache->index_table()) {
        EXPECT_EQ(slot.get().answer, Answer::absent);
    }

    // Every node is free again: a full pool of new keys fits, and no more.
    const std::vector<ShapeKey> second = distinct_keys(ShapeCache::pool_capacity + 1, 0x9000);
    for (std::size_t i = 0; i < ShapeCache::pool_capacity; ++i) {
        EXPECT_EQ(cache->insert_or_assign(second[i], false), Stored::inserted) << i;
    }
    EXPECT_EQ(cache->insert_or_assign(second.back(), false), Stored::dropped);
    EXPECT_EQ(cache->clear(removed), ShapeCache::pool_capacity);
    EXPECT_EQ(cache->clear(removed), 0u);
}

// Whether the index holds exactly the keys of the table, each in its own slot.
void expect_index_exact(const ShapeCache& cache) {
    std::size_t in_index = 0;
    for (std::size_t i = 0; i < ShapeCache::index_size; ++i) {
        const attrs::IndexEntry entry = cache.index_table()[i].get();
        if (entry.answer != Answer::absent) {
            ++in_index;
            EXPECT_EQ(cache.index_of(entry.key), i);
        }
    }
    EXPECT_EQ(in_index, cache.size());
    for (const attrs::CacheSlot& slot : cache.slot_table()) {
        if (slot.state == attrs::slot_full) {
            EXPECT_EQ(cache.lookup(slot.node->key), attrs::answer_of(slot.node->result != 0));
        }
    }
}

// A key that the current index seed places in the same slot as `key`.
ShapeKey index_twin(const ShapeCache& cache, ShapeKey key) {
    for (std::uintptr_t shape = key.shape + 16;; shape += 16) {
        const ShapeKey other{key.type, shape};
        if (cache.index_of(other) == cache.index_of(key)) {
            return other;
        }
    }
}

TEST(ShapeCacheIndex, AnEmptySlotAnswersForNoKey) {
    auto cache = fresh_cache();
    // An empty index slot shows the key {0, 0}; it must not read as an answer.
    EXPECT_EQ(cache->lookup({0x0, 0x0}), Answer::absent);
    cache->insert_or_assign({0x0, 0x0}, true);
    EXPECT_EQ(cache->lookup({0x0, 0x0}), Answer::yes);
}

TEST(ShapeCacheIndex, FollowsEveryOverwriteAndClear) {
    auto cache = fresh_cache();
    const ShapeKey key{0x1000, 0x2000};
    cache->insert_or_assign(key, false);
    EXPECT_EQ(cache->lookup(key), Answer::no);
    EXPECT_EQ(cache->insert_or_assign(key, true), Stored::assigned);
    EXPECT_EQ(cache->lookup(key), Answer::yes);
    EXPECT_EQ(cache->slot_table()[attrs::shape_key_hash(key) & ShapeCache::mask].node->result, 1);

    std::array<ShapeKey, ShapeCache::pool_capacity> removed{};
    EXPECT_EQ(cache->clear(removed), 1u);
    EXPECT_EQ(cache->lookup(key), Answer::absent);
    cache->insert_or_assign(key, false);
    EXPECT_EQ(cache->lookup(key), Answer::no);
}

TEST(ShapeCacheIndex, KeysMeetingInOneSlotDrawNewMultipliers) {
    auto cache = fresh_cache();
    const ShapeKey first{0x5000, 0x10000};
    const ShapeKey twin = index_twin(*cache, first);
    cache->insert_or_assign(first, true);
    EXPECT_EQ(cache->redraws(), 0u);
    // Before the store the twin is absent, although its slot is taken.
    EXPECT_EQ(cache->lookup(twin), Answer::absent);
    EXPECT_EQ(cache->insert_or_assign(twin, false), Stored::inserted);
    EXPECT_GT(cache->redraws(), 0u);
    EXPECT_NE(cache->index_of(first), cache->index_of(twin));
    EXPECT_EQ(cache->lookup(first), Answer::yes);
    EXPECT_EQ(cache->lookup(twin), Answer::no);
    expect_index_exact(*cache);
}

TEST(ShapeCacheIndex, StaysExactThroughFillsOfEveryLayout) {
    // Shapes one after another, types one after another, and both scattered.
    const std::vector<std::vector<ShapeKey>> layouts = {
        distinct_keys(ShapeCache::pool_capacity),
        [] {
            std::vector<ShapeKey> keys;
            for (std::uintptr_t i = 0; i < ShapeCache::pool_capacity; ++i) {
                keys.push_back({0x7f0000001000 + 0x390 * i, 0x7f0000800000});
            }
            return keys;
        }(),
        [] {
            std::vector<ShapeKey> keys;
            std::uint64_t x = 12345;
            for (std::size_t i = 0; i < ShapeCache::pool_capacity; ++i) {
                x = attrs::detail::fmix64(x + i);
                keys.push_back({0x7f0000000000 + (x & 0xfffff0), 0x7e0000000000 + (x >> 40 << 4)});
            }
            return keys;
        }(),
    };
    for (const std::vector<ShapeKey>& keys : layouts) {
        auto cache = fresh_cache();
        for (std::size_t round = 0; round < 3; ++round) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                EXPECT_EQ(cache->insert_or_assign(keys[i], i % 3 == 0), Stored::inserted);
            }
            expect_index_exact(*cache);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                EXPECT_EQ(cache->lookup(keys[i]), attrs::answer_of(i % 3 == 0));
            }
            std::array<ShapeKey, ShapeCache::pool_capacity> removed{};
            EXPECT_EQ(cache->clear(removed), keys.size());
            expect_index_exact(*cache);
        }
    }
}

TEST(ShapeCacheIndex, AFullPoolAnswersMissesWithoutTheTable) {
    auto cache = fresh_cache();
    const std::vector<ShapeKey> keys = distinct_keys(ShapeCache::pool_capacity);
    for (const ShapeKey& key : keys) {
        cache->insert_or_assign(key, true);
    }
    // A missing key whose index slot another key holds: still absent, and a
    // store of it is refused without disturbing the index.
    const std::uint64_t draws = cache->redraws();
    const ShapeKey twin = index_twin(*cache, keys[7]);
    EXPECT_EQ(cache->lookup(twin), Answer::absent);
    EXPECT_EQ(cache->insert_or_assign(twin, false), Stored::dropped);
    EXPECT_EQ(cache->redraws(), draws);
    EXPECT_EQ(cache->lookup(keys[7]), Answer::yes);
    EXPECT_EQ(cache->insert_or_assign(keys[7], false), Stored::assigned);
    EXPECT_EQ(cache->lookup(keys[7]), Answer::no);
    expect_index_exact(*cache);
}

#if ATTRS_FREE_THREADED

// Readers look up without a lock while a writer, holding the lock as the
// module does, fills, overwrites and clears, reseeding on the way: a reader
// sees each key's one answer or `absent`, never another key's answer.  The
// writer meets the readers every tenth round, with the pool full.  Built
// with ThreadSanitizer, this also shows that no read races a write.
TEST(ShapeCacheFreeThreaded, LockFreeReadersSeeOnlyTrueAnswers) {
    auto cache = fresh_cache();
    std::mutex lock;
    const std::vector<ShapeKey> keys = distinct_keys(ShapeCache::pool_capacity);
    const auto answer_of_key = [](std::size_t i) { return attrs::answer_of(i % 3 != 0); };
    const auto read = [&](std::size_t n) {
        const std::size_t i = n % keys.size();
        const Answer seen = cache->lookup(keys[i]);
        return seen == Answer::absent     ? Seen::miss
               : seen == answer_of_key(i) ? Seen::right
                                          : Seen::wrong;
    };
    const std::uint64_t draws = cache->redraws();
    constexpr std::uint64_t rounds = 300;
    const auto write = [&](const auto& meet) {
        std::array<ShapeKey, ShapeCache::pool_capacity> removed{};
        for (std::uint64_t round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const std::lock_guard<std::mutex> held(lock);
                if (i == keys.size() / 2) {
                    // A key on the index slot of a stored one: reseeds while readers read.
                    cache->insert_or_assign(index_twin(*cache, keys[0]), false);
                }
                cache->insert_or_assign(keys[i], answer_of_key(i) == Answer::yes);
            }
            if (round % 10 == 0) {
                meet();
            }
            const std::lock_guard<std::mutex> held(lock);
            cache->clear(removed);
        }
    };
    const RaceCount count = race_readers(read, write);
    EXPECT_EQ(count.wrong, 0u);
    EXPECT_GT(count.hits, 0u);
    EXPECT_GE(cache->redraws() - draws, rounds) << "every round reseeds at least once";
}

#endif

}  // namespace
