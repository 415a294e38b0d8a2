// SPDX-License-Identifier: MIT
// Reads feedsink's standard output (one line with the running message count per received
// block) and times the real data path at the receiving end.
//
//   feedsink ... | bench_linerate SIZE SKIP COUNT PID [CHECKPOINT,...]
//       reads until SKIP+COUNT count lines arrived or none came for a while, and prints
//       "received seconds MB/s msg/s cpu-s/GB" for the messages after the first SKIP, the
//       processor time being that of feedsink's process PID; with checkpoints, prints the
//       process's resident memory at each of those message counts (and where the stream
//       ended, if before the last) instead.
#include "datapath_receiver.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string memoryOf(const std::string &pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line, rss, hwm;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = line.substr(6);
        if (line.rfind("VmHWM:", 0) == 0)
            hwm = line.substr(6);
    }
    auto trim = [](std::string s) { return s.erase(0, s.find_first_not_of(" \t")); };
    return "resident " + trim(rss) + ", peak " + trim(hwm);
}

// Reads standard input in chunks and hands out whole lines; false once the input ended or
// stayed silent for `_timeoutMs`.
class LineReader {
public:
    bool next(std::string &_line, int _timeoutMs)
    {
        for (;;) {
            const size_t end = pending.find('\n');
            if (end != std::string::npos) {
                _line.assign(pending, 0, end);
                pending.erase(0, end + 1);
                return true;
            }
            pollfd input{0, POLLIN, 0};
            if (poll(&input, 1, _timeoutMs) <= 0)
                return false;
            char chunk[4096];
            const ssize_t got = read(0, chunk, sizeof chunk);
            if (got <= 0)
                return false;
            pending.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    std::string pending;
};

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: bench_linerate SIZE SKIP COUNT PID [CHECKPOINT,...]\n");
        return 2;
    }
    const double size = std::atof(argv[1]);
    const long skip = std::atol(argv[2]);
    const long count = std::atol(argv[3]);
    const std::string pid = argv[4];
    std::vector<long> checkpoints;
    if (argc == 6) {
        std::istringstream list(argv[5]);
        for (std::string item; std::getline(list, item, ',');)
            checkpoints.push_back(std::atol(item.c_str()));
    }

    datapath_bench::ReceiverWindow window(pid, size, skip);
    LineReader input;
    size_t nextCheckpoint = 0;
    std::string line;
    // The first message may take a while: the receiver connects, the board warms up.
    int timeoutMs = 30000;
    while (window.count() < skip + count && input.next(line, timeoutMs)) {
        if (line.empty() || line[0] < '0' || line[0] > '9')
            continue;  // file messages and the like
        timeoutMs = datapath_bench::streamEndMilliseconds;
        window.arrived();
        if (nextCheckpoint < checkpoints.size() && window.count() == checkpoints[nextCheckpoint]) {
            std::printf("  after %8ld messages: %s\n", window.count(), memoryOf(pid).c_str());
            std::fflush(stdout);
            ++nextCheckpoint;
        }
    }
    window.ended();
    if (!checkpoints.empty()) {
        // Blocks lost on the way leave the last checkpoints unreached: show where it ended.
        if (nextCheckpoint < checkpoints.size())
            std::printf("  after %8ld messages: %s (the stream ended)\n", window.count(), memoryOf(pid).c_str());
        return 0;
    }
    if (!window.print()) {
        std::fprintf(stderr, "bench_linerate: only %ld messages arrived\n", window.count());
        return 1;
    }
    return 0;
}
