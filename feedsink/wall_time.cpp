// SPDX-License-Identifier: MIT
// Built with _TIME_BITS=64 (see CMakeLists.txt): the C library's 64-bit time calls.
#include "wall_time.hpp"

static_assert(sizeof(time_t) == 8, "wall_time.cpp needs a 64-bit time_t");

int64_t wallSeconds()
{
    return time(nullptr);
}

std::tm localCalendarTime(int64_t _seconds)
{
    const time_t seconds = _seconds;
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}
