// SPDX-License-Identifier: MIT
// Calendar time for the data files, in 64-bit seconds since the epoch.
//
// On a 32-bit system whose time_t is 32 bits wide (Debian 12 armel), time() and localtime_r()
// stop working in January 2038. The implementation is built with a 64-bit time_t; this
// interface names no time_t, so the rest of the receiver (and the Boost libraries it links,
// built with the 32-bit one) keeps its own ABI.
#pragma once

#include <cstdint>
#include <ctime>

int64_t wallSeconds();

// The broken-down local time of _seconds in the process's time zone (struct tm holds no time_t).
std::tm localCalendarTime(int64_t _seconds);
