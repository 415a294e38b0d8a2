// SPDX-License-Identifier: MIT
// crateswitch as the operator runs it on the virtual board: the mode chosen, what it
// prints, its exit status, the SPI transfers the slot devices saw and the power registers
// they hold afterwards; and the bridge protocol at the level of single bus cycles.
#include <board_run.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using boardrun::program;
using Lines = std::vector<std::string>;
using Power = std::map<unsigned, unsigned>;

std::string transfer(unsigned slot, bool write, unsigned value, unsigned reg = 0)
{
    char line[64];
    std::snprintf(line, sizeof line, "spi slot=%u reg=%u %s 0x%04x", slot, reg,
                  write ? "write" : "read", value);
    return line;
}
std::string readOf(unsigned slot, unsigned value) { return transfer(slot, false, value); }
std::string writeOf(unsigned slot, unsigned value) { return transfer(slot, true, value); }

const unsigned kCrateSlots[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18, 19, 20, 21};

// A crate-wide switch: every populated slot in ascending order, a read then a write.
Lines crateWide(unsigned before, unsigned after)
{
    Lines lines;
    for (unsigned slot : kCrateSlots) {
        lines.push_back(readOf(slot, before));
        lines.push_back(writeOf(slot, after));
    }
    return lines;
}
Power everySlot(unsigned value)
{
    Power power;
    for (unsigned slot : kCrateSlots)
        power[slot] = value;
    return power;
}
std::vector<std::string> presetEverySlot(unsigned value)
{
    std::vector<std::string> options;
    char assignment[32];
    for (unsigned slot : kCrateSlots) {
        std::snprintf(assignment, sizeof assignment, "%u:0=0x%x", slot, value);
        options.insert(options.end(), {"--slot-set", assignment});
    }
    return options;
}

