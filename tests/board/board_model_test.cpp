// SPDX-License-Identifier: MIT
// The hardware model, driven through the same calls the kernel stand-in makes.
#include "board.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using board::Board;
using board::PinFunction;

// A board with plain registers, whatever design the build makes the default.
class BoardModel : public ::testing::Test {
protected:
    // Installing PlainRegisters makes every bus expectation below independent of the design the
    // board powers up with. setDesign takes ownership of the moved unique_ptr.
    BoardModel() { b.setDesign(std::make_unique<board::PlainRegisters>()); }
    // Tests compare the whole list of trace lines, so any call that adds an unexpected line fails
    // them.
    std::vector<std::string> trace() { return b.traceLog().lines(); }
    Board b;
};

// --- the trace -------------------------------------------------------------------------

// The trace keeps its newest lines within its capacity, whole blocks at a time, and says
// how many went; the trace file (the listener) still sees every line.
TEST(Trace, KeepsTheNewestLinesAndCountsTheDropped)
{
    // Each line is 20 characters plus its newline, and it encodes its own index. Any kept line can
    // therefore be matched to its position, which is how the first kept line is checked against
    // the dropped count.
    const auto lineFor = [](size_t i) {
        char line[32];
        std::snprintf(line, sizeof line, "wr 0x%08zx 0x%04zx", i, i & 0xffff);
        return std::string(line);
    };
    // The capacity is 64 KiB, so each line uses 21 of those 65536 bytes.
    board::Trace trace(64 * 1024);
    size_t heard = 0;
    // The listener is called for every add, including lines that are later dropped, so it must
    // reach the full count.
    trace.setListener([&](const std::string &) { ++heard; });
    constexpr size_t kLines = 20000;  // 21 bytes each: more than six times the capacity
    for (size_t i = 0; i < kLines; ++i)
        trace.add(lineFor(i));
    EXPECT_EQ(heard, kLines);

    const auto lines = trace.lines();
    ASSERT_GE(lines.size(), 2u);
    // lines() puts a header line first, "N trace lines dropped", before the kept lines.
    const size_t dropped = trace.dropped();
    EXPECT_EQ(lines.front(), std::to_string(dropped) + " trace lines dropped");
    EXPECT_EQ(lines[1], lineFor(dropped)) << "the kept lines follow the dropped ones without a gap";
    EXPECT_EQ(lines.back(), lineFor(kLines - 1));
    // The kept lines are lines.size() minus the header, and together with the dropped ones they
    // must account for every line added, with none duplicated.
    EXPECT_EQ(dropped + lines.size() - 1, kLines);
    // The upper bound allows 64 bytes beyond the capacity.
    EXPECT_LE(trace.text().size(), 64u * 1024 + 64);
    // Dropping removes whole blocks, so the retained text sits somewhat below capacity. This lower
    // bound limits how much a single drop may discard.
    EXPECT_GE(trace.text().size(), 40u * 1024) << "more than a block went beyond the capacity";

    // snapshot() returns the stored blocks as pointers. Concatenated in order, they must reproduce
    // text() byte for byte.
    std::string joined;
    for (const auto &piece : trace.snapshot())
        joined += *piece;
    EXPECT_EQ(joined, trace.text());

    // After clear(), text() holds only the new line and its newline, with no leftover drop header.
    trace.clear();
    trace.add("pin PB20 set 1");
    EXPECT_EQ(trace.text(), "pin PB20 set 1\n");
}

// --- the bus window --------------------------------------------------------------------

TEST_F(BoardModel, BusCyclesAreTracedWithEightAndFourHexDigits)
{
    // iomem addresses are traced as offsets from the window base 0x30000000. 0x33FFFFFE becomes
    // 0x03fffffe, the last halfword of the 64 MiB window, and it reads 0 because it was never
    // written.
    b.iomemWrite16(0x30000010, 0xBEEF);
    EXPECT_EQ(b.iomemRead16(0x30000010), 0xBEEF);
    EXPECT_EQ(b.iomemRead16(0x33FFFFFE), 0x0000);
    EXPECT_EQ(trace(), (std::vector<std::string>{"wr 0x00000010 0xbeef", "rd 0x00000010 0xbeef",
                                                 "rd 0x03fffffe 0x0000"}));
}

