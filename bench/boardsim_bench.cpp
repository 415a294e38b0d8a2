// SPDX-License-Identifier: MIT
// Register accesses per second through the whole register path of the virtual board:
// libmembridge -> ioctl -> preload -> daemon -> membridge -> hardware model. Run under
// `boardsim run`; every access is one ioctl, as in the programs.
//
// `--idle N` first opens the bus N more times and leaves those files idle: a board that
// serves many open files must serve the busy one as fast as when it is alone.
//
// `--idle-share N PAIRS` measures the rate alone and beside N idle files, in rounds, and
// prints the second as a share of the first.
//
// `--bystander` times each register read of a bystander while another process writes
// 8 MiB to the configuration device in one write, and prints the worst.
//
// `--memory` attacks the board's memory as a careless or hostile client would (big
// requests on files then left idle, a long trace, many trace requests whose answers are
// never read) and prints the board's resident memory afterwards, while the attackers still
// hold their connections. The board is this program's parent (`boardsim run`).
//
// `--reads N` times N register reads alone: the ioctl a status service makes, which costs
// the preload more than a write (its result is copied back into the caller's memory).
//
// `--baseline` measures a reference on the same machine at the same moment: a bare,
// blocking round trip of a request-sized message between two processes over a stream
// socket. The preload waits for the daemon's answer awake for a moment before it sleeps,
// so the register path can beat this reference when the machine has a core to spare.
#include "protocol.h"
#include "smc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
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

int registerReads(long count)
{
    if (smc_open(nullptr) != ERROR_NONE)
        return 1;
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i)
        (void)smc_rd16(0x100);
    report("register reads", count, start);
    smc_close();
    return 0;
}

