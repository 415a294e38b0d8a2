// SPDX-License-Identifier: MIT
// What /dev/smcbus0 promises its callers, as tables of cases: the window's bounds and the
// values carried, the invalid commands, the open modes, the caller's memory. The same cases
// run on the kernel stand-in and in the real kernels (bus_contract.hpp); where a place can
// see the bus cycles themselves, they are checked as well.
#include "bus_contract.hpp"

#include "smc_ioctl_defines.h"
#include "user_pages.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>

#include <fcntl.h>

namespace buscontract {
namespace {

struct Word {
    uint32_t address;
    uint16_t value;
};

struct Cycle {
    bool write;
    uint32_t address;
    uint16_t value;
};

Cycle rd(uint32_t address, uint16_t value) { return {false, address, value}; }
Cycle wr(uint32_t address, uint16_t value) { return {true, address, value}; }

std::string cycleLine(const Cycle &cycle)
{
    char line[64];
    std::snprintf(line, sizeof line, "%s %08llx %04x", cycle.write ? "wr16" : "rd16",
                  static_cast<unsigned long long>(windowBase + cycle.address), cycle.value);
    return line;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

class BusContract : public testing::Test {
protected:
    void SetUp() override { bus = makeBusTarget(); }
    void TearDown() override { bus.reset(); }

    int open(int flags = O_RDWR)
    {
        const int file = bus->open(flags);
        EXPECT_GE(file, 0) << "cannot open the bus node";
        // What the set-up did is not the case's.
        bus->busCycles();
        bus->driverLog();
        return file;
    }

    // The window words a case may touch: its presets, its cycles and the words either side
    // of its address (a wrong width or a wrong half shows there).
    std::map<uint32_t, uint16_t> window(uint32_t address, const std::vector<Word> &preset,
                                        const std::vector<Cycle> &cycles)
    {
        std::map<uint32_t, uint16_t> words;
        const uint64_t even = address & ~1u;
        for (uint64_t at = even; at < even + 4; at += 2)
            if (at + 2 <= windowSize)
                words[static_cast<uint32_t>(at)] = 0;
        for (const Word &word : preset)
            words[word.address] = 0;
        for (const Cycle &cycle : cycles)
            words[cycle.address] = 0;
        for (auto &[at, value] : words)
            value = bus->peek(at);
        return words;
    }

    // The cycles in order, where they can be seen; and in the window, the words written and
    // nothing else changed.
    void expectBus(const std::map<uint32_t, uint16_t> &before, const std::vector<Cycle> &cycles)
    {
        if (const auto seen = bus->busCycles()) {
            std::vector<std::string> expected;
            for (const Cycle &cycle : cycles)
                expected.push_back(cycleLine(cycle));
            EXPECT_EQ(*seen, expected);
        }
        std::map<uint32_t, uint16_t> after = before;
        for (const Cycle &cycle : cycles)
            if (cycle.write)
                after[cycle.address] = cycle.value;
        for (const auto &[at, value] : after)
            EXPECT_EQ(bus->peek(at), value) << "window word at " << hex(at);
    }

    std::unique_ptr<BusTarget> bus;
};

// ---- the accesses ----------------------------------------------------------------------

struct AccessCase {
    const char *name;
    unsigned long cmd;
    uint32_t address;
    uint32_t value;              // in the caller's record before the call
    std::vector<Word> preset;    // window words before the call
    int error;                   // 0, or the errno expected
    uint32_t valueAfter;         // in the caller's record after the call
    std::vector<Cycle> cycles;   // what the bus sees, in order
    int flags = O_RDWR;          // how the node was opened
};

void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.name; }

class BusAccess : public BusContract, public testing::WithParamInterface<AccessCase> {};

TEST_P(BusAccess, CarriesOutOrRefusesTheAccess)
{
    const AccessCase &c = GetParam();
    for (const Word &word : c.preset)
        bus->poke(word.address, word.value);
    const auto before = window(c.address, c.preset, c.cycles);
    const int file = open(c.flags);
    ASSERT_GE(file, 0);
    ioctl_smc_rdwr_t record{c.address, c.value};

    EXPECT_EQ(bus->ioctl(file, c.cmd, &record), c.error);

    EXPECT_EQ(record.address, c.address);
    EXPECT_EQ(record.value, c.valueAfter) << "the caller's record after the call";
    expectBus(before, c.cycles);
    EXPECT_EQ(bus->driverLog(), std::vector<std::string>{});
}

// Every access must lie wholly inside the 64 MiB window, at an even address; 16-bit values
// are the low half of the record, 32-bit ones two cycles, the low half first and lower.
INSTANTIATE_TEST_SUITE_P(
    Window, BusAccess,
    testing::Values(
        AccessCase{"rd16_first_word", IOCTL_SMC_RD16, 0x0, 0, {{0x0, 0xbeef}}, 0, 0xbeef, {rd(0x0, 0xbeef)}},
        AccessCase{"rd16_zero_extends", IOCTL_SMC_RD16, 0x20, 0xdeadbeef, {{0x20, 0xffff}}, 0, 0x0000ffff,
                   {rd(0x20, 0xffff)}},
        AccessCase{"rd16_last_word", IOCTL_SMC_RD16, 0x3fffffe, 0x12345678, {{0x3fffffe, 0x4321}}, 0, 0x4321,
                   {rd(0x3fffffe, 0x4321)}},
        AccessCase{"rd16_last_byte", IOCTL_SMC_RD16, 0x3ffffff, 7, {}, EFAULT, 7, {}},
        AccessCase{"rd16_one_past", IOCTL_SMC_RD16, 0x4000000, 7, {}, EFAULT, 7, {}},
        AccessCase{"rd16_wraps_to_zero", IOCTL_SMC_RD16, 0xfffffffe, 7, {}, EFAULT, 7, {}},
        AccessCase{"rd16_odd", IOCTL_SMC_RD16, 0x11, 7, {}, EFAULT, 7, {}},
        AccessCase{"rd32_low_half_first", IOCTL_SMC_RD32, 0x10, 0, {{0x10, 0x5678}, {0x12, 0x1234}}, 0,
                   0x12345678, {rd(0x10, 0x5678), rd(0x12, 0x1234)}},
        // 32-bit accesses need 16-bit alignment only
        AccessCase{"rd32_odd_word", IOCTL_SMC_RD32, 0x102, 0, {{0x102, 0x0000}, {0x104, 0xffff}}, 0,
                   0xffff0000, {rd(0x102, 0x0000), rd(0x104, 0xffff)}},
        AccessCase{"rd32_last_dword", IOCTL_SMC_RD32, 0x3fffffc, 0, {{0x3fffffc, 1}, {0x3fffffe, 2}}, 0,
                   0x00020001, {rd(0x3fffffc, 1), rd(0x3fffffe, 2)}},
        AccessCase{"rd32_straddles_end", IOCTL_SMC_RD32, 0x3fffffe, 7, {}, EFAULT, 7, {}},
        AccessCase{"rd32_wraps", IOCTL_SMC_RD32, 0xfffffffc, 7, {}, EFAULT, 7, {}},
        AccessCase{"rd32_odd", IOCTL_SMC_RD32, 0x13, 7, {}, EFAULT, 7, {}},
        AccessCase{"rd32_odd_low_bit", IOCTL_SMC_RD32, 0x101, 7, {}, EFAULT, 7, {}},
        AccessCase{"wr16_low_bits_only", IOCTL_SMC_WR16, 0x10, 0xabcd1234, {{0x12, 0}}, 0, 0xabcd1234,
                   {wr(0x10, 0x1234)}},
        AccessCase{"wr16_last_word", IOCTL_SMC_WR16, 0x3fffffe, 0x55aa, {}, 0, 0x55aa, {wr(0x3fffffe, 0x55aa)}},
        AccessCase{"wr16_one_past", IOCTL_SMC_WR16, 0x4000000, 1, {}, EFAULT, 1, {}},
        AccessCase{"wr16_wraps_to_zero", IOCTL_SMC_WR16, 0xfffffffe, 1, {}, EFAULT, 1, {}},
        AccessCase{"wr16_odd", IOCTL_SMC_WR16, 0x11, 1, {}, EFAULT, 1, {}},
        AccessCase{"wr32_low_half_first", IOCTL_SMC_WR32, 0x10, 0x12345678, {}, 0, 0x12345678,
                   {wr(0x10, 0x5678), wr(0x12, 0x1234)}},
        AccessCase{"wr32_last_dword", IOCTL_SMC_WR32, 0x3fffffc, 0xa5a55a5a, {}, 0, 0xa5a55a5a,
                   {wr(0x3fffffc, 0x5a5a), wr(0x3fffffe, 0xa5a5)}},
        AccessCase{"wr32_odd", IOCTL_SMC_WR32, 0x103, 1, {}, EFAULT, 1, {}},
        AccessCase{"wr32_odd_near_end", IOCTL_SMC_WR32, 0x3fffffd, 1, {}, EFAULT, 1, {}},
        AccessCase{"wr32_straddles_end", IOCTL_SMC_WR32, 0x3fffffe, 1, {}, EFAULT, 1, {}},
        AccessCase{"wr32_wraps", IOCTL_SMC_WR32, 0xfffffffe, 1, {}, EFAULT, 1, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A descriptor opened read-only may look but not change the hardware.
const std::vector<Word> modePreset = {{0x400, 0x2222}, {0x402, 0x1111}};

INSTANTIATE_TEST_SUITE_P(
    OpenMode, BusAccess,
    testing::Values(
        AccessCase{"read_only_rd16", IOCTL_SMC_RD16, 0x400, 0x33334444, modePreset, 0, 0x2222,
                   {rd(0x400, 0x2222)}, O_RDONLY},
        AccessCase{"read_only_rd32", IOCTL_SMC_RD32, 0x400, 0x33334444, modePreset, 0, 0x11112222,
                   {rd(0x400, 0x2222), rd(0x402, 0x1111)}, O_RDONLY},
        AccessCase{"read_only_wr16", IOCTL_SMC_WR16, 0x400, 0x33334444, modePreset, EBADF, 0x33334444, {},
                   O_RDONLY},
        AccessCase{"read_only_wr32", IOCTL_SMC_WR32, 0x400, 0x33334444, modePreset, EBADF, 0x33334444, {},
                   O_RDONLY},
        AccessCase{"write_only_wr16", IOCTL_SMC_WR16, 0x400, 0x1234, modePreset, 0, 0x1234, {wr(0x400, 0x1234)},
                   O_WRONLY},
        AccessCase{"write_only_wr32", IOCTL_SMC_WR32, 0x400, 0x56781234, modePreset, 0, 0x56781234,
                   {wr(0x400, 0x1234), wr(0x402, 0x5678)}, O_WRONLY}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- commands that are none of the four -------------------------------------------------

struct InvalidCommand {
    const char *name;
    unsigned long cmd;
    const char *logged;  // the number as the driver logs it
};

void PrintTo(const InvalidCommand &c, std::ostream *os) { *os << c.name; }

class BusInvalidCommand : public BusContract, public testing::WithParamInterface<InvalidCommand> {};

TEST_P(BusInvalidCommand, FailsWithEfaultAndLogsTheNumberAsSignedDecimal)
{
    const int file = open();
    ASSERT_GE(file, 0);
    ioctl_smc_rdwr_t record{0x10, 0};

    EXPECT_EQ(bus->ioctl(file, GetParam().cmd, &record), EFAULT);

    EXPECT_EQ(record.address, 0x10u);
    EXPECT_EQ(record.value, 0u);
    expectBus({}, {});
    EXPECT_EQ(bus->driverLog(),
              std::vector<std::string>{std::string("<3> SMC_DRIVER: invalid ioctl cmd: ") + GetParam().logged});
}

INSTANTIATE_TEST_SUITE_P(
    Ioctl, BusInvalidCommand,
    testing::Values(InvalidCommand{"top_bit_set_logs_negative", 0x80084805, "-2146940923"},
                    InvalidCommand{"unknown_number", 0x00004801, "18433"},
                    InvalidCommand{"zero", 0, "0"},
                    InvalidCommand{"all_bits_set", 0xffffffff, "-1"},
                    // RD16's number and type with another direction or size
                    InvalidCommand{"rd16_read_write_direction", 0xc0084801, "-1073199103"},
                    InvalidCommand{"rd16_wrong_size", 0x80044801, "-2147203071"},
                    InvalidCommand{"other_type", 0x80084901, "-2146940671"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the caller's memory -----------------------------------------------------------------

enum class Pointer { Unmapped, StraddlesIntoUnmapped, Null, KernelAddress, ReadOnlyPage };

struct PointerCase {
    const char *name;
    unsigned long cmd;
    Pointer pointer;
    int error;
    std::vector<Cycle> cycles;
};

void PrintTo(const PointerCase &c, std::ostream *os) { *os << c.name; }

class BusUserPointer : public BusContract, public testing::WithParamInterface<PointerCase> {};

// Where the kernel's own code lies: x86-64's kernel text mapping, or on 32-bit ARM the
// kernel's direct mapping above the 3 GiB of user space.
#if UINTPTR_MAX > 0xffffffffu
constexpr uintptr_t kernelTextAddress = 0xffffffff81000000u;
#else
constexpr uintptr_t kernelTextAddress = 0xc0008000u;
#endif

// Memory that really faults, not a pointer the test merely calls bad: the kernel's own fault
// handling must turn it into EFAULT, and the caller goes on.
TEST_P(BusUserPointer, BadRecordMemoryFailsWithEfault)
{
    const PointerCase &c = GetParam();
    const std::vector<Word> preset = {{0x10, 0x1111}, {0x12, 0x2222}};
    for (const Word &word : preset)
        bus->poke(word.address, word.value);
    const auto before = window(0x10, preset, c.cycles);
    const int file = open();
    ASSERT_GE(file, 0);
    const ioctl_smc_rdwr_t record{0x10, 0x99998888};
    UserPages pages(c.pointer == Pointer::ReadOnlyPage ? UserPages::Second::ReadOnly
                                                       : UserPages::Second::Unmapped);
    void *arg = nullptr;
    switch (c.pointer) {
    case Pointer::Unmapped:
        arg = pages.second();
        break;
    case Pointer::StraddlesIntoUnmapped:  // the address fits, the value does not
        arg = pages.beforeBoundary(4);
        std::memcpy(arg, &record, 4);
        break;
    case Pointer::Null:
        break;
    case Pointer::KernelAddress:
        arg = reinterpret_cast<void *>(kernelTextAddress);
        break;
    case Pointer::ReadOnlyPage:
        pages.sealSecond(&record, sizeof record);
        arg = pages.second();
        break;
    }

    EXPECT_EQ(bus->ioctl(file, c.cmd, arg), c.error);

    expectBus(before, c.cycles);
}

INSTANTIATE_TEST_SUITE_P(
    Ioctl, BusUserPointer,
    testing::Values(
        PointerCase{"rd16_unmapped", IOCTL_SMC_RD16, Pointer::Unmapped, EFAULT, {}},
        PointerCase{"rd32_unmapped", IOCTL_SMC_RD32, Pointer::Unmapped, EFAULT, {}},
        PointerCase{"wr16_unmapped", IOCTL_SMC_WR16, Pointer::Unmapped, EFAULT, {}},
        PointerCase{"wr32_unmapped", IOCTL_SMC_WR32, Pointer::Unmapped, EFAULT, {}},
        // refused before any access
        PointerCase{"rd16_straddles", IOCTL_SMC_RD16, Pointer::StraddlesIntoUnmapped, EFAULT, {}},
        PointerCase{"wr16_straddles", IOCTL_SMC_WR16, Pointer::StraddlesIntoUnmapped, EFAULT, {}},
        PointerCase{"rd16_null", IOCTL_SMC_RD16, Pointer::Null, EFAULT, {}},
        PointerCase{"wr32_kernel_address", IOCTL_SMC_WR32, Pointer::KernelAddress, EFAULT, {}},
        // The record is read fine; the read happens; only the answer cannot be written back.
        PointerCase{"rd16_read_only", IOCTL_SMC_RD16, Pointer::ReadOnlyPage, EFAULT, {rd(0x10, 0x1111)}},
        PointerCase{"rd32_read_only", IOCTL_SMC_RD32, Pointer::ReadOnlyPage, EFAULT,
                    {rd(0x10, 0x1111), rd(0x12, 0x2222)}},
        // Writes never write back to the caller, so a read-only record is all they need.
        PointerCase{"wr16_read_only", IOCTL_SMC_WR16, Pointer::ReadOnlyPage, 0, {wr(0x10, 0x8888)}},
        PointerCase{"wr32_read_only", IOCTL_SMC_WR32, Pointer::ReadOnlyPage, 0,
                    {wr(0x10, 0x8888), wr(0x12, 0x9999)}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the node --------------------------------------------------------------------------

TEST_F(BusContract, NodeOffersIoctlOnly)
{
    const int file = open();
    ASSERT_GE(file, 0);
    char buffer[4] = {};
    EXPECT_EQ(bus->read(file, buffer, sizeof buffer), EINVAL);
    EXPECT_EQ(bus->write(file, buffer, sizeof buffer), EINVAL);
    expectBus({}, {});
}

}  // namespace
}  // namespace buscontract
