// SPDX-License-Identifier: MIT
// The test-data validator alone over an in-memory stream, beside memcpy of the same bytes
// and the simulated board's own filling of them. The stream comes from the simulated board,
// handed out block by block into one contiguous ring. Validator and memcpy are timed twice:
// on blocks already in the cache, as a receiver finds a block that has just arrived, and
// streaming through the whole ring from memory.
//
//   bench_validator BLOCKSIZE BLOCKS     prints "name MB/s" lines
#include "rdout.h"
#include "testdatavalidator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename Pass>
double bestRate(double bytes, Pass pass)
{
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        pass();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, bytes / seconds / 1e6);
    }
    return best;
}

// Block by block, each read once untimed (`warm`) first so that only the pass over a block
// already in the cache is timed; `start` begins each of three rounds over all blocks. The
// rate is that of the median block: on shared cores a pass that lost the processor to
// another process would otherwise count its wait as work.
template <typename Start, typename Warm, typename Pass>
double medianCachedRate(double blockBytes, size_t count, Start start, Warm warm, Pass pass)
{
    std::vector<double> seconds;
    for (int round = 0; round < 3; ++round) {
        start();
        for (size_t i = 0; i < count; ++i) {
            warm(i);
            const auto passStart = Clock::now();
            pass(i);
            seconds.push_back(std::chrono::duration<double>(Clock::now() - passStart).count());
        }
    }
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    return blockBytes / seconds[seconds.size() / 2] / 1e6;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_validator BLOCKSIZE BLOCKS\n");
        return 2;
    }
    const std::string blockSize = argv[1];
    const std::string blocks = argv[2];
    const size_t size = std::strtoul(argv[1], nullptr, 10);
    const size_t count = std::strtoul(argv[2], nullptr, 10);
    setenv("RDOUT_IRQ_RATE", "0", 1);
    setenv("RDOUT_BLOCK_SIZE", blockSize.c_str(), 1);
    setenv("RDOUT_BLOCKS_PER_IRQ", blocks.c_str(), 1);
    setenv("RDOUT_RING_BLOCKS", blocks.c_str(), 1);
    if (rdout_open(0) != RDOUT_ERROR_NONE || rdout_waitForIrq(1000) != RDOUT_ERROR_NONE)
        return 1;

    // First round: the ring's pages are touched here, not in the timed rounds.
    std::vector<const char *> block(count);
    const auto fillStart = Clock::now();
    void *data = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (rdout_getData(&data) != size)
            return 1;
        block[i] = static_cast<const char *>(data);
    }
    const double firstFill = std::chrono::duration<double>(Clock::now() - fillStart).count();
    const double bytes = static_cast<double>(size) * count;

    std::vector<char> destination(size);
    auto copy = [&](size_t i) {
        std::memcpy(destination.data(), block[i], size);
        asm volatile("" : : "r"(destination.data()) : "memory");
    };
    // A fresh validator for each round, as the stream starts again.
    std::unique_ptr<TestDataValidator> validator;
    auto newValidator = [&] { validator = std::make_unique<TestDataValidator>(); };
    auto validate = [&](size_t i) { validator->process(block[i], size); };

    const double cachedCopyRate = medianCachedRate(static_cast<double>(size), count, [] {}, copy, copy);
    const double cachedValidateRate = medianCachedRate(static_cast<double>(size), count, newValidator, copy, validate);
    const double copyRate = bestRate(bytes, [&] {
        for (size_t i = 0; i < count; ++i)
            copy(i);
    });
    const double validateRate = bestRate(bytes, [&] {
        newValidator();
        for (size_t i = 0; i < count; ++i)
            validate(i);
    });
    const double fillRate = bestRate(bytes, [&] {
        rdout_waitForIrq(1000);
        void *next = nullptr;
        for (size_t i = 0; i < count; ++i)
            rdout_getData(&next);
    });
    std::printf("memcpy_cached %.0f\nvalidator_cached %.0f\nmemcpy %.0f\nvalidator %.0f\nboard_fill %.0f\n"
                "board_fill_first %.0f\n",
                cachedCopyRate, cachedValidateRate, copyRate, validateRate, fillRate, bytes / firstFill / 1e6);
    return 0;
}
