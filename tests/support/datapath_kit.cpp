// SPDX-License-Identifier: MIT
#include "datapath_kit.hpp"
#include "run_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace datapath {

namespace {

// Reads the file as raw bytes; a file that cannot be opened yields an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Comma-separated with no spaces, e.g. {3, 7} gives "3,7"; an empty list gives an empty string.
std::string joinList(const std::vector<uint64_t> &values)
{
    std::string text;
    for (auto v : values) {
        if (!text.empty())
            text += ',';
        text += std::to_string(v);
    }
    return text;
}

}  // namespace

namespace {

testsupport::LaunchOptions loggedTo(const std::vector<std::string> &extraEnv, const std::string &outPath,
                                    const std::string &errPath)
{
    testsupport::LaunchOptions options;
    options.extraEnv = extraEnv;
    // /dev/null as stdin means the program never reads from the test's input.
    options.stdinFile = "/dev/null";
    options.stdoutFile = outPath;
    options.stderrFile = errPath;
    return options;
}

}  // namespace

// The file paths are fixed here, but out() and err() read them at call time, so they return
// whatever the program has written so far.
LoggedProcess::LoggedProcess(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
                             const std::string &outputDir, const std::string &name)
    : testsupport::BackgroundProcess(argv, loggedTo(extraEnv, outputDir + "/" + name + ".out",
                                                    outputDir + "/" + name + ".err")),
      outPath_(outputDir + "/" + name + ".out"), errPath_(outputDir + "/" + name + ".err")
{
}

std::string LoggedProcess::out() const { return slurp(outPath_); }
std::string LoggedProcess::err() const { return slurp(errPath_); }

// Reads the IPv4 table only. The header line is skipped, the local address ends in ":PPPP" in
// uppercase hex (port 5555 gives ":15B3"), and state 01 is ESTABLISHED.
int connectionsEstablished(int port)
{
    int count = 0;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "01" && local.ends_with(wanted))
            ++count;
    }
    return count;
}

// -f turns an HTTP error into a non-zero curl exit. curl's 5 s limit sits inside the 10 s process
// limit.
std::optional<std::string> scrapeMetrics(int port)
{
    testsupport::ProcessOptions options;
    options.timeoutMs = 10000;
    const auto result = testsupport::runProcess(
        {"curl", "-fsS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/metrics"}, options);
    if (result.exitStatus != 0)
        return std::nullopt;
    return result.out;
}

// Matches only a line that starts with the exact series followed by a space, e.g. "x_total"
// matches "x_total 4" but not "x_total_sum 4" or a labelled "x_total{...} 4". The first match
// wins.
std::optional<double> sampleValue(const std::string &exposition, const std::string &series)
{
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

// Each subscriber gets its own inproc monitor address from the counter. The monitor is set up
// before connect so the handshake event cannot be missed. A 20 ms reconnect interval finds a
// publisher that starts later. The empty subscription takes every message, and linger 0 lets close
// return at once.
Subscriber::Subscriber(int port) : context_(1), socket_(context_, zmq::socket_type::sub)
{
    static int monitors = 0;
    const std::string monitorAddress = "inproc://subscriber-monitor-" + std::to_string(++monitors);
    if (zmq_socket_monitor(socket_.handle(), monitorAddress.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED) != 0)
        throw zmq::error_t();
    monitor_ = zmq::socket_t(context_, zmq::socket_type::pair);
    monitor_.connect(monitorAddress);
    socket_.set(zmq::sockopt::reconnect_ivl, 20);
    socket_.set(zmq::sockopt::subscribe, "");
    socket_.set(zmq::sockopt::linger, 0);
    socket_.connect("tcp://127.0.0.1:" + std::to_string(port));
}

bool Subscriber::waitConnected(std::chrono::milliseconds timeout)
{
    // Monitor events arrive as two frames, the event and the address, and both are consumed so the
    // next wait starts clean.
    zmq::pollitem_t item{monitor_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) == 0)
        return false;
    zmq::message_t event, address;
    (void)monitor_.recv(event);
    (void)monitor_.recv(address);
    // The subscription travels right behind the handshake; give the publisher's side a
    // moment to take it in before anything is published.
    struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    return true;
}

