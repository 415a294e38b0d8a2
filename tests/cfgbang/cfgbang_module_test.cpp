// SPDX-License-Identifier: MIT
// The configuration module on the kernel stand-in, against a platform that records
// every pin call: what the FPGA's configuration port would see.
#include "recording_platform.hpp"
#include "user_pages.hpp"

#include <simk/host.hpp>

#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" struct module simk_module_cfgbang;

namespace {

using testsupport::RecordingPlatform;
using Lines = std::vector<std::string>;

constexpr unsigned pinNStatus = 153;   // PD25
constexpr unsigned pinDclk = 66;       // PB2
constexpr unsigned pinData0 = 65;      // PB1
constexpr unsigned pinConfDone = 67;   // PB3

// The expected load and unload lines embed this translation unit's compile date and time, so they
// match only when the module's version stamp carries the same date and time.
const std::string versionStamp = std::string("release 0.2 compiled at ") + __DATE__ + ", " + __TIME__;
const std::string loadLine = "<6> FPGA_DRIVER: *** fpga driver - version '" + versionStamp + "' loaded ***";
const std::string unloadLine = "<6> FPGA_DRIVER: *** fpga driver - version '" + versionStamp + "' unloaded ***";

// simk read, write and copy calls take user buffers as integer addresses, so test buffers are
// passed through this conversion.
uintptr_t address(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// User memory whose copies are written down, and which ends `faultAt` bytes after
// `base` the way an unmapped page would end it.
class RecordingUserMemory : public simk::UserMemory {
public:
    // Byte count asked for by each copyFrom call, in call order, which lets a test check the block
    // sizes the module copies.
    std::vector<std::size_t> copies;
    uintptr_t base = 0;
    // SIZE_MAX means no fault: every byte is readable.
    std::size_t faultAt = SIZE_MAX;

    // Returns the number of bytes not copied and zero-fills them. With faultAt 200 and a block
    // asked from base+128 with n 128, from+n is base+256, past base+200, so readable is 72: 72
    // bytes are copied, 56 are zeroed and 56 is returned.
    size_t copyFrom(void *to, uintptr_t from, size_t n) override
    {
        copies.push_back(n);
        std::size_t readable = n;
        if (faultAt != SIZE_MAX && from + n > base + faultAt)
            readable = from >= base + faultAt ? 0 : base + faultAt - from;
        std::memcpy(to, reinterpret_cast<const void *>(from), readable);
        std::memset(static_cast<char *>(to) + readable, 0, n - readable);
        return n - readable;
    }
    // Reports every byte as uncopied, so any copy back to the user counts as a failure.
    size_t copyTo(uintptr_t, const void *, size_t n) override { return n; }
};

class CfgbangTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts each test from an empty simk state before the platform is attached, so earlier
        // tests leave no log lines, faults or devices behind.
        simk::reset();
        // The configuration port: bits clocked in on DCLK from DATA0, nSTATUS high until
        // the FPGA reports an error, CONF_DONE low until it is configured.
        platform.serialClock = pinDclk;
        platform.serialData = pinData0;
        // Levels keyed by pin, read whenever the module samples an input; tests change them before
        // opening or syncing.
        platform.inputs = {{pinNStatus, 1}, {pinConfDone, 0}};
        simk::setPlatform(&platform);
    }

    void TearDown() override
    {
        // The file must be released before unloading, because unload is refused with -EBUSY while
        // the node is open.
        if (file)
            simk::release(file);
        // Some tests unload on their own or never get a module loaded, so unloading here is
        // conditional.
        if (simk::isLoaded(&simk_module_cfgbang))
            simk::unloadModule(&simk_module_cfgbang);
        simk::setUserMemory(nullptr);
        simk::setPlatform(nullptr);
        simk::reset();
    }

    // Clears the trace and the log after loading, so a test sees only what its own later calls do.
    void load()
    {
        ASSERT_EQ(simk::loadModule(&simk_module_cfgbang), 0);
        platform.clearRecording();
        simk::clearLog();
    }

    // Opens the node as the firmware library does and forgets what the open did.
    void openForWriting()
    {
        ASSERT_EQ(simk::openDevice("fpga0", O_WRONLY, &file), 0);
        platform.clearRecording();
        simk::clearLog();
    }

    // Nulls the pointer so TearDown does not release the same file a second time.
    int closeFile()
    {
        const int result = simk::release(file);
        file = nullptr;
        return result;
    }

