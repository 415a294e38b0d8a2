// SPDX-License-Identifier: MIT
// The bus module on the kernel stand-in, against a recording board: what it logs, what the
// hardware sees, every load failure and its unwinding, unload, exports and the shared printk
// rate limit. The ioctl contract of the node is bus_contract.cpp, which runs here too.
#include "recording_platform.hpp"

#include "probe_module.h"
#include "simk/host.hpp"
#include "smc_ioctl_defines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <ostream>

// Runs the bus module on the simk host against a recording board and checks what it logs, what
// pins, registers and bus cycles the board records, and which kernel objects it claims and gives
// back. MembridgeTest resets simk, installs the board and collects every kernel object add and
// remove as a text event; TearDown releases any file still open, unloads the module if it is
// loaded and resets again, so each test starts from nothing. Tests that care only about what
// follows a load call load(), which throws away the load's recording, log and events. The
// load-failure table injects one fault per case and expects the claims before it undone in
// reverse. The rate-limit tests depend on the printk limit state carrying across clearLog and
// across the load.
extern "C" struct module simk_module_membridge;

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::RecordingPlatform;

// busLine adds this base to a window offset so its text reads like the board's record; offset 0x10
// read as zero prints "rd16 30000010 0000".
constexpr uint64_t windowBase = 0x30000000;
constexpr uint64_t nanosPerSecond = 1000000000;

// Uses this file's own __DATE__ and __TIME__, so the match needs the module's version stamp to
// carry the same values; the load line spells "time:" and the unload line "Time:".
const std::string loadLine = "<6> SMC_DRIVER: *** smc driver - version 'Release 0.1 compiled at " __DATE__
                             " time:" __TIME__ "' loaded ***";
const std::string unloadLine = "<6> SMC_DRIVER: *** smc driver - version 'Release 0.1 compiled at " __DATE__
                               " Time:" __TIME__ "' unloaded ***";
// Printed right after the version line on a successful load; withTiming puts them at the front of
// the failure logs from the class step on.
const std::vector<std::string> timingLines = {
    "<6> SMC_DRIVER: SMC Bus Timing: chipselect=2 tdf_cycles=0 mode=0x1033",
    "    read: cycle=10 setup=2 pulse=8 cs_setup=2 sc_pulse=8",
    "   write: cycle=9 setup=2 pulse=5 cs_setup=1 sc_pulse=6",
};

std::string busLine(const char *op, uint64_t address, uint16_t value)
{
    char line[64];
    std::snprintf(line, sizeof(line), "%s %08llx %04x", op,
                  static_cast<unsigned long long>(windowBase + address), value);
    return line;
}

class MembridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        simk::reset();
        simk::setPlatform(&board);
        // Every add and remove of a kernel object arrives here as text such as "add class
        // SMC_DRIVER", which the failure and unload tests compare in order.
        simk::setObjectListener([this](const std::string &event) { objectEvents.push_back(event); });
    }

    void TearDown() override
    {
        // Files a test left open are released before unloading, because the unload is refused with
        // -EBUSY while any file holds a module reference.
        for (simk::File *file : files)
            simk::release(file);
        if (simk::isLoaded(&simk_module_membridge))
            simk::unloadModule(&simk_module_membridge);
        simk::reset();
    }

    void load()
    {
        ASSERT_EQ(0, simk::loadModule(&simk_module_membridge));
        // Empties the board's record of the load's pin and register writes, so a test that calls
        // load() sees only its own bus cycles.
        board.take();
        simk::clearLog();
        objectEvents.clear();
    }

    simk::File *open(int flags = O_RDWR)
    {
        simk::File *file = nullptr;
        // A failed open is a test failure that returns null; only files really opened are tracked
        // for close() and TearDown.
        EXPECT_EQ(0, simk::openDevice("smcbus0", flags, &file));
        if (file)
            files.push_back(file);
        return file;
    }

    void close(simk::File *file)
    {
        // The file must be one that open() returned and not yet closed; dropping it from the list
        // first keeps TearDown from releasing it a second time.
        files.erase(std::find(files.begin(), files.end(), file));
        EXPECT_EQ(0, simk::release(file));
    }

    long ioctl(simk::File *file, unsigned cmd, const void *arg)
    {
        // The handler takes its argument as an unsigned long, as a kernel ioctl does, so the
        // record pointer goes through as that integer.
        return simk::ioctl(file, cmd, reinterpret_cast<unsigned long>(arg));
    }

    RecordingPlatform board;
    std::vector<simk::File *> files;
    std::vector<std::string> objectEvents;
};

