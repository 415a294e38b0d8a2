// SPDX-License-Identifier: MIT
// The receiver's parts without the socket: event-packet printing and checking, data file
// naming, rotation and background finishing, and the rate statistics. Time is always passed
// in, never read here, so the rotation rules can be exercised with any clock; main.cpp owns
// the clock and the socket.
#pragma once

#include "event_packets.hpp"
#include "file_names.hpp"
#include "data_files.hpp"
#include "statistics.hpp"