// The bus cycles of one transfer on an idle bridge: status, data, command, status, data.
Lines idleTransfer(unsigned command, unsigned data, unsigned received)
{
    char tx[32], cmd[32], rx[32];
    std::snprintf(tx, sizeof tx, "wr 0x00000006 0x%04x", data);
    std::snprintf(cmd, sizeof cmd, "wr 0x00000004 0x%04x", command);
    std::snprintf(rx, sizeof rx, "rd 0x00000008 0x%04x", received);
    return {"rd 0x00000002 0x0000", tx, cmd, "rd 0x00000002 0x0000", rx};
}
Lines operator+(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kHelp =
    std::string("*** crate_switch | ") + __DATE__ + " " + __TIME__ + " ***\n"
    "Allowed options:\n"
    "  -h [ --help ]                   show help message\n"
    "  -s [ --slot ] arg               slot [1-9,13-21] in crate; left is 1, right \n"
    "                                  is 21\n"
    "  -c [ --channel ] arg            channel [1-15] at slot; top channel is 1, \n"
    "                                  bottom channel is 15\n"
    "  -a [ --action ] arg             [0-1] 0=off, 1=on\n"
    "  -t [ --status ] arg             read back the actual status\n"
    "  -r [ --read ] arg               debug\n"
    "  -p [ --spitimeout ] arg (=1000) debug in [us]\n"
    "  --spilimit arg (=3000)          give up when the spi bridge stays busy this \n"
    "                                  long [ms]\n"
    "  -m [ --mask ] arg               provide the bit value (in hex) for a whole \n"
    "                                  slot\n"
    "  --all                           use with or without slot and/or channel\n"
    "  --on                            same as --action 1\n"
    "  --off                           same as --action 0\n"
    "\n";

const std::string kSlotRange = "error: 'slot' outside of valid range: [1-9,13-21]\n";
const std::string kChannelRange = "error: 'channel' outside of valid range: [1-15]\n";
const std::string kMixed = "use --mask or --on/--off or --action\n";
const std::string kExclusive = "use [--mask | --on | --off | --action]\n";
const std::string kBusy = "error: spi bus is busy\n";
const std::string kOneErrorLine = "error: [^\n]+\n";

// The refusal of a word that is not wholly a number, as a pattern matching only itself.
std::string notANumber(const std::string &word, const std::string &option, const std::string &base)
{
    const std::string line = "error: the argument ('" + word + "') for option '--" + option + "' is not a " +
                             base + " number\n";
    return std::regex_replace(line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}
const std::string kNoDevice =
    "Error opening device '/dev/smcbus0'. Please check, if smc device driver is loaded.\n"
    "cannot open bus driver!\n";

struct SwitchCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> board = {};  // boardsim run options: presets, a busy bridge
    std::string out = "";
    int exitStatus = 0;
    Lines spi = {};                       // SPI transfers, in order
    Power power = {};                     // power registers afterwards that are not zero
    std::optional<Lines> busCycles = {};  // checked when given
    std::string errPattern = "";
    bool onBoard = true;
};

std::ostream &operator<<(std::ostream &os, const SwitchCase &c) { return os << c.name; }

class Crateswitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(Crateswitch, ModeOutputTransfersAndPower)
{
    const SwitchCase &c = GetParam();
    std::vector<std::string> command{program("crateswitch")};
    command.insert(command.end(), c.args.begin(), c.args.end());

    if (!c.onBoard && boardrun::machineHasBusDevice())
        GTEST_SKIP() << "this machine has a /dev/smcbus0; the cases without a bus device need none";
    testsupport::ProcessResult result;
    if (c.onBoard) {
        const auto run = boardrun::runOnBoard(command, c.board, true);
        result = run.process;
        EXPECT_EQ(run.spiTransfers(), c.spi);
        EXPECT_EQ(run.powerRegisters(), c.power);
        if (c.busCycles) {
            EXPECT_EQ(run.busCycles(), *c.busCycles);
        }
    } else {
        result = boardrun::runWithoutBoard(command);
    }
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.errPattern))) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Crateswitch,
    testing::Values(
        // channel write
        SwitchCase{.name = "on_sets_the_channel_bit",
                   .args = {"--slot", "3", "--channel", "2", "--on"},
                   .spi = {readOf(3, 0), writeOf(3, 0x0004)},
                   .power = {{3, 0x0004}},
                   .busCycles = idleTransfer(0x0300, 0, 0) + idleTransfer(0x8300, 0x0004, 0)},
        SwitchCase{.name = "action_1_is_on",
                   .args = {"--slot", "3", "--channel", "2", "--action", "1"},
                   .spi = {readOf(3, 0), writeOf(3, 0x0004)},
                   .power = {{3, 0x0004}}},
        SwitchCase{.name = "action_5_is_on",
                   .args = {"-s", "5", "-c", "3", "-a", "5"},
                   .spi = {readOf(5, 0), writeOf(5, 0x0008)},
                   .power = {{5, 0x0008}}},
        SwitchCase{.name = "action_minus_1_is_on",
                   .args = {"--slot", "5", "--channel", "3", "--action=-1"},
                   .spi = {readOf(5, 0), writeOf(5, 0x0008)},
                   .power = {{5, 0x0008}}},
        SwitchCase{.name = "action_with_blanks_and_sign",
                   .args = {"--slot", " 3", "--channel", "+2 ", "--action", " 1 "},
                   .spi = {readOf(3, 0), writeOf(3, 0x0004)},
                   .power = {{3, 0x0004}}},

        // a word that is not wholly a number: refused before any bus access, status 2
        SwitchCase{.name = "action_text_is_refused",
                   .args = {"--slot", "3", "--channel", "2", "--action", "on"},
                   .board = {"--slot-set", "3:0=0x6"},
                   .exitStatus = 2, .power = {{3, 0x0006}}, .busCycles = Lines{},
                   .errPattern = notANumber("on", "action", "decimal")},
        SwitchCase{.name = "slot_with_trailing_garbage",
                   .args = {"--slot", "3x", "--channel", "2", "--on"},
                   .exitStatus = 2, .busCycles = Lines{}, .errPattern = notANumber("3x", "slot", "decimal")},
        SwitchCase{.name = "channel_in_hex",
                   .args = {"--slot", "3", "--channel", "0x2", "--on"},
                   .exitStatus = 2, .busCycles = Lines{}, .errPattern = notANumber("0x2", "channel", "decimal")},
        SwitchCase{.name = "mask_not_hex",
                   .args = {"--slot", "3", "--channel", "2", "--mask", "3fffz"},
                   .exitStatus = 2, .busCycles = Lines{}, .errPattern = notANumber("3fffz", "mask", "hexadecimal")},
        SwitchCase{.name = "off_keeps_the_other_channels",
                   .args = {"--slot", "5", "--channel", "15", "--off"},
                   .board = {"--slot-set", "5:0=0xFFFE", "--slot-set", "6:0=0x2"},
                   .spi = {readOf(5, 0xFFFE), writeOf(5, 0x7FFE)},
                   .power = {{5, 0x7FFE}, {6, 0x0002}}},
        SwitchCase{.name = "already_on_is_written_again",
                   .args = {"--slot", "21", "--channel", "2", "--on"},
                   .board = {"--slot-set", "21:0=0x4"},
                   .spi = {readOf(21, 0x0004), writeOf(21, 0x0004)},
                   .power = {{21, 0x0004}}},
        SwitchCase{.name = "readback_after_write",
                   .args = {"--slot", "3", "--channel", "2", "--on", "--status", "1"},
                   .out = "readback after write: 0x4\n",
                   .spi = {readOf(3, 0), writeOf(3, 0x0004), readOf(3, 0x0004)},
                   .power = {{3, 0x0004}}},
        SwitchCase{.name = "readback_short_options",
                   .args = {"-s", "13", "-c", "15", "--on", "-t", "1"},
                   .board = {"--slot-set", "13:0=0x1"},
                   .out = "readback after write: 0x8001\n",
                   .spi = {readOf(13, 0x0001), writeOf(13, 0x8001), readOf(13, 0x8001)},
                   .power = {{13, 0x8001}}},
        SwitchCase{.name = "channel_write_skips_the_debug_read",
                   .args = {"--slot", "3", "--channel", "2", "--on", "--read", "10"},
                   .spi = {readOf(3, 0), writeOf(3, 0x0004)},
                   .power = {{3, 0x0004}}},
        SwitchCase{.name = "all_with_slot_and_channel_is_a_channel_write",
                   .args = {"--all", "--slot", "3", "--channel", "2", "--on"},
                   .spi = {readOf(3, 0), writeOf(3, 0x0004)},
                   .power = {{3, 0x0004}}},

        // out of range: a message, no transfer; the channel write exits with 255
        SwitchCase{.name = "slot_10", .args = {"--slot", "10", "--channel", "2", "--on"},
                   .out = kSlotRange, .exitStatus = 255},
        SwitchCase{.name = "slot_010_is_decimal", .args = {"--slot", "010", "--channel", "2", "--on"},
                   .out = kSlotRange, .exitStatus = 255},
        SwitchCase{.name = "slot_0", .args = {"--slot", "0", "--channel", "2", "--on"},
                   .out = kSlotRange, .exitStatus = 255},
        SwitchCase{.name = "slot_22", .args = {"--slot", "22", "--channel", "2", "--on"},
                   .out = kSlotRange, .exitStatus = 255},
        SwitchCase{.name = "slot_negative", .args = {"--slot=-3", "--channel", "2", "--on"},
                   .out = kSlotRange, .exitStatus = 255},
        SwitchCase{.name = "slot_33_is_not_slot_1",
                   .args = {"--slot", "33", "--channel", "2", "--on"},
                   .out = kSlotRange, .exitStatus = 255},
        SwitchCase{.name = "channel_16", .args = {"--slot", "9", "--channel", "16", "--on"},
                   .out = kChannelRange, .exitStatus = 255},
        SwitchCase{.name = "channel_0", .args = {"--slot", "9", "--channel", "0", "--off"},
                   .out = kChannelRange, .exitStatus = 255},
        SwitchCase{.name = "only_the_slot_message",
                   .args = {"--slot", "22", "--channel", "16", "--action", "1"},
                   .out = kSlotRange, .exitStatus = 255},
        // a refused request reads nothing back and prints no status
        SwitchCase{.name = "readback_of_a_refused_write",
                   .args = {"--slot", "3", "--channel", "16", "--on", "--status", "1"},
                   .out = kChannelRange, .exitStatus = 255, .busCycles = Lines{}},
        SwitchCase{.name = "status_read_checks_the_channel",
                   .args = {"--slot", "3", "--channel", "16", "--status", "1"},
                   .board = {"--slot-set", "3:0=0x4"},
                   .out = kChannelRange, .exitStatus = 255,
                   .power = {{3, 0x0004}}, .busCycles = Lines{}},
        SwitchCase{.name = "slot_wide_out_of_range", .args = {"--all", "--slot", "11", "--on"},
                   .out = kSlotRange, .exitStatus = 255, .busCycles = Lines{}},

        // contradictions: refused before any transfer, status 2
        SwitchCase{.name = "action_with_off",
                   .args = {"--slot", "3", "--channel", "2", "--action", "1", "--off"},
                   .out = kMixed, .exitStatus = 2, .busCycles = Lines{}},
        SwitchCase{.name = "action_with_on",
                   .args = {"--slot", "3", "--channel", "2", "--action", "0", "--on"},
                   .out = kMixed, .exitStatus = 2},
        SwitchCase{.name = "on_with_off", .args = {"--slot", "3", "--channel", "2", "--on", "--off"},
                   .out = kExclusive, .exitStatus = 2, .busCycles = Lines{}},
        SwitchCase{.name = "on_with_mask",
                   .args = {"--slot", "3", "--channel", "2", "--on", "--mask", "3fff"},
                   .out = kExclusive, .exitStatus = 2},
        SwitchCase{.name = "all_on_with_mask", .args = {"--all", "--on", "--mask", "3fff"},
                   .out = kExclusive, .exitStatus = 2},
        SwitchCase{.name = "mask_alone_is_no_action",
                   .args = {"--slot", "3", "--channel", "2", "--mask", "3fff"},
                   .out = "no value selected for action\n", .exitStatus = 2},

        // missing values, with and without the debug read that follows them: status 2,
        // except for a debug read on its own, which is a request of its own
        SwitchCase{.name = "no_slot", .args = {"--channel", "2", "--on"},
                   .out = "no value selected for slot\n", .exitStatus = 2, .busCycles = Lines{}},
        SwitchCase{.name = "no_channel", .args = {"--slot", "3", "--on"},
                   .out = "no value selected for channel\n", .exitStatus = 2},
        SwitchCase{.name = "no_action", .args = {"--slot", "3", "--channel", "2"},
                   .out = "no value selected for action\n", .exitStatus = 2},
        SwitchCase{.name = "all_without_action", .args = {"--all"},
                   .out = "no value selected for slot\n", .exitStatus = 2},
        SwitchCase{.name = "all_with_slot_without_action", .args = {"--all", "--slot", "3"},
                   .out = "no value selected for channel\n", .exitStatus = 2},
        SwitchCase{.name = "bare_run", .args = {},
                   .out = "no value selected for slot\n", .exitStatus = 2, .busCycles = Lines{}},
        SwitchCase{.name = "poll_interval_alone", .args = {"--spitimeout", "5"},
                   .out = "no value selected for slot\n", .exitStatus = 2, .busCycles = Lines{}},
        SwitchCase{.name = "debug_read_is_hex", .args = {"--read", "10"},
                   .board = {"--set", "0x10=0x1234"},
                   .out = "no value selected for slot\ndebug r:16\nx: 4660\ndebug end\n",
                   .busCycles = Lines{"rd 0x00000010 0x1234"}},
        SwitchCase{.name = "debug_read_0x_prefix", .args = {"-r", "0x8"},
                   .out = "no value selected for slot\ndebug r:8\nx: 0\ndebug end\n",
                   .busCycles = Lines{"rd 0x00000008 0x0000"}},
        SwitchCase{.name = "debug_read_after_no_channel", .args = {"--slot", "3", "--read", "8"},
                   .out = "no value selected for channel\ndebug r:8\nx: 0\ndebug end\n", .exitStatus = 2},
        SwitchCase{.name = "debug_read_not_a_number", .args = {"--read", "zz"},
                   .board = {"--set", "0x0=0x7"}, .exitStatus = 2, .busCycles = Lines{},
                   .errPattern = notANumber("zz", "read", "hexadecimal")},
        SwitchCase{.name = "debug_read_beyond_window", .args = {"--read", "4000000"},
                   .out = "no value selected for slot\ndebug r:67108864\n"
                          "### ERROR ### smc_rd16 error! Internal program error!\n",
                   .exitStatus = 1},

        // status read
        SwitchCase{.name = "status_read",
                   .args = {"--slot", "7", "--channel", "1", "--status", "1"},
                   .board = {"--slot-set", "7:0=0xF0"},
                   .out = "status: 0xf0\n",
                   .spi = {readOf(7, 0x00F0)},
                   .power = {{7, 0x00F0}},
                   .busCycles = idleTransfer(0x0700, 0, 0x00F0)},
        SwitchCase{.name = "status_read_then_debug_read",
                   .args = {"-s", "7", "-c", "1", "-t", "1", "-r", "10"},
                   .board = {"--slot-set", "7:0=0xF0", "--set", "0x10=0x5"},
                   .out = "status: 0xf0\ndebug r:16\nx: 5\ndebug end\n",
                   .spi = {readOf(7, 0x00F0)},
                   .power = {{7, 0x00F0}}},

        // slot-wide and crate-wide switches
        SwitchCase{.name = "slot_wide_on", .args = {"--all", "--slot", "3", "--on"},
                   .board = {"--slot-set", "3:0=0x4"},
                   .spi = {readOf(3, 0x0004), writeOf(3, 0xFFFE)},
                   .power = {{3, 0xFFFE}}},
        SwitchCase{.name = "slot_wide_action_0", .args = {"--all", "--slot", "3", "--action", "0"},
                   .board = {"--slot-set", "3:0=0xFFFE", "--slot-set", "4:0=0xFFFE"},
                   .spi = {readOf(3, 0xFFFE), writeOf(3, 0)},
                   .power = {{4, 0xFFFE}}},
        SwitchCase{.name = "slot_wide_off", .args = {"--all", "--slot", "3", "--off"},
                   .board = {"--slot-set", "3:0=0x1"},
                   .spi = {readOf(3, 0x0001), writeOf(3, 0)}},
        SwitchCase{.name = "crate_wide_on", .args = {"--all", "--on"},
                   .spi = crateWide(0, 0xFFFE),
                   .power = everySlot(0xFFFE)},
        SwitchCase{.name = "crate_wide_off_then_debug_read", .args = {"--all", "--off", "-r", "10"},
                   .board = presetEverySlot(0xFFFE),
                   .out = "debug r:16\nx: 0\ndebug end\n",
                   .spi = crateWide(0xFFFE, 0)},

        // help: needs the bus device, wins over everything else
        SwitchCase{.name = "help", .args = {"--help"}, .out = kHelp, .exitStatus = 255,
                   .busCycles = Lines{}},
        SwitchCase{.name = "help_with_a_channel_write",
                   .args = {"-h", "--slot", "3", "--channel", "2", "--on"},
                   .out = kHelp, .exitStatus = 255},

        // command-line errors: one line on standard error, no transfer
        SwitchCase{.name = "status_without_value", .args = {"--slot", "3", "--channel", "2", "--status"},
                   .exitStatus = 2, .busCycles = Lines{}, .errPattern = kOneErrorLine},
        SwitchCase{.name = "unknown_option", .args = {"--slot", "3", "--channel", "2", "--on", "--bogus"},
                   .exitStatus = 2, .errPattern = kOneErrorLine},
        SwitchCase{.name = "spitimeout_not_a_number",
                   .args = {"--slot", "3", "--channel", "2", "--on", "--spitimeout", "x"},
                   .exitStatus = 2, .errPattern = kOneErrorLine},
        SwitchCase{.name = "spitimeout_negative",
                   .args = {"--slot", "3", "--channel", "2", "--on", "--spitimeout=-5"},
                   .exitStatus = 2, .errPattern = "error: [^\n]*'--spitimeout' must not be negative\n"},
        SwitchCase{.name = "repeated_slot",
                   .args = {"--slot", "3", "--slot", "4", "--channel", "2", "--on"},
                   .exitStatus = 2, .errPattern = kOneErrorLine},
        SwitchCase{.name = "positional_argument",
                   .args = {"--slot", "3", "--channel", "2", "--on", "stray"},
                   .exitStatus = 2, .errPattern = kOneErrorLine},

        // a bridge that stays busy: waited for, with a warning every 100 busy polls
        SwitchCase{.name = "busy_100_polls_no_warning",
                   .args = {"-s", "3", "-c", "2", "-t", "1", "--spitimeout", "0"},
                   .board = {"--spi-busy-polls", "100"},
                   .out = "status: 0x0\n", .spi = {readOf(3, 0)}},
        SwitchCase{.name = "busy_101_polls_first_warning",
                   .args = {"-s", "3", "-c", "2", "-t", "1", "--spitimeout", "0"},
                   .board = {"--spi-busy-polls", "101"},
                   .out = kBusy + "status: 0x0\n", .spi = {readOf(3, 0)}},
        SwitchCase{.name = "busy_200_polls_one_warning",
                   .args = {"-s", "3", "-c", "2", "-t", "1", "--spitimeout", "0"},
                   .board = {"--spi-busy-polls", "200"},
                   .out = kBusy + "status: 0x0\n", .spi = {readOf(3, 0)}},
        SwitchCase{.name = "busy_201_polls_second_warning",
                   .args = {"-s", "3", "-c", "2", "-t", "1", "--spitimeout", "0"},
                   .board = {"--spi-busy-polls", "201"},
                   .out = kBusy + kBusy + "status: 0x0\n", .spi = {readOf(3, 0)}},

        // no bus device: nothing else happens, help included
        SwitchCase{.name = "no_device_help", .args = {"--help"}, .exitStatus = 1,
                   .errPattern = kNoDevice, .onBoard = false},
        SwitchCase{.name = "no_device_channel_write", .args = {"-s", "3", "-c", "2", "--on"},
                   .exitStatus = 1, .errPattern = kNoDevice, .onBoard = false},
        SwitchCase{.name = "no_device_before_option_errors", .args = {"--bogus"},
                   .exitStatus = 1, .errPattern = kNoDevice, .onBoard = false}),
    [](const testing::TestParamInfo<SwitchCase> &info) { return info.param.name; });

