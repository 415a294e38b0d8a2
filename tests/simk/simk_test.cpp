// SPDX-License-Identifier: MIT
// The kernel stand-in's own tricky parts, reached from C through the probe module: region
// conflicts, copies from and to user memory that fault part way, the printk line buffer,
// the I/O mapping, device numbers, fault injection and module references.
#include "probe_module.h"
#include "recording_platform.hpp"
#include "user_pages.hpp"

#include "simk/host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::RecordingPlatform;

// Every test starts from a reset simk with the recording board as platform. TearDown unloads the
// probe module if a test left it loaded and then resets again, so kernel objects and log lines
// never carry over.
class SimkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        simk::reset();
        simk::setPlatform(&board);
    }
    void TearDown() override
    {
        if (simk::isLoaded(&simk_module_probe))
            simk::unloadModule(&simk_module_probe);
        simk::reset();
    }
    // Records bus accesses and delay time; its bus map supplies the values that reads return.
    RecordingPlatform board;
};

// ---------------------------------------------------------------------------------------
// I/O memory regions: one owner per byte.

struct ClaimCase {
    const char *name;
    uint64_t start;
    uint64_t length;
    // Whether the second claim should succeed after 0x1000-0x1fff is taken.
    bool granted;
};

// Names each case in gtest output by its name alone.
void PrintTo(const ClaimCase &c, std::ostream *os) { *os << c.name; }

class RegionClaims : public SimkTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(RegionClaims, SecondClaimOfAnyOverlapFails)
{
    ASSERT_TRUE(probe_claim(0x1000, 0x1000, "first"));
    const ClaimCase &c = GetParam();
    EXPECT_EQ(c.granted, probe_claim(c.start, c.length, "second") != 0);
    // A refused claim must add no kernel object, so the count stays at one.
    EXPECT_EQ(c.granted ? 2u : 1u, simk::kernelObjects().size());
}

