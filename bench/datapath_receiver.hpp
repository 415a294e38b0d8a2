// SPDX-License-Identifier: MIT
// What the data path benchmark takes from a receiver, the same way for the plain ZeroMQ
// subscriber and for feedsink: messages after a warm-up are timed from the first of them to
// the last one that arrived, and the receiver's processor time is read at the same moments.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace datapath_bench {

using Clock = std::chrono::steady_clock;

// A stream that has been silent this long has ended (the publisher hands out a set number).
constexpr int streamEndMilliseconds = 3000;

// Of a process so far, summed over its threads: the time it ran, which is the exact total
// its rusage splits into user and system time (the stat file shows that split only in whole
// clock ticks, too coarse for a second of traffic), and the time it was ready to run but
// waited for a processor that other processes held.
struct ProcessorTime {
    double ran = 0;
    double waited = 0;
};

inline ProcessorTime processorTimeOf(const std::string &_pid)
{
    ProcessorTime time;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + _pid + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long ranNs = 0, waitedNs = 0;
        if (schedstat >> ranNs >> waitedNs) {
            time.ran += static_cast<double>(ranNs) / 1e9;
            time.waited += static_cast<double>(waitedNs) / 1e9;
        }
    }
    return time;
}

// Counts arrivals and keeps the time of the first timed one and of the last. The processor
// time is read when the window opens and once the stream has ended: a receiver with nothing
// to receive uses none, and reading it per message would cost the shared cores more than a
// small receiver's own work.
class ReceiverWindow {
public:
    ReceiverWindow(std::string _pid, double _size, long _skip) : pid(std::move(_pid)), size(_size), skip(_skip) {}

    void arrived()
    {
        ++received;
        if (received < skip + 1)
            return;
        last = Clock::now();
        if (received == skip + 1) {
            first = last;
            firstCpu = processorTimeOf(pid);
        }
    }

    long count() const { return received; }

    // Once no further message will come.
    void ended() { lastCpu = processorTimeOf(pid); }

    // "received seconds MB/s messages/s cpu-seconds-per-GB waited-share", the last being the
    // share of the span the receiver's threads spent waiting for a processor (summed, so two
    // threads can reach 2); false when too few arrived to time.
    bool print() const
    {
        if (received < skip + 2)
            return false;
        const double seconds = std::chrono::duration<double>(last - first).count();
        const double messages = static_cast<double>(received - skip - 1);
        const double bytes = messages * size;
        std::printf("%ld %.3f %.1f %.0f %.3f %.2f\n", received, seconds, bytes / seconds / 1e6, messages / seconds,
                    (lastCpu.ran - firstCpu.ran) / (bytes / 1e9), (lastCpu.waited - firstCpu.waited) / seconds);
        return true;
    }

private:
    const std::string pid;
    const double size;
    const long skip;
    long received = 0;
    Clock::time_point first, last;
    ProcessorTime firstCpu, lastCpu;
};

}  // namespace datapath_bench
