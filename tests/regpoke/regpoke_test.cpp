// SPDX-License-Identifier: MIT
// regpoke as the operator runs it: on the virtual board (exact output, exit status and
// the bus cycles that happened) and without a bus device.
#include <board_run.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using boardrun::program;

// The build stamps every compile with the same time, so our own stamp is the tool's.
const std::string kHelp =
    std::string("*** regpoke - simple read/write tool for the smc interface ") + __DATE__ + " " +
    __TIME__ + " ***\n"
    "Allowed options:\n"
    "  -h [ --help ]             show help message\n"
    "  -r [ --read ] arg         read from address [hex]\n"
    "  -w [ --write ] arg        write to address [hex]\n"
    "  -v [ --value ] arg        value to write [hex]\n"
    "  -c [ --compare ]          read back the written value and compare\n"
    "  -i [ --iterate ] arg (=1) increments i times the address by 2 and \n"
    "                            reads/writes the selected value\n"
    "  -t [ --times ] arg (=1)   number of read cycles per address\n"
    "  -d [ --decimal ]          all values for read and write are [dec]\n"
    "\n";

// The cases run without a bus device expect exactly this text on standard error, even for --help.
// In the option-error case it comes before the parser's line, so on such a machine the tool
// reports the device before it judges the command line.
const std::string kNoDevice =
    "Error opening device '/dev/smcbus0'. Please check, if smc device driver is loaded.\n";
// This is a pattern, not literal text. Because std::regex_match must cover the whole of standard
// error, it accepts exactly one line that begins with "error: ". The cases using it pin down the
// exit status and the silence on the bus, but not the parser's wording.
const std::string kOneErrorLine = "error: [^\n]+\n";

// The refusal of a word that is not wholly a number, as a pattern matching only itself.
std::string notANumber(const std::string &word, const std::string &option, const std::string &base)
{
    // For example, notANumber("1fg", "value", "hexadecimal") builds "error: the argument ('1fg')
    // for option '--value' is not a hexadecimal number\n". The option name is always written in
    // its long "--" form, even when the case used the short one.
    const std::string line = "error: the argument ('" + word + "') for option '--" + option + "' is not a " +
                             base + " number\n";
    // Each regex metacharacter gets a backslash in front of it, since "$&" stands for the whole
    // match. Without this, the parentheses around the quoted word would form a group and the
    // pattern would not match the literal "('zz')". Words such as "5 5" or "--compare" pass
    // through unchanged.
    return std::regex_replace(line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Each row describes one run of the tool. "args" are the words after the program path, "out" is
// the exact standard output, and "exitStatus" is the status the process ends with. When "onBoard"
// is false, no board is started, so "presets" and "busCycles" are never looked at.
struct RegpokeCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> presets;  // ADDR=VALUE on the board before the run
    std::string out;
    int exitStatus;
    // These are the cycles the board recorded, in the order they happened. Each is written as "rd"
    // or "wr", an 8-digit address and a 4-digit value, such as "rd 0x00000100 0x001f".
    std::vector<std::string> busCycles;
    // With the default empty pattern, std::regex_match succeeds only on an empty string, so such a
    // case also demands silence on standard error.
    std::string errPattern = "";  // standard error must match this completely
    // When false, the case runs without any board and expects the tool to find no bus device.
    bool onBoard = true;
};

// Google Test uses this to print a failing parameter by its name rather than as raw bytes.
std::ostream &operator<<(std::ostream &os, const RegpokeCase &c) { return os << c.name; }

class Regpoke : public testing::TestWithParam<RegpokeCase> {};

TEST_P(Regpoke, OutputExitStatusAndBusCycles)
{
    const RegpokeCase &c = GetParam();
    // The tool's path comes first, followed by the case's words unchanged, so any spacing or "="
    // inside a word reaches the tool's parser as written.
    std::vector<std::string> command{program("regpoke")};
    command.insert(command.end(), c.args.begin(), c.args.end());

    // This check comes before anything is run. On a machine with a real /dev/smcbus0, the expected
    // "no device" text and exit status would not occur.
    if (!c.onBoard && boardrun::machineHasBusDevice())
        GTEST_SKIP() << "this machine has a /dev/smcbus0; the cases without a bus device need none";
    testsupport::ProcessResult result;
    if (c.onBoard) {
        std::vector<std::string> boardOptions;
        // Each preset becomes a "--set" pair for the board runner. For example, {"0x100=0x1f"}
        // turns into "--set" "0x100=0x1f"; registers that are not preset read as 0.
        for (const auto &preset : c.presets)
            boardOptions.insert(boardOptions.end(), {"--set", preset});
        const auto run = boardrun::runOnBoard(command, boardOptions);
        result = run.process;
        // Cycles can only be checked on the board, and they are compared even when the output
        // already differs, so a single failure shows both.
        EXPECT_EQ(run.busCycles(), c.busCycles);
    } else {
        result = boardrun::runWithoutBoard(command);
    }
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    // Streaming the actual standard error into the failure message shows what the pattern failed
    // to match.
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.errPattern))) << result.err;
}