// The bridge protocol below the range checks: command words the command line never lets
// through, and the write flag for any non-zero rw.
struct TransferCase {
    std::string name;
    std::vector<std::string> args;  // SLOT REGISTER RW VALUE POLL_US
    std::string out;
    Lines spi;
    Lines busCycles;
};

std::ostream &operator<<(std::ostream &os, const TransferCase &c) { return os << c.name; }

class BridgeTransfer : public testing::TestWithParam<TransferCase> {};

TEST_P(BridgeTransfer, CommandWordAndCycles)
{
    const TransferCase &c = GetParam();
    std::vector<std::string> command{program("spi_probe")};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const auto run = boardrun::runOnBoard(command, {"--slot-set", "1:0=0x1111", "--slot-set", "1:255=0x2222"});
    EXPECT_EQ(run.process.out, c.out);
    EXPECT_EQ(run.process.exitStatus, 0);
    EXPECT_EQ(run.spiTransfers(), c.spi);
    EXPECT_EQ(run.busCycles(), c.busCycles);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeTransfer,
    testing::Values(
        TransferCase{"read_slot_1", {"1", "0", "0", "0", "1000"}, "received 0x1111\n",
                     {readOf(1, 0x1111)}, idleTransfer(0x0100, 0, 0x1111)},
        TransferCase{"write_slot_1", {"1", "0", "1", "0x55", "1000"}, "received 0x1111\n",
                     {writeOf(1, 0x0055)}, idleTransfer(0x8100, 0x0055, 0x1111)},
        TransferCase{"read_slot_13", {"13", "0", "0", "0", "1000"}, "received 0x0000\n",
                     {readOf(13, 0)}, idleTransfer(0x0D00, 0, 0)},
        TransferCase{"slot_33_keeps_five_bits", {"33", "0", "0", "0", "1000"}, "received 0x1111\n",
                     {readOf(1, 0x1111)}, idleTransfer(0x0100, 0, 0x1111)},
        TransferCase{"register_511_keeps_eight_bits", {"1", "511", "0", "0", "1000"},
                     "received 0x2222\n", {transfer(1, false, 0x2222, 255)},
                     idleTransfer(0x01FF, 0, 0x2222)},
        TransferCase{"rw_2_writes", {"1", "0", "2", "7", "1000"}, "received 0x1111\n",
                     {writeOf(1, 7)}, idleTransfer(0x8100, 7, 0x1111)},
        TransferCase{"rw_minus_1_writes", {"1", "0", "-1", "7", "1000"}, "received 0x1111\n",
                     {writeOf(1, 7)}, idleTransfer(0x8100, 7, 0x1111)},
        TransferCase{"widest_numbers", {"0xFFFF", "0xFFFF", "1", "0", "1000"}, "received 0xffff\n",
                     {"spi slot=31 reg=255 write 0x0000 (no device)"},
                     idleTransfer(0x9FFF, 0, 0xFFFF)}),
    [](const testing::TestParamInfo<TransferCase> &info) { return info.param.name; });

}  // namespace