double accessesPerSecond(long pairs)
{
    const auto start = Clock::now();
    for (long i = 0; i < pairs; ++i) {
        smc_wr16(0x100, static_cast<uint16_t>(i));
        if (smc_rd16(0x100) != static_cast<uint16_t>(i))
            return 0;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return 2 * pairs / elapsed.count();
}

int connectBoard()
{
    const char *path = std::getenv(BOARDSIM_SOCKET_ENV);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path ? path : "", sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// One message to the board on a connection of our own, and its answer's value and text.
bool ask(int fd, uint32_t op, const std::string &payload, int64_t *value, std::string *text = nullptr)
{
    boardsim_msg msg = boardsim_message(op);
    boardsim_reader reader{};
    reader.max_payload = 1u << 20;
    const bool ok = boardsim_send(fd, &msg, payload.data(), static_cast<uint32_t>(payload.size())) == 0 &&
                    boardsim_receive(fd, &reader, nullptr) == 0;
    if (ok && value)
        *value = reader.msg.value;
    if (ok && text)
        text->assign(reader.payload ? reader.payload : "", reader.msg.length);
    boardsim_reader_free(&reader);
    return ok;
}

long boardOpenFiles()
{
    const int fd = connectBoard();
    std::string status;
    int64_t value = 0;
    const bool ok = fd >= 0 && ask(fd, BOARDSIM_CONTROL, "status", &value, &status);
    if (fd >= 0)
        close(fd);
    const size_t at = status.find("open files: ");
    return ok && at != std::string::npos ? std::atol(status.c_str() + at + 12) : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Rounds of the rate alone and beside `idle` open files the board holds (connections of
// our own that opened the bus as the preload would, then stay idle), so that a load that
// drifts meanwhile weighs on both alike; the medians are compared.
int idleShare(long idle, long pairs)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (smc_open(nullptr) != ERROR_NONE)
        return 1;
    accessesPerSecond(pairs / 10);  // warm up
    std::vector<double> alone, beside;
    for (int round = 0; round < 5; ++round) {
        alone.push_back(accessesPerSecond(pairs / 5));
        std::vector<int> held;
        for (long i = 0; i < idle; ++i) {
            int64_t value = -1;
            const int fd = connectBoard();
            if (fd < 0 || !ask(fd, BOARDSIM_OPEN, "smcbus0", &value) || value != 0) {
                std::fprintf(stderr, "cannot hold %ld idle files open\n", idle);
                return 1;
            }
            held.push_back(fd);
        }
        beside.push_back(accessesPerSecond(pairs / 5));
        for (const int fd : held)
            close(fd);
        while (boardOpenFiles() > 1)  // the board has released them
            usleep(10000);
    }
    const double share = median(beside) / median(alone);
    std::printf("register ioctls beside %ld idle files: %.0f per second, %.1f%% of %.0f alone (medians of 5) / "
                "goal: at least 90%%\n",
                idle, median(beside), 100 * share, median(alone));
    smc_close();
    return 0;
}

int bystanderLatency()
{
    const std::string bitstream(8u << 20, '\xff');
    int done[2];
    if (pipe(done) != 0)
        return 1;
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open("/dev/fpga0", O_WRONLY);
        const bool whole = fd >= 0 && write(fd, bitstream.data(), bitstream.size()) == static_cast<ssize_t>(bitstream.size());
        (void)!write(done[1], whole ? "1" : "0", 1);
        close(fd);
        _exit(whole ? 0 : 1);
    }
    close(done[1]);
    fcntl(done[0], F_SETFL, O_NONBLOCK);
    if (smc_open(nullptr) != ERROR_NONE)
        return 1;
    std::vector<double> waits;  // ms
    double worstAt = 0;
    char result = 0;
    const auto start = Clock::now();
    while (read(done[0], &result, 1) != 1) {
        const auto before = Clock::now();
        smc_rd16(0x10);
        const std::chrono::duration<double, std::milli> took = Clock::now() - before;
        if (waits.empty() || took.count() > *std::max_element(waits.begin(), waits.end()))
            worstAt = std::chrono::duration<double>(before - start).count();
        waits.push_back(took.count());
    }
    const std::chrono::duration<double> writing = Clock::now() - start;
    smc_close();
    waitpid(writer, nullptr, 0);
    if (result != '1') {
        std::fprintf(stderr, "the 8 MiB write did not go through\n");
        return 1;
    }
    std::vector<double> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    const double worst = sorted.empty() ? 0 : sorted.back();
    const double p999 = sorted.empty() ? 0 : sorted[sorted.size() * 999 / 1000];
    std::printf("bystander beside an 8 MiB fpga write (%.1f s, %zu reads, 99.9%% within %.1f ms, worst at %.1f s): "
                "worst %.1f ms / goal: under 50 ms\n",
                writing.count(), waits.size(), p999, worstAt, worst);
    return 0;
}

long residentKiB(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

int memoryAttacks()
{
    const pid_t board = getppid();
    std::vector<int> held;
    // Files that once wrote 64 MiB (the bus driver refuses the write; its bytes came all
    // the same), then stay open and idle.
    const std::string big(64u << 20, 'x');
    for (int i = 0; i < 8; ++i) {
        const int fd = open("/dev/smcbus0", O_RDWR);
        if (fd < 0)
            return 1;
        (void)!write(fd, big.data(), big.size());
        held.push_back(fd);
    }
    // A long trace: a register loop traces a line per access.
    if (smc_open(nullptr) != ERROR_NONE)
        return 1;
    for (long i = 0; i < 250000; ++i)
        smc_wr16(0x100, static_cast<uint16_t>(i));
    smc_close();
    // Trace requests whose answers are never read.
    boardsim_msg msg = boardsim_message(BOARDSIM_CONTROL);
    boardsim_msg wire;
    boardsim_encode(&wire, &msg, 5);
    std::string request(reinterpret_cast<const char *>(&wire), sizeof wire);
    request += "trace";
    for (int i = 0; i < 300; ++i) {
        const int fd = connectBoard();
        if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return 1;
        held.push_back(fd);
    }
    usleep(500000);
    std::printf("board memory after the attacks: %.1f MB resident (peak %.1f MB) / goal: under 64 MB\n",
                residentKiB(board, "VmRSS:") / 1024.0, residentKiB(board, "VmHWM:") / 1024.0);
    for (const int fd : held)
        close(fd);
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

// boardsim_bench [--baseline | --idle N | --idle-share N] [PAIRS] | --reads N | --bystander | --memory
int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--reads") == 0)
        return registerReads(std::atol(argv[2]));
    if (argc > 1 && std::strcmp(argv[1], "--bystander") == 0)
        return bystanderLatency();
    if (argc > 1 && std::strcmp(argv[1], "--memory") == 0)
        return memoryAttacks();
    if (argc > 2 && std::strcmp(argv[1], "--idle-share") == 0)
        return idleShare(std::atol(argv[2]), argc > 3 ? std::atol(argv[3]) : 100000);
    const bool baseline = argc > 1 && std::strcmp(argv[1], "--baseline") == 0;
    const bool idle = argc > 2 && std::strcmp(argv[1], "--idle") == 0;
    const int countArg = baseline ? 2 : idle ? 3 : 1;
    const long count = argc > countArg ? std::atol(argv[countArg]) : 100000;
    return baseline ? bareRoundTrips(2 * count) : registerAccesses(count, idle ? std::atol(argv[2]) : 0);
}
