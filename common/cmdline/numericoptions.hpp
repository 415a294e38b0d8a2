// SPDX-License-Identifier: MIT
// The number options of the hardware tools (addresses, values, slots, masks): a word that is
// not wholly a number is refused before any bus access, instead of being read as 0.
#pragma once

#include <boost/program_options.hpp>

#include <initializer_list>
#include <iostream>
#include <regex>
#include <string>

struct NumericOption {
    const char *option;
    bool hex;
};

// Blanks around the number, a sign and (hexadecimal) a 0x prefix are accepted, as the
// stream conversions the tools use accept them.
inline bool isWholeNumber(const std::string &text, bool hex)
{
    static const std::regex decimalNumber(R"(\s*[+-]?[0-9]+\s*)");
    static const std::regex hexNumber(R"(\s*[+-]?(0[xX])?[0-9a-fA-F]+\s*)");
    return std::regex_match(text, hex ? hexNumber : decimalNumber);
}

// The first of the present options whose text is not a number is named on standard error;
// false then.
inline bool numbersAreWhole(const boost::program_options::variables_map &vm,
                            std::initializer_list<NumericOption> options)
{
    for (const auto &numeric : options) {
        if (!vm.count(numeric.option))
            continue;
        const std::string &text = vm[numeric.option].as<std::string>();
        if (!isWholeNumber(text, numeric.hex)) {
            std::cerr << "error: the argument ('" << text << "') for option '--" << numeric.option
                      << "' is not a " << (numeric.hex ? "hexadecimal" : "decimal") << " number"
                      << std::endl;
            return false;
        }
    }
    return true;
}