    RecordingPlatform platform;
    simk::File *file = nullptr;
};

// --- load and unload ------------------------------------------------------------------

TEST_F(CfgbangTest, LoadLogsItsVersionAndSetsUpTheDeviceAndLines)
{
    // Loads without clearing, so the log and the pin trace still hold everything the load did.
    ASSERT_EQ(simk::loadModule(&simk_module_cfgbang), 0);

    const Lines log = simk::logLines();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], loadLine);
    EXPECT_EQ(log[1], "<6> FPGA_DRIVER: Initialize fpga device");
    EXPECT_EQ(log[2], "<6> FPGA_DRIVER: install device for fpga programming");
    EXPECT_EQ(log[3].rfind("FPGA_DRIVER: Major Number: ", 0), 0u) << log[3];
    EXPECT_EQ(log[4], "FPGA_DRIVER: Char device added");
    EXPECT_EQ(log[5], "FPGA_DRIVER: SPI pin out vorn1a");  // no line end: the next line may join it

    // Four inputs are pulled up, PD28 is driven high, then the load sleeps rather than busy-waits;
    // at 10000000 ns that is 10 ms.
    EXPECT_EQ(platform.trace, (Lines{"pin PB24 gpio in pullup", "pin PB25 gpio in pullup", "pin PB26 gpio in pullup",
                                     "pin PB27 gpio in pullup", "pin PD28 gpio out 1", "delay 10000000 sleep"}));
    EXPECT_EQ(simk::deviceNames(), Lines{"fpga0"});
    EXPECT_EQ(simk::moduleInfo(&simk_module_cfgbang, "license"), "GPL");
    EXPECT_EQ(simk::moduleInfo(&simk_module_cfgbang, "description"),
              "fpga bitbang firmware loader for altera and xilinx fpga");
}

TEST_F(CfgbangTest, UnloadIsRefusedWhileOpenAndLeavesTheLinesAlone)
{
    load();
    openForWriting();
    // An open file keeps the module in place; after closing it, the unload logs only its version
    // line and drives no pin.
    EXPECT_EQ(simk::unloadModule(&simk_module_cfgbang), -EBUSY);
    EXPECT_EQ(closeFile(), 0);
    platform.clearRecording();
    simk::clearLog();

    EXPECT_EQ(simk::unloadModule(&simk_module_cfgbang), 0);
    EXPECT_EQ(simk::logLines(), Lines{unloadLine});
    EXPECT_TRUE(simk::deviceNames().empty());
    EXPECT_TRUE(platform.trace.empty());
}

struct LoadFailure {
    const char *name;
    simk::Fault fault;
    // "MAJOR" here stands for the device-number line, which the test copies from a clean load
    // because the number is assigned at run time.
    Lines linesAfterInstall;  // after the version and "Initialize" lines
    // Whether the load drove any pin before the injected step failed.
    bool pinsTouched;
};

class CfgbangLoadFailure : public CfgbangTest, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(CfgbangLoadFailure, LogsTheStepUndoesWhatWasClaimedAndFails)
{
    const auto &c = GetParam();
    // A clean load first, to know the device number a leak-free retry must get again.
    ASSERT_EQ(simk::loadModule(&simk_module_cfgbang), 0);
    // Index 3 holds the "Major Number" line in a clean load's log.
    const std::string majorLine = simk::logLines().at(3);
    ASSERT_EQ(simk::unloadModule(&simk_module_cfgbang), 0);
    simk::clearLog();
    platform.clearRecording();

    // Makes the named simk step fail with -ENOMEM, which loadModule must then return itself.
    simk::injectFault(c.fault, -ENOMEM);
    EXPECT_EQ(simk::loadModule(&simk_module_cfgbang), -ENOMEM);
    EXPECT_FALSE(simk::isLoaded(&simk_module_cfgbang));
    EXPECT_TRUE(simk::deviceNames().empty());

    Lines expected = {loadLine, "<6> FPGA_DRIVER: Initialize fpga device"};
    for (std::string line : c.linesAfterInstall)
        expected.push_back(line == "MAJOR" ? majorLine : line);
    EXPECT_EQ(simk::logLines(), expected);
    // Compares presence only: the failing cases differ in whether pin setup ran, not in what it
    // did.
    EXPECT_EQ(!platform.trace.empty(), c.pinsTouched);

