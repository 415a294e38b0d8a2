// Register accesses per second through the whole register path of the virtual board:
// libmembridge -> ioctl -> preload -> daemon -> membridge -> hardware model. Run under
// `boardsim run`; every access is one ioctl, as in the programs.
//
// `--idle N` first opens the bus N more times and leaves those files idle: a board that
// serves many open files must serve the busy one as fast as when it is alone.
//
// `--baseline` measures a reference on the same machine at the same moment: a bare,
// blocking round trip of a request-sized message between two processes over a stream
// socket. The preload waits for the daemon's answer awake for a moment before it sleeps,
// so the register path can beat this reference when the machine has a core to spare.
#include "smc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void report(const char *what, long count, Clock::time_point start)
{
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    std::printf("%-28s %8ld in %5.2f s: %7.0f per second\n", what, count, elapsed.count(), count / elapsed.count());
}

// Opens the bus `count` times; the files stay open until the process ends.
bool openIdleFiles(long count)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (long i = 0; i < count; ++i) {
        if (open("/dev/smcbus0", O_RDONLY) < 0) {
            std::fprintf(stderr, "cannot hold %ld idle files open: %s\n", count, std::strerror(errno));
            return false;
        }
    }
    return true;
}

int registerAccesses(long pairs, long idle)
{
    if (!openIdleFiles(idle) || smc_open(nullptr) != ERROR_NONE)
        return 1;
    const auto start = Clock::now();
    for (long i = 0; i < pairs; ++i) {
        smc_wr16(0x100, static_cast<uint16_t>(i));
        if (smc_rd16(0x100) != static_cast<uint16_t>(i)) {
            std::fprintf(stderr, "read back the wrong value at access %ld\n", 2 * i + 1);
            return 1;
        }
    }
    char what[64];
    std::snprintf(what, sizeof what, "register ioctls, %ld idle", idle);
    report(what, 2 * pairs, start);
    smc_close();
    return 0;
}

int bareRoundTrips(long count)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 1;
    char message[64] = {};
    const pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        while (recv(pair[1], message, sizeof message, 0) > 0)
            send(pair[1], message, 56, 0);
        _exit(0);
    }
    close(pair[1]);
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        send(pair[0], message, 56, 0);
        recv(pair[0], message, sizeof message, 0);
    }
    report("bare socket round trips", count, start);
    close(pair[0]);
    waitpid(echo, nullptr, 0);
    return 0;
}

}  // namespace

// boardsim_bench [--baseline | --idle N] [PAIRS]
int main(int argc, char **argv)
{
    const bool baseline = argc > 1 && std::strcmp(argv[1], "--baseline") == 0;
    const bool idle = argc > 2 && std::strcmp(argv[1], "--idle") == 0;
    const int countArg = baseline ? 2 : idle ? 3 : 1;
    const long count = argc > countArg ? std::atol(argv[countArg]) : 100000;
    return baseline ? bareRoundTrips(2 * count) : registerAccesses(count, idle ? std::atol(argv[2]) : 0);
}