// ---------------------------------------------------------------------------------------
// Load

TEST_F(MembridgeTest, LoadLogsVersionTimingAndCharacterDeviceLinesInOrder)
{
    ASSERT_EQ(0, simk::loadModule(&simk_module_membridge));
    std::vector<std::string> expected = {loadLine};
    expected.insert(expected.end(), timingLines.begin(), timingLines.end());
    expected.insert(expected.end(), {"<6> SMC_DRIVER: Install Character Device",
                                     "SMC_DRIVER: Major Number: 254",
                                     "SMC_DRIVER: Char device added"});
    EXPECT_THAT(simk::logLines(), ElementsAreArray(expected));
}

TEST_F(MembridgeTest, LoadParksTestPinsThenHandsBusPinsToSmcThenProgramsChipSelect2)
{
    ASSERT_EQ(0, simk::loadModule(&simk_module_membridge));
    EXPECT_THAT(board.take(), ElementsAre(
        "pin PB20 gpio out 0", "pin PB21 gpio out 0", "pin PB22 gpio out 0", "pin PB23 gpio out 0",
        "pin PC13 periph A pullup", "pin PC2 periph A pullup", "pin PC3 periph A pullup",
        "pin PC4 periph A pullup", "pin PC5 periph A pullup", "pin PC6 periph A pullup",
        "pin PC7 periph A pullup", "pin PC12 periph A pullup",
        "syswr ffffe820 02020102", "syswr ffffe824 08080605",
        "syswr ffffe828 000a0009", "syswr ffffe82c 00001033"));
}

TEST_F(MembridgeTest, LoadRegistersWindowAndDeviceNode)
{
    ASSERT_EQ(0, simk::loadModule(&simk_module_membridge));
    EXPECT_THAT(simk::kernelObjects(),
                ElementsAre("iomem 30000000-33ffffff smcbusiomem", "ioremap 30000000+4000000",
                            "chrdev 254:0-0 smcbus", "cdev 254:0+1", "class SMC_DRIVER",
                            "device smcbus0 254:0"));
    EXPECT_THAT(simk::deviceNames(), ElementsAre("smcbus0"));
    EXPECT_EQ("GPL", simk::moduleInfo(&simk_module_membridge, "license"));
    EXPECT_EQ("driver for the smc bus interface",
              simk::moduleInfo(&simk_module_membridge, "description"));
}

// ---------------------------------------------------------------------------------------
// The ioctl numbers

TEST(MembridgeContract, CommandNumbersFollowTheIoctlEncoding)
{
    // Two 32-bit fields make the 8-byte record; in each number 0x80 marks a read and 0x40 a write,
    // 0x08 is this size, 0x48 is 'H' and the low byte counts the commands 1 to 4.
    EXPECT_EQ(8u, sizeof(ioctl_smc_rdwr_t));
    EXPECT_EQ(0x80084801u, IOCTL_SMC_RD16);
    EXPECT_EQ(0x80084802u, IOCTL_SMC_RD32);
    EXPECT_EQ(0x40084803u, IOCTL_SMC_WR16);
    EXPECT_EQ(0x40084804u, IOCTL_SMC_WR32);
}

// ---------------------------------------------------------------------------------------
// Load failures: each step that can fail, its log lines, and everything before it undone
// in reverse order.

struct LoadFailure {
    const char *name;
    simk::Fault fault;
    int error;            // injected
    int result;           // of the load
    std::vector<std::string> log;   // after the version line
    std::vector<std::string> claimed;  // what was claimed before the failure, in order
};

void PrintTo(const LoadFailure &c, std::ostream *os) { *os << c.name; }

class LoadFailureTable : public MembridgeTest, public ::testing::WithParamInterface<LoadFailure> {};

// The log from the char-device step on: the timing lines, the install line, then the case's own
// lines.
std::vector<std::string> withTiming(std::vector<std::string> tail)
{
    std::vector<std::string> lines = timingLines;
    lines.push_back("<6> SMC_DRIVER: Install Character Device");
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
}

