// SPDX-License-Identifier: MIT
// What the bus library hands the driver, seen by a stand-in for ioctl(2) in this
// executable: it takes the calls on the descriptor the library opened and passes every
// other descriptor on to the C library.
#include <smc.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

struct Record {
    uint32_t address;
    uint32_t value;
};

struct IoctlCall {
    unsigned long command;
    Record record;
};

int fakeDescriptor = -1;
std::vector<IoctlCall> calls;
uint32_t valueToReturn = 0;

// The commands are the Linux ioctl encoding of type 'H', size 8: a program built against
// another copy of the header must still meet the driver, so compare with the numbers.
constexpr unsigned long RD16 = 0x80084801;
constexpr unsigned long RD32 = 0x80084802;
constexpr unsigned long WR16 = 0x40084803;
constexpr unsigned long WR32 = 0x40084804;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);

    if (fakeDescriptor < 0 || fd != fakeDescriptor) {
        using IoctlFn = int (*)(int, unsigned long, ...);
        static const auto real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
        return real(fd, request, argument);
    }
    Record record;
    std::memcpy(&record, argument, sizeof record);
    calls.push_back({request, record});
    if (request == RD16 || request == RD32) {
        record.value = valueToReturn;
        std::memcpy(argument, &record, sizeof record);
    }
    return 0;
}

namespace {

int openDescriptorCount()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;  // the directory stream's own descriptor
}

// The library keeps one process-wide record; every test starts from a closed library
// and leaves it closed.
class BusLibrary : public testing::Test {
protected:
    void SetUp() override
    {
        smc_close();
        calls.clear();
        valueToReturn = 0;
    }
    void TearDown() override
    {
        smc_close();
        fakeDescriptor = -1;
    }

    // Opens a harmless node through the library and finds out which descriptor it took.
    void openFakeDevice()
    {
        const int before = ::open("/dev/null", O_RDONLY);
        ::close(before);
        ASSERT_EQ(smc_open("/dev/null"), ERROR_NONE);
        fakeDescriptor = before;  // the lowest free descriptor, taken again by the library
        smc_rd16(0);
        ASSERT_EQ(calls.size(), 1u) << "the library did not use the lowest free descriptor";
        calls.clear();
    }
};

struct AccessCase {
    std::string name;
    std::function<uint32_t()> access;
    unsigned long command;
    uint32_t address;
    uint32_t valueHanded;     // writes: what the record carries to the driver
    uint32_t driverValue;     // reads: what the driver puts in the record
    uint32_t expectedResult;  // reads: what the caller gets
};

std::ostream &operator<<(std::ostream &os, const AccessCase &c) { return os << c.name; }

class BusLibraryAccess : public BusLibrary, public testing::WithParamInterface<AccessCase> {};

TEST_P(BusLibraryAccess, HandsTheDriverOneRecord)
{
    const AccessCase &c = GetParam();
    openFakeDevice();
    valueToReturn = c.driverValue;
    const uint32_t result = c.access();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, c.command);
    EXPECT_EQ(calls[0].record.address, c.address);
    if (c.command == WR16 || c.command == WR32)
        EXPECT_EQ(calls[0].record.value, c.valueHanded);
    else
        EXPECT_EQ(result, c.expectedResult);
}

uint16_t wide(uint32_t v) { return static_cast<uint16_t>(v); }  // a caller's wider number