// A register keeps its value from bus writes even when the design is plain registers, and nothing
// leaks to its neighbours.
TEST_F(BoardModel, RegistersAreZeroAtPowerUpAndIndependent)
{
    // The addresses cover the first two adjacent halfwords, the middle of the window at 0x1000000,
    // and its last halfword, 0x3FFFFFE.
    const std::vector<std::pair<uint32_t, uint16_t>> writes = {
        {0x0, 0x1111}, {0x2, 0x2222}, {0x1000000, 0x3333}, {0x3FFFFFE, 0xFFFF}};
    for (const auto &[address, value] : writes)
        EXPECT_EQ(b.busRead16(address), 0) << address;
    for (const auto &[address, value] : writes)
        b.busWrite16(address, value);
    for (const auto &[address, value] : writes)
        EXPECT_EQ(b.busRead16(address), value) << address;
    // 0x4 lies between written registers and still reads 0, so writes do not spill into the next
    // halfword.
    EXPECT_EQ(b.busRead16(0x4), 0);
}

// poke16 and peek16 reach the same storage as bus cycles but add no trace lines. The later
// busRead16 sees the poked value.
TEST_F(BoardModel, PeekAndPokeAreNotBusCycles)
{
    b.poke16(0x20, 0x1234);
    EXPECT_EQ(b.peek16(0x20), 0x1234);
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(b.busRead16(0x20), 0x1234);
}

// The first write goes to PlainRegisters. After the design is removed, neither that value nor the
// later write is visible. Both the bus read and peek answer 0xFFFF, and the bus read is still
// traced.
TEST_F(BoardModel, AnUnconfiguredFpgaAnswersAllOnesAndDropsWrites)
{
    b.busWrite16(0x10, 0x1234);
    b.setDesign(nullptr);
    EXPECT_EQ(b.designName(), "unconfigured");
    b.busWrite16(0x10, 0x5678);
    EXPECT_EQ(b.busRead16(0x10), 0xFFFF);
    EXPECT_EQ(b.peek16(0x10), 0xFFFF);
    EXPECT_EQ(trace().back(), "rd 0x00000010 0xffff");
}

// 0x2FFFFFFE is just below the window and 0x34000000 just past its end. Neither reaches offset 0.
// Both are traced with an "iomem " prefix instead of as wr/rd cycles.
TEST_F(BoardModel, AccessesOutsideTheWindowReachNoRegister)
{
    b.iomemWrite16(0x2FFFFFFE, 0x1234);
    EXPECT_EQ(b.iomemRead16(0x34000000), 0xFFFF);
    EXPECT_EQ(b.peek16(0x0), 0);
    for (const auto &line : trace())
        EXPECT_EQ(line.rfind("iomem ", 0), 0u) << line;
}

// A design sees every cycle with the board's clock first, and may write its own lines.
class RecordingDesign : public board::Design {
public:
    // read16 answers address + 1, so a read value proves the design, not plain storage, answered.
    std::string name() const override { return "recording"; }
    uint16_t read16(uint32_t address) override
    {
        // The design's own trace line lands before the board's "rd" line, because the board traces
        // the cycle only after the design returns its value.
        board_->trace("design read " + std::to_string(address));
        return static_cast<uint16_t>(address + 1);
    }
    void write16(uint32_t address, uint16_t value) override { writes.emplace_back(address, value); }
    // Each call records the board clock handed over before a cycle.
    void advance(uint64_t nowNs) override { clock.push_back(nowNs); }
    std::vector<std::pair<uint32_t, uint16_t>> writes;
    std::vector<uint64_t> clock;
};