namespace {

// A long-lived board: the slot forms of peek and poke, the dump and a held bridge, in the
// order an operator would use them. Each step is one boardsim call against the same board.
class LongLivedCrate : public testing::Test {
protected:
    void SetUp() override
    {
        env = {"BOARDSIM_SOCKET=" + dir.file("board.sock")};
        const auto started = boardsim({"start"});
        ASSERT_EQ(started.exitStatus, 0) << started.err;
    }
    void TearDown() override { boardsim({"stop"}); }

    testsupport::ProcessResult boardsim(std::vector<std::string> words)
    {
        words.insert(words.begin(), program("boardsim"));
        testsupport::ProcessOptions options;
        options.extraEnv = env;
        return testsupport::runProcess(words, options);
    }

    testsupport::TempDir dir;
    std::vector<std::string> env;
};

struct VerbStep {
    std::vector<std::string> words;
    std::string out;
    int exitStatus;
};

TEST_F(LongLivedCrate, SlotVerbs)
{
    const VerbStep steps[] = {
        {{"peek", "slot:3:0"}, "0x0000\n", 0},
        {{"poke", "slot:3:0=0x4", "slot:21:7=0xBEEF", "0x10=0x5"}, "", 0},
        {{"peek", "slot:3:0", "slot:21:7", "10"}, "0x0004\n0xbeef\n0x0005\n", 0},
        {{"poke", "slot:10:0=0x1"}, "", 0},  // empty slot: nothing keeps it
        {{"peek", "slot:10:0"}, "0xffff\n", 0},
        {{"peek", "slot:32:0"}, "", 2},
        {{"peek", "slot:3:256"}, "", 2},
        {{"poke", "slot:3:0=0x10000", "slot:4:0=0x1"}, "", 2},  // refused as a whole
        {{"peek", "slot:4:0"}, "0x0000\n", 0},
        {{"spi-busy", "2"}, "", 0},
        {{"peek", "2", "2"}, "0x0002\n0x0002\n", 0},  // looking uses up no busy poll
        {{"spi-busy", "x"}, "", 2},
    };
    for (const auto &step : steps) {
        const auto result = boardsim(step.words);
        EXPECT_EQ(result.out, step.out) << step.words[0] << " " << step.words[1];
        EXPECT_EQ(result.exitStatus, step.exitStatus) << step.words[0] << " " << step.words[1];
    }
    const std::string slots = boardsim({"slots"}).out;
    EXPECT_NE(slots.find("slot 3 reg 0 0x0004\n"), std::string::npos) << slots;
    EXPECT_NE(slots.find("slot 21 reg 7 0xbeef\n"), std::string::npos) << slots;
    EXPECT_EQ(slots.find("slot 10 "), std::string::npos) << slots;
}

}  // namespace

