// The test-data validator alone over an in-memory stream, beside memcpy of the same bytes
// and the simulated board's own filling of them. The stream comes from the simulated board,
// handed out block by block into one contiguous ring.
//
//   bench_validator BLOCKSIZE BLOCKS     prints "name MB/s" lines
#include "rdout.h"
#include "testdatavalidator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    const double copyRate = bestRate(bytes, [&] {
        for (size_t i = 0; i < count; ++i) {
            std::memcpy(destination.data(), block[i], size);
            asm volatile("" : : "r"(destination.data()) : "memory");
        }
    });
    const double validateRate = bestRate(bytes, [&] {
        TestDataValidator validator;
        for (size_t i = 0; i < count; ++i)
            validator.process(block[i], size);
    });
    const double fillRate = bestRate(bytes, [&] {
        rdout_waitForIrq(1000);
        void *next = nullptr;
        for (size_t i = 0; i < count; ++i)
            rdout_getData(&next);
    });
    std::printf("memcpy %.0f\nvalidator %.0f\nboard_fill %.0f\nboard_fill_first %.0f\n", copyRate, validateRate,
                fillRate, bytes / firstFill / 1e6);
    return 0;
}
