// SPDX-License-Identifier: MIT
// The bus library as programs meet it: its messages, how it ends a process, and the bus
// cycles it causes, watched from outside through a small program that drives it.
#include "board_run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using boardrun::program;

// A failed open of the default device prints this on standard error, so each off-board case that
// runs open expects it.
const std::string kNoDevice =
    "Error opening device '/dev/smcbus0'. Please check, if smc device driver is loaded.\n";

// One run of bus_probe: the steps become its arguments, and out, err and exitStatus are compared
// whole.
struct ProbeCase {
    std::string name;
    bool onBoard;
    std::vector<std::string> steps;
    // Extra arguments for the virtual board, such as "--set ADDR=VALUE" to preset a word;
    // runWithoutBoard never receives them.
    std::vector<std::string> boardOptions;
    std::string out;
    std::string err;
    int exitStatus;
    std::optional<std::vector<std::string>> busCycles;  // checked when given
};

// Lets gtest print a failing case by its name instead of its raw bytes.
std::ostream &operator<<(std::ostream &os, const ProbeCase &c) { return os << c.name; }

class BusLibraryProcess : public testing::TestWithParam<ProbeCase> {};

TEST_P(BusLibraryProcess, MessagesExitStatusAndBusCycles)
{
    const ProbeCase &c = GetParam();
    // The probe's path comes first, followed by one argument per step, in order.
    std::vector<std::string> command{program("bus_probe")};
    command.insert(command.end(), c.steps.begin(), c.steps.end());

    // Cases without a board expect open to fail, and a machine with the real device would open it.
    if (!c.onBoard && boardrun::machineHasBusDevice())
        GTEST_SKIP() << "this machine has a /dev/smcbus0; the cases without a bus device need none";
    testsupport::ProcessResult result;
    // Stays empty off the board, so those cases give no busCycles.
    std::vector<std::string> cycles;
    if (c.onBoard) {
        const auto run = boardrun::runOnBoard(command, c.boardOptions);
        result = run.process;
        cycles = run.busCycles();
    } else {
        result = boardrun::runWithoutBoard(command);
    }
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    // An empty vector is still checked: it requires that the run caused no bus cycle, as after a
    // failed or refused access.
    if (c.busCycles) {
        EXPECT_EQ(cycles, *c.busCycles);
    }
}

// open returned 0, and the library then reports itself open.
const std::string kOpen = "open=0 isOpen=1\n";
const std::string kFailedOpen = "open=1 isOpen=0\n";

