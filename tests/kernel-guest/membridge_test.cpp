// SPDX-License-Identifier: MIT
// The bus driver in a real kernel: its load, what it set up on the stand-in platform, and
// the ioctl contract of /dev/smcbus0 on the window the host preset in the guest's memory.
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

TEST(BusNode, OffersIoctlOnly)
{
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    char buffer[2] = {};
    EXPECT_EQ(read(bus.fd(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(write(bus.fd(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EINVAL);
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

struct BoundsCase {
    const char *name;
    unsigned long cmd;
    uint32_t address;
    int error;  // 0: carried out
};

class BusBounds : public testing::TestWithParam<BoundsCase> {};

// The writes put back what is there: this table is about which addresses the bus serves.
TEST_P(BusBounds, AccessMustLieWhollyInsideTheWindow)
{
    const auto &c = GetParam();
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    const bool isWrite = c.cmd == IOCTL_SMC_WR16 || c.cmd == IOCTL_SMC_WR32;
    const uint32_t even = c.address & ~1u;
    const bool neighbours = uint64_t{even} + 4 <= windowSize;
    const uint16_t before0 = neighbours ? guest::read16(bus.fd(), even) : 0;
    const uint16_t before2 = neighbours ? guest::read16(bus.fd(), even + 2) : 0;

    ioctl_smc_rdwr_t record{c.address, 0x5a5aa5a5};
    if (isWrite && c.error == 0) {
        ioctl_smc_rdwr_t current{c.address, 0};
        ASSERT_EQ(guest::smcIoctl(bus.fd(), c.cmd == IOCTL_SMC_WR16 ? IOCTL_SMC_RD16 : IOCTL_SMC_RD32,
                                  &current),
                  0);
        record.value = current.value;
    }
    const ioctl_smc_rdwr_t sent = record;

    EXPECT_EQ(guest::smcIoctl(bus.fd(), c.cmd, &record), c.error);

    if (c.error != 0) {
        EXPECT_EQ(record.address, sent.address);
        EXPECT_EQ(record.value, sent.value) << "a refused read must not fill the record";
    }
    if (neighbours) {
        EXPECT_EQ(guest::read16(bus.fd(), even), before0);
        EXPECT_EQ(guest::read16(bus.fd(), even + 2), before2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ioctl, BusBounds,
    testing::Values(BoundsCase{"rd16_first_word", IOCTL_SMC_RD16, 0x0, 0},
                    BoundsCase{"rd16_last_word", IOCTL_SMC_RD16, 0x3fffffe, 0},
                    BoundsCase{"rd16_last_byte", IOCTL_SMC_RD16, 0x3ffffff, EFAULT},
                    BoundsCase{"rd16_past_end", IOCTL_SMC_RD16, 0x4000000, EFAULT},
                    BoundsCase{"rd16_wraps_to_zero", IOCTL_SMC_RD16, 0xfffffffe, EFAULT},
                    BoundsCase{"rd32_last_words", IOCTL_SMC_RD32, 0x3fffffc, 0},
                    BoundsCase{"rd32_straddles_end", IOCTL_SMC_RD32, 0x3fffffe, EFAULT},
                    BoundsCase{"rd32_wraps_to_zero", IOCTL_SMC_RD32, 0xfffffffc, EFAULT},
                    BoundsCase{"wr16_last_word", IOCTL_SMC_WR16, 0x3fffffe, 0},
                    BoundsCase{"wr16_past_end", IOCTL_SMC_WR16, 0x4000000, EFAULT},
                    BoundsCase{"wr16_wraps_to_zero", IOCTL_SMC_WR16, 0xfffffffe, EFAULT},
                    BoundsCase{"wr32_last_words", IOCTL_SMC_WR32, 0x3fffffc, 0},
                    BoundsCase{"wr32_odd_near_end", IOCTL_SMC_WR32, 0x3fffffd, EFAULT},
                    BoundsCase{"wr32_straddles_end", IOCTL_SMC_WR32, 0x3fffffe, EFAULT},
                    BoundsCase{"rd16_odd", IOCTL_SMC_RD16, 0x101, EFAULT},
                    BoundsCase{"rd32_odd", IOCTL_SMC_RD32, 0x101, EFAULT},
                    BoundsCase{"wr16_odd", IOCTL_SMC_WR16, 0x101, EFAULT},
                    BoundsCase{"wr32_odd", IOCTL_SMC_WR32, 0x103, EFAULT}),
    [](const testing::TestParamInfo<BoundsCase> &info) { return info.param.name; });

TEST(BusWindow, Read16ZeroExtendsAndKeepsTheAddress)
{
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    ioctl_smc_rdwr_t record{0x104, 0xdeadbeef};  // preset 0xffff
    ASSERT_EQ(guest::smcIoctl(bus.fd(), IOCTL_SMC_RD16, &record), 0);
    EXPECT_EQ(record.address, 0x104u);
    EXPECT_EQ(record.value, 0x0000ffffu);
}

TEST(BusWindow, Read32PutsTheLowerWordLow)
{
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    ioctl_smc_rdwr_t record{0x102, 0};  // presets 0x0000 at 0x102, 0xffff at 0x104
    ASSERT_EQ(guest::smcIoctl(bus.fd(), IOCTL_SMC_RD32, &record), 0);
    EXPECT_EQ(record.value, 0xffff0000u);
}

TEST(BusWindow, Write16WritesTheLowHalfOnlyAndLeavesTheRecord)
{
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    ioctl_smc_rdwr_t zero{0x302, 0};
    ASSERT_EQ(guest::smcIoctl(bus.fd(), IOCTL_SMC_WR16, &zero), 0);
    ioctl_smc_rdwr_t record{0x300, 0xabcd1234};

    ASSERT_EQ(guest::smcIoctl(bus.fd(), IOCTL_SMC_WR16, &record), 0);

    EXPECT_EQ(record.address, 0x300u);
    EXPECT_EQ(record.value, 0xabcd1234u);
    EXPECT_EQ(guest::read16(bus.fd(), 0x300), 0x1234);
    EXPECT_EQ(guest::read16(bus.fd(), 0x302), 0x0000);
}

TEST(BusWindow, Write32PutsTheLowHalfAtTheLowerAddress)
{
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    ioctl_smc_rdwr_t record{0x310, 0x89abcdef};
    ASSERT_EQ(guest::smcIoctl(bus.fd(), IOCTL_SMC_WR32, &record), 0);
    EXPECT_EQ(guest::read16(bus.fd(), 0x310), 0xcdef);
    EXPECT_EQ(guest::read16(bus.fd(), 0x312), 0x89ab);
    ioctl_smc_rdwr_t back{0x310, 0};
    ASSERT_EQ(guest::smcIoctl(bus.fd(), IOCTL_SMC_RD32, &back), 0);
    EXPECT_EQ(back.value, 0x89abcdefu);
}

// ---- commands and descriptors ------------------------------------------------------------

struct InvalidCase {
    const char *name;
    unsigned long cmd;
};

class BusInvalidCommand : public testing::TestWithParam<InvalidCase> {};

TEST_P(BusInvalidCommand, FailsWithEfaultAndLogsTheSignedNumber)
{
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    ioctl_smc_rdwr_t record{0x100, 0};
    const std::string line = "<3> SMC_DRIVER: invalid ioctl cmd: " +
                             std::to_string(static_cast<int>(GetParam().cmd));
    const auto before = guest::logCount(line);

    EXPECT_EQ(guest::smcIoctl(bus.fd(), GetParam().cmd, &record), EFAULT);

    EXPECT_EQ(record.value, 0u);
    EXPECT_EQ(guest::logCount(line), before + 1) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Ioctl, BusInvalidCommand,
    testing::Values(InvalidCase{"next_number", 0x80084805},
                    InvalidCase{"zero", 0},
                    InvalidCase{"rd16_without_size", 0x4801},
                    InvalidCase{"rd16_read_write_direction", 0xc0084801},
                    InvalidCase{"rd16_wrong_size", 0x80044801},
                    InvalidCase{"other_type", 0x80084901}),
    [](const testing::TestParamInfo<InvalidCase> &info) { return info.param.name; });

struct ModeCase {
    const char *name;
    unsigned long cmd;
    int error;
};

class ReadOnlyDescriptor : public testing::TestWithParam<ModeCase> {};

// A descriptor opened read-only may look but not change the hardware.
TEST_P(ReadOnlyDescriptor, ReadsButDoesNotWrite)
{
    Descriptor writer;
    Descriptor reader(O_RDONLY);
    ASSERT_GE(writer.fd(), 0);
    ASSERT_GE(reader.fd(), 0);
    ioctl_smc_rdwr_t preset{0x400, 0x11112222};
    ASSERT_EQ(guest::smcIoctl(writer.fd(), IOCTL_SMC_WR32, &preset), 0);

    ioctl_smc_rdwr_t record{0x400, 0x33334444};
    EXPECT_EQ(guest::smcIoctl(reader.fd(), GetParam().cmd, &record), GetParam().error);

    EXPECT_EQ(guest::read16(writer.fd(), 0x400), 0x2222);
    EXPECT_EQ(guest::read16(writer.fd(), 0x402), 0x1111);
}

INSTANTIATE_TEST_SUITE_P(Ioctl, ReadOnlyDescriptor,
                         testing::Values(ModeCase{"rd16", IOCTL_SMC_RD16, 0},
                                         ModeCase{"rd32", IOCTL_SMC_RD32, 0},
                                         ModeCase{"wr16", IOCTL_SMC_WR16, EBADF},
                                         ModeCase{"wr32", IOCTL_SMC_WR32, EBADF}),
                         [](const testing::TestParamInfo<ModeCase> &info) { return info.param.name; });

// ---- user pointers ------------------------------------------------------------------------

enum class Pointer { Unmapped, StraddlesIntoUnmapped, Null, KernelAddress, ReadOnlyPage };

struct PointerCase {
    const char *name;
    unsigned long cmd;
    Pointer pointer;
    int error;
};

class BusUserPointer : public testing::TestWithParam<PointerCase> {};

// Where the kernel's own code lies: x86-64's kernel text mapping, or on 32-bit ARM the
// kernel's direct mapping above the 3 GiB of user space.
#if UINTPTR_MAX > 0xffffffffu
constexpr uintptr_t kernelTextAddress = 0xffffffff81000000u;
#else
constexpr uintptr_t kernelTextAddress = 0xc0008000u;
#endif

// Real unmapped memory, not a pointer the test merely calls bad: the kernel's own fault
// handling must turn it into EFAULT. Write commands never write the caller's record, so a
// read-only one is fine for them.
TEST_P(BusUserPointer, BadRecordMemoryFailsWithEfault)
{
    constexpr uint32_t address = 0x100;  // preset 0xa5c3
    constexpr uint16_t preset = 0xa5c3;
    Descriptor bus;
    ASSERT_GE(bus.fd(), 0);
    guest::PageEdge edge;
    const ioctl_smc_rdwr_t record{address, 0x0bad};
    void *arg = nullptr;
    switch (GetParam().pointer) {
    case Pointer::Unmapped:
        arg = edge.end();
        break;
    case Pointer::StraddlesIntoUnmapped:
        arg = edge.end() - 4;
        std::memcpy(arg, &record, 4);
        break;
    case Pointer::Null:
        break;
    case Pointer::KernelAddress:
        arg = reinterpret_cast<void *>(kernelTextAddress);
        break;
    case Pointer::ReadOnlyPage:
        arg = edge.page;
        std::memcpy(arg, &record, sizeof record);
        edge.protectReadOnly();
        break;
    }

    EXPECT_EQ(guest::smcIoctl(bus.fd(), GetParam().cmd, arg), GetParam().error);

    const bool wrote = GetParam().error == 0 && GetParam().cmd == IOCTL_SMC_WR16;
    EXPECT_EQ(guest::read16(bus.fd(), address), wrote ? record.value : preset);
    ioctl_smc_rdwr_t restore{address, preset};
    EXPECT_EQ(guest::smcIoctl(bus.fd(), IOCTL_SMC_WR16, &restore), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ioctl, BusUserPointer,
    testing::Values(PointerCase{"rd16_unmapped", IOCTL_SMC_RD16, Pointer::Unmapped, EFAULT},
                    PointerCase{"rd32_unmapped", IOCTL_SMC_RD32, Pointer::Unmapped, EFAULT},
                    PointerCase{"wr16_unmapped", IOCTL_SMC_WR16, Pointer::Unmapped, EFAULT},
                    PointerCase{"wr32_unmapped", IOCTL_SMC_WR32, Pointer::Unmapped, EFAULT},
                    PointerCase{"rd16_straddles", IOCTL_SMC_RD16, Pointer::StraddlesIntoUnmapped, EFAULT},
                    PointerCase{"wr16_straddles", IOCTL_SMC_WR16, Pointer::StraddlesIntoUnmapped, EFAULT},
                    PointerCase{"rd16_null", IOCTL_SMC_RD16, Pointer::Null, EFAULT},
                    PointerCase{"wr32_kernel_address", IOCTL_SMC_WR32, Pointer::KernelAddress, EFAULT},
                    PointerCase{"rd16_read_only", IOCTL_SMC_RD16, Pointer::ReadOnlyPage, EFAULT},
                    PointerCase{"rd32_read_only", IOCTL_SMC_RD32, Pointer::ReadOnlyPage, EFAULT},
                    PointerCase{"wr16_read_only", IOCTL_SMC_WR16, Pointer::ReadOnlyPage, 0}),
    [](const testing::TestParamInfo<PointerCase> &info) { return info.param.name; });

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