namespace {

// A bridge that never finishes: the run gives up after the limit with one line naming the
// likely cause, exits 1 and makes no further transfer (the bus sees status reads only).
struct GiveUpCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> board;
    std::string err;
};

std::ostream &operator<<(std::ostream &os, const GiveUpCase &c) { return os << c.name; }

class CrateswitchGivesUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(CrateswitchGivesUp, OneErrorNoFurtherTransfer)
{
    const GiveUpCase &c = GetParam();
    std::vector<std::string> command{program("crateswitch"), "-s", "3", "-c", "2", "--on"};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const auto run = boardrun::runOnBoard(command, c.board, true);

    EXPECT_EQ(run.process.exitStatus, 1);
    EXPECT_EQ(run.process.err, c.err);
    EXPECT_EQ(run.spiTransfers(), Lines{});
    const Lines cycles = run.busCycles();
    EXPECT_FALSE(cycles.empty());
    for (const auto &cycle : cycles)
        EXPECT_EQ(cycle.rfind("rd 0x00000002 ", 0), 0u) << cycle;
}

const std::string kNoDesign =
    "error: spi bridge not answering (status 0xffff): is the fpga configured with the crate design?\n";

INSTANTIATE_TEST_SUITE_P(
    Bridges, CrateswitchGivesUp,
    testing::Values(
        GiveUpCase{"unconfigured_fpga", {"--spilimit", "200"}, {"--unconfigured"}, kNoDesign},
        GiveUpCase{"unconfigured_fpga_default_limit", {}, {"--unconfigured"}, kNoDesign},
        GiveUpCase{"bridge_held_busy", {"-p", "100", "--spilimit", "100"}, {"--spi-busy-polls", "99999"},
                   "error: spi bridge still busy after 100 ms (status 0x2), giving up\n"}),
    [](const testing::TestParamInfo<GiveUpCase> &info) { return info.param.name; });

