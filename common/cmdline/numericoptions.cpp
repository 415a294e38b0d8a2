// SPDX-License-Identifier: MIT
#include "numericoptions.hpp"

#include <cctype>
#include <charconv>
#include <iostream>
#include <limits>
#include <string>

namespace {

bool isBlank(char c)
{
    // The cast keeps a byte above 127 from reaching isspace as a negative value, which the C
    // library does not accept.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<int32_t> parseNumber(std::string_view text, NumberBase base)
{
    // Blanks are trimmed from both ends, so " 12 " reads as 12; a word of blanks only ends up
    // empty and is refused below.
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    // Only one sign is taken: "--5" leaves "-5", and from_chars refuses a sign for an unsigned
    // type.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const bool hex = base == NumberBase::hexadecimal;
    // "0x" alone is no number, but "0x0" is one and so is "0" (a prefix needs digits after it).
    if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty())
        return std::nullopt;
    uint64_t magnitude = 0;
    // An out-of-range result still moves end past all the digits, so the end check above it only
    // refuses stray characters.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, hex ? 16 : 10);
    if (end != text.data() + text.size() || (error != std::errc() && error != std::errc::result_out_of_range))
        return std::nullopt;
    // Beyond the range: the nearest limit, as a stream conversion gives it.
    constexpr uint64_t maxMagnitude = std::numeric_limits<int32_t>::max();
    // The negative side allows one more: "-2147483648" gives the minimum exactly, while
    // "2147483648" is clamped to the maximum.
    if (error == std::errc::result_out_of_range || magnitude > maxMagnitude + (negative ? 1 : 0))
        return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    // Negating in 64 bits keeps the minimum's magnitude from overflowing int32_t.
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
}

bool readNumberOptions(const boost::program_options::variables_map &vm, std::initializer_list<NumberOption> options)
{
    for (const auto &number : options) {
        // An absent option leaves its target value untouched.
        if (!vm.count(number.option))
            continue;
        const std::string &text = vm[number.option].as<std::string>();
        const auto value = parseNumber(text, number.base);
        if (!value) {
            std::cerr << "error: the argument ('" << text << "') for option '--" << number.option << "' is not a "
                      << (number.base == NumberBase::hexadecimal ? "hexadecimal" : "decimal") << " number" << std::endl;
            return false;
        }
        *number.value = *value;
    }
    return true;
}
