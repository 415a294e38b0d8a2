// SPDX-License-Identifier: MIT
// Simulated acquisition board behind the rdout interface: interrupts at a set rate, a set
// number of ready blocks after each, filled with the test generator's records or with event
// packets, with optional injected faults. Settings come from the environment (docs/rdout.md).
//
// Blocks live in a ring of slots. The publisher never says when ZeroMQ has let go of a block,
// so a slot is refilled only after the whole ring has gone round; the ring is sized far
// beyond the number of messages a PUB socket queues by default.
#include "rdout.h"
#include "stream_generator.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

using rdoutsim::kWordsPerRecord;
using rdoutsim::Pattern;
using rdoutsim::StreamGenerator;

constexpr uint16_t kStaleWord = 0x5A5A;

struct Settings : rdoutsim::StreamSettings {
    double irqRate = 100.0;           // interrupts per second; 0: back to back
    unsigned blocksPerIrq = 4;
    uint64_t blockSize = 4096;        // bytes, even
    uint64_t blockLimit = 0;          // blocks handed out in all; 0: no limit
    uint64_t ringBlocks = 16384;
    uint64_t staleBlocks = 0;
    uint64_t timeoutUnitUs = 1000;
    long openError = 0;
    std::string startFile;
    std::string traceFile;
};

// --- settings ------------------------------------------------------------------------------

