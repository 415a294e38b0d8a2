// SPDX-License-Identifier: MIT
// The firmware library against a stand-in device: a file in a temporary directory that
// passes for a character device, whose write calls are recorded one by one.
#include "fpga.h"
#include "run_process.hpp"
#include "sha256_hex.hpp"
#include "write_recorder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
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

// Every case keeps the library's record of the loaded firmware in its own directory, never
// in the machine's /run.
class LibcfgloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::writeFile(device, "");
        ::setenv("DAQBOARD_STATE_DIR", stateDir.c_str(), 1);
    }
    void TearDown() override
    {
        writerecorder::stop();
        ::unsetenv("DAQBOARD_STATE_DIR");
    }

    TempDir dir;
    std::string device = dir.file("fpga0");
    std::string stateDir = dir.file("state");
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

// The record of what the FPGA was given: every cycle that reached the device replaces it,
// with the bytes that went in, their SHA-256 and whether CONF_DONE came up.
using Record = std::map<std::string, std::string>;

Record readRecord(const std::string &path)
{
    Record record;
    std::istringstream lines(testsupport::readFile(path));
    for (std::string line; std::getline(lines, line);)
        record[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    return record;
}

struct RecordCase {
    const char *name;
    std::size_t fileSize;
    bool confDone;
    int refuseAfter;     // -1: the device takes every write
    std::size_t loaded;  // bytes that reached the device
    int result;
};

class LoadRecord : public LibcfgloadTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(LoadRecord, NamesTheFileTheBytesSentAndTheVerdict)
{
    const auto &c = GetParam();
    const std::string data = patternOfLength(c.fileSize);
    testsupport::writeFile(dir.file("image.rbf"), data);
    writerecorder::watch(device);
    writerecorder::setConfDone(c.confDone);
    if (c.refuseAfter >= 0)
        writerecorder::refuseWritesAfter(c.refuseAfter);

    // A relative path is recorded as the absolute one: the reader runs elsewhere.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::time_t before = std::time(nullptr);
    const int result = fpga_loadFirmware("image.rbf", device.c_str());
    const std::time_t after = std::time(nullptr);
    std::filesystem::current_path(cwd);

    EXPECT_EQ(result, c.result);
    const Record record = readRecord(stateDir + "/firmware");
    EXPECT_EQ(record.size(), 5u);
    EXPECT_EQ(record.at("firmware"), std::filesystem::canonical(dir.file("image.rbf")).string());
    EXPECT_EQ(record.at("size"), std::to_string(c.loaded));
    EXPECT_EQ(record.at("sha256"), testsupport::sha256Hex(data.substr(0, c.loaded)));
    EXPECT_EQ(record.at("configured"), c.result == 0 ? "1" : "0");
    const long long time = std::stoll(record.at("time"));
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_EQ((std::filesystem::status(stateDir + "/firmware").permissions() & std::filesystem::perms::all),
              std::filesystem::perms(0644));
    // Nothing left over from the replacement.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stateDir), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Loads, LoadRecord, ::testing::Values(
    RecordCase{"Configured", 140000, true, -1, 140000, 0},
    RecordCase{"EmptyFile", 0, true, -1, 0, 0},
    RecordCase{"ConfDoneLow", 1000, false, -1, 1000, 1},
    RecordCase{"DeviceRefusedTheSecondChunk", 140000, true, 1, 65536, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LibcfgloadTest, UnconfigureRecordsNoFirmwareAndARefusedLoadKeepsTheRecord)
{
    writerecorder::watch(device);
    writerecorder::setConfDone(false);
    ASSERT_EQ(fpga_unconfigureFirmware(device.c_str()), 0);
    const Record record = readRecord(stateDir + "/firmware");
    EXPECT_EQ(record, (Record{{"firmware", ""}, {"size", "0"}, {"sha256", ""}, {"time", record.at("time")},
                              {"configured", "0"}}));

    // A load refused before the device is opened leaves the FPGA, and so the record, alone.
    EXPECT_EQ(fpga_loadFirmware(dir.file("missing.rbf").c_str(), device.c_str()), 1);
    EXPECT_EQ(fpga_loadFirmware(dir.file("image.rbf").c_str(), dir.file("no-device").c_str()), 1);
    EXPECT_EQ(readRecord(stateDir + "/firmware"), record);
}

// The record is advisory: a state directory that cannot be made costs the record only, and
// the caller's errno is the load's own.
TEST_F(LibcfgloadTest, StateDirectoryThatCannotBeMadeCostsOnlyTheRecord)
{
    const std::string firmware = dir.file("image.rbf");
    testsupport::writeFile(firmware, patternOfLength(1000));
    testsupport::writeFile(dir.file("plain-file"), "");
    const std::string impossible = dir.file("plain-file/state");
    ::setenv("DAQBOARD_STATE_DIR", impossible.c_str(), 1);

    writerecorder::watch(device);
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), device.c_str()), 0);
    EXPECT_EQ(testsupport::readFile(device), patternOfLength(1000));

    writerecorder::setConfDone(false);
    errno = 0;
    EXPECT_EQ(fpga_loadFirmware(firmware.c_str(), device.c_str()), 1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(std::filesystem::exists(impossible));
}

}  // namespace