// Many runs at once, on the same slots and on different ones: every run takes its turn on
// the bridge, so every requested bit ends up set (or cleared) and no other bit moves. Each
// round switches ten channels of three slots at once, 30 concurrent runs, and the rounds
// alternate on and off so that a change lost in one round cannot hide behind the same
// change in another. The preset bits 0, 14 and 15 are never asked for. (Without the lock
// the first round already loses bits and carries words from one slot into another.)
TEST(CrateswitchConcurrency, EveryRequestedBitSetNoOtherBitChanged)
{
    const std::string script = R"sh(
crateswitch="$0"; boardsim="$1"; failed=0
for action in on off on; do
  pids=
  for channel in 1 2 3 4 5 6 7 8 9 10; do
    for slot in 3 5 13; do
      "$crateswitch" -s $slot -c $channel --$action -p 20 >/dev/null 2>&1 & pids="$pids $!"
    done
  done
  for pid in $pids; do wait $pid || failed=$((failed + 1)); done
  echo "$action $failed $("$boardsim" peek slot:3:0 slot:5:0 slot:13:0 slot:4:0 | tr '\n' ' ')"
done
)sh";
    const auto run = boardrun::runOnBoard({"/bin/sh", "-c", script, program("crateswitch"), program("boardsim")},
                                          {"--slot-set", "3:0=0xC001", "--slot-set", "5:0=0xC001", "--slot-set",
                                           "13:0=0xC001", "--slot-set", "4:0=0x1234"});
    ASSERT_EQ(run.process.exitStatus, 0) << run.process.err;
    const std::string on = " 0 0xc7ff 0xc7ff 0xc7ff 0x1234 \n", off = " 0 0xc001 0xc001 0xc001 0x1234 \n";
    EXPECT_EQ(run.process.out, "on" + on + "off" + off + "on" + on);
    // 3 rounds of 30 runs, a read and a write each.
    EXPECT_EQ(run.spiTransfers().size(), 3u * 30u * 2u);
}

