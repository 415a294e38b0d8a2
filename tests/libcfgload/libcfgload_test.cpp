// The firmware library against a stand-in device: a file in a temporary directory that
// passes for a character device, whose write calls are recorded one by one.
#include "fpga.h"
#include "run_process.hpp"
#include "write_recorder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

std::string patternOfLength(std::size_t length)
{
    std::string data(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return data;
}

class LibcfgloadTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::writeFile(device, ""); }
    void TearDown() override { writerecorder::stop(); }

    TempDir dir;
    std::string device = dir.file("fpga0");
};

struct ChunkCase {
    const char *name;
    std::size_t fileSize;
    std::vector<std::size_t> writes;
};

class LoadChunks : public LibcfgloadTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(LoadChunks, FileReachesDeviceUnchangedInChunksOfAtMost64KiB)
{
    const auto &c = GetParam();
    const std::string firmware = dir.file("image.rbf");
    const std::string data = patternOfLength(c.fileSize);
    testsupport::writeFile(firmware, data);

    writerecorder::watch(device);
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), device.c_str()), 0);
    EXPECT_EQ(writerecorder::writeSizes(), c.writes);
    EXPECT_EQ(writerecorder::opens(), 1);
    EXPECT_EQ(writerecorder::fsyncs(), 1) << "the load asks whether the FPGA took the bitstream";
    EXPECT_TRUE(testsupport::readFile(device) == data) << "bytes changed on the way";
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoadChunks, ::testing::Values(
    ChunkCase{"Empty", 0, {}},
    ChunkCase{"OneByte", 1, {1}},
    ChunkCase{"BelowStreamBuffer", 1000, {1000}},
    ChunkCase{"OneChunkLessOne", 65535, {65535}},
    ChunkCase{"ExactlyOneChunk", 65536, {65536}},
    ChunkCase{"ChunkAndOneByte", 65537, {65536, 1}},
    ChunkCase{"TwoChunks", 131072, {65536, 65536}},
    ChunkCase{"TwoChunksAndTail", 140000, {65536, 65536, 8928}}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusedCase {
    const char *name;
    // Firmware path inside the test directory; created as stated.
    const char *firmware;
    enum { Missing, Directory, Fifo } kind;
};

class LoadRefused : public LibcfgloadTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LoadRefused, ReturnsOneAndLeavesTheDeviceAlone)
{
    const auto &c = GetParam();
    const std::string firmware = dir.file(c.firmware);
    if (c.kind == RefusedCase::Directory)
        std::filesystem::create_directory(firmware);
    if (c.kind == RefusedCase::Fifo) {
        ASSERT_EQ(mkfifo(firmware.c_str(), 0600), 0);
    }

    writerecorder::watch(device);
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), device.c_str()), 1);
    // Opening the device would have started a configuration cycle.
    EXPECT_EQ(writerecorder::opens(), 0);
    EXPECT_TRUE(writerecorder::writeSizes().empty());
}

INSTANTIATE_TEST_SUITE_P(Firmware, LoadRefused, ::testing::Values(
    RefusedCase{"MissingFile", "no-such.rbf", RefusedCase::Missing},
    RefusedCase{"Directory", "images", RefusedCase::Directory},
    RefusedCase{"Fifo", "pipe.rbf", RefusedCase::Fifo}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
    const char *name;
    int refuseAfter;  // writes the device takes before it refuses one
    std::vector<std::size_t> accepted;
};

class LoadIntoRefusingDevice : public LibcfgloadTest, public ::testing::WithParamInterface<RefusalCase> {};

// A driver that refuses a chunk has left the FPGA with a torn bitstream: the load stops
// there and says it failed.
TEST_P(LoadIntoRefusingDevice, StopsAtTheRefusedChunkAndFails)
{
    const std::string firmware = dir.file("image.rbf");
    testsupport::writeFile(firmware, patternOfLength(200000));

    writerecorder::watch(device);
    writerecorder::refuseWritesAfter(GetParam().refuseAfter);
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), device.c_str()), 1);
    EXPECT_EQ(writerecorder::writeSizes(), GetParam().accepted);
    EXPECT_EQ(writerecorder::refusedWrites(), 1) << "the copy went on after a refused chunk";
}

INSTANTIATE_TEST_SUITE_P(Chunks, LoadIntoRefusingDevice, ::testing::Values(
    RefusalCase{"First", 0, {}},
    RefusalCase{"Second", 1, {65536}},
    RefusalCase{"Last", 3, {65536, 65536, 65536}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LibcfgloadTest, UnconfigureIntoRefusingDeviceFails)
{
    writerecorder::watch(device);
    writerecorder::refuseWritesAfter(0);
    EXPECT_EQ(fpga_unconfigureFirmware(device.c_str()), 1);
    EXPECT_EQ(writerecorder::refusedWrites(), 1);
}

TEST_F(LibcfgloadTest, EmptyDevicePathFailsForBothCalls)
{
    const std::string firmware = dir.file("image.rbf");
    testsupport::writeFile(firmware, "abc");
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), ""), 1);
    EXPECT_EQ(fpga_unconfigureFirmware(""), 1);
}

TEST_F(LibcfgloadTest, DeviceThatCannotBeOpenedFails)
{
    const std::string firmware = dir.file("image.rbf");
    testsupport::writeFile(firmware, "abc");
    const std::string unreachable = dir.file("no-such-dir/fpga0");
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), unreachable.c_str()), 1);
    EXPECT_EQ(fpga_unconfigureFirmware(unreachable.c_str()), 1);
}

TEST_F(LibcfgloadTest, UnconfigureWritesSixteenOnesBytesAndWaitsASecond)
{
    writerecorder::watch(device);
    writerecorder::setConfDone(false);  // unconfigured on purpose: not a failure
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fpga_unconfigureFirmware(device.c_str()), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(writerecorder::writeSizes(), std::vector<std::size_t>{16});
    EXPECT_EQ(testsupport::readFile(device), std::string(16, '\xff'));
    EXPECT_EQ(writerecorder::fsyncs(), 0);
    // The FPGA needs the settling time before anyone loads it again.
    EXPECT_GE(elapsed, std::chrono::seconds(1));
}

// CONF_DONE low after the whole file: the FPGA did not take it, the load fails with EIO.
TEST_F(LibcfgloadTest, LoadThatTheFpgaRejectsFailsWithEio)
{
    const std::string firmware = dir.file("image.rbf");
    testsupport::writeFile(firmware, patternOfLength(1000));
    writerecorder::watch(device);
    writerecorder::setConfDone(false);
    errno = 0;
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), device.c_str()), 1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(writerecorder::writeSizes(), std::vector<std::size_t>{1000});
}

// The device is opened, never created, and only a character device is taken.
TEST_F(LibcfgloadTest, DeviceIsNeverCreated)
{
    const std::string firmware = dir.file("image.rbf");
    testsupport::writeFile(firmware, "abc");
    const std::string absent = dir.file("fpga1");
    errno = 0;
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), absent.c_str()), 1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fpga_unconfigureFirmware(absent.c_str()), 1);
    EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(LibcfgloadTest, RegularFileAsDeviceIsRefused)
{
    const std::string firmware = dir.file("image.rbf");
    testsupport::writeFile(firmware, "abc");
    writerecorder::watch(device);
    writerecorder::setCharacterDevice(false);
    errno = 0;
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), device.c_str()), 1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(fpga_unconfigureFirmware(device.c_str()), 1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(writerecorder::writeSizes().empty());
}

}  // namespace