INSTANTIATE_TEST_SUITE_P(
    Table, BusLibraryAccess,
    testing::Values(
        AccessCase{"wr16_zero_extends", [] { smc_wr16(0x10, 0xFFFF); return 0u; },
                   WR16, 0x10, 0x0000FFFF, 0, 0},
        AccessCase{"wr32_whole_value", [] { smc_wr32(0x10, 0x12345678); return 0u; },
                   WR32, 0x10, 0x12345678, 0, 0},
        AccessCase{"rd16_last_word", [] { return uint32_t{smc_rd16(0x3FFFFFE)}; },
                   RD16, 0x3FFFFFE, 0, 0x0000BEEF, 0xBEEF},
        AccessCase{"rd32_whole_value", [] { return smc_rd32(0x20); },
                   RD32, 0x20, 0, 0xDEADBEEF, 0xDEADBEEF},
        AccessCase{"iord_adds_offset", [] { return uint32_t{IORD_16DIRECT(0x100, 0x6)}; },
                   RD16, 0x106, 0, 0x1234, 0x1234},
        AccessCase{"iord_sum_wraps_at_32_bits",
                   [] { return uint32_t{IORD_16DIRECT(0xFFFFFFFE, 4)}; }, RD16, 0x2, 0, 7, 7},
        AccessCase{"iowr_adds_offset", [] { IOWR_16DIRECT(0, 4, 0x55); return 0u; },
                   WR16, 0x4, 0x55, 0, 0},
        AccessCase{"iowr_cuts_value_to_16_bits",
                   [] { IOWR_16DIRECT(0x30, 2, wide(0x12345)); return 0u; }, WR16, 0x32,
                   0x2345, 0, 0}),
    [](const testing::TestParamInfo<AccessCase> &info) { return info.param.name; });

TEST_F(BusLibrary, OpenCloseStates)
{
    EXPECT_EQ(smc_isOpen(), 0);
    ASSERT_EQ(smc_open("/dev/null"), ERROR_NONE);
    EXPECT_EQ(smc_isOpen(), 1);
    smc_close();
    EXPECT_EQ(smc_isOpen(), 0);
    smc_close();  // closing twice is harmless
    EXPECT_EQ(smc_isOpen(), 0);
}

TEST_F(BusLibrary, FailedOpenIsNotOpen)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(smc_open("/nonexistent/smcbus7"), ERROR_OPENING_DEVICE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error opening device '/nonexistent/smcbus7'. Please check, if smc device driver "
              "is loaded.\n");
    EXPECT_EQ(smc_isOpen(), 0);
}

TEST_F(BusLibrary, FailedOpenAfterOpenLeavesItClosed)
{
    ASSERT_EQ(smc_open("/dev/null"), ERROR_NONE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(smc_open("/nonexistent/smcbus7"), ERROR_OPENING_DEVICE);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(smc_isOpen(), 0);
}

// Reopening must not leak the first descriptor: a long-lived user that reopens would
// otherwise run out of descriptors.
TEST_F(BusLibrary, ReopenClosesTheFirstDescriptor)
{
    const int before = openDescriptorCount();
    ASSERT_EQ(smc_open("/dev/null"), ERROR_NONE);
    ASSERT_EQ(smc_open("/dev/null"), ERROR_NONE);
    EXPECT_EQ(smc_isOpen(), 1);
    EXPECT_EQ(openDescriptorCount(), before + 1);
    smc_close();
    EXPECT_EQ(openDescriptorCount(), before);
}

// With standard input closed the device lands on descriptor 0: a descriptor like any other,
// open, used and closed by the library.
TEST_F(BusLibrary, DescriptorZeroIsOpen)
{
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    testing::internal::CaptureStderr();  // before closing: the capture opens a file itself
    ::close(0);
    const smc_driver_error_t result = smc_open("/dev/null");
    const int isOpen = smc_isOpen();
    const bool zeroInUse = fcntl(0, F_GETFD) != -1;
    smc_close();
    const bool zeroClosed = fcntl(0, F_GETFD) == -1;
    const int isOpenAfterClose = smc_isOpen();
    const std::string message = testing::internal::GetCapturedStderr();
    dup2(savedStdin, 0);
    ::close(savedStdin);

    EXPECT_EQ(result, ERROR_NONE);
    EXPECT_EQ(isOpen, 1);
    EXPECT_TRUE(zeroInUse);
    EXPECT_TRUE(zeroClosed);
    EXPECT_EQ(isOpenAfterClose, 0);
    EXPECT_EQ(message, "");
}

}  // namespace
