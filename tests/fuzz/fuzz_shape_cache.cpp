// libFuzzer harness for the shape cache core: runs the operations that the
// fuzzer's bytes choose, on keys that it chooses, and checks every answer
// against a std::map that holds what the cache promises.  Keys come from a
// small palette that the input grows: raw addresses, neighbours that differ
// in one low or one high bit, and twins that share a stored key's index slot
// (under whatever seed the index has then) or its start slot in the table, so
// that reseeding and probing are reached on purpose rather than by luck.
// Built once per layout of the cache: the standard builds' and the
// free-threaded ones'.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "shape_cache.h"

namespace {

using attrs::Answer;
using attrs::ShapeCache;
using attrs::ShapeKey;
using attrs::Stored;

using Model = std::map<std::pair<std::uintptr_t, std::uintptr_t>, bool>;

constexpr std::size_t palette_size = 32;

void check(bool holds) {
    if (!holds) {
        std::abort();  // libFuzzer keeps the input that got here
    }
}

Model::key_type model_key(ShapeKey key) { return {key.type, key.shape}; }

Answer model_answer(const Model& model, ShapeKey key) {
    const auto found = model.find(model_key(key));
    return found == model.end() ? Answer::absent : attrs::answer_of(found->second);
}

// A key after `from` (stepping its shape) that `same` says belongs with it.
template <typename Same>
ShapeKey twin_of(ShapeKey from, Same same) {
    ShapeKey other = from;
    do {
        other.shape += 16;
    } while (!same(other));
    return other;
}

// Adds a key to the palette, made the way the input says.
void grow_palette(FuzzedDataProvider& input, const ShapeCache& cache,
                  std::vector<ShapeKey>& palette) {
    const ShapeKey base =
        palette.empty() ? ShapeKey{0x7f0000001000, 0x7f0000800000}
                        : palette[input.ConsumeIntegralInRange<std::size_t>(0, palette.size() - 1)];
    ShapeKey key = base;
    std::uintptr_t& word = input.ConsumeBool() ? key.type : key.shape;
    switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0:
        key = {input.ConsumeIntegral<std::uintptr_t>(), input.ConsumeIntegral<std::uintptr_t>()};
        break;
    case 1:
        word ^= std::uintptr_t{1} << input.ConsumeIntegralInRange(0, 15);
        break;
    case 2:
        word ^= std::uintptr_t{1} << input.ConsumeIntegralInRange(40, 63);
        break;
    case 3:
        key = twin_of(base, [&](ShapeKey k) { return cache.index_of(k) == cache.index_of(base); });
        break;
    default:
        key = twin_of(base, [&](ShapeKey k) {
            return (attrs::shape_key_hash(k) & ShapeCache::mask) ==
                   (attrs::shape_key_hash(base) & ShapeCache::mask);
        });
        break;
    }
    if (palette.size() < palette_size) {
        palette.push_back(key);
    } else {
        palette[input.ConsumeIntegralInRange<std::size_t>(0, palette_size - 1)] = key;
    }
}

void insert_or_assign(ShapeCache& cache, Model& model, ShapeKey key, bool result) {
    const bool stored = model.contains(model_key(key));
    const bool room = model.size() < ShapeCache::pool_capacity;
    const Stored done = cache.insert_or_assign(key, result);
    if (stored) {
        check(done == Stored::assigned);
    } else if (!room) {
        check(done == Stored::dropped);
    } else {
        // Dropped with room left only when no index seed separates the keys.
        check(done == Stored::inserted || done == Stored::dropped);
    }
    if (done != Stored::dropped) {
        model[model_key(key)] = result;
    }
    check(cache.lookup(key) == model_answer(model, key));
}

// Every key of the model answers as the model says, and the size agrees.
void check_everything(const ShapeCache& cache, const Model& model) {
    check(cache.size() == model.size());
    for (const auto& [key, result] : model) {
        check(cache.lookup({key.first, key.second}) == attrs::answer_of(result));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto cache = std::make_unique<ShapeCache>();
    Model model;
    std::vector<ShapeKey> palette;
    grow_palette(input, *cache, palette);

    while (input.remaining_bytes() > 0) {
        const ShapeKey key =
            palette[input.ConsumeIntegralInRange<std::size_t>(0, palette.size() - 1)];
        switch (input.ConsumeIntegralInRange(0, 6)) {
        case 0:
            grow_palette(input, *cache, palette);
            break;
        case 1:
            insert_or_assign(*cache, model, key, input.ConsumeBool());
            break;
        case 2:
            check(cache->lookup(key) == model_answer(model, key));
            break;
        case 3:
            check(cache->would_store(key) ==
                  (model.contains(model_key(key)) || model.size() < ShapeCache::pool_capacity));
            break;
        case 4: {
            std::array<ShapeKey, ShapeCache::pool_capacity> removed;
            const std::size_t count = cache->clear(removed);
            check(count == model.size());
            std::sort(removed.begin(), removed.begin() + count,
                      [](ShapeKey a, ShapeKey b) { return model_key(a) < model_key(b); });
            std::size_t i = 0;
            for (const auto& entry : model) {
                check(model_key(removed[i++]) == entry.first);
            }
            model.clear();
            break;
        }
        case 5: {
            // A run of keys one shape apart, as tuples made in a row lie: the
            // quick way to a full pool.
            const int run = input.ConsumeIntegralInRange(1, 80);
            for (int i = 0; i < run; ++i) {
                insert_or_assign(*cache, model, {key.type, key.shape + 16 * i}, i % 3 != 0);
            }
            break;
        }
        default:
            check_everything(*cache, model);
            break;
        }
        check(cache->size() == model.size());
    }
    check_everything(*cache, model);
    return 0;
}