TEST_P(LoadFailureTable, LogsUnwindsInReverseAndLeavesNothingBehind)
{
    const LoadFailure &c = GetParam();
    // The fault is armed before this one load; LoadsAgainAfterAFailedLoad loads again after a
    // failure without a reset and succeeds.
    simk::injectFault(c.fault, c.error);

    EXPECT_EQ(c.result, simk::loadModule(&simk_module_membridge));

    EXPECT_FALSE(simk::isLoaded(&simk_module_membridge));
    std::vector<std::string> log = simk::logLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(loadLine, log.front());
    EXPECT_THAT(std::vector<std::string>(log.begin() + 1, log.end()), ElementsAreArray(c.log));
    EXPECT_THAT(simk::kernelObjects(), IsEmpty());
    EXPECT_THAT(simk::deviceNames(), IsEmpty());
    // Claims are added in order and removed in reverse; for "cdev" that is add region, mapping,
    // class, chrdev, then remove chrdev, class, mapping, region.
    std::vector<std::string> expectedEvents;
    for (const std::string &object : c.claimed)
        expectedEvents.push_back("add " + object);
    for (auto it = c.claimed.rbegin(); it != c.claimed.rend(); ++it)
        expectedEvents.push_back("remove " + *it);
    EXPECT_THAT(objectEvents, ElementsAreArray(expectedEvents));
}

// The names kernelObjects and the object events give the window's region and its mapping.
const std::string region = "iomem 30000000-33ffffff smcbusiomem";
const std::string mapping = "ioremap 30000000+4000000";