// Runs that will be refused are refused at once, beside a run that holds the lock: none of
// them waits (or says it would), each ends with its documented status.
TEST(CrateswitchConcurrency, RefusedRunsDoNotWaitForTheLock)
{
    const std::string script = R"(
"$0" -s 3 -c 2 --on -p 1000 --spilimit 20000 >/dev/null 2>&1 & holder=$!
sleep 0.3
for args in "-s 10 -c 2 --on" "-s 3 -c 16 -t 1" "--all -s 11 --off" "-s 3 -c 2 --on --off" "-s 3 -c 2" ""; do
  "$0" $args 2>&1; echo "status $?"
done
"$1" spi-busy 0; wait $holder; echo "holder $?"
)";
    const auto run = boardrun::runOnBoard({"/bin/sh", "-c", script, program("crateswitch"), program("boardsim")},
                                          {"--spi-busy-polls", "99999"}, true);
    EXPECT_EQ(run.process.out, kSlotRange + "status 255\n" + kChannelRange + "status 255\n" + kSlotRange +
                                   "status 255\n" + kExclusive + "status 2\n" +
                                   "no value selected for action\nstatus 2\n" +
                                   "no value selected for slot\nstatus 2\n" + "holder 0\n");
    EXPECT_EQ(run.powerRegisters(), (Power{{3, 0x0004}}));
}

// The lock goes with its holder's process, however that ends: a run killed while it waits
// on a hung bridge holds nobody up.
TEST(CrateswitchConcurrency, LockOfAKilledRunIsReleased)
{
    const std::string script = R"(
"$0" -s 3 -c 2 --on -p 1000 --spilimit 60000 >/dev/null 2>&1 & holder=$!
sleep 0.5; kill -9 $holder; wait $holder
"$1" spi-busy 0
"$0" -s 3 -c 4 --on
)";
    const auto run = boardrun::runOnBoard({"/bin/sh", "-c", script, program("crateswitch"), program("boardsim")},
                                          {"--spi-busy-polls", "99999"}, true);
    EXPECT_EQ(run.process.exitStatus, 0);
    EXPECT_EQ(run.process.err.find("waiting"), std::string::npos) << "the second run should not have had to wait";
    EXPECT_EQ(run.powerRegisters(), (Power{{3, 0x0010}}));
}

}  // namespace

namespace {

std::string designFile(const std::string &name)
{
    return testsupport::sourceDir() + "/sim/board/designs/" + name;
}

const std::string kWaitLine = "waiting for another crateswitch or a firmware load to finish with the spi bridge\n";
const std::string kLoaderWaitLine =
    "waiting for crateswitch to finish with the spi bridge before configuring the fpga\n";

// A configuration cycle that bypasses the lock (a bare open of the configuration device)
// while a run waits on a held bridge: the status then reads all ones, and the run ends at
// that read with one line and status 1, before any command or data word is written. The
// crate design is loaded again afterwards, and the slot finds its register as it was.
TEST(CrateswitchUnconfigured, TransferSeeingAllOnesIsCutBeforeAnyWrite)
{
    const std::string script = R"(
"$0" -s 3 -c 2 --on -p 1000 >/dev/null 2>"$3" & switch=$!
sleep 0.3; : </dev/fpga0
wait $switch; echo "switch $?"
"$1" -f "$2" >/dev/null 2>&1; echo "load $?"
)";
    testsupport::TempDir dir;
    const auto run = boardrun::runOnBoard(
        {"/bin/sh", "-c", script, program("crateswitch"), program("bitload"), designFile("crate.rbf"),
         dir.file("switch.err")},
        {"--spi-busy-polls", "100000", "--slot-set", "3:0=0xc001"}, true);
    EXPECT_EQ(run.process.out, "switch 1\nload 0\n") << run.process.err;
    EXPECT_EQ(testsupport::readFile(dir.file("switch.err")), kNoDesign);
    EXPECT_EQ(run.spiTransfers(), Lines{});
    for (const auto &cycle : run.busCycles())
        EXPECT_EQ(cycle.rfind("rd 0x00000002 ", 0), 0u) << cycle;
    EXPECT_EQ(run.powerRegisters(), (Power{{3, 0xc001}}));
}

