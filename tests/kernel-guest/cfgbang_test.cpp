// SPDX-License-Identifier: MIT
// The configuration driver in a real kernel: what reaches the FPGA's configuration lines
// (recorded by the stand-in platform) for what user space writes to /dev/fpga0.
#include "guest_support.hpp"

#include <run_process.hpp>
#include <user_pages.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char *const fpgaNode = "/dev/fpga0";

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 37 + 11) ^ (i >> 3));
    return bytes;
}

// One configuration cycle: open, the writes, close; the write results in order.
std::vector<ssize_t> configure(const std::vector<std::string> &writes)
{
    std::vector<ssize_t> results;
    const int fd = open(fpgaNode, O_WRONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open /dev/fpga0");
    for (const auto &bytes : writes)
        results.push_back(write(fd, bytes.data(), bytes.size()));
    close(fd);
    return results;
}

TEST(CfgbangLoad, LogsItsLinesInOrder)
{
    const int major = guest::registeredMajor("fpga");
    ASSERT_GT(major, 0);
    EXPECT_EQ(guest::missingInOrder({
        "<6> FPGA_DRIVER: *** fpga driver - version 'release 0.2 compiled at " + guest::buildDate() +
            ", " + guest::buildTime() + "' loaded ***",
        "<6> FPGA_DRIVER: Initialize fpga device",
        "<6> FPGA_DRIVER: install device for fpga programming",
        "FPGA_DRIVER: Major Number: " + std::to_string(major),
        "FPGA_DRIVER: Char device added",
        "FPGA_DRIVER: SPI pin out vorn1a",
    }),
              "");
}

// Holds between configuration cycles too: nothing but an open touches these lines.
TEST(CfgbangLoad, AuxiliaryLinesPulledUpAndNconfigHigh)
{
    const auto pins = guest::platformLines("pins");
    for (const std::string line : {"PB24 88 input level=1 pullup=1", "PB25 89 input level=1 pullup=1",
                                   "PB26 90 input level=1 pullup=1", "PB27 91 input level=1 pullup=1",
                                   "PD28 156 output level=1 pullup=0"})
        EXPECT_NE(std::find(pins.begin(), pins.end(), line), pins.end()) << line;
}

struct CycleCase {
    const char *name;
    std::vector<std::string> writes;
};

class CfgbangCycle : public testing::TestWithParam<CycleCase> {};

// The recording is DATA0 sampled at each rising DCLK edge, most significant bit first:
// bytes sent least significant bit first, or a block lost or repeated, show as a difference.
TEST_P(CfgbangCycle, FpgaReceivesExactlyTheBytesWritten)
{
    const auto before = guest::configStatus();
    std::string expected;
    for (const auto &bytes : GetParam().writes)
        expected += bytes;

    const auto results = configure(GetParam().writes);

    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], static_cast<ssize_t>(GetParam().writes[i].size())) << "write " << i;
    EXPECT_EQ(guest::byteDifference(expected, guest::configBytes()), "");
    const auto after = guest::configStatus();
    EXPECT_EQ(after.nconfigPulses, before.nconfigPulses + 1) << "one nCONFIG pulse per open";
    // the release clocks three trailing zero bits
    EXPECT_EQ(after.pendingBits, 3u);
    EXPECT_EQ(after.pendingValue, 0u);
    EXPECT_EQ(after.clocks, expected.size() * 8 + 3);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, CfgbangCycle,
    testing::Values(CycleCase{"msb_first", {std::string(1, '\x80')}},
                    CycleCase{"lsb_last", {std::string(1, '\x01')}},
                    CycleCase{"no_write", {}},
                    CycleCase{"empty_write", {std::string()}},
                    CycleCase{"blocks_of_128_128_44", {pattern(300)}},
                    CycleCase{"exact_block", {pattern(128)}},
                    CycleCase{"several_writes", {pattern(5), std::string("\x00\xff", 2), pattern(129)}},
                    CycleCase{"large", {pattern(70000)}}),
    [](const testing::TestParamInfo<CycleCase> &info) { return info.param.name; });

TEST(CfgbangCycle, ReopeningDiscardsThePreviousCycle)
{
    configure({pattern(40)});
    configure({std::string("\x3c\xc3", 2)});
    EXPECT_EQ(guest::byteDifference(std::string("\x3c\xc3", 2), guest::configBytes()), "");
}

// One configuration at a time: a second opener would pulse nCONFIG in the middle of the
// first one's bitstream.
TEST(CfgbangCycle, SecondOpenIsRefusedWhileTheFirstIsOpen)
{
    const int first = open(fpgaNode, O_WRONLY);
    ASSERT_GE(first, 0);
    const int second = open(fpgaNode, O_WRONLY);
    const int error = errno;
    EXPECT_LT(second, 0);
    EXPECT_EQ(error, EBUSY);
    if (second >= 0)
        close(second);
    close(first);

    const int again = open(fpgaNode, O_WRONLY);
    EXPECT_GE(again, 0) << "the node must be free again after the close";
    if (again >= 0)
        close(again);
}

