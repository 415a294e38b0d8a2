// SPDX-License-Identifier: MIT
// The bus driver in a real kernel: its load, what it set up on the stand-in platform, the
// window the host preset in the guest's memory, the exports and the register tool. The ioctl
// contract of /dev/smcbus0 is the stand-in's table (tests/membridge/bus_contract.cpp), run
// here through bus_target.cpp.
#include "guest_support.hpp"

#include <run_process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const char *const busNode = "/dev/smcbus0";
constexpr uint32_t windowSize = 0x4000000;

class Descriptor {
public:
    explicit Descriptor(int flags = O_RDWR) : fd_(open(busNode, flags)) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string hex(uint32_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

TEST(MembridgeLoad, LogsItsLinesInOrder)
{
    const int major = guest::registeredMajor("smcbus");
    ASSERT_GT(major, 0);
    EXPECT_EQ(guest::missingInOrder({
        "<6> SMC_DRIVER: *** smc driver - version 'Release 0.1 compiled at " + guest::buildDate() +
            " time:" + guest::buildTime() + "' loaded ***",
        "<6> SMC_DRIVER: SMC Bus Timing: chipselect=2 tdf_cycles=0 mode=0x1033",
        "    read: cycle=10 setup=2 pulse=8 cs_setup=2 sc_pulse=8",
        "   write: cycle=9 setup=2 pulse=5 cs_setup=1 sc_pulse=6",
        "<6> SMC_DRIVER: Install Character Device",
        "SMC_DRIVER: Major Number: " + std::to_string(major),
        "SMC_DRIVER: Char device added",
    }),
              "");
}

TEST(MembridgeLoad, ProgramsChipSelectTwo)
{
    const auto smc = guest::platformLines("smc");
    ASSERT_GT(smc.size(), 2u);
    EXPECT_EQ(smc[2], "cs2 setup=0x02020102 pulse=0x08080605 cycle=0x000a0009 mode=0x00001033");
}

// The test pins first, then the bus pins to the SMC (chip select line first), then the
// timing registers in their order: what the platform saw, in the order it saw it.
TEST(MembridgeLoad, SetsUpPinsAndTimingsInOrder)
{
    const std::vector<std::string> expected = {
        "output PB20 0", "output PB21 0", "output PB22 0", "output PB23 0",
        "periph-A PC13 pullup=1", "periph-A PC2 pullup=1", "periph-A PC3 pullup=1",
        "periph-A PC4 pullup=1", "periph-A PC5 pullup=1", "periph-A PC6 pullup=1",
        "periph-A PC7 pullup=1", "periph-A PC12 pullup=1",
        "sys-write 0xffffe820 0x02020102", "sys-write 0xffffe824 0x08080605",
        "sys-write 0xffffe828 0x000a0009", "sys-write 0xffffe82c 0x00001033",
    };
    const auto events = guest::platformLines("events");
    ASSERT_GE(events.size(), expected.size());
    // membridge is loaded before anything else touches the platform
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + expected.size()), expected);
}

struct NodeCase {
    const char *node;
    const char *region;
    const char *sysfsDevice;
};

class DeviceNode : public testing::TestWithParam<NodeCase> {};

TEST_P(DeviceNode, AppearsThroughDevtmpfsWithTheRegisteredNumber)
{
    struct stat node {};
    ASSERT_EQ(stat(GetParam().node, &node), 0) << GetParam().node;
    EXPECT_TRUE(S_ISCHR(node.st_mode));
    EXPECT_EQ(static_cast<int>(major(node.st_rdev)), guest::registeredMajor(GetParam().region));
    EXPECT_EQ(minor(node.st_rdev), 0u);
    struct stat sysfs {};
    EXPECT_EQ(stat(GetParam().sysfsDevice, &sysfs), 0) << GetParam().sysfsDevice;
}

INSTANTIATE_TEST_SUITE_P(Nodes, DeviceNode,
                         testing::Values(NodeCase{busNode, "smcbus", "/sys/class/SMC_DRIVER/smcbus0"},
                                         NodeCase{"/dev/fpga0", "fpga", "/sys/class/FPGA_DRIVER/fpga0"}));

TEST(BusNode, OpensManyTimesAtOnce)
{
    Descriptor first;
    Descriptor second;
    Descriptor readOnly(O_RDONLY);
    EXPECT_GE(first.fd(), 0);
    EXPECT_GE(second.fd(), 0);
    EXPECT_GE(readOnly.fd(), 0);
}