// The fault as operators met it: slot switches beside back-to-back firmware loads on one
// board. The loads and the switches take turns on the bus device, so no switch ever runs
// across a reload: every switch succeeds, every requested bit is set, the preset bits and
// the untouched slot keep their values, and switches that came during a load said they
// waited. (Without the lock a switch reads the reloaded bridge's empty receive register
// as the slot's power register and writes it back, or meets the unconfigured bus.)
TEST(CrateswitchBesideLoads, NoSlotRegisterDamagedAndOverlappingRunsWait)
{
    const std::string script = R"(
crateswitch=$0; bitload=$1; design=$2; dir=$3
( for i in 1 2 3; do "$bitload" -f "$design" >>"$dir/load.out" 2>>"$dir/load.err" || echo "load $i failed"; done ) &
loads=$!
runs=0; failed=0
while kill -0 $loads 2>/dev/null; do
  for channel in 1 2 3 4 5 6 7 8 9 10; do
    "$crateswitch" -s 3 -c $channel --on -p 100 2>>"$dir/switch.err" || failed=$((failed + 1))
    "$crateswitch" -s 5 -c $channel --on -p 100 2>>"$dir/switch.err" || failed=$((failed + 1))
    runs=$((runs + 2))
  done
done
wait $loads
echo "runs $runs failed $failed"
)";
    testsupport::TempDir dir;
    const auto run = boardrun::runOnBoard(
        {"/bin/sh", "-c", script, program("crateswitch"), program("bitload"), designFile("crate.rbf"), dir.path()},
        {"--slot-set", "3:0=0xc001", "--slot-set", "5:0=0xc001", "--slot-set", "4:0=0x1234"}, true);
    ASSERT_EQ(run.process.exitStatus, 0) << run.process.err;

    ASSERT_TRUE(std::regex_match(run.process.out, std::regex(R"(runs \d+ failed 0\n)"))) << run.process.out;
    EXPECT_EQ(run.powerRegisters(), (Power{{3, 0xc7ff}, {4, 0x1234}, {5, 0xc7ff}}));

    const std::string loadOut = testsupport::readFile(dir.file("load.out"));
    size_t configured = 0;
    for (size_t at = 0; (at = loadOut.find("fpga configured\n", at)) != std::string::npos; ++at)
        ++configured;
    EXPECT_EQ(configured, 3u) << loadOut << testsupport::readFile(dir.file("load.err"));
    // Every line a switch wrote on standard error is the waiting line.
    const std::string switchErr = testsupport::readFile(dir.file("switch.err"));
    const auto waits = testsupport::splitLines(switchErr);
    EXPECT_GE(waits.size(), 2u) << "the loads should have kept switches waiting";
    for (const auto &line : waits)
        EXPECT_EQ(line + "\n", kWaitLine);
    // A load never starts inside a switch: no transfer between a cycle's start and its end.
    bool inCycle = false;
    for (const auto &line : run.trace) {
        if (line == "fpga config start")
            inCycle = true;
        else if (line.rfind("fpga configured", 0) == 0 || line.rfind("fpga not configured", 0) == 0)
            inCycle = false;
        else if (line.rfind("spi ", 0) == 0) {
            EXPECT_FALSE(inCycle) << line;
        }
    }
}

// A load that comes while a switch runs waits for it, says so once, and only then wipes the
// FPGA: the switch's write is in before the configuration cycle starts.
TEST(CrateswitchBesideLoads, LoadWaitsForARunningSwitch)
{
    const std::string script = R"(
"$0" -s 3 -c 2 --on -p 1000 >/dev/null & switch=$!
sleep 0.2; "$1" -f "$2" >/dev/null 2>"$3"; load=$?
wait $switch; echo "switch $? load $load"
)";
    testsupport::TempDir dir;
    const auto run = boardrun::runOnBoard(
        {"/bin/sh", "-c", script, program("crateswitch"), program("bitload"), designFile("crate.rbf"),
         dir.file("load.err")},
        {"--spi-busy-polls", "600"}, true);
    EXPECT_EQ(run.process.out, "switch 0 load 0\n") << run.process.err;
    EXPECT_EQ(testsupport::readFile(dir.file("load.err")),
              "firmware filename: " + designFile("crate.rbf") + "\n" + kLoaderWaitLine);
    EXPECT_EQ(run.powerRegisters(), (Power{{3, 0x0004}}));
    const auto write = std::find(run.trace.begin(), run.trace.end(), writeOf(3, 0x0004));
    const auto reload = std::find(run.trace.begin(), run.trace.end(), "fpga config start");
    ASSERT_NE(write, run.trace.end());
    ASSERT_NE(reload, run.trace.end());
    EXPECT_LT(write, reload);
}

}  // namespace