using Cycles = std::vector<std::string>;

// The name generator turns each case name into the test name, so names must be unique and made
// only of letters, digits and underscores. Worked rows: "--iterate 3" steps the address by 2,
// giving 0x100, 0x102 and 0x104. "read_stops_at_window_end" reads 0x3fffffe, then fails at
// 0x4000000. In the write cases, 70000 (0x11170) reaches the bus as 0x1170 and the mismatch still
// ends with status 0. Help ends with status 255; refused words end with 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Regpoke,
    testing::Values(
        // help: asked for, or nothing to do
        RegpokeCase{"no_options", {}, {}, kHelp, 255, {}},
        RegpokeCase{"help_wins_over_read", {"--read", "10", "-h"}, {}, kHelp, 255, {}},
        RegpokeCase{"compare_alone_is_no_action", {"--compare", "--value", "5"}, {}, kHelp, 255, {}},

        // read pass
        RegpokeCase{"read_hex", {"--read", "100"}, {"0x100=0x1f"}, "read form [0x100]: 0x1f\n", 0,
                    Cycles{"rd 0x00000100 0x001f"}},
        RegpokeCase{"read_equals_form", {"--read=0x100"}, {"0x100=0xBEEF"},
                    "read form [0x100]: 0xbeef\n", 0, Cycles{"rd 0x00000100 0xbeef"}},
        RegpokeCase{"read_decimal_value_hex_address", {"-r", "100", "-d"}, {"0x100=0x1f"},
                    "read form [0x100]: 31\n", 0, Cycles{"rd 0x00000100 0x001f"}},
        RegpokeCase{"read_iterate_times", {"--read", "0x100", "--iterate", "3", "--times", "2"},
                    {"0x100=1", "0x102=2", "0x104=3"},
                    "read form [0x100]: 0x1\nread form [0x100]: 0x1\n"
                    "read form [0x102]: 0x2\nread form [0x102]: 0x2\n"
                    "read form [0x104]: 0x3\nread form [0x104]: 0x3\n",
                    0,
                    Cycles{"rd 0x00000100 0x0001", "rd 0x00000100 0x0001", "rd 0x00000102 0x0002",
                           "rd 0x00000102 0x0002", "rd 0x00000104 0x0003", "rd 0x00000104 0x0003"}},
        RegpokeCase{"read_blanks_around_the_number", {"--read", " +100 "}, {"0x100=0x1f"},
                    "read form [0x100]: 0x1f\n", 0, Cycles{"rd 0x00000100 0x001f"}},
        RegpokeCase{"read_iterate_0", {"--read", "10", "--iterate", "0"}, {}, "", 0, {}},
        RegpokeCase{"read_times_negative", {"--read", "10", "--times=-3"}, {}, "", 0, {}},
        RegpokeCase{"read_last_word", {"--read", "3fffffe"}, {"0x3fffffe=0x8001"},
                    "read form [0x3fffffe]: 0x8001\n", 0, Cycles{"rd 0x03fffffe 0x8001"}},
        RegpokeCase{"read_beyond_window", {"--read", "4000000"}, {},
                    "### ERROR ### smc_rd16 error! Internal program error!\n", 1, {}},
        RegpokeCase{"read_negative_address", {"--read=-2"}, {},
                    "### ERROR ### smc_rd16 error! Internal program error!\n", 1, {}},
        RegpokeCase{"read_stops_at_window_end", {"--read", "3fffffe", "--iterate", "2"}, {},
                    "read form [0x3fffffe]: 0x0\n"
                    "### ERROR ### smc_rd16 error! Internal program error!\n",
                    1, Cycles{"rd 0x03fffffe 0x0000"}},

        // write pass
        RegpokeCase{"write_compare_ok", {"--write", "20", "--value", "1f", "--compare"}, {},
                    "write to [0x20]: 0x1f ok\n", 0,
                    Cycles{"wr 0x00000020 0x001f", "rd 0x00000020 0x001f"}},
        RegpokeCase{"write_without_compare", {"-w", "0x20", "-v", "0XABCD"}, {},
                    "write to [0x20]: 0xabcd\n", 0, Cycles{"wr 0x00000020 0xabcd"}},
        RegpokeCase{"write_wider_than_register",
                    {"--write", "20", "--value", "10000", "--compare"}, {"0x20=0x1234"},
                    "write to [0x20]: 0x10000 failed: 0x10000 != 0x0\n", 0,
                    Cycles{"wr 0x00000020 0x0000", "rd 0x00000020 0x0000"}},
        RegpokeCase{"write_negative_value", {"--write", "20", "--value=-1", "--compare"}, {},
                    "write to [0x20]: 0xffffffff failed: 0xffffffff != 0xffff\n", 0,
                    Cycles{"wr 0x00000020 0xffff", "rd 0x00000020 0xffff"}},
        RegpokeCase{"write_decimal", {"--write", "20", "--decimal", "--value", "300", "-c"}, {},
                    "write to [0x20]: 300 ok\n", 0,
                    Cycles{"wr 0x00000020 0x012c", "rd 0x00000020 0x012c"}},
        RegpokeCase{"write_decimal_mismatch_in_hex",
                    {"--write", "20", "--decimal", "--value", "70000", "--compare"}, {},
                    "write to [0x20]: 70000 failed: 0x11170 != 0x1170\n", 0,
                    Cycles{"wr 0x00000020 0x1170", "rd 0x00000020 0x1170"}},
        RegpokeCase{"write_iterate_times", {"--write", "30", "--value", "5", "-i", "2", "-t", "2"},
                    {}, "write to [0x30]: 0x5\nwrite to [0x30]: 0x5\n"
                        "write to [0x32]: 0x5\nwrite to [0x32]: 0x5\n",
                    0,
                    Cycles{"wr 0x00000030 0x0005", "wr 0x00000030 0x0005", "wr 0x00000032 0x0005",
                           "wr 0x00000032 0x0005"}},
        RegpokeCase{"write_times_0", {"--write", "30", "--value", "5", "--times", "0"}, {}, "", 0,
                    {}},
        RegpokeCase{"write_without_value", {"--write", "20"}, {}, "no --value selected\n", 0, {}},
        RegpokeCase{"read_then_write_without_value", {"--write", "20", "--read", "10"},
                    {"0x10=7"}, "read form [0x10]: 0x7\nno --value selected\n", 0,
                    Cycles{"rd 0x00000010 0x0007"}},
        RegpokeCase{"read_pass_before_write_pass",
                    {"--write", "20", "--value", "5", "--read", "20", "-c"}, {"0x20=9"},
                    "read form [0x20]: 0x9\nwrite to [0x20]: 0x5 ok\n", 0,
                    Cycles{"rd 0x00000020 0x0009", "wr 0x00000020 0x0005",
                           "rd 0x00000020 0x0005"}},
        RegpokeCase{"write_beyond_window", {"--write", "4000000", "--value", "1"}, {},
                    "### ERROR ### smc_wr16 error! Internal program error!\n", 1, {}},

        // a word that is not wholly a number in its base: refused before any bus access
        RegpokeCase{"read_not_a_number", {"--read", "zz"}, {}, "", 2, {}, notANumber("zz", "read", "hexadecimal")},
        RegpokeCase{"write_address_typo", {"--write", "x20", "--value", "ff"}, {}, "", 2, {},
                    notANumber("x20", "write", "hexadecimal")},
        RegpokeCase{"write_takes_an_option_as_address", {"--write", "--compare", "--value", "5"}, {}, "", 2, {},
                    notANumber("--compare", "write", "hexadecimal")},
        RegpokeCase{"value_with_trailing_garbage", {"--write", "20", "--value", "1fg"}, {}, "", 2, {},
                    notANumber("1fg", "value", "hexadecimal")},
        RegpokeCase{"value_prefix_only", {"--write", "20", "--value", "0x"}, {}, "", 2, {},
                    notANumber("0x", "value", "hexadecimal")},
        RegpokeCase{"decimal_value_in_hex", {"--write", "20", "--decimal", "--value", "0x10"}, {}, "", 2, {},
                    notANumber("0x10", "value", "decimal")},
        RegpokeCase{"refused_before_the_read_pass", {"--read", "10", "--write", "20", "--value", "5 5"}, {}, "", 2,
                    {}, notANumber("5 5", "value", "hexadecimal")},

        // command-line errors: one line on standard error, nothing on the bus
        RegpokeCase{"unknown_option", {"--read", "10", "--bogus"}, {}, "", 2, {}, kOneErrorLine},
        RegpokeCase{"missing_argument", {"--read"}, {}, "", 2, {}, kOneErrorLine},
        RegpokeCase{"iterate_not_a_number", {"--read", "10", "--iterate", "x"}, {}, "", 2, {},
                    kOneErrorLine},
        RegpokeCase{"repeated_option", {"--read", "10", "-r", "12"}, {}, "", 2, {}, kOneErrorLine},
        RegpokeCase{"positional_argument", {"--read", "10", "stray"}, {}, "", 2, {}, kOneErrorLine},

        // no bus device: help still works, the first access ends the tool
        RegpokeCase{"no_device_help", {"--help"}, {}, kHelp, 255, {}, kNoDevice, false},
        RegpokeCase{"no_device_read", {"--read", "10"}, {},
                    "### ERROR ### smc_rd16 error! Internal program error!\n", 1, {}, kNoDevice,
                    false},
        RegpokeCase{"no_device_write", {"--write", "10", "--value", "1"}, {},
                    "### ERROR ### smc_wr16 error! Internal program error!\n", 1, {}, kNoDevice,
                    false},
        RegpokeCase{"no_device_option_error", {"--bogus"}, {}, "", 2, {},
                    kNoDevice + kOneErrorLine, false}),
    [](const testing::TestParamInfo<RegpokeCase> &info) { return info.param.name; });

}  // namespace