bool parseUnsigned(const std::string &text, uint64_t &value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    char *end = nullptr;
    value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool parseList(const std::string &text, std::vector<uint64_t> &values)
{
    values.clear();
    std::istringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        uint64_t value = 0;
        if (!parseUnsigned(item, value))
            return false;
        values.push_back(value);
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return true;
}

// Reads every setting; on a bad one prints which and returns nothing.
std::optional<Settings> readSettings()
{
    Settings s;
    bool ok = true;
    auto complain = [&](const char *name, const char *text) {
        std::fprintf(stderr, "rdout: invalid setting %s=%s\n", name, text);
        ok = false;
    };
    auto number = [&](const char *name, uint64_t &value, uint64_t min, uint64_t max) {
        const char *text = std::getenv(name);
        if (!text)
            return;
        uint64_t v = 0;
        if (!parseUnsigned(text, v) || v < min || v > max)
            complain(name, text);
        else
            value = v;
    };
    auto list = [&](const char *name, std::vector<uint64_t> &values) {
        const char *text = std::getenv(name);
        if (text && !parseList(text, values))
            complain(name, text);
    };

    if (const char *text = std::getenv("RDOUT_IRQ_RATE")) {
        char *end = nullptr;
        const double rate = std::strtod(text, &end);
        if (*text == '\0' || *end != '\0' || !(rate >= 0.0) || rate > 1e9)
            complain("RDOUT_IRQ_RATE", text);
        else
            s.irqRate = rate;
    }
    uint64_t blocksPerIrq = s.blocksPerIrq;
    number("RDOUT_BLOCKS_PER_IRQ", blocksPerIrq, 0, 1u << 20);
    s.blocksPerIrq = static_cast<unsigned>(blocksPerIrq);
    number("RDOUT_BLOCK_SIZE", s.blockSize, 2, 1ull << 30);
    if (s.blockSize % 2 != 0)
        complain("RDOUT_BLOCK_SIZE", std::getenv("RDOUT_BLOCK_SIZE"));
    number("RDOUT_BLOCK_LIMIT", s.blockLimit, 0, std::numeric_limits<uint64_t>::max());
    number("RDOUT_RING_BLOCKS", s.ringBlocks, 1, 1ull << 24);
    number("RDOUT_RECORDS_PER_EVENT", s.recordsPerEvent, 1, 1ull << 24);
    number("RDOUT_STALE_BLOCKS", s.staleBlocks, 0, 1ull << 24);
    number("RDOUT_TIMEOUT_UNIT_US", s.timeoutUnitUs, 1, 1000000);
    if (const char *text = std::getenv("RDOUT_PATTERN")) {
        if (std::strcmp(text, "testgen") == 0)
            s.pattern = Pattern::TestGenerator;
        else if (std::strcmp(text, "events") == 0)
            s.pattern = Pattern::EventPackets;
        else
            complain("RDOUT_PATTERN", text);
    }
    list("RDOUT_LOSE_WORDS", s.lostWords);
    list("RDOUT_WRONG_WORDS", s.wrongWords);
    list("RDOUT_SKIP_EVENTS", s.skippedEvents);
    uint64_t openError = 0;
    number("RDOUT_OPEN_ERROR", openError, 0, 999);
    s.openError = static_cast<long>(openError);
    if (const char *text = std::getenv("RDOUT_START_FILE"))
        s.startFile = text;
    if (const char *text = std::getenv("RDOUT_TRACE"))
        s.traceFile = text;

    if (s.pattern == Pattern::EventPackets && s.blockSize < kWordsPerRecord * 2)
        complain("RDOUT_BLOCK_SIZE", std::getenv("RDOUT_BLOCK_SIZE"));
    // The ring takes address space, not memory. A 32-bit process has 3 GiB of it at most, so
    // there the default ring shrinks to 1.5 GiB: still more slots than a PUB socket queues by
    // default (1000) for blocks up to 1 MiB. A ring asked for by name is never shrunk.
    constexpr uint64_t ringSpace = sizeof(void *) < 8 ? 3ull << 29 : 1ull << 44;
    if (!std::getenv("RDOUT_RING_BLOCKS"))
        s.ringBlocks = std::min(s.ringBlocks, ringSpace / s.blockSize);
    if (ok && s.ringBlocks * s.blockSize > ringSpace)
        complain("RDOUT_RING_BLOCKS", std::getenv("RDOUT_RING_BLOCKS"));
    if (!ok)
        return std::nullopt;
    return s;
}

// --- the board -----------------------------------------------------------------------------

struct Board {
    Settings settings;
    StreamGenerator generator;
    uint8_t *ring = nullptr;
    uint64_t ringBytes = 0;
    uint64_t handedOut = 0;      // blocks handed out so far
    uint64_t ready = 0;          // blocks ready since the last interrupt
    uint64_t staleReady = 0;     // left-overs of an earlier acquisition, handed out first
    bool firstAfterIrq = false;
    void *lastBlock = nullptr;
    bool started = false;        // the start file has been seen
    Clock::time_point nextIrq;
    FILE *trace = nullptr;

    explicit Board(const Settings &s) : settings(s), generator(s, s.blockSize / 2), staleReady(s.staleBlocks) {}

    void log(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!trace)
            return;
        va_list args;
        va_start(args, format);
        std::vfprintf(trace, format, args);
        va_end(args);
        std::fputc('\n', trace);
        std::fflush(trace);
    }

    bool exhausted() const
    {
        return settings.blockLimit != 0 && handedOut + ready + staleReady >= settings.blockLimit;
    }
};

Board *board = nullptr;

Clock::duration timeoutDuration(int timeout, uint64_t unitUs)
{
    return std::chrono::microseconds(static_cast<int64_t>(std::max(timeout, 0)) *
                                     static_cast<int64_t>(unitUs));
}

bool waitForStartFile(Board &b, Clock::time_point deadline)
{
    while (access(b.settings.startFile.c_str(), F_OK) != 0) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    b.started = true;
    b.nextIrq = Clock::now();
    return true;
}

rdout_error_t waitForIrq(Board &b, int timeout)
{
    const auto now = Clock::now();
    const auto deadline = now + timeoutDuration(timeout, b.settings.timeoutUnitUs);
    if (!b.started && !waitForStartFile(b, deadline))
        return RDOUT_ERROR_TIMEOUT;
    if (b.exhausted()) {
        std::this_thread::sleep_until(deadline);
        return RDOUT_ERROR_TIMEOUT;
    }
    if (b.settings.irqRate > 0.0) {
        if (b.nextIrq > deadline) {
            std::this_thread::sleep_until(deadline);
            return RDOUT_ERROR_TIMEOUT;
        }
        std::this_thread::sleep_until(b.nextIrq);
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / b.settings.irqRate));
        // A late reader finds the same number of blocks, not a burst of every missed tick.
        b.nextIrq = std::max(b.nextIrq + period, Clock::now());
    }
    b.ready += b.settings.blocksPerIrq;
    if (b.settings.blockLimit != 0)
        b.ready = std::min(b.ready, b.settings.blockLimit - b.handedOut - b.staleReady);
    b.firstAfterIrq = true;
    return RDOUT_ERROR_NONE;
}