std::optional<std::string> Subscriber::receive(std::chrono::milliseconds timeout)
{
    // nullopt on timeout or on a failed recv.
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) == 0)
        return std::nullopt;
    zmq::message_t message;
    if (!socket_.recv(message))
        return std::nullopt;
    return message.to_string();
}

std::vector<std::string> Subscriber::receiveUntilQuiet(std::chrono::milliseconds quiet)
{
    std::vector<std::string> blocks;
    // The quiet period restarts with every block, so this keeps receiving for as long as blocks
    // keep arriving.
    while (auto block = receive(quiet))
        blocks.push_back(std::move(*block));
    return blocks;
}

// The stream is a run of events, each of recordsPerEvent + 1 records of 9 words, with record 0 as
// the header. E.g. with recordsPerEvent 2, eventWords is 27, and index 30 is event 1, record 0,
// word 3, which gives 18. The counter adds the skipped events at or before this one; upper_bound
// needs skippedEvents in ascending order. A data word is sample * 8 + word - 1, e.g. sample 2,
// word 3 gives 18.
uint16_t StreamModel::cleanWord(uint64_t index) const
{
    const uint64_t eventWords = 9 * (recordsPerEvent + 1);
    const uint64_t event = index / eventWords;
    const uint64_t record = index % eventWords / 9;
    const uint64_t word = index % 9;
    if (record == 0) {
        const uint64_t skipped = static_cast<uint64_t>(
            std::upper_bound(skippedEvents.begin(), skippedEvents.end(), event) - skippedEvents.begin());
        const uint32_t counter = static_cast<uint32_t>(1 + event + skipped);
        switch (word) {
        case 0: return eventPackets ? 0x1000 : 0xB000;
        case 1: return static_cast<uint16_t>(counter >> 16);
        case 2: return static_cast<uint16_t>(counter & 0xFFFF);
        case 3: return static_cast<uint16_t>(recordsPerEvent * 9);
        default: return 0;
        }
    }
    const uint64_t sample = record - 1;
    if (word == 0)
        return static_cast<uint16_t>(eventPackets ? 0x2000 + 0x1000 * (sample % 6) : 0xC000 | (sample % 1024));
    return static_cast<uint16_t>(sample * 8 + word - 1);
}

std::string StreamModel::bytes(uint64_t offset, uint64_t size) const
{
    // Each wire word w is mapped to its clean index by stepping past every lost index at or below
    // it. E.g. with lost {3}, w = 3 becomes 4, so word 3 never appears. wrongWords are matched
    // against clean indices and get bit 8 flipped. Words are written low byte first, and the
    // offset is rounded down to a whole word.
    std::vector<uint64_t> lost = lostWords;
    std::sort(lost.begin(), lost.end());
    std::string out;
    out.reserve(size);
    for (uint64_t w = offset / 2; out.size() < size; ++w) {
        uint64_t clean = w;
        for (auto l : lost)
            if (l <= clean)
                ++clean;
        uint16_t value = cleanWord(clean);
        if (std::find(wrongWords.begin(), wrongWords.end(), clean) != wrongWords.end())
            value ^= 0x0100;
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>(value >> 8));
    }
    return out;
}

// Mirrors the model's fields as NAME=value entries, with lists comma-joined, so the board produces
// the same stream that bytes() predicts.
std::vector<std::string> boardSettings(const StreamModel &model)
{
    return {
        std::string("RDOUT_PATTERN=") + (model.eventPackets ? "events" : "testgen"),
        "RDOUT_RECORDS_PER_EVENT=" + std::to_string(model.recordsPerEvent),
        "RDOUT_SKIP_EVENTS=" + joinList(model.skippedEvents),
        "RDOUT_LOSE_WORDS=" + joinList(model.lostWords),
        "RDOUT_WRONG_WORDS=" + joinList(model.wrongWords),
    };
}

// Reads little-endian byte pairs, up to maxWords of them, and ignores a trailing odd byte. "%04x "
// needs 6 of the buffer's 8 bytes.
std::string hexWords(const std::string &block, size_t maxWords)
{
    std::string text;
    char buffer[8];
    for (size_t i = 0; i + 1 < block.size() && i / 2 < maxWords; i += 2) {
        const unsigned word = static_cast<uint8_t>(block[i]) | static_cast<uint8_t>(block[i + 1]) << 8;
        std::snprintf(buffer, sizeof buffer, "%04x ", word);
        text += buffer;
    }
    return text;
}

}  // namespace datapath