// A reference is kept before the design is moved into the board, which owns it from then on.
TEST_F(BoardModel, TheDesignSeesCyclesAndTimeAndSharesTheTrace)
{
    auto owned = std::make_unique<RecordingDesign>();
    RecordingDesign &design = *owned;
    b.setDesign(std::move(owned));
    b.busWrite16(0x8, 0x42);
    b.delay(5'000'000'000ULL, false);
    EXPECT_EQ(b.busRead16(0x6), 0x7);
    EXPECT_EQ(design.writes, (std::vector<std::pair<uint32_t, uint16_t>>{{0x8, 0x42}}));
    // Only the two bus cycles call advance, so exactly two clock samples exist. The delay itself
    // adds none.
    ASSERT_EQ(design.clock.size(), 2u);
    // The read's clock sample is at least the 5 s delay past the write's sample.
    EXPECT_GE(design.clock[1] - design.clock[0], 5'000'000'000ULL);
    EXPECT_EQ(trace(), (std::vector<std::string>{"wr 0x00000008 0x0042", "design read 6", "rd 0x00000006 0x0007"}));
}

// makeDesign answers nullptr for an unknown name. The default design name must be one of the
// listed names.
TEST(DesignRegistry, KnowsThePlainDesignAndNotMadeUpNames)
{
    auto plain = board::makeDesign("plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name(), "plain");
    EXPECT_EQ(board::makeDesign("no-such-design"), nullptr);
    const auto names = board::designNames();
    EXPECT_NE(std::find(names.begin(), names.end(), board::defaultDesignName()), names.end());
    // Each name of the list makes the design that goes by it (a table line that names one
    // design and makes another would load the wrong logic for a bitstream).
    for (const auto &name : names) {
        const auto design = board::makeDesign(name);
        ASSERT_TRUE(design) << name;
        EXPECT_EQ(design->name(), name);
    }
}

// --- the SMC ---------------------------------------------------------------------------

TEST_F(BoardModel, SmcChipSelectRegistersStartAtTheirResetValues)
{
    for (unsigned cs = 0; cs < board::kSmcChipSelects; ++cs) {
        EXPECT_EQ(b.smcRegister(cs, Board::Setup), 0x01010101u);
        EXPECT_EQ(b.smcRegister(cs, Board::Pulse), 0x01010101u);
        EXPECT_EQ(b.smcRegister(cs, Board::Cycle), 0x00030003u);
        EXPECT_EQ(b.smcRegister(cs, Board::Mode), 0x10001003u);
    }
}

// Each case pairs an address in system space with the chip select and register it must land in,
// and the first trace line that write produces.
struct SmcCase {
    uint64_t address;
    unsigned chipSelect;
    Board::SmcRegister reg;
    std::string line;
};

// PrintTo makes gtest show the expected trace line when describing a failing case.
void PrintTo(const SmcCase &c, std::ostream *os) { *os << c.line; }

class SmcRegisters : public BoardModel, public ::testing::WithParamInterface<SmcCase> {};

// 0x02020102 differs from every reset value, so a neighbour holding it can only mean the write
// spilled.
TEST_P(SmcRegisters, WritesLandInTheirChipSelectAndAreTraced)
{
    const auto &c = GetParam();
    b.sysWrite32(c.address, 0x02020102);
    EXPECT_EQ(b.smcRegister(c.chipSelect, c.reg), 0x02020102u);
    EXPECT_EQ(b.sysRead32(c.address), 0x02020102u);
    EXPECT_EQ(trace().front(), c.line);
    // Its neighbours keep their values.
    for (unsigned cs = 0; cs < board::kSmcChipSelects; ++cs) {
        for (auto reg : {Board::Setup, Board::Pulse, Board::Cycle, Board::Mode}) {
            if (cs != c.chipSelect || reg != c.reg) {
                EXPECT_NE(b.smcRegister(cs, reg), 0x02020102u) << cs << " " << reg;
            }
        }
    }
}

// The chip selects start at 0xFFFFE800, 0x10 bytes apart, with setup, pulse, cycle and mode at +0,
// +4, +8 and +0xC. Cs7 mode is 0xFFFFE800 + 7·0x10 + 0xC = 0xFFFFE87C.
INSTANTIATE_TEST_SUITE_P(Board, SmcRegisters,
                         ::testing::Values(SmcCase{0xFFFFE820, 2, Board::Setup, "smc cs2 setup 0x02020102"},
                                           SmcCase{0xFFFFE824, 2, Board::Pulse, "smc cs2 pulse 0x02020102"},
                                           SmcCase{0xFFFFE828, 2, Board::Cycle, "smc cs2 cycle 0x02020102"},
                                           SmcCase{0xFFFFE82C, 2, Board::Mode, "smc cs2 mode 0x02020102"},
                                           SmcCase{0xFFFFE800, 0, Board::Setup, "smc cs0 setup 0x02020102"},
                                           SmcCase{0xFFFFE87C, 7, Board::Mode, "smc cs7 mode 0x02020102"}),
                         [](const auto &info) {
                             // The test name is the text between "smc " and the last space. "smc
                             // cs2 setup 0x02020102" gives "cs2 setup", which becomes "cs2_setup".
                             std::string name = info.param.line.substr(4, info.param.line.rfind(' ') - 4);
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST_F(BoardModel, OtherSystemRegistersAreKeptButNotSmc)
{
    // 0xFFFFE880 = 0xFFFFE800 + 8·0x10, so it is stored as a plain system register and traced as
    // "sys", not "smc".
    b.sysWrite32(0xFFFFE880, 0x12345678);  // just past the chip selects
    EXPECT_EQ(b.sysRead32(0xFFFFE880), 0x12345678u);
    EXPECT_EQ(trace(), (std::vector<std::string>{"sys wr 0xffffe880 0x12345678", "sys rd 0xffffe880 0x12345678"}));
}

// --- the PIO lines -----------------------------------------------------------------------

TEST(PinNames, FollowThePortsOfThirtyTwoLines)
{
    // Pin numbers are 32 + 32·port + line. PB20 = 32 + 32 + 20 = 84, PD25 = 32 + 96 + 25 = 153.
    // Numbers outside 32..191 get the "pin N" form.
    const std::vector<std::pair<unsigned, std::string>> names = {
        {32, "PA0"}, {63, "PA31"}, {64, "PB0"}, {84, "PB20"}, {109, "PC13"}, {153, "PD25"}, {156, "PD28"},
        {191, "PE31"}, {31, "pin 31"}, {192, "pin 192"}};
    for (const auto &[pin, name] : names)
        EXPECT_EQ(board::pinName(pin), name);
}

TEST_F(BoardModel, PinsAreInputsWithPullUpAtReset)
{
    // At reset a pin is a GPIO input with its pull-up on, so it reads 1 with nothing else driving
    // it.
    const auto state = b.pinState(84);
    EXPECT_EQ(state.function, PinFunction::Gpio);
    EXPECT_FALSE(state.output);
    EXPECT_TRUE(state.pullup);
    EXPECT_EQ(b.pinGetValue(84), 1);
}

TEST_F(BoardModel, PinConfigurationIsTracedAndKept)
{
    // In pinSetPeriph the second argument 0 selects A and 1 selects B, and the third turns the
    // pull-up on. In pinSetGpioInput the argument is the pull-up. Reads are traced as "get".
    EXPECT_EQ(b.pinSetGpioOutput(84, 0), 0);
    EXPECT_EQ(b.pinSetPeriph(109, 0, 1), 0);
    EXPECT_EQ(b.pinSetPeriph(98, 1, 0), 0);
    EXPECT_EQ(b.pinSetGpioInput(153, 0), 0);
    EXPECT_EQ(b.pinSetGpioInput(88, 1), 0);
    EXPECT_EQ(b.pinSetValue(84, 1), 0);
    EXPECT_EQ(b.pinGetValue(84), 1);
    EXPECT_EQ(trace(), (std::vector<std::string>{"pin PB20 gpio out 0", "pin PC13 periph A pullup",
                                                 "pin PC2 periph B", "pin PD25 gpio in", "pin PB24 gpio in pullup",
                                                 "pin PB20 set 1", "pin PB20 get 1"}));
    EXPECT_EQ(b.pinState(109).function, PinFunction::PeriphA);
    EXPECT_EQ(b.pinState(98).function, PinFunction::PeriphB);
    EXPECT_TRUE(b.pinState(84).output);
}

// Pins below 32 or above 191, and a peripheral number of 2, give -EINVAL. Refusals add no trace
// lines.
TEST_F(BoardModel, PinsOutsideThePortsAreRefused)
{
    for (unsigned pin : {0u, 31u, 192u, 1000u}) {
        EXPECT_EQ(b.pinSetPeriph(pin, 0, 1), -EINVAL);
        EXPECT_EQ(b.pinSetGpioOutput(pin, 1), -EINVAL);
        EXPECT_EQ(b.pinSetGpioInput(pin, 0), -EINVAL);
        EXPECT_EQ(b.pinSetValue(pin, 1), -EINVAL);
        EXPECT_EQ(b.pinGetValue(pin), -EINVAL);
    }
    EXPECT_EQ(b.pinSetPeriph(109, 2, 0), -EINVAL);
    EXPECT_TRUE(trace().empty());
}

// What an input reads: a device on the line, else a fixed drive, else the pull-up.
TEST_F(BoardModel, InputLevelsComeFromWhatDrivesTheLine)
{
    b.pinSetGpioInput(153, 0);
    EXPECT_EQ(b.pinGetValue(153), 0);  // floating, no pull-up
    b.pinSetGpioInput(153, 1);
    EXPECT_EQ(b.pinGetValue(153), 1);  // the pull-up
    b.driveInput(153, 0);
    EXPECT_EQ(b.pinGetValue(153), 0);
    // Driving -1 releases the fixed drive, so the pull-up takes over again.
    b.driveInput(153, -1);
    EXPECT_EQ(b.pinGetValue(153), 1);
    // An output reads back what the processor drives, whatever is on the input side.
    b.driveInput(84, 1);
    b.pinSetGpioOutput(84, 0);
    EXPECT_EQ(b.pinGetValue(84), 0);
}

// The device drives only pin 153. It returns -1 for every other pin, so the board falls back to a
// fixed drive or the pull-up there.
class RecordingPinDevice : public board::PinDevice {
public:
    void outputChanged(unsigned pin, int level) override { changes.emplace_back(pin, level); }
    int inputLevel(unsigned pin) override { return pin == 153 ? drivenLevel : -1; }
    std::vector<std::pair<unsigned, int>> changes;
    int drivenLevel = 0;
};

// Notifications fire only when the level the processor actually puts on a line changes.
TEST_F(BoardModel, PinDevicesHearEveryOutputLevelChangeAndDriveInputs)
{
    RecordingPinDevice device;
    b.attachPinDevice(&device);
    b.pinSetGpioOutput(156, 1);  // becomes an output: a change
    b.pinSetValue(156, 1);       // same level: none
    b.pinSetValue(156, 0);
    b.pinSetGpioOutput(156, 0);  // already low: none
    // A value written to an input is stored without reaching the line. Turning the pin into an
    // output then drives that stored 1, which is reported as a change.
    b.pinSetGpioInput(66, 0);
    b.pinSetValue(66, 1);        // an input does not drive the line
    b.pinSetGpioOutput(66, 1);   // now it does, at the level written before
    EXPECT_EQ(device.changes, (std::vector<std::pair<unsigned, int>>{{156, 1}, {156, 0}, {66, 1}}));

    b.pinSetGpioInput(153, 1);
    EXPECT_EQ(b.pinGetValue(153), 0);  // the device beats the pull-up
    device.drivenLevel = 1;
    EXPECT_EQ(b.pinGetValue(153), 1);

    // After detaching, output changes are no longer reported to the device.
    b.detachPinDevice(&device);
    b.pinSetValue(156, 1);
    EXPECT_EQ(device.changes.size(), 3u);
}

// A quiet pin keeps its set and get lines out of the trace, but its configuration line is still
// traced.
TEST_F(BoardModel, QuietPinsKeepTheirLevelsOutOfTheTrace)
{
    b.setPinLevelsQuiet(66, true);
    b.pinSetGpioOutput(66, 0);
    for (int i = 0; i < 8; ++i)
        b.pinSetValue(66, i % 2);
    b.pinGetValue(66);
    EXPECT_EQ(trace(), (std::vector<std::string>{"pin PB2 gpio out 0"}));
}

// --- the clock -------------------------------------------------------------------------

TEST_F(BoardModel, DelaysAdvanceTheClock)
{
    // Both delay kinds advance the board clock: 200 ms + 10 ms. GE is used because the clock may
    // have moved further than the delays alone.
    const uint64_t before = b.now();
    b.delay(200'000'000, false);  // cfgbang's release: 200 ms of busy waiting
    b.delay(10'000'000, true);
    EXPECT_GE(b.now() - before, 210'000'000u);
}

}  // namespace
