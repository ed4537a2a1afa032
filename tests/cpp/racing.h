// Lock-free readers racing one writer: the free-threaded layout's tests of
// both cores.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

// What one read saw.
enum class Seen { miss, right, wrong };

struct RaceCount {
    std::size_t hits;   // reads that found an answer
    std::size_t wrong;  // of those, answers that were not the key's own
};

// Runs `write(meet)` on this thread while four readers call `read(n)` for
// n = r, r + 1, ... (each reader from its own start r) until it returns.
// `meet()` returns once every reader has made a whole read since the call:
// on a loaded machine (or under wine) the readers may otherwise get no time
// until the writer is done, and the race never happens.  A writer meets the
// readers where the table is full, so that those reads find answers.
template <typename Read, typename Write>
RaceCount race_readers(Read read, Write write) {
    constexpr int reader_count = 4;
    std::atomic<bool> stop{false};
    std::array<std::atomic<std::size_t>, reader_count> reads{};
    std::atomic<std::size_t> hits{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < reader_count; ++r) {
        readers.emplace_back([&, r] {
            for (std::size_t n = r; !stop.load(std::memory_order_relaxed); ++n) {
                const Seen seen = read(n);
                if (seen != Seen::miss) {
                    hits.fetch_add(1, std::memory_order_relaxed);
                }
                if (seen == Seen::wrong) {
                    wrong.fetch_add(1, std::memory_order_relaxed);
                }
                reads[r].fetch_add(1);
            }
        });
    }
    const auto meet = [&] {
        std::array<std::size_t, reader_count> before{};
        for (int r = 0; r < reader_count; ++r) {
            before[r] = reads[r].load();
        }
        // A read that was under way at the call ends with one more; the
        // next one began after it.
        for (int r = 0; r < reader_count; ++r) {
            while (reads[r].load() < before[r] + 2) {
                std::this_thread::yield();
            }
        }
    };
    write(meet);
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    return RaceCount{hits.load(), wrong.load()};
}
