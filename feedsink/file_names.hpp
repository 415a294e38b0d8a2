// SPDX-License-Identifier: MIT
// Names of the receiver's data files, from a time passed in (never read here), so that
// any clock can be used to exercise them.
#pragma once

#include "wall_time.hpp"

#include <cstdint>
#include <ctime>
#include <string>

constexpr int oneDay = 86400;

inline std::string getTimeString(const struct tm *_time)
{
    char buffer[100];
    const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", _time);
    return std::string(buffer, length);
}

// In the process's local time zone.
inline std::string getTimeString(int64_t _time)
{
    const std::tm local = localCalendarTime(_time);
    return getTimeString(&local);
}

// Seconds since the epoch in decimal, 64 bits wide so that names stay right after
// January 2038 where time_t is 32 bits wide.
inline std::string getTimeStringUTC(int64_t _time)
{
    return std::to_string(_time);
}

// The first end of a day file: the UTC midnight that ends the current UTC day, plus the
// offset (reduced to one day; negative counts as 0). It never falls on the current day.
inline int64_t getNextDayTime(int _newFileTimeOffset, int64_t _rawtime_now)
{
    const int offset = _newFileTimeOffset < 0 ? 0 : _newFileTimeOffset % oneDay;
    int64_t day = _rawtime_now / oneDay;
    if (_rawtime_now % oneDay < 0)
        --day;  // round toward the earlier midnight before 1970 as well
    return (day + 1) * oneDay + offset;
}

// The prefix is used as given: a directory needs its trailing "/".
inline std::string getPath(int64_t _time, const std::string &_newFilePath)
{
    return _newFilePath + "eventData_" + getTimeStringUTC(_time) + "_" + getTimeString(_time) + ".bin";
}
