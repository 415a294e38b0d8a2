// SPDX-License-Identifier: MIT
// The number options of the hardware tools (addresses, values, slots, masks): a word that is
// not wholly a number is refused before any bus access, instead of being read as 0.
#pragma once

#include <boost/program_options.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

enum class NumberBase { decimal, hexadecimal };

// The number a word holds, or nothing when the word is not wholly a number in that base.
// Blanks around the number, a sign and (hexadecimal) a 0x prefix are taken. Operators type
// addresses and values as they read them in the FPGA docs: a typo must never become
// register 0 or the value 0. A number beyond 32 bits gives the nearest limit.
std::optional<int32_t> parseNumber(std::string_view text, NumberBase base);

struct NumberOption {
    const char *option;
    NumberBase base;
    int32_t *value;  // set when the option is present and its word a number
};

// Converts each present option in turn. The first whose word is not a number is named on
// standard error, and false returned; nothing of the later options is converted then.
bool readNumberOptions(const boost::program_options::variables_map &vm, std::initializer_list<NumberOption> options);
