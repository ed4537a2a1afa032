// Lock-free readers racing one writer: the free-threaded layout's tests of
// both cores.
#pragma once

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

// Runs `write()` on this thread while four readers call `read(n)` for
// n = r, r + 1, ... (each reader from its own start r) until it returns.
template <typename Read, typename Write>
RaceCount race_readers(Read read, Write write) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> hits{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            for (std::size_t n = r; !stop.load(std::memory_order_relaxed); ++n) {
                const Seen seen = read(n);
                if (seen != Seen::miss) {
                    hits.fetch_add(1, std::memory_order_relaxed);
                }
                if (seen == Seen::wrong) {
                    wrong.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    write();
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    return RaceCount{hits.load(), wrong.load()};
}