// The words of one block. The acquisition driver hands out event packets whole, so with
// that pattern a block is the largest whole number of packets that fits the block size;
// test-generator records run on across blocks.
uint64_t blockWords(const Settings &s)
{
    const uint64_t words = s.blockSize / 2;
    return s.pattern == Pattern::EventPackets ? words / kWordsPerRecord * kWordsPerRecord : words;
}

unsigned int handOut(Board &b, void **data)
{
    uint8_t *block = b.ring + (b.handedOut % b.settings.ringBlocks) * b.settings.blockSize;
    auto *words = reinterpret_cast<uint16_t *>(block);
    const uint64_t wordCount = blockWords(b.settings);
    if (b.staleReady > 0) {
        std::fill(words, words + wordCount, kStaleWord);
        --b.staleReady;
    } else {
        b.generator.fill(words, wordCount);
        --b.ready;
    }
    ++b.handedOut;
    b.lastBlock = block;
    *data = block;
    return static_cast<unsigned int>(wordCount * 2);
}

unsigned int getData(Board &b, void **data)
{
    const char *previous = *data == nullptr ? "null" : *data == b.lastBlock ? "previous" : "foreign";
    const bool expected = std::strcmp(previous, b.firstAfterIrq ? "null" : "previous") == 0;
    b.firstAfterIrq = false;
    const unsigned int size = b.staleReady == 0 && b.ready == 0 ? 0 : handOut(b, data);
    b.log("getData %s%s %u", previous, expected ? "" : " (unexpected)", size);
    return size;
}

}  // namespace

extern "C" {

rdout_error_t rdout_open(int _device)
{
    if (board)
        return RDOUT_ERROR_NONE;
    auto settings = readSettings();
    if (!settings)
        return RDOUT_ERROR_PARAM;
    if (settings->openError != 0)
        return static_cast<rdout_error_t>(settings->openError);
    if (_device != 0)
        return RDOUT_ERROR_OPENING_DEVICE;

    auto *b = new Board(*settings);
    if (!b->settings.traceFile.empty()) {
        b->trace = std::fopen(b->settings.traceFile.c_str(), "a");
        if (!b->trace) {
            std::fprintf(stderr, "rdout: cannot open trace file %s: %s\n", b->settings.traceFile.c_str(),
                         std::strerror(errno));
            delete b;
            return RDOUT_ERROR_PARAM;
        }
    }
    // Pages are only backed once a block lands in them, so an unused ring costs nothing.
    b->ringBytes = b->settings.ringBlocks * b->settings.blockSize;
    void *ring = mmap(nullptr, b->ringBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (ring == MAP_FAILED) {
        if (b->trace)
            std::fclose(b->trace);
        delete b;
        return RDOUT_ERROR_MMAP_FAILED;
    }
    b->ring = static_cast<uint8_t *>(ring);
    b->started = b->settings.startFile.empty();
    b->nextIrq = Clock::now();
    b->log("open %d", _device);
    board = b;
    return RDOUT_ERROR_NONE;
}

rdout_error_t rdout_clearBuffers(void)
{
    if (!board)
        return RDOUT_ERROR_DEVICE_NOT_OPEN;
    board->log("clearBuffers");
    board->ready = 0;
    board->staleReady = 0;
    return RDOUT_ERROR_NONE;
}

rdout_error_t rdout_waitForIrq(int _timeout)
{
    if (!board)
        return RDOUT_ERROR_DEVICE_NOT_OPEN;
    const rdout_error_t result = waitForIrq(*board, _timeout);
    board->log("waitForIrq %d %d", _timeout, static_cast<int>(result));
    return result;
}

unsigned int rdout_getData(void **_data)
{
    if (!board || !_data)
        return 0;
    return getData(*board, _data);
}

}  // extern "C"