    // Whatever the failed load claimed was given back: the class name and the device
    // number are free, so a retry comes up exactly as the first load did.
    simk::clearFaults();
    simk::clearLog();
    ASSERT_EQ(simk::loadModule(&simk_module_cfgbang), 0);
    EXPECT_EQ(simk::logLines().at(3), majorLine);
    EXPECT_EQ(simk::deviceNames(), Lines{"fpga0"});
}

// ClassCreate fails before any device is installed or any pin is set; each later case fails after
// the pins were configured and logs the shared char-device error after its own.
INSTANTIATE_TEST_SUITE_P(Steps, CfgbangLoadFailure, ::testing::Values(
    LoadFailure{"ClassCreate", simk::Fault::ClassCreate,
                {"<3> FPGA_DRIVER: Error creating cfgbang class -12."}, false},
    LoadFailure{"DeviceNumber", simk::Fault::AllocChrdevRegion,
                {"<6> FPGA_DRIVER: install device for fpga programming",
                 "<3> FPGA_DRIVER: Error allocating Major Number for driver.",
                 "<3> FPGA_DRIVER: error initialzing fpga char device"}, true},
    LoadFailure{"CdevAdd", simk::Fault::CdevAdd,
                {"<6> FPGA_DRIVER: install device for fpga programming", "MAJOR",
                 "<3> FPGA_DRIVER: cdev_all failed",
                 "<3> FPGA_DRIVER: error initialzing fpga char device"}, true},
    LoadFailure{"ClassDevice", simk::Fault::DeviceCreate,
                {"<6> FPGA_DRIVER: install device for fpga programming", "MAJOR",
                 "FPGA_DRIVER: Char device added",
                 "FPGA_DRIVER: SPI pin out vorn1a",
                 "<3> FPGA_DRIVER: fpga_driver: Error creating sysfs device",
                 "<3> FPGA_DRIVER: error initialzing fpga char device"}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- open -----------------------------------------------------------------------------

struct NStatusCase {
    const char *name;
    int level;
    std::string line;
};

class CfgbangOpen : public CfgbangTest, public ::testing::WithParamInterface<NStatusCase> {};

// Opening pulses PD28 low for 1000 ns, raises it, waits 240000 ns and reads PD25 once; the level
// read only picks the log line, and the open succeeds either way.
TEST_P(CfgbangOpen, PulsesNConfigSamplesNStatusOnceAndAlwaysSucceeds)
{
    load();
    platform.inputs[pinNStatus] = GetParam().level;
    ASSERT_EQ(simk::openDevice("fpga0", O_WRONLY, &file), 0);

    EXPECT_EQ(platform.trace, (Lines{"pin PD28 gpio out 0", "pin PD25 gpio in", "pin PB2 gpio out 0",
                                     "pin PB1 gpio out 0", "pin PB3 gpio in", "pin PD28 = 0", "delay 1000 busy", "pin PD28 = 1", "delay 240000 busy",
                                     "pin PD25 read", "delay 5000 busy"}));
    EXPECT_EQ(simk::logLines(), (Lines{"FPGA_DRIVER: fpga_bus_open", GetParam().line}));
    // No clock edge is recorded, because platform.bits collects data bits only when DCLK is
    // clocked.
    EXPECT_TRUE(platform.bits.empty()) << "no clock before data";
}

INSTANTIATE_TEST_SUITE_P(NStatus, CfgbangOpen, ::testing::Values(
    NStatusCase{"InTime", 1, "<6> FPGA_DRIVER: nStatus needs less than 240 us"},
    NStatusCase{"Late", 0, "<3> FPGA_DRIVER: nStatus needs more than 240 us"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CfgbangTest, SecondOpenIsRefusedWithoutTouchingTheCycleInProgress)
{
    load();
    openForWriting();
    simk::File *second = nullptr;
    EXPECT_EQ(simk::openDevice("fpga0", O_WRONLY, &second), -EBUSY);
    // An empty trace shows the refused open did not pulse or reconfigure any pin of the cycle
    // already running.
    EXPECT_TRUE(platform.trace.empty()) << "the refused open pulsed or re-drove a line";

    ASSERT_EQ(closeFile(), 0);
    ASSERT_EQ(simk::openDevice("fpga0", O_WRONLY, &second), 0) << "release must free the device";
    EXPECT_EQ(simk::release(second), 0);
}

TEST_F(CfgbangTest, EveryOpenStartsAFreshCycle)
{
    load();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(simk::openDevice("fpga0", O_WRONLY, &file), 0);
        ASSERT_EQ(closeFile(), 0);
    }
    // Each open raises PD28 once, so two open-close rounds give exactly two "pin PD28 = 1"
    // entries.
    EXPECT_EQ(std::count(platform.trace.begin(), platform.trace.end(), "pin PD28 = 1"), 2);
}

// --- write ----------------------------------------------------------------------------

struct BitOrderCase {
    const char *name;
    std::vector<uint8_t> data;
    std::vector<int> bits;
};

class CfgbangBitOrder : public CfgbangTest, public ::testing::WithParamInterface<BitOrderCase> {};

// platform.bits holds DATA0 at each DCLK edge. 0xA5 is 10100101 and 0x0F is 00001111, so the
// two-byte case expects those sixteen bits in that order.
TEST_P(CfgbangBitOrder, ShiftsEveryByteMostSignificantBitFirst)
{
    load();
    openForWriting();
    const auto &c = GetParam();
    EXPECT_EQ(simk::write(file, address(c.data.data()), c.data.size()), static_cast<long>(c.data.size()));
    EXPECT_EQ(platform.bits, c.bits);
}

INSTANTIATE_TEST_SUITE_P(Bytes, CfgbangBitOrder, ::testing::Values(
    BitOrderCase{"HighBit", {0x80}, {1, 0, 0, 0, 0, 0, 0, 0}},
    BitOrderCase{"LowBit", {0x01}, {0, 0, 0, 0, 0, 0, 0, 1}},
    BitOrderCase{"TwoBytesInOrder", {0xA5, 0x0F}, {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CfgbangTest, EachBitIsClockLowDataClockHigh)
{
    load();
    openForWriting();
    // With this set, the trace records every level written to DCLK and DATA0. 0x40 is 01000000,
    // and eight bits of three entries each give 24 entries; the first six show bit 0 and bit 1.
    platform.traceSerialLevels = true;
    const uint8_t byte = 0x40;
    ASSERT_EQ(simk::write(file, address(&byte), 1), 1);
    ASSERT_EQ(platform.trace.size(), 24u);
    EXPECT_EQ(Lines(platform.trace.begin(), platform.trace.begin() + 6),
              (Lines{"pin PB2 = 0", "pin PB1 = 0", "pin PB2 = 1", "pin PB2 = 0", "pin PB1 = 1", "pin PB2 = 1"}));
}

struct BlockCase {
    const char *name;
    std::size_t size;
    std::vector<std::size_t> copies;
};

class CfgbangBlocks : public CfgbangTest, public ::testing::WithParamInterface<BlockCase> {};

// Copies happen in blocks of at most 128 bytes: 300 bytes become 128, 128 and 44, and an empty
// write copies nothing. The position advances by the bytes written.
TEST_P(CfgbangBlocks, CopiesIn128ByteBlocksAndShiftsEveryByte)
{
    load();
    openForWriting();
    RecordingUserMemory memory;
    simk::setUserMemory(&memory);
    const auto &c = GetParam();
    std::vector<uint8_t> data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);

    EXPECT_EQ(simk::write(file, address(data.data()), data.size()), static_cast<long>(c.size));
    EXPECT_EQ(memory.copies, c.copies);
    EXPECT_EQ(platform.bytes(), data);
    EXPECT_EQ(simk::position(file), static_cast<long long>(c.size));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CfgbangBlocks, ::testing::Values(
    BlockCase{"Nothing", 0, {}},
    BlockCase{"OneByte", 1, {1}},
    BlockCase{"OneBlock", 128, {128}},
    BlockCase{"BlockAndOne", 129, {128, 1}},
    BlockCase{"ThreeHundred", 300, {128, 128, 44}}),
    [](const auto &info) { return std::string(info.param.name); });

struct FaultCase {
    const char *name;
    std::size_t faultAt;  // first byte of the 300 that cannot be copied
    std::size_t shifted;  // bytes that reach the FPGA all the same
};

class CfgbangCopyFault : public CfgbangTest, public ::testing::WithParamInterface<FaultCase> {};

// Five bytes are written first, so a failed write that moved the position would leave it somewhere
// other than 5.
TEST_P(CfgbangCopyFault, KeepsEarlierBlocksDropsTheFaultyOneWholeAndLeavesThePosition)
{
    load();
    openForWriting();
    const uint8_t first[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(simk::write(file, address(first), sizeof first), 5);
    platform.clearRecording();

    std::vector<uint8_t> data(300);
    // i ^ 0x5A gives each byte a distinct value, so the shifted prefix shows exactly which blocks
    // reached the FPGA.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ 0x5A);
    RecordingUserMemory memory;
    memory.base = address(data.data());
    memory.faultAt = GetParam().faultAt;
    simk::setUserMemory(&memory);

    EXPECT_EQ(simk::write(file, address(data.data()), data.size()), -EFAULT);
    EXPECT_EQ(platform.bytes(), std::vector<uint8_t>(data.begin(), data.begin() + GetParam().shifted));
    EXPECT_EQ(simk::position(file), 5);
    EXPECT_EQ(simk::logLines(), (Lines{"FPGA_DRIVER: copy_from_user_to_fpga: write was not completed",
                                       "FPGA_DRIVER: fault occured, write was not completed"}));
}

// With faultAt 200, the block at 128 to 255 comes back short and is dropped whole, leaving 128
// bytes shifted; at 256 the third block fails, leaving 256; at 299 the 44-byte tail fails, still
// leaving 256.
INSTANTIATE_TEST_SUITE_P(Where, CfgbangCopyFault, ::testing::Values(
    FaultCase{"FirstByte", 0, 0},
    FaultCase{"InsideSecondBlock", 200, 128},
    FaultCase{"AtThirdBlock", 256, 256},
    FaultCase{"LastByte", 299, 256}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CfgbangTest, UnmappedPageInTheBufferIsAFaultNotACrash)
{
    load();
    openForWriting();
    // This test keeps the default user memory, so the copy meets a real unmapped page; the first
    // 128-byte block is shifted and the second, which reaches the page boundary, is not.
    UserPages pages(UserPages::Second::Unmapped);
    char *start = pages.beforeBoundary(200);  // 200 readable bytes, then nothing
    std::memset(start, 0xC3, 200);

    EXPECT_EQ(simk::write(file, address(start), 300), -EFAULT);
    EXPECT_EQ(platform.bytes(), std::vector<uint8_t>(128, 0xC3));
    // The position stays 0 because a failed write does not advance it, even after a block was
    // shifted.
    EXPECT_EQ(simk::position(file), 0);
}

// --- release, seek, read --------------------------------------------------------------

TEST_F(CfgbangTest, ReleaseClocksThreeZeroBitsParksTheLinesAndBusyWaits200ms)
{
    load();
    openForWriting();
    const uint8_t ones = 0xFF;
    ASSERT_EQ(simk::write(file, address(&ones), 1), 1);
    platform.clearRecording();
    // Tracing starts after the one data byte, so the trace holds only what the release does.
    platform.traceSerialLevels = true;
    const uint64_t before = simk::now();

    EXPECT_EQ(closeFile(), 0);

    Lines expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), {"pin PB2 = 0", "pin PB1 = 0", "pin PB2 = 1"});
    // After three clocked zero bits, DATA0 and DCLK are set as outputs driven low, then CONF_DONE
    // is read once.
    expected.insert(expected.end(), {"pin PB1 gpio out 0", "pin PB2 gpio out 0", "pin PB3 read"});
    // 200 busy waits of 1000000 ns each make the 200 ms, checked against simk::now below.
    for (int i = 0; i < 200; ++i)
        expected.push_back("delay 1000000 busy");
    EXPECT_EQ(platform.trace, expected);
    EXPECT_EQ(platform.bits, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(platform.sleptNs, 0u) << "the release must not sleep";
    EXPECT_GE(simk::now() - before, 200'000'000u);
    EXPECT_EQ(simk::logLines(), (Lines{"<6> FPGA_DRIVER: CONF_DONE low, fpga not configured",
                                       "FPGA_DRIVER: fpga_bus_release"}));
}

// CONF_DONE: the release logs it after the trailing clocks, fsync tells the writer.
struct ConfDoneCase {
    std::string name;
    int level;
    int fsyncResult;
    std::string releaseLine;
};

// Lets GoogleTest print the case name in failure messages instead of the struct's raw bytes.
std::ostream &operator<<(std::ostream &os, const ConfDoneCase &c) { return os << c.name; }

class CfgbangConfDone : public CfgbangTest, public testing::WithParamInterface<ConfDoneCase> {};

// fsync, with either flag, reads CONF_DONE only and logs nothing: high gives 0 and low gives -EIO.
// The release then logs the level it reads.
TEST_P(CfgbangConfDone, FsyncAnswersAndReleaseLogs)
{
    load();
    openForWriting();
    platform.inputs[pinConfDone] = GetParam().level;

    EXPECT_EQ(simk::fsync(file, false), GetParam().fsyncResult);
    EXPECT_EQ(simk::fsync(file, true), GetParam().fsyncResult);
    EXPECT_EQ(platform.trace, (Lines{"pin PB3 read", "pin PB3 read"})) << "fsync only looks at CONF_DONE";
    EXPECT_EQ(simk::logLines(), Lines{});

    EXPECT_EQ(closeFile(), 0);
    EXPECT_EQ(simk::logLines(), (Lines{GetParam().releaseLine, "FPGA_DRIVER: fpga_bus_release"}));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, CfgbangConfDone,
    testing::Values(ConfDoneCase{"taken", 1, 0, "<6> FPGA_DRIVER: CONF_DONE high, fpga configured"},
                    ConfDoneCase{"rejected", 0, -EIO, "<6> FPGA_DRIVER: CONF_DONE low, fpga not configured"}),
    [](const testing::TestParamInfo<ConfDoneCase> &info) { return info.param.name; });

TEST_F(CfgbangTest, SeekReturnsZeroAndLeavesThePosition)
{
    load();
    openForWriting();
    const uint8_t data[10] = {};
    ASSERT_EQ(simk::write(file, address(data), sizeof data), 10);
    // Any whence, with any offset, gives 0 and leaves the position at the 10 bytes written.
    for (int whence : {SEEK_SET, SEEK_CUR, SEEK_END}) {
        EXPECT_EQ(simk::llseek(file, 3, whence), 0);
        EXPECT_EQ(simk::position(file), 10);
    }
    // The driver's line has no line end: the three calls run together.
    EXPECT_EQ(simk::logLines().back().rfind("FPGA_DRIVER: fpga_chrdrv_llseek not implemented", 0), 0u);
}

TEST_F(CfgbangTest, ReadingTheNodeFails)
{
    load();
    // Opening the node for reading and writing succeeds; the refusal comes only at read time, as
    // -EINVAL.
    ASSERT_EQ(simk::openDevice("fpga0", O_RDWR, &file), 0);
    uint8_t buffer[4];
    EXPECT_EQ(simk::read(file, address(buffer), sizeof buffer), -EINVAL);
}

// Lines behind the shared rate limit vanish under a burst; the others must stay.
TEST_F(CfgbangTest, OnlyRateLimitedLinesAreDroppedUnderABurst)
{
    // Set before the load, so the whole burst of load, two open-close rounds and unload passes
    // through the shared limiter.
    simk::setRateLimit(5000, 0);
    ASSERT_EQ(simk::loadModule(&simk_module_cfgbang), 0);
    platform.inputs[pinNStatus] = 1;
    ASSERT_EQ(simk::openDevice("fpga0", O_WRONLY, &file), 0);
    ASSERT_EQ(closeFile(), 0);
    platform.inputs[pinNStatus] = 0;
    ASSERT_EQ(simk::openDevice("fpga0", O_WRONLY, &file), 0);
    ASSERT_EQ(closeFile(), 0);
    ASSERT_EQ(simk::unloadModule(&simk_module_cfgbang), 0);

    // The kept lines are the version, initialize and install lines, the first nStatus line and
    // both CONF_DONE lines; the other open, release, device and late-nStatus lines are absent.
    EXPECT_EQ(simk::logLines(), (Lines{loadLine, "<6> FPGA_DRIVER: Initialize fpga device",
                                       "<6> FPGA_DRIVER: install device for fpga programming",
                                       "<6> FPGA_DRIVER: nStatus needs less than 240 us",
                                       "<6> FPGA_DRIVER: CONF_DONE low, fpga not configured",
                                       "<6> FPGA_DRIVER: CONF_DONE low, fpga not configured", unloadLine}));
    // A nonzero count shows that lines were dropped by the limiter rather than never logged.
    EXPECT_GT(simk::suppressedLines(), 0);
}

}  // namespace
