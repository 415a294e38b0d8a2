// SPDX-License-Identifier: MIT
// The options that shape a fresh board, shared by `run` and `start`. A new option is one
// line in the table and one conversion into BoardSetup (board_options.cpp).
#pragma once

#include "virtual_board.hpp"

#include <boost/program_options.hpp>

namespace boardsim {

boost::program_options::options_description boardOptions();

// Throws std::invalid_argument with a message for the user.
BoardSetup boardSetup(const boost::program_options::variables_map &options);

}  // namespace boardsim
