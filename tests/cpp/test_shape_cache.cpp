// Unit tests of the shape cache core: what Python code cannot observe.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "shape_cache.h"

namespace {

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

// The cache is 4 KiB; keep it off the test's stack frame.
std::unique_ptr<ShapeCache> fresh_cache() { return std::make_unique<ShapeCache>(); }

TEST(ShapeCache, StartsEmpty) {
    auto cache = fresh_cache();
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_FALSE(cache->lookup({0x0, 0x0}).has_value());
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
        EXPECT_EQ(cache->lookup(keys[i]), std::optional<bool>(i % 2 == 0));
    }
    EXPECT_EQ(slots[2].state, attrs::slot_empty);
    // A missing key with the same start is absent.
    EXPECT_FALSE(cache->lookup(keys_starting_at(ShapeCache::slot_count - 1, 4)[3]));
}

TEST(ShapeCache, OverwritesAnswerInPlace) {
    auto cache = fresh_cache();
    const ShapeKey key{0x1000, 0x2000};
    EXPECT_EQ(cache->insert_or_assign(key, false), Stored::inserted);
    EXPECT_EQ(cache->insert_or_assign(key, true), Stored::assigned);
    EXPECT_EQ(cache->lookup(key), std::optional<bool>(true));
    EXPECT_EQ(cache->size(), 1u);
}

TEST(ShapeCache, KeysDifferByEitherWord) {
    auto cache = fresh_cache();
    cache->insert_or_assign({0x1000, 0x2000}, true);
    EXPECT_FALSE(cache->lookup({0x1000, 0x2010}));
    EXPECT_FALSE(cache->lookup({0x1010, 0x2000}));
    EXPECT_FALSE(cache->lookup({0x2000, 0x1000}));
}

TEST(ShapeCache, FullPoolRefusesNewKeysButOverwritesStoredOnes) {
    auto cache = fresh_cache();
    const std::vector<ShapeKey> keys = distinct_keys(ShapeCache::pool_capacity + 1);
    for (std::size_t i = 0; i < ShapeCache::pool_capacity; ++i) {
        EXPECT_EQ(cache->insert_or_assign(keys[i], false), Stored::inserted);
    }
    EXPECT_EQ(cache->size(), ShapeCache::pool_capacity);

    const ShapeKey extra = keys.back();
    EXPECT_EQ(cache->insert_or_assign(extra, true), Stored::dropped);
    EXPECT_FALSE(cache->lookup(extra).has_value());
    EXPECT_EQ(cache->size(), ShapeCache::pool_capacity);

    EXPECT_EQ(cache->insert_or_assign(keys[5], true), Stored::assigned);
    for (std::size_t i = 0; i < ShapeCache::pool_capacity; ++i) {
        EXPECT_EQ(cache->lookup(keys[i]), std::optional<bool>(i == 5)) << i;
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
        EXPECT_FALSE(cache->lookup(key).has_value());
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

// `count` distinct keys whose cheap hash agrees on the bits that `bits_of` takes.
template <typename Bits>
std::vector<ShapeKey> keys_sharing(Bits bits_of, std::size_t count) {
    std::vector<ShapeKey> keys{{0x5000, 0x10000}};
    const auto wanted = bits_of(attrs::shape_key_quick_hash(keys[0]));
    for (std::uintptr_t shape = 0x10010; keys.size() < count; shape += 16) {
        const ShapeKey key{0x5000, shape};
        if (bits_of(attrs::shape_key_quick_hash(key)) == wanted) {
            keys.push_back(key);
        }
    }
    return keys;
}

std::uint64_t memo_bits_of(std::uint64_t quick) {
    return quick >> (64 - ShapeCache::memo_bits);
}

std::uint64_t filter_and_memo_bits_of(std::uint64_t quick) {
    return quick >> (64 - ShapeCache::memo_bits - ShapeCache::filter_bits);
}

TEST(ShapeCacheMemo, AnEmptyMemoEntryMatchesNoKey) {
    auto cache = fresh_cache();
    // A zeroed memo entry holds the key {0, 0}; it must not read as an answer.
    EXPECT_FALSE(cache->lookup({0x0, 0x0}).has_value());
    cache->insert_or_assign({0x0, 0x0}, true);
    EXPECT_EQ(cache->lookup({0x0, 0x0}), std::optional<bool>(true));
}

TEST(ShapeCacheMemo, FollowsEveryOverwriteAndClear) {
    auto cache = fresh_cache();
    const ShapeKey key{0x1000, 0x2000};
    cache->insert_or_assign(key, false);
    EXPECT_EQ(cache->lookup(key), std::optional<bool>(false));
    EXPECT_EQ(cache->lookup(key), std::optional<bool>(false));  // now from the memo
    EXPECT_EQ(cache->insert_or_assign(key, true), Stored::assigned);
    EXPECT_EQ(cache->lookup(key), std::optional<bool>(true));

    std::array<ShapeKey, ShapeCache::pool_capacity> removed{};
    cache->clear(removed);
    EXPECT_FALSE(cache->lookup(key).has_value());
    cache->insert_or_assign(key, false);
    EXPECT_EQ(cache->lookup(key), std::optional<bool>(false));
}

TEST(ShapeCacheMemo, KeysSharingAMemoEntryTakeTurns) {
    auto cache = fresh_cache();
    const std::vector<ShapeKey> keys = keys_sharing(memo_bits_of, 3);
    cache->insert_or_assign(keys[0], true);
    cache->insert_or_assign(keys[1], false);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(cache->lookup(keys[0]), std::optional<bool>(true));
        EXPECT_EQ(cache->lookup(keys[1]), std::optional<bool>(false));
        EXPECT_FALSE(cache->lookup(keys[2]).has_value());
    }
    // Overwriting a key whose memo entry another key took still lands.
    cache->lookup(keys[0]);
    EXPECT_EQ(cache->insert_or_assign(keys[1], true), Stored::assigned);
    EXPECT_EQ(cache->lookup(keys[1]), std::optional<bool>(true));
    EXPECT_EQ(cache->lookup(keys[0]), std::optional<bool>(true));
}

TEST(ShapeCacheFilter, ASharedBitIsNoFalseAnswer) {
    auto cache = fresh_cache();
    // Same memo entry and same filter bit: only the table can tell them apart.
    const std::vector<ShapeKey> keys = keys_sharing(filter_and_memo_bits_of, 2);
    cache->insert_or_assign(keys[0], true);
    EXPECT_FALSE(cache->lookup(keys[1]).has_value());

    // With the pool full, a key behind a set bit is still refused, and a key
    // behind a clear bit too; the stored key keeps being overwritable.
    for (const ShapeKey& key : distinct_keys(ShapeCache::pool_capacity - 1, 0x9000)) {
        cache->insert_or_assign(key, false);
    }
    EXPECT_EQ(cache->insert_or_assign(keys[1], true), Stored::dropped);
    EXPECT_FALSE(cache->lookup(keys[1]).has_value());
    EXPECT_EQ(cache->insert_or_assign(keys[0], false), Stored::assigned);
    EXPECT_EQ(cache->lookup(keys[0]), std::optional<bool>(false));
}

}  // namespace