// Worked cases: wr32 of 0x12345678 at 0x10 takes two 16-bit cycles, 0x5678 at 0x10 and then 0x1234
// at 0x12, and rd32 reads them in the same order. iowr at 0x100+0x6 writes to 0x106 over the
// preset 0x1, so both iord spellings read 0x55. 0x3FFFFFE is the last readable word, while
// 0x4000000 ends the process with status 1 before any cycle, so the rd16:0 after it never runs.
// 0xFFFFFFFE is refused the same way, with no cycle.
INSTANTIATE_TEST_SUITE_P(
    Table, BusLibraryProcess,
    testing::Values(
        // Without the driver: opening reports, every access ends the process with its line.
        ProbeCase{"no_device_open", false, {"open"}, {}, kFailedOpen, kNoDevice, 0, {}},
        ProbeCase{"no_device_rd16", false, {"open", "rd16:0"}, {},
                  kFailedOpen + "### ERROR ### smc_rd16 error! Internal program error!\n",
                  kNoDevice, 1, {}},
        ProbeCase{"no_device_rd32", false, {"open", "rd32:0"}, {},
                  kFailedOpen + "### ERROR ### smc_rd32 error! Internal program error!\n",
                  kNoDevice, 1, {}},
        ProbeCase{"no_device_wr16", false, {"open", "wr16:0=1"}, {},
                  kFailedOpen + "### ERROR ### smc_wr16 error! Internal program error!\n",
                  kNoDevice, 1, {}},
        ProbeCase{"no_device_wr32", false, {"open", "wr32:0=1"}, {},
                  kFailedOpen + "### ERROR ### smc_wr32 error! Internal program error!\n",
                  kNoDevice, 1, {}},
        ProbeCase{"access_before_open", false, {"rd16:0"}, {},
                  "### ERROR ### smc_rd16 error! Internal program error!\n", "", 1, {}},
        ProbeCase{"assert_before_open", false, {"assert", "rd16:0"}, {},
                  "### ERROR ### smc bus device not open! Internal program error!\n", "", 1, {}},
        ProbeCase{"assert_after_close", true, {"open", "close", "assert"}, {},
                  kOpen + "close isOpen=0\n"
                          "### ERROR ### smc bus device not open! Internal program error!\n",
                  "", 1, std::vector<std::string>{}},
        // Descriptor 0 is a descriptor like any other: a device that lands there is open.
        ProbeCase{"stdin_closed_open_lands_on_0", false,
                  {"closestdin", "open:/dev/null", "assert", "close", "assert"}, {},
                  kOpen + "assert passed\nclose isOpen=0\n"
                          "### ERROR ### smc bus device not open! Internal program error!\n",
                  "", 1, {}},

        // On the virtual board.
        ProbeCase{"open_and_close", true, {"open", "assert", "close", "close"}, {},
                  kOpen + "assert passed\nclose isOpen=0\nclose isOpen=0\n", "", 0,
                  std::vector<std::string>{}},
        ProbeCase{"device_lands_on_descriptor_0", true,
                  {"closestdin", "open", "assert", "wr16:0x10=0x1234", "rd16:0x10"}, {},
                  kOpen + "assert passed\nwr16 done\nrd16 0x10 = 0x1234\n", "", 0,
                  std::vector<std::string>{"wr 0x00000010 0x1234", "rd 0x00000010 0x1234"}},
        ProbeCase{"wr16_full_value", true, {"open", "wr16:0x10=0xFFFF", "rd16:0x10"}, {},
                  kOpen + "wr16 done\nrd16 0x10 = 0xffff\n", "", 0,
                  std::vector<std::string>{"wr 0x00000010 0xffff", "rd 0x00000010 0xffff"}},
        ProbeCase{"wr32_low_half_first", true, {"open", "wr32:0x10=0x12345678", "rd32:0x10"}, {},
                  kOpen + "wr32 done\nrd32 0x10 = 0x12345678\n", "", 0,
                  std::vector<std::string>{"wr 0x00000010 0x5678", "wr 0x00000012 0x1234",
                                           "rd 0x00000010 0x5678", "rd 0x00000012 0x1234"}},
        ProbeCase{"iord_iowr_address_sums", true,
                  {"open", "iowr:0x100+0x6=0x55", "iord:0x100+0x6", "iord:0x106+0"},
                  {"--set", "0x106=0x1"}, kOpen + "iowr done\niord = 0x55\niord = 0x55\n", "", 0,
                  std::vector<std::string>{"wr 0x00000106 0x0055", "rd 0x00000106 0x0055",
                                           "rd 0x00000106 0x0055"}},
        ProbeCase{"last_word_of_window", true, {"open", "rd16:0x3FFFFFE"}, {"--set", "0x3FFFFFE=0xA5"},
                  kOpen + "rd16 0x3fffffe = 0xa5\n", "", 0,
                  std::vector<std::string>{"rd 0x03fffffe 0x00a5"}},
        ProbeCase{"beyond_window_ends_process", true, {"open", "rd16:0x4000000", "rd16:0"}, {},
                  kOpen + "### ERROR ### smc_rd16 error! Internal program error!\n", "", 1,
                  std::vector<std::string>{}},
        ProbeCase{"wrapping_sum_refused", true, {"open", "wr16:0xFFFFFFFE=1"}, {},
                  kOpen + "### ERROR ### smc_wr16 error! Internal program error!\n", "", 1,
                  std::vector<std::string>{}}),
    [](const testing::TestParamInfo<ProbeCase> &info) { return info.param.name; });

}  // namespace