// Its read and write are the contract's (bus_contract.cpp); only a real kernel has a mapping to refuse.
TEST(BusNode, CannotBeMapped)
{
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, bus.fd(), 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
}

// ---- the window ---------------------------------------------------------------------------

TEST(BusWindow, ReadsWhatTheHostPreset)
{
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    for (const auto &word : guest::windowTable("window-presets.txt"))
        EXPECT_EQ(guest::read16(bus.fd(), word.address), word.value) << "at 0x" << hex(word.address);
}

// The claim and the mapping are of one memory: the platform's stand-in for the board's
// window (at91sim's window_phys: the board address, unless the machine has no memory there),
// which is what the host presets and reads.
TEST(BusWindow, IsClaimedWhereThePlatformHasIt)
{
    std::ifstream parameter("/sys/module/at91sim/parameters/window_phys");
    unsigned long base = 0;
    ASSERT_TRUE(parameter >> base);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%08lx-%08lx : smcbusiomem", base,
                  base + windowSize - 1);
    std::ifstream iomem("/proc/iomem");
    bool claimed = false;
    for (std::string line; std::getline(iomem, line);) {
        line.erase(0, line.find_first_not_of(' '));  // nested resources are indented
        claimed = claimed || line == expected;
    }
    EXPECT_TRUE(claimed) << expected;
}

// ---- the accessors exported to other modules ----------------------------------------------

TEST(BusExports, StartIsThePhysicalBaseOfTheWindow)
{
    EXPECT_EQ(guest::busExport("start"), "0x30000000\n");
}

struct ExportCase {
    const char *name;
    std::vector<guest::WindowWord> before;  // written through the ioctls first
    const char *command;
    const char *answer;
    std::vector<guest::WindowWord> after;   // then read back through the ioctls
};

class BusExports : public testing::TestWithParam<ExportCase> {};

// The two paths to the window, the exports and the ioctls, must agree word for word:
// a 32-bit value is the lower word low, the higher word high.
TEST_P(BusExports, AgreeWithTheIoctls)
{
    const auto &c = GetParam();
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    for (const auto &word : c.before) {
        ioctl_smc_rdwr_t record{word.address, word.value};
        ASSERT_EQ(guest::smcIoctl(bus.fd(), IOCTL_SMC_WR16, &record), 0);
    }

    EXPECT_EQ(guest::busExport(c.command), c.answer);

    for (const auto &word : c.after)
        EXPECT_EQ(guest::read16(bus.fd(), word.address), word.value) << "at 0x" << hex(word.address);
}

INSTANTIATE_TEST_SUITE_P(
    Accessors, BusExports,
    testing::Values(
        ExportCase{"rd16_preset", {}, "rd16 0x3fffffe", "0x1234\n", {}},
        ExportCase{"rd32_presets", {}, "rd32 0x100", "0x0000a5c3\n", {}},
        ExportCase{"rd32_halves", {{0x500, 0x1234}, {0x502, 0x5678}}, "rd32 0x500", "0x56781234\n", {}},
        ExportCase{"wr16", {{0x510, 0}, {0x512, 0}}, "wr16 0x510 0xbeef", "ok\n",
                   {{0x510, 0xbeef}, {0x512, 0}}},
        ExportCase{"wr32_halves", {}, "wr32 0x520 0x89abcdef", "ok\n", {{0x520, 0xcdef}, {0x522, 0x89ab}}}),
    [](const testing::TestParamInfo<ExportCase> &info) { return info.param.name; });

// ---- the register tool --------------------------------------------------------------------

TEST(Regpoke, ReadsThePresetWords)
{
    for (const auto &word : guest::windowTable("window-presets.txt")) {
        const auto result = testsupport::runProcess({"/bin/regpoke", "-r", hex(word.address)});
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, "read form [0x" + hex(word.address) + "]: 0x" + hex(word.value) + "\n");
    }
}

// The host checks the same words in the guest's memory after the run.
TEST(Regpoke, WritesWordsTheHostWillSee)
{
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    for (const auto &word : guest::windowTable("window-writes.txt")) {
        const auto result = testsupport::runProcess(
            {"/bin/regpoke", "-w", hex(word.address), "-v", hex(word.value), "-c"});
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out,
                  "write to [0x" + hex(word.address) + "]: 0x" + hex(word.value) + " ok\n");
        EXPECT_EQ(guest::read16(bus.fd(), word.address), word.value);
    }
}

}  // namespace
