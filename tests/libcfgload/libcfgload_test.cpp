// The firmware library against a stand-in device: a plain file in a temporary
// directory, whose write calls are recorded one by one.
#include "fpga.h"
#include "run_process.hpp"
#include "write_recorder.hpp"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(std::filesystem::exists(device)) << "the device was never opened";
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
    enum { Missing, Directory } kind;
};

class LoadRefused : public LibcfgloadTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LoadRefused, ReturnsOneAndLeavesTheDeviceAlone)
{
    const auto &c = GetParam();
    const std::string firmware = dir.file(c.firmware);
    if (c.kind == RefusedCase::Directory)
        std::filesystem::create_directory(firmware);

    writerecorder::watch(device);
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), device.c_str()), 1);
    // Opening the device would have started a configuration cycle (here: created the file).
    EXPECT_FALSE(std::filesystem::exists(device));
    EXPECT_TRUE(writerecorder::writeSizes().empty());
}

INSTANTIATE_TEST_SUITE_P(Firmware, LoadRefused, ::testing::Values(
    RefusedCase{"MissingFile", "no-such.rbf", RefusedCase::Missing},
    RefusedCase{"Directory", "images", RefusedCase::Directory}),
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

TEST_F(LibcfgloadTest, UnconfigureWritesSixteenOnesBytesAndWaitsASecondAfterClosing)
{
    writerecorder::watch(device);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fpga_unconfigureFirmware(device.c_str()), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(writerecorder::writeSizes(), std::vector<std::size_t>{16});
    EXPECT_EQ(testsupport::readFile(device), std::string(16, '\xff'));
    // The FPGA needs the settling time before anyone loads it again.
    EXPECT_GE(elapsed, std::chrono::seconds(1));
}

}  // namespace