// The region case injects -ENOMEM yet expects -EBUSY from the load; every other case expects the
// injected error back.
INSTANTIATE_TEST_SUITE_P(
    Membridge, LoadFailureTable,
    ::testing::Values(
        LoadFailure{"region", simk::Fault::RequestMemRegion, -ENOMEM, -EBUSY,
                    {"<3> SMC_DRIVER: could not request io-mem region for smc bus", ".",
                     "<3> SMC_DRIVER: error initialzing smc bus interface"},
                    {}},
        LoadFailure{"mapping", simk::Fault::Ioremap, -ENOMEM, -ENOMEM,
                    {"<3> SMC_DRIVER: could not remap io-mem region for smc bus", ".",
                     "<3> SMC_DRIVER: error initialzing smc bus interface"},
                    {region}},
        LoadFailure{"class", simk::Fault::ClassCreate, -ENOMEM, -ENOMEM,
                    withTiming({"<3> SMC_DRIVER: Error creating driver class -12.",
                                "<3> SMC_DRIVER: error initialzing smc char device"}),
                    {region, mapping}},
        LoadFailure{"device_number", simk::Fault::AllocChrdevRegion, -EBUSY, -EBUSY,
                    withTiming({"<3> SMC_DRIVER: Error allocating Major Number for driver.",
                                "<3> SMC_DRIVER: error initialzing smc char device"}),
                    {region, mapping, "class SMC_DRIVER"}},
        LoadFailure{"cdev", simk::Fault::CdevAdd, -EINVAL, -EINVAL,
                    withTiming({"SMC_DRIVER: Major Number: 254",
                                "<3> SMC_DRIVER: cdev_all failed",
                                "<3> SMC_DRIVER: error initialzing smc char device"}),
                    {region, mapping, "class SMC_DRIVER", "chrdev 254:0-0 smcbus"}},
        LoadFailure{"class_device", simk::Fault::DeviceCreate, -EEXIST, -EEXIST,
                    withTiming({"SMC_DRIVER: Major Number: 254", "SMC_DRIVER: Char device added",
                                "<3> SMC_DRIVER: SMC_DRIVER: Error creating sysfs device",
                                "<3> SMC_DRIVER: error initialzing smc char device"}),
                    {region, mapping, "class SMC_DRIVER", "chrdev 254:0-0 smcbus",
                     "cdev 254:0+1"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MembridgeTest, WindowClaimedByAnotherDriverFailsTheLoadAndLeavesTheirsAlone)
{
    // A page at the top of the window, claimed through the probe module; the bus module's request
    // for the whole window overlaps it and is refused.
    ASSERT_TRUE(probe_claim(0x33fff000, 0x1000, "squatter"));
    // Drops the probe's own add event, so only the bus module's events are compared.
    objectEvents.clear();

    EXPECT_EQ(-EBUSY, simk::loadModule(&simk_module_membridge));
    EXPECT_THAT(simk::logLines(),
                ElementsAre(loadLine, "<3> SMC_DRIVER: could not request io-mem region for smc bus",
                            ".", "<3> SMC_DRIVER: error initialzing smc bus interface"));
    EXPECT_THAT(simk::kernelObjects(), ElementsAre("iomem 33fff000-33ffffff squatter"));
    EXPECT_THAT(objectEvents, IsEmpty());
    // The probe owns this claim, so it is given back here rather than by the bus module's unload.
    probe_release(0x33fff000, 0x1000);
}

TEST_F(MembridgeTest, LoadsAgainAfterAFailedLoad)
{
    // The sysfs device is the last step, so every earlier claim must have been undone for the
    // second load to succeed.
    simk::injectFault(simk::Fault::DeviceCreate, -ENOMEM);
    ASSERT_EQ(-ENOMEM, simk::loadModule(&simk_module_membridge));
    EXPECT_EQ(0, simk::loadModule(&simk_module_membridge));
    EXPECT_THAT(simk::deviceNames(), ElementsAre("smcbus0"));
}

// ---------------------------------------------------------------------------------------
// Unload

TEST_F(MembridgeTest, UnloadIsRefusedWhileOpenAndRemovesEverythingInReverseAfterClose)
{
    load();
    simk::File *first = open();
    simk::File *second = open();  // two users at once are fine
    // Each open file holds one module reference.
    EXPECT_EQ(2, simk::moduleRefcount(&simk_module_membridge));

    EXPECT_EQ(-EBUSY, simk::unloadModule(&simk_module_membridge));
    close(first);
    EXPECT_EQ(-EBUSY, simk::unloadModule(&simk_module_membridge));
    EXPECT_TRUE(simk::isLoaded(&simk_module_membridge));
    ioctl_smc_rdwr_t record{0x10, 0};
    EXPECT_EQ(0, ioctl(second, IOCTL_SMC_RD16, &record));  // still fully working
    close(second);

    // Only with both files closed does the unload go through, removing the objects in the reverse
    // of the load's order.
    EXPECT_EQ(0, simk::unloadModule(&simk_module_membridge));
    EXPECT_THAT(simk::logLines(), ElementsAre(unloadLine));
    EXPECT_THAT(objectEvents,
                ElementsAre("remove device smcbus0 254:0", "remove cdev 254:0+1",
                            "remove chrdev 254:0-0 smcbus", "remove class SMC_DRIVER",
                            "remove ioremap 30000000+4000000",
                            "remove iomem 30000000-33ffffff smcbusiomem"));
    EXPECT_THAT(simk::kernelObjects(), IsEmpty());
    // The pins and the SMC keep what the load wrote.
    EXPECT_THAT(board.take(), ElementsAre(busLine("rd16", 0x10, 0)));
}

TEST_F(MembridgeTest, OpeningAfterUnloadFindsNoDevice)
{
    load();
    ASSERT_EQ(0, simk::unloadModule(&simk_module_membridge));
    simk::File *file = nullptr;
    // With the device node gone, opening it by name reports -ENODEV.
    EXPECT_EQ(-ENODEV, simk::openDevice("smcbus0", O_RDWR, &file));
}

// ---------------------------------------------------------------------------------------
// The exported accessors

template <typename Function>
Function *symbol(const char *name)
{
    // symbolAddress gives a const data pointer, or null when nothing of that name is exported; the
    // casts turn it into the accessor's function type.
    return reinterpret_cast<Function *>(const_cast<void *>(simk::symbolAddress(name)));
}

TEST_F(MembridgeTest, ExportsFiveAccessorsToEveryModuleWhileLoaded)
{
    load();
    std::vector<std::string> names;
    // exportedSymbols lists every module's exports, so only those owned by the bus module are
    // counted; gplOnly false means any module may link them.
    for (const simk::ExportedSymbol &s : simk::exportedSymbols()) {
        if (s.owner != &simk_module_membridge)
            continue;
        names.push_back(s.name);
        EXPECT_FALSE(s.gplOnly) << s.name;
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("smcbusstart", "smcbuswr32", "smcbuswr16",
                                                       "smcbusrd32", "smcbusrd16"));
    ASSERT_EQ(0, simk::unloadModule(&simk_module_membridge));
    // Unloading withdraws the exports, so the lookup then finds nothing.
    EXPECT_EQ(nullptr, simk::symbolAddress("smcbusrd16"));
}

TEST_F(MembridgeTest, ExportedAccessorsComposeHalvesLowFirst)
{
    load();
    auto start = symbol<uint32_t()>("smcbusstart");
    auto wr32 = symbol<void(size_t, uint32_t)>("smcbuswr32");
    auto rd32 = symbol<uint32_t(size_t)>("smcbusrd32");
    auto wr16 = symbol<void(size_t, uint16_t)>("smcbuswr16");
    auto rd16 = symbol<uint16_t(size_t)>("smcbusrd16");
    ASSERT_TRUE(start && wr32 && rd32 && wr16 && rd16);

    // smcbusstart gives the window's base, the same 0x30000000 the load claimed.
    EXPECT_EQ(0x30000000u, start());
    // 0xcafe1234 goes out as two 16-bit writes, 0x1234 at 0x10 then 0xcafe at 0x12; rd32 reads
    // them in the same order and joins them back, as the board record shows.
    wr32(0x10, 0xcafe1234);
    EXPECT_EQ(0xcafe1234u, rd32(0x10));
    wr16(0x20, 0xbeef);
    EXPECT_EQ(0xbeef, rd16(0x20));
    EXPECT_THAT(board.take(),
                ElementsAre(busLine("wr16", 0x10, 0x1234), busLine("wr16", 0x12, 0xcafe),
                            busLine("rd16", 0x10, 0x1234), busLine("rd16", 0x12, 0xcafe),
                            busLine("wr16", 0x20, 0xbeef), busLine("rd16", 0x20, 0xbeef)));
}

// ---------------------------------------------------------------------------------------
// The shared printk rate limit

TEST_F(MembridgeTest, EleventhLineOfABurstIsDroppedAndLinesComeBackAfterFiveSeconds)
{
    load();
    // Starts the burst count from zero so the load's limited lines do not count here.
    simk::resetRateLimit();
    simk::File *file = open();
    ioctl_smc_rdwr_t record{0, 0};
    const std::string line = "<3> SMC_DRIVER: invalid ioctl cmd: 0";
    // A burst lets ten lines through; the eleventh ioctl still fails but its line is dropped and
    // counted as suppressed.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(-EFAULT, ioctl(file, 0, &record));
    EXPECT_EQ(std::vector<std::string>(10, line), simk::logLines());
    EXPECT_EQ(1, simk::suppressedLines());

    simk::clearLog();
    // At exactly five seconds the twelfth call is still inside the interval, so its line is
    // dropped too and the suppressed count reaches 2.
    simk::advanceClock(5 * nanosPerSecond);  // the interval has not yet passed
    EXPECT_EQ(-EFAULT, ioctl(file, 0, &record));
    EXPECT_THAT(simk::logLines(), IsEmpty());

    simk::advanceClock(10000000);  // one jiffy more
    EXPECT_EQ(-EFAULT, ioctl(file, 0, &record));
    // The first line of a new interval comes after a warning carrying the count of lines dropped
    // in the one before, here 2.
    EXPECT_THAT(simk::logLines(),
                ElementsAre("<4>smc_chrdrv_ioctl: 2 callbacks suppressed", line));
}

TEST_F(MembridgeTest, LoadLinesCountAgainstTheSameLimit)
{
    load();  // two limited lines: the major number and the cdev
    simk::File *file = open();
    ioctl_smc_rdwr_t record{0, 0};
    for (int i = 0; i < 9; ++i)
        ioctl(file, 0, &record);
    // The load's two limited lines and eight of these nine fill the burst of ten, so the ninth
    // line is dropped.
    EXPECT_EQ(8u, simk::logLines().size());
}

TEST_F(MembridgeTest, RateLimitedLoadLinesDropOnlyTheLines)
{
    simk::setRateLimit(5000, 0);  // nothing limited gets through
    ASSERT_EQ(0, simk::loadModule(&simk_module_membridge));
    std::vector<std::string> expected = {loadLine};
    expected.insert(expected.end(), timingLines.begin(), timingLines.end());
    // "Major Number" and "Char device added" are missing because they are the rate-limited lines;
    // the load still succeeds and the node is still created.
    expected.push_back("<6> SMC_DRIVER: Install Character Device");
    EXPECT_THAT(simk::logLines(), ElementsAreArray(expected));
    EXPECT_THAT(simk::deviceNames(), ElementsAre("smcbus0"));
}

}  // namespace
