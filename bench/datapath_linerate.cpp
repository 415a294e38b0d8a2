// Reads feedsink's standard output (one line with the running message count per received
// block) and times the real data path at the receiving end.
//
//   feedsink ... | bench_linerate SIZE SKIP COUNT [PID CHECKPOINT,...]
//       times messages SKIP+1 to SKIP+COUNT and prints "messages seconds MB/s msg/s";
//       with PID, prints the process's resident memory at each checkpoint message count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: bench_linerate SIZE SKIP COUNT [PID CHECKPOINT,...]\n");
        return 2;
    }
    const double size = std::atof(argv[1]);
    const long skip = std::atol(argv[2]);
    const long count = std::atol(argv[3]);
    std::string pid;
    std::vector<long> checkpoints;
    if (argc == 6) {
        pid = argv[4];
        std::istringstream list(argv[5]);
        for (std::string item; std::getline(list, item, ',');)
            checkpoints.push_back(std::atol(item.c_str()));
    }

    char line[256];
    long messages = 0;
    size_t nextCheckpoint = 0;
    Clock::time_point start;
    while (messages < skip + count && std::fgets(line, sizeof line, stdin)) {
        if (line[0] < '0' || line[0] > '9')
            continue;  // file messages and the like
        ++messages;
        if (messages == skip + 1)
            start = Clock::now();
        if (nextCheckpoint < checkpoints.size() && messages == checkpoints[nextCheckpoint]) {
            std::printf("  after %8ld messages: %s\n", messages, memoryOf(pid).c_str());
            std::fflush(stdout);
            ++nextCheckpoint;
        }
    }
    if (messages < skip + count) {
        std::fprintf(stderr, "bench_linerate: only %ld messages arrived\n", messages);
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double timed = static_cast<double>(count - 1);
    if (checkpoints.empty())
        std::printf("%ld %.3f %.1f %.0f\n", count, seconds, timed * size / seconds / 1e6, timed / seconds);
    return 0;
}