// The blocks before a faulting one have reached the FPGA; the faulting block is dropped
// whole, even its readable part.
TEST(CfgbangCycle, UnreadableBufferEndsTheWriteWithEfault)
{
    UserPages pages(UserPages::Second::Unmapped);
    const std::size_t readable = 200;  // one full block, then 72 readable bytes of the next
    char *buffer = pages.beforeBoundary(readable);
    const std::string bytes = pattern(readable);
    std::copy(bytes.begin(), bytes.end(), buffer);
    const auto copyLines = guest::logCount("FPGA_DRIVER: copy_from_user_to_fpga: write was not completed");
    const auto faultLines = guest::logCount("FPGA_DRIVER: fault occured, write was not completed");

    const int fd = open(fpgaNode, O_WRONLY);
    ASSERT_GE(fd, 0);
    const ssize_t result = write(fd, buffer, 300);
    const int error = errno;
    close(fd);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EFAULT);
    EXPECT_EQ(guest::byteDifference(bytes.substr(0, 128), guest::configBytes()), "");
    EXPECT_EQ(guest::logCount("FPGA_DRIVER: copy_from_user_to_fpga: write was not completed"), copyLines + 1);
    EXPECT_EQ(guest::logCount("FPGA_DRIVER: fault occured, write was not completed"), faultLines + 1);
}

struct StatusCase {
    const char *name;
    int level;
    const char *line;
};

class CfgbangStatus : public testing::TestWithParam<StatusCase> {
protected:
    void TearDown() override { guest::setInputLevel("PD25", 1); }
};

// A late nSTATUS is only reported: the open goes on and the FPGA still gets its bitstream.
TEST_P(CfgbangStatus, OpenSamplesNstatusOnceAndAlwaysSucceeds)
{
    guest::setInputLevel("PD25", GetParam().level);
    const auto before = guest::logCount(GetParam().line);

    const auto results = configure({std::string(1, '\x5a')});

    EXPECT_EQ(results.at(0), 1);
    EXPECT_EQ(guest::logCount(GetParam().line), before + 1);
    EXPECT_EQ(guest::byteDifference(std::string(1, '\x5a'), guest::configBytes()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Nstatus, CfgbangStatus,
    testing::Values(StatusCase{"ready", 1, "<6> FPGA_DRIVER: nStatus needs less than 240 us"},
                    StatusCase{"late", 0, "<3> FPGA_DRIVER: nStatus needs more than 240 us"}),
    [](const testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

TEST(CfgbangNode, HasNoReadAndSeeksNowhere)
{
    const int fd = open(fpgaNode, O_RDWR);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lseek(fd, 100, SEEK_SET), 0);
    close(fd);
}

// CONF_DONE (PB3), driven here by the test as the FPGA would: fsync answers whether the
// FPGA took the bitstream, the release logs what it read after the trailing clocks, and
// bitload reports it in its output and exit status.
struct ConfDoneCase {
    const char *name;
    int level;
    int fsyncErrno;  // 0: fsync succeeds
    const char *releaseLine;
    int bitloadStatus;
    const char *bitloadVerdict;  // on standard output (status 0) or standard error
};

class CfgbangConfDone : public testing::TestWithParam<ConfDoneCase> {
protected:
    void TearDown() override { guest::setInputLevel("PB3", 1); }
};

TEST_P(CfgbangConfDone, FsyncReleaseLogAndBitloadFollowTheLine)
{
    const ConfDoneCase &c = GetParam();
    guest::setInputLevel("PB3", c.level);
    const auto releaseLines = guest::logCount(c.releaseLine);

    const int fd = open(fpgaNode, O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string bytes = pattern(64);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), 64);
    errno = 0;
    EXPECT_EQ(fsync(fd), c.fsyncErrno ? -1 : 0);
    EXPECT_EQ(errno, c.fsyncErrno);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(guest::logCount(c.releaseLine), releaseLines + 1);

    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("design.rbf"), bytes);
    const auto result = testsupport::runProcess({"/bin/bitload", "-f", dir.file("design.rbf")});
    EXPECT_EQ(result.exitStatus, c.bitloadStatus) << result.out << result.err;
    EXPECT_NE((c.bitloadStatus == 0 ? result.out : result.err).find(c.bitloadVerdict), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ(guest::byteDifference(bytes, guest::configBytes()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Levels, CfgbangConfDone,
    testing::Values(ConfDoneCase{"taken", 1, 0, "<6> FPGA_DRIVER: CONF_DONE high, fpga configured", 0,
                                 "fpga configured\n"},
                    ConfDoneCase{"rejected", 0, EIO, "<6> FPGA_DRIVER: CONF_DONE low, fpga not configured", 1,
                                 "(CONF_DONE low): fpga not configured\n"}),
    [](const testing::TestParamInfo<ConfDoneCase> &info) { return info.param.name; });

TEST(Bitload, LoadsTheFileIntoTheFpga)
{
    testsupport::TempDir dir;
    const std::string bitstream = pattern(1000);
    testsupport::writeFile(dir.file("design.rbf"), bitstream);

    const auto result = testsupport::runProcess({"/bin/bitload", "-f", dir.file("design.rbf")});

    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(guest::byteDifference(bitstream, guest::configBytes()), "");
    EXPECT_EQ(guest::configStatus().pendingBits, 3u);
}

}  // namespace
