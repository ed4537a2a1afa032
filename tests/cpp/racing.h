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
// n = r, r + 1, ... (each reader from its own start r) until it returns.  The
// writer starts once every reader runs: on a loaded machine (or under wine) a
// thread can take longer to start than the whole write.
template <typename Read, typename Write>
RaceCount race_readers(Read read, Write write) {
    constexpr int reader_count = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<std::size_t> hits{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < reader_count; ++r) {
        readers.emplace_back([&, r] {
            started.fetch_add(1);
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
    while (started.load() < reader_count) {
        std::this_thread::yield();
    }
    write();
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    return RaceCount{hits.load(), wrong.load()};
}
