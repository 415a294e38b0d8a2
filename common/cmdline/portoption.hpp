// SPDX-License-Identifier: MIT
// The TCP port option shared by the publisher and the receiver.
#pragma once

#include <boost/program_options.hpp>

#include <string>

// ZeroMQ takes a port beyond 65535 modulo 65536 and port 0 as "any free port"; either way
// the two ends would miss each other without a word. Used as the option's notifier, so a
// port out of range is an option error like a port that is not a number.
inline void checkPort(int _port)
{
    namespace po = boost::program_options;
    if (_port < 1 || _port > 65535) {
        po::invalid_option_value error(std::to_string(_port));
        error.set_option_name("port");
        error.set_prefix(po::command_line_style::allow_long);
        throw error;
    }
}