// overlaps_end starts at 0x1fff, the last owned byte, so a one-byte overlap is enough to be
// refused. just_below covers 0x0800-0x0fff and ends one byte short of the owned range.
INSTANTIATE_TEST_SUITE_P(
    Simk, RegionClaims,
    ::testing::Values(ClaimCase{"same", 0x1000, 0x1000, false},
                      ClaimCase{"overlaps_start", 0x0800, 0x1000, false},
                      ClaimCase{"overlaps_end", 0x1fff, 0x10, false},
                      ClaimCase{"inside", 0x1100, 0x10, false},
                      ClaimCase{"covers", 0x0000, 0x10000, false},
                      ClaimCase{"just_below", 0x0800, 0x0800, true},
                      ClaimCase{"just_above", 0x2000, 0x1000, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimkTest, ReleasedRegionCanBeClaimedAgainAndReleasingNothingWarns)
{
    ASSERT_TRUE(probe_claim(0x1000, 0x1000, "first"));
    probe_release(0x1000, 0x1000);
    EXPECT_TRUE(probe_claim(0x1000, 0x1000, "second"));
    // The object line shows the start and the inclusive end: 0x1000 plus 0x1000 minus one gives
    // 00001fff.
    EXPECT_THAT(simk::kernelObjects(), ElementsAre("iomem 00001000-00001fff second"));
    // Releasing a range nobody holds logs a level-4 warning rather than failing.
    probe_release(0x5000, 0x100);
    EXPECT_THAT(simk::logLines(),
                ElementsAre("<4>Trying to free nonexistent resource "
                            "<0000000000005000-00000000000050ff>"));
}

// ---------------------------------------------------------------------------------------
// User memory

TEST_F(SimkTest, CopyFromUserStopsAtAnUnmappedPageAndZeroFillsTheRest)
{
    // Only three bytes lie before the unmapped second page.
    UserPages pages(UserPages::Second::Unmapped);
    std::memcpy(pages.beforeBoundary(3), "abc", 3);
    char to[8];
    std::memset(to, 0x55, sizeof(to));

    // Three bytes copy and five remain, so 5 is returned, and those five destination bytes are
    // zeroed over the 0x55 fill.
    EXPECT_EQ(5u, probe_copy_from_user(to, reinterpret_cast<uintptr_t>(pages.beforeBoundary(3)), 8));
    EXPECT_EQ(0, std::memcmp(to, "abc\0\0\0\0\0", 8));
}

TEST_F(SimkTest, CopyToUserStopsAtAReadOnlyPage)
{
    UserPages pages(UserPages::Second::ReadOnly);
    const char zeros[8] = {};
    // The second page holds zeros, so the check below can show that no byte reached it.
    pages.sealSecond(zeros, sizeof(zeros));

    // Two bytes fit before the boundary, leaving 6 of 8 uncopied.
    EXPECT_EQ(6u, probe_copy_to_user(reinterpret_cast<uintptr_t>(pages.beforeBoundary(2)),
                                     "12345678", 8));
    EXPECT_EQ(0, std::memcmp(pages.beforeBoundary(2), "12", 2));
    EXPECT_EQ(0, std::memcmp(pages.second(), zeros, sizeof(zeros)));
}

TEST_F(SimkTest, CopiesOfGoodMemoryAcrossPagesAreWhole)
{
    // 3*4096+17 bytes crosses at least three page boundaries, all mapped, so the copy must return
    // 0.
    std::vector<char> from(3 * 4096 + 17), to(from.size());
    for (size_t i = 0; i < from.size(); ++i)
        from[i] = static_cast<char>(i * 7);
    EXPECT_EQ(0u, probe_copy_from_user(to.data(), reinterpret_cast<uintptr_t>(from.data()), from.size()));
    EXPECT_EQ(from, to);
}

TEST_F(SimkTest, GetAndPutUserReportEfault)
{
    // read starts at 7 so that the fault case below shows it being zeroed.
    uint32_t value = 0x11223344, read = 7;
    EXPECT_EQ(0, probe_get_user(reinterpret_cast<uintptr_t>(&value), &read));
    EXPECT_EQ(0x11223344u, read);
    EXPECT_EQ(0, probe_put_user(reinterpret_cast<uintptr_t>(&value), 0x55667788));
    EXPECT_EQ(0x55667788u, value);

    UserPages pages(UserPages::Second::Unmapped);
    EXPECT_EQ(-EFAULT, probe_get_user(reinterpret_cast<uintptr_t>(pages.second()), &read));
    EXPECT_EQ(0u, read);
    EXPECT_EQ(-EFAULT, probe_put_user(reinterpret_cast<uintptr_t>(pages.second()), 1));
    // Address zero faults too.
    EXPECT_EQ(-EFAULT, probe_get_user(0, &read));
}

TEST_F(SimkTest, InjectedCopyFaultHitsTheChosenCallOnly)
{
    // The third argument 1 skips one call, so the second copy below is the one that fails.
    simk::injectFault(simk::Fault::CopyFromUser, -EFAULT, 1);
    const char from[4] = {1, 2, 3, 4};
    char to[4];
    EXPECT_EQ(0u, probe_copy_from_user(to, reinterpret_cast<uintptr_t>(from), 4));
    EXPECT_EQ(4u, probe_copy_from_user(to, reinterpret_cast<uintptr_t>(from), 4));
    // The faulted copy zeroes the destination, so to holds zeros, not 1 2 3 4.
    EXPECT_EQ(0, std::memcmp(to, "\0\0\0\0", 4));
    EXPECT_EQ(0u, probe_copy_from_user(to, reinterpret_cast<uintptr_t>(from), 4));
}

TEST_F(SimkTest, FaultWithNegativeCountHitsEveryCallUntilCleared)
{
    // Skipping 0 calls with a count of -1 makes every kmalloc fail until clearFaults.
    simk::injectFault(simk::Fault::Kmalloc, -ENOMEM, 0, -1);
    EXPECT_EQ(nullptr, probe_kmalloc(8));
    EXPECT_EQ(nullptr, probe_kmalloc(8));
    simk::clearFaults();
    void *pointer = probe_kmalloc(8);
    ASSERT_NE(nullptr, pointer);
    // Each live allocation is listed with its size, and kfree removes it.
    EXPECT_THAT(simk::kernelObjects(), ElementsAre("kmalloc 8"));
    probe_kfree(pointer);
    EXPECT_THAT(simk::kernelObjects(), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// The printk line buffer

struct PrintkCase {
    const char *name;
    std::vector<const char *> printks;
    std::vector<std::string> lines;  // logLines() afterwards
};

void PrintTo(const PrintkCase &c, std::ostream *os) { *os << c.name; }

class PrintkLines : public SimkTest, public ::testing::WithParamInterface<PrintkCase> {};

TEST_P(PrintkLines, AssembleAsTheKernelBuffersThem)
{
    for (const char *text : GetParam().printks)
        probe_printk(text);
    EXPECT_THAT(simk::logLines(), ElementsAreArray(GetParam().lines));
}

// A new level marker closes the pending line, while <c> appends to it. Text after a newline opens
// a line without a marker, and an unfinished line still shows in logLines.
INSTANTIATE_TEST_SUITE_P(
    Simk, PrintkLines,
    ::testing::Values(
        PrintkCase{"one_line", {"<6>hello\n"}, {"<6>hello"}},
        PrintkCase{"pieces_join", {"<6>a", "b", "c\n"}, {"<6>abc"}},
        PrintkCase{"marker_ends_open_line", {"<6>a", "<3>b\n"}, {"<6>a", "<3>b"}},
        PrintkCase{"cont_marker_continues", {"<6>a", "<c>b\n"}, {"<6>ab"}},
        PrintkCase{"several_lines_in_one", {"<6>a\n  b\n  c\n"}, {"<6>a", "  b", "  c"}},
        PrintkCase{"text_after_line_end", {"<3>a\n.", "<3>b\n"}, {"<3>a", ".", "<3>b"}},
        PrintkCase{"open_line_is_shown", {"<6>a\n", "pending"}, {"<6>a", "pending"}},
        PrintkCase{"no_marker", {"plain\n"}, {"plain"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A log that runs for days keeps its newest lines, as the kernel's ring buffer does; the
// listener (the board's log file) still hears every one.
TEST_F(SimkTest, LogKeepsItsNewestLinesAndTheListenerHearsAll)
{
    // Only the newest lines are kept, between 10000 and 40000 of them, while the listener counts
    // all 100000.
    size_t heard = 0;
    simk::setLogListener([&heard](const std::string &) { ++heard; });
    constexpr int kLines = 100000;
    for (int i = 0; i < kLines; ++i)
        probe_printk(("<6>line " + std::to_string(i) + "\n").c_str());
    EXPECT_EQ(heard, static_cast<size_t>(kLines));
    const auto lines = simk::logLines();
    EXPECT_GE(lines.size(), 10000u);
    EXPECT_LE(lines.size(), 40000u);
    EXPECT_EQ(lines.front(), "<6>line " + std::to_string(kLines - static_cast<int>(lines.size())))
        << "the kept lines are the newest, without a gap";
    EXPECT_EQ(lines.back(), "<6>line " + std::to_string(kLines - 1));
}

TEST_F(SimkTest, ListenerGetsCompleteLinesOnly)
{
    std::vector<std::string> heard;
    simk::setLogListener([&heard](const std::string &line) { heard.push_back(line); });
    probe_printk("<6>a");
    // An unfinished line reaches the listener only once its newline arrives.
    EXPECT_THAT(heard, IsEmpty());
    probe_printk("b\n");
    EXPECT_THAT(heard, ElementsAre("<6>ab"));
}

TEST_F(SimkTest, SharedRateLimitFollowsSettingsAndStandInClock)
{
    // Interval 1000 with a burst of 2, so the third call inside the window is refused.
    simk::setRateLimit(1000, 2);
    EXPECT_EQ(1, probe_printk_ratelimit());
    EXPECT_EQ(1, probe_printk_ratelimit());
    EXPECT_EQ(0, probe_printk_ratelimit());
    // After 1.01 s, counted in nanoseconds, the window has passed and the call is allowed. The one
    // refused call is then logged as suppressed under the caller's function name.
    simk::advanceClock(1010000000);
    EXPECT_EQ(1, probe_printk_ratelimit());
    EXPECT_THAT(simk::logLines(), ElementsAre("<4>probe_printk_ratelimit: 1 callbacks suppressed"));
    // resetRateLimit clears the window and the suppressed count.
    simk::resetRateLimit();
    EXPECT_EQ(1, probe_printk_ratelimit());
    EXPECT_EQ(0, simk::suppressedLines());
}

// ---------------------------------------------------------------------------------------
// I/O mappings

TEST_F(SimkTest, MappedAccessesReachTheBoardByPhysicalAddress)
{
    void *cookie = probe_ioremap(0x30000100, 0x100);
    ASSERT_NE(nullptr, cookie);
    // The board answers the read at base plus 4.
    board.bus[0x30000104] = 0xabcd;
    EXPECT_EQ(0xabcd, probe_readw(cookie, 4));
    probe_writel(cookie, 0x10, 0x11112222);
    EXPECT_EQ(0x11112222u, probe_readl(cookie, 0x10));
    // The board's bus is 16 bits wide. Each 32-bit access becomes two 16-bit ones, with the low
    // half at the lower address first.
    EXPECT_THAT(board.take(), ElementsAre("rd16 30000104 abcd", "wr16 30000110 2222",
                                          "wr16 30000112 1111", "rd16 30000110 2222",
                                          "rd16 30000112 1111"));
    probe_iounmap(cookie);
    // iounmap removes the mapping from the kernel objects.
    EXPECT_THAT(simk::kernelObjects(), IsEmpty());
}

TEST_F(SimkTest, InjectedIoremapFaultGivesNull)
{
    // With only the kind given, the ioremap below fails.
    simk::injectFault(simk::Fault::Ioremap);
    EXPECT_EQ(nullptr, probe_ioremap(0x30000000, 0x100));
}

using SimkDeathTest = SimkTest;

TEST_F(SimkDeathTest, AccessPastTheMappingIsAnOops)
{
    void *cookie = probe_ioremap(0x30000000, 0x100);
    // Offset 0x100 is just past a 0x100-byte mapping. A readl at 0xfe spans 0xfe-0x101, two bytes
    // of it outside. After iounmap even offset 0 faults.
    EXPECT_DEATH(probe_readw(cookie, 0x100), "unable to handle kernel paging request");
    EXPECT_DEATH(probe_readl(cookie, 0xfe), "unable to handle kernel paging request");
    probe_iounmap(cookie);
    EXPECT_DEATH(probe_readw(cookie, 0), "unable to handle kernel paging request");
}

TEST_F(SimkDeathTest, FreeingWhatKmallocDidNotGiveIsAnOops)
{
    int local = 0;
    // Freeing a stack address dies with a message naming kfree.
    EXPECT_DEATH(probe_kfree(&local), "kfree");
}

// ---------------------------------------------------------------------------------------
// Device numbers

TEST_F(SimkTest, DynamicMajorsCountDownFrom254AndRegionsDoNotOverlap)
{
    uint32_t first = 0, second = 0;
    ASSERT_EQ(0, probe_alloc_chrdev(&first, "one"));
    ASSERT_EQ(0, probe_alloc_chrdev(&second, "two"));
    // Major 254 sits in the bits above the 20 minor bits, with minor 0.
    EXPECT_EQ(254u << 20, first);
    EXPECT_EQ(253u << 20, second);
    // first is 254:0, already held by "one", while first + 1 is 254:1, so minors 1-2 fit.
    EXPECT_EQ(-EBUSY, probe_register_chrdev(first, 1, "three"));
    EXPECT_EQ(0, probe_register_chrdev(first + 1, 2, "three"));
    EXPECT_THAT(simk::kernelObjects(), ElementsAre("chrdev 254:0-0 one", "chrdev 253:0-0 two",
                                                   "chrdev 254:1-2 three"));
    probe_unregister_chrdev(first, 1);
    probe_unregister_chrdev(second, 1);
    probe_unregister_chrdev(first + 1, 2);
    EXPECT_THAT(simk::kernelObjects(), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Modules, files and references

TEST_F(SimkTest, EachOpenHoldsTheCdevAndFopsOwnerUntilRelease)
{
    ASSERT_EQ(0, simk::loadModule(&simk_module_probe));
    simk::File *file = nullptr;
    ASSERT_EQ(0, simk::openDevice("probe0", O_RDWR, &file));
    // The open cdev and the file operations owner each hold one reference, so unloading is refused
    // with -EBUSY.
    EXPECT_EQ(2, simk::moduleRefcount(&simk_module_probe));
    EXPECT_EQ(-EBUSY, simk::unloadModule(&simk_module_probe));
    EXPECT_EQ(0, simk::release(file));
    // Release drops both references.
    EXPECT_EQ(0, simk::moduleRefcount(&simk_module_probe));
    EXPECT_EQ(0, simk::unloadModule(&simk_module_probe));
    // Unloading a module that is not loaded gives -ENOENT.
    EXPECT_EQ(-ENOENT, simk::unloadModule(&simk_module_probe));
    EXPECT_THAT(simk::kernelObjects(), IsEmpty());
}

TEST_F(SimkTest, FileOperationsFollowTheVfs)
{
    ASSERT_EQ(0, simk::loadModule(&simk_module_probe));
    simk::File *file = nullptr;
    ASSERT_EQ(0, simk::openDevice("probe0", O_RDWR, &file));
    char text[] = "0123456789";
    EXPECT_EQ(10, simk::write(file, reinterpret_cast<uintptr_t>(text), 10));
    EXPECT_EQ(10, simk::position(file));
    EXPECT_EQ(4, simk::llseek(file, 4, SEEK_SET));  // no llseek operation: the default one
    EXPECT_EQ(6, simk::llseek(file, 2, SEEK_CUR));
    // Seeking from 6 by -10 would give -4, which is refused.
    EXPECT_EQ(-EINVAL, simk::llseek(file, -10, SEEK_CUR));
    char back[10] = {};
    // probe_read ignores the position, so reading at 6 still returns the ten bytes from the start.
    EXPECT_EQ(10, simk::read(file, reinterpret_cast<uintptr_t>(back), 10));
    EXPECT_EQ(0, std::memcmp(back, text, 10));
    // With no ioctl operation the answer is -ENOTTY.
    EXPECT_EQ(-ENOTTY, simk::ioctl(file, 1, 0));
    EXPECT_EQ(0, simk::release(file));

    ASSERT_EQ(0, simk::openDevice("probe0", O_RDONLY, &file));
    // The access mode is checked before the operation: a read-only file refuses write with -EBADF,
    // and a write-only one refuses read.
    EXPECT_EQ(-EBADF, simk::write(file, reinterpret_cast<uintptr_t>(text), 10));
    EXPECT_EQ(0, simk::release(file));
    ASSERT_EQ(0, simk::openDevice("probe0", O_WRONLY, &file));
    EXPECT_EQ(-EBADF, simk::read(file, reinterpret_cast<uintptr_t>(back), 10));
    EXPECT_EQ(0, simk::release(file));
    // No node has that name, so the open gives -ENODEV.
    EXPECT_EQ(-ENODEV, simk::openDevice("nothing0", O_RDWR, &file));
}

TEST_F(SimkTest, ModuleInfoAndReload)
{
    // Module info can be read before the module is loaded.
    EXPECT_EQ("Dual BSD/GPL", simk::moduleInfo(&simk_module_probe, "license"));
    EXPECT_EQ("daqboard tests", simk::moduleInfo(&simk_module_probe, "author"));
    ASSERT_EQ(0, simk::loadModule(&simk_module_probe));
    // Loading twice gives -EEXIST. After an unload the module loads again, because probe_exit
    // removes everything probe_init made.
    EXPECT_EQ(-EEXIST, simk::loadModule(&simk_module_probe));
    ASSERT_EQ(0, simk::unloadModule(&simk_module_probe));
    EXPECT_EQ(0, simk::loadModule(&simk_module_probe));
}

TEST_F(SimkTest, DelaysAdvanceTheClockAndReachTheBoard)
{
    probe_delays(7, 3, 2, 10);
    // The busy delays add 7 ns, 3 µs = 3000 ns and 2 ms = 2000000 ns. msleep(10) is counted apart,
    // as 10000000 ns of sleep.
    EXPECT_EQ(7u + 3000u + 2000000u, board.busyNs);
    EXPECT_EQ(10000000u, board.sleptNs);
    // The clock advances by both kinds, 12003007 ns in all.
    EXPECT_EQ(7u + 3000u + 2000000u + 10000000u, simk::now());
    simk::advanceClock(1500);  // tests move time without the board
    EXPECT_EQ(12003007u + 1500u, simk::now());
    // advanceClock moves only the clock; the board's sleep total is unchanged.
    EXPECT_EQ(10000000u, board.sleptNs);
    simk::reset();
    // reset puts the clock back to zero.
    EXPECT_EQ(0u, simk::now());
}

}  // namespace
