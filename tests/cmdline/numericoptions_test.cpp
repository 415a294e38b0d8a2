// SPDX-License-Identifier: MIT
// The number words of the hardware tools: which words are numbers, and which numbers they are.
#include "numericoptions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace po = boost::program_options;

constexpr auto dec = NumberBase::decimal;
constexpr auto hex = NumberBase::hexadecimal;
// The clamping limits: text beyond 32 bits converts to the nearer of these, so "2147483648" gives
// int32Max and never a wrapped negative.
constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();

// One parse case: its test name, the text handed to parseNumber, the base the text is read in, and
// the expected number, or std::nullopt where the text must be refused.
struct NumberCase {
    const char *name;
    std::string text;
    NumberBase base;
    std::optional<int32_t> number;
};

// googletest finds this PrintTo for a failing parameter; printing only the name keeps the message
// short instead of dumping the struct's bytes.
void PrintTo(const NumberCase &c, std::ostream *os)
{
    *os << c.name;
}

class ParseNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumber, TakesOnlyWholeNumbers)
{
    const auto &c = GetParam();
    // The text is echoed in quotes so that blanks and empty input are visible in a failure
    // message.
    EXPECT_EQ(parseNumber(c.text, c.base), c.number) << "'" << c.text << "'";
}

// Each case becomes a test named by its name field, so names must stay unique and made of letters,
// digits and underscores. Worked: "ffffffff" in hex is 4294967295, above int32Max, so it clamps to
// int32Max rather than wrapping to -1; "0x10" read in decimal is refused because the prefix is
// taken only in hex.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNumber,
    testing::Values(
        NumberCase{"decimal", "42", dec, 42}, NumberCase{"hexadecimal", "1f", hex, 0x1f},
        NumberCase{"hex_prefix", "0x1F", hex, 0x1f}, NumberCase{"hex_upper_prefix", "0X10", hex, 0x10},
        NumberCase{"hex_zero_after_prefix", "0x0", hex, 0}, NumberCase{"zero", "0", hex, 0},
        NumberCase{"blanks_around", " \t+100 \n", hex, 0x100}, NumberCase{"negative", "-5", dec, -5},
        NumberCase{"negative_hex", "-0x10", hex, -16}, NumberCase{"leading_zeros", "0000000000000000000007", dec, 7},
        // beyond 32 bits: the nearest limit, never a wrapped value
        NumberCase{"int32_max", "2147483647", dec, int32Max}, NumberCase{"above_int32", "2147483648", dec, int32Max},
        NumberCase{"int32_min", "-2147483648", dec, int32Min}, NumberCase{"below_int32", "-2147483649", dec, int32Min},
        NumberCase{"hex_above_int32", "ffffffff", hex, int32Max},
        NumberCase{"beyond_64_bits", "99999999999999999999999", dec, int32Max},
        NumberCase{"beyond_64_bits_negative", "-99999999999999999999999", dec, int32Min},
        // not wholly a number: refused, never 0
        NumberCase{"empty", "", dec, std::nullopt}, NumberCase{"blanks_only", "  ", hex, std::nullopt},
        NumberCase{"letters", "zz", hex, std::nullopt}, NumberCase{"trailing_garbage", "1fg", hex, std::nullopt},
        NumberCase{"prefix_alone", "0x", hex, std::nullopt}, NumberCase{"prefix_in_decimal", "0x10", dec, std::nullopt},
        NumberCase{"hex_digit_in_decimal", "1a", dec, std::nullopt},
        NumberCase{"x_without_zero", "x20", hex, std::nullopt}, NumberCase{"blank_inside", "5 5", hex, std::nullopt},
        NumberCase{"sign_alone", "-", dec, std::nullopt}, NumberCase{"two_signs", "+-5", dec, std::nullopt},
        NumberCase{"sign_after_prefix", "0x-5", hex, std::nullopt},
        NumberCase{"option_word", "--compare", hex, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// Builds a variables_map as a tool's command line would; every option takes its argument as a
// string, so all conversion is left to readNumberOptions.
po::variables_map parse(std::initializer_list<const char *> args)
{
    po::options_description options;
    options.add_options()("read", po::value<std::string>())("value",
                                                            po::value<std::string>())("slot", po::value<std::string>());
    // parse_command_line takes the first element as the program name and skips it, so a
    // placeholder goes first.
    std::vector<const char *> argv{"tool"};
    argv.insert(argv.end(), args);
    po::variables_map vm;
    // parse_command_line takes an int count, hence the cast from the vector's size.
    po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(), options), vm);
    return vm;
}

// Sends std::cerr into a string for the object's lifetime. text_ is declared before old_, so the
// string stream already exists when its buffer is handed to std::cerr in old_'s initializer.
class StderrCapture {
public:
    StderrCapture() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
    // The destructor body runs before text_ is destroyed, so std::cerr gets its old buffer back
    // while the captured one still exists.
    ~StderrCapture() { std::cerr.rdbuf(old_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf *old_;
};

// Present options are converted, absent ones leave their variable as it was.
TEST(ReadNumberOptions, ConvertsThePresentOptions)
{
    const auto vm = parse({"--read", "0x20", "--slot", "3"});
    // -1 marks a variable that readNumberOptions did not write.
    int32_t read = -1, value = -1, slot = -1;
    StderrCapture err;
    // Each entry names an option, the base its text is read in, and where the number goes; value
    // is listed but absent from the command line.
    EXPECT_TRUE(readNumberOptions(vm, {{"read", hex, &read}, {"value", hex, &value}, {"slot", dec, &slot}}));
    EXPECT_EQ(read, 0x20);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(slot, 3);
    // Success writes nothing to stderr.
    EXPECT_EQ(err.text(), "");
}

// The first refused option in the list's order is named alone, in its base; the options
// after it are left unconverted.
TEST(ReadNumberOptions, NamesTheFirstRefusedOptionOnly)
{
    // read is valid in hex, value has trailing garbage, and slot's "x" is not a decimal number
    // either.
    const auto vm = parse({"--read", "20", "--value", "1fg", "--slot", "x"});
    int32_t read = -1, value = -1, slot = -1;
    StderrCapture err;
    EXPECT_FALSE(readNumberOptions(vm, {{"read", hex, &read}, {"value", hex, &value}, {"slot", dec, &slot}}));
    // Only value is named, with its text and base; slot, though also bad, gets no message.
    EXPECT_EQ(err.text(), "error: the argument ('1fg') for option '--value' is not a hexadecimal number\n");
    // Options before the refused one keep their converted numbers.
    EXPECT_EQ(read, 0x20);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(slot, -1);
}

}  // namespace
