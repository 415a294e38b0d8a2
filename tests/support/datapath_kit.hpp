// SPDX-License-Identifier: MIT
// Helpers for tests of the data path: programs running in the background with their output kept,
// a ZeroMQ subscriber, and an independent model of the simulated board's word stream.
#pragma once

#include "background_process.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace datapath {

// A program in the background with nothing on its standard input and its standard output
// and error in <outputDir>/<name>.out and .err.
class LoggedProcess : public testsupport::BackgroundProcess {
public:
    LoggedProcess(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
                  const std::string &outputDir, const std::string &name);

    std::string out() const;
    std::string err() const;
    std::string outPath() const { return outPath_; }

private:
    std::string outPath_, errPath_;
};

// How many TCP connections to the local `port` are established (receivers connected).
int connectionsEstablished(int port);

// The body of http://127.0.0.1:port/metrics (curl), or nothing when it does not answer 200.
std::optional<std::string> scrapeMetrics(int port);

// The value of the sample written exactly as `series` (name and labels, as the exposition
// has them) in an exposition, or nothing when it has no such line.
std::optional<double> sampleValue(const std::string &exposition, const std::string &series);

// Polls `condition` every few milliseconds until it holds or the timeout passes.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// A SUB socket on tcp://127.0.0.1:port that subscribes to everything.
class Subscriber {
public:
    explicit Subscriber(int port);
    // True once the connection's handshake is done, i.e. the subscription is on its way.
    bool waitConnected(std::chrono::milliseconds timeout);
    // The next message, or nothing after `timeout` of silence.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Every message until `quiet` passes without one.
    std::vector<std::string> receiveUntilQuiet(std::chrono::milliseconds quiet);

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
    zmq::socket_t monitor_;
};

// Fault-free word stream of the simulated board (docs/rdout.md), computed word by word from
// the index alone, so it does not share the board's incremental bookkeeping.
struct StreamModel {
    bool eventPackets = false;
    uint64_t recordsPerEvent = 16;
    std::vector<uint64_t> skippedEvents;
    std::vector<uint64_t> lostWords;   // fault-free indexes left out
    std::vector<uint64_t> wrongWords;  // fault-free indexes with bit 8 flipped

    uint16_t cleanWord(uint64_t index) const;
    // The size of the blocks the board hands out for a configured block size: event packets
    // come whole, test-generator records run on across blocks.
    uint64_t blockBytes(uint64_t configured) const { return eventPackets ? configured / 18 * 18 : configured; }
    // Bytes `offset` to `offset + size` of the stream as the board sends it, faults applied.
    std::string bytes(uint64_t offset, uint64_t size) const;
};

// Environment settings of the simulated board for a stream described by `model`.
std::vector<std::string> boardSettings(const StreamModel &model);

std::string hexWords(const std::string &block, size_t maxWords = 12);

}  // namespace datapath
