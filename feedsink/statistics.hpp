// SPDX-License-Identifier: MIT
// The receiver's rate statistics, from times passed in.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <iostream>

inline int64_t microsecondsBetween(const timeval &_from, const timeval &_to)
{
    return (static_cast<int64_t>(_to.tv_sec) - _from.tv_sec) * 1000000 + (_to.tv_usec - _from.tv_usec);
}

// Adds up the per-block packet counts and prints one line once more than ten seconds have
// passed since the interval began; the line shows the true length of its interval.
class DebugStatistics {
public:
    explicit DebugStatistics(const timeval &_start) : time_old(_start) {}

    int okCounter = 0;
    int errorCounter = 0;
    timeval time_old;
    int64_t delta_us = 0;  // 64 bits: a quiet stream may leave hours between two blocks

    void update(int _okEvents, int _errorEvents, const timeval &_time_new)
    {
        okCounter += _okEvents;
        errorCounter += _errorEvents;
        delta_us = microsecondsBetween(time_old, _time_new);
        if (delta_us <= 10000000)
            return;
        const double rate = okCounter * 1000000.0 / static_cast<double>(delta_us);
        std::cout << "delta: " << delta_us << " , events: " << okCounter << " ok / " << errorCounter
                  << " errors, rate: " << rate << " Hz == " << 1000000000.0 / rate << "ns\n";
        okCounter = 0;
        errorCounter = 0;
        time_old = _time_new;
    }
};
