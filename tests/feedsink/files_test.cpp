// SPDX-License-Identifier: MIT
// Data file names, rotation by day and by timeout, ".done" markers and the rate statistics,
// all driven by an injected clock.
#include "feedsink.hpp"
#include "stream_capture.hpp"

#include "run_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Sets TZ for the lifetime of the object and restores the process's previous zone.
class TimeZone {
public:
    explicit TimeZone(const char *zone)
    {
        if (const char *old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

constexpr int64_t T0 = 1600000000;  // 2020-09-13 12:26:40 UTC
constexpr int64_t MIDNIGHT = 1600041600;  // 2020-09-14 00:00:00 UTC

// ---- names ----

struct NameCase {
    const char *name;
    const char *zone;
    int64_t time;
    const char *prefix;
    const char *path;
};

class FileName : public testing::TestWithParam<NameCase> {};

TEST_P(FileName, CombinesPrefixEpochSecondsAndLocalTime)
{
    const auto &c = GetParam();
    TimeZone zone(c.zone);
    EXPECT_EQ(getPath(c.time, c.prefix), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileName,
    testing::Values(
        NameCase{"Utc", "UTC0", T0, "/tmp/", "/tmp/eventData_1600000000_2020-09-13_12-26-40.bin"},
        NameCase{"LocalTimeWithDaylightSaving", "EST5EDT,M3.2.0,M11.1.0", T0, "/tmp/",
                 "/tmp/eventData_1600000000_2020-09-13_08-26-40.bin"},
        NameCase{"HalfHourZoneCrossingTheDate", "<+0530>-5:30", MIDNIGHT - 1, "/tmp/",
                 "/tmp/eventData_1600041599_2020-09-14_05-29-59.bin"},
        NameCase{"PrefixWithoutSlashIsPlain", "UTC0", T0, "/data", "/dataeventData_1600000000_2020-09-13_12-26-40.bin"},
        NameCase{"EmptyPrefix", "UTC0", 0, "", "eventData_0_1970-01-01_00-00-00.bin"},
        NameCase{"SecondsPast2038StayPositive", "UTC0", 2147483648, "/tmp/",
                 "/tmp/eventData_2147483648_2038-01-19_03-14-08.bin"},
        NameCase{"LocalTimePast2106", "EST5EDT,M3.2.0,M11.1.0", 4294967296 + 86400, "/tmp/",
                 "/tmp/eventData_4295053696_2106-02-08_01-28-16.bin"}),
    [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

struct DayEndCase {
    const char *name;
    int offset;
    int64_t now;
    int64_t end;
};

class DayEnd : public testing::TestWithParam<DayEndCase> {};

TEST_P(DayEnd, FallsAfterTheCurrentUtcDay)
{
    EXPECT_EQ(getNextDayTime(GetParam().offset, GetParam().now), GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DayEnd,
    testing::Values(DayEndCase{"ComingMidnight", 0, T0, MIDNIGHT},
                    DayEndCase{"OffsetStillAheadTodayMeansTomorrow", 50400, T0, MIDNIGHT + 50400},
                    DayEndCase{"OffsetTakenModuloOneDay", 90000, T0, MIDNIGHT + 3600},
                    DayEndCase{"NegativeOffsetCountsAsZero", -5, T0, MIDNIGHT},
                    DayEndCase{"AtMidnightTheNextOne", 0, MIDNIGHT, MIDNIGHT + 86400},
                    DayEndCase{"LastSecondOfTheDay", 0, MIDNIGHT - 1, MIDNIGHT}),
    [](const testing::TestParamInfo<DayEndCase> &info) { return std::string(info.param.name); });

TEST(TimeString, UsesTheGivenBrokenDownTime)
{
    struct tm t {};
    t.tm_year = 99;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    EXPECT_EQ(getTimeString(&t), "1999-12-31_23-59-58");
}

// ---- rotation ----

struct Arrival {
    int64_t time;
    std::string block;
};

struct RotationCase {
    const char *name;
    int newFileTime;
    int newFileTimeout;
    int64_t start;
    std::vector<Arrival> arrivals;
    // Expected data files (by the time in their name) and what each holds, in the order
    // they were started; every one but the last is ended and, with markers on, marked.
    std::vector<std::pair<int64_t, std::string>> files;
    int64_t dayEndAfter;
    const char *dayEndAnnounced;  // the first day end the receiver names; "" with the day rule off
};

class Rotation : public testing::TestWithParam<RotationCase> {
protected:
    TimeZone zone{"UTC0"};
    TempDir dir;

    std::string nameAt(int64_t t) const { return getPath(t, dir.path() + "/"); }
    static std::string marker(const std::string &bin) { return bin.substr(0, bin.size() - 3) + "done"; }

    std::map<std::string, std::string> directoryContents() const
    {
        std::map<std::string, std::string> contents;
        for (const auto &entry : fs::directory_iterator(dir.path()))
            contents[entry.path().string()] = testsupport::readFile(entry.path().string());
        return contents;
    }
};

TEST_P(Rotation, EndsFilesByItsRules)
{
    const auto &c = GetParam();
    for (int createDone : {0, 1}) {
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        StreamCapture capture;
        DataFiles files(FileSettings{dir.path() + "/", c.newFileTimeout, c.newFileTime, 1, createDone});
        files.start(c.start);
        for (const auto &arrival : c.arrivals) {
            files.write(arrival.block.data(), arrival.block.size());
            files.rotate(arrival.time);
        }
        files.waitForFinishedFiles();

        // Each file is announced when it starts; what became of the ended ones follows, in
        // file order, once they are synced.
        std::map<std::string, std::string> expected;
        std::string expectedOut = "writing to file " + nameAt(c.files.front().first) + "...\n";
        if (*c.dayEndAnnounced != '\0')
            expectedOut += "file will end at " + std::string(c.dayEndAnnounced) + "\n";
        std::string finishedLines;
        for (size_t i = 0; i < c.files.size(); ++i) {
            const std::string name = nameAt(c.files[i].first);
            expected[name] = c.files[i].second;
            if (i + 1 < c.files.size()) {
                if (createDone)
                    expected[marker(name)] = "";
                expectedOut += "writing to file " + nameAt(c.files[i + 1].first) + "...\n";
                finishedLines += "finished writing" + name + "\n";
            }
        }
        EXPECT_EQ(directoryContents(), expected) << "createdonefile " << createDone;
        EXPECT_EQ(capture.out(), expectedOut + finishedLines) << "createdonefile " << createDone;
        EXPECT_EQ(capture.err(), "");
        EXPECT_EQ(files.dayFileEnd(), c.dayEndAfter);
    }
}

constexpr int64_t H = 3600;
constexpr int64_t D = 86400;

INSTANTIATE_TEST_SUITE_P(
    Cases, Rotation,
    testing::Values(
        RotationCase{"NoRuleOneFileForEver", -1, -1, T0, {{T0 + 1, "a"}, {T0 + 100 * D, "b"}}, {{T0, "ab"}}, 0, ""},
        RotationCase{"DayRuleEndsAfterMidnightNotAtIt",
                     0, -1, T0,
                     {{MIDNIGHT - 1, "a"}, {MIDNIGHT, "b"}, {MIDNIGHT + 1, "c"}, {MIDNIGHT + 2, "d"}},
                     {{T0, "abc"}, {MIDNIGHT + 1, "d"}}, MIDNIGHT + D, "2020-09-14_00-00-00"},
        RotationCase{"DayRuleWithOffsetBeyondOneDay",
                     90000, -1, T0,
                     {{MIDNIGHT + H, "a"}, {MIDNIGHT + H + 7, "b"}, {MIDNIGHT + D + H + 1, "c"}},
                     {{T0, "ab"}, {MIDNIGHT + H + 7, "c"}, {MIDNIGHT + D + H + 1, ""}}, MIDNIGHT + 2 * D + H,
                     "2020-09-14_01-00-00"},
        RotationCase{"TimeoutPeriodsStartAtTheRotation",
                     -1, 60, T0,
                     {{T0 + 59, "a"}, {T0 + 75, "b"}, {T0 + 134, "c"}, {T0 + 135, "d"}, {T0 + 136, "e"}},
                     {{T0, "ab"}, {T0 + 75, "cd"}, {T0 + 135, "e"}}, 0, ""},
        RotationCase{"TimeoutZeroIsOff", -1, 0, T0, {{T0 + 1, "a"}, {T0 + 5000, "b"}}, {{T0, "ab"}}, 0, ""},
        RotationCase{"NegativeTimeoutIsOff", -1, -7, T0, {{T0 + 5000, "a"}}, {{T0, "a"}}, 0, ""},
        // Hourly files from 23:30 UTC: the midnight rotation does not restart the hour, and the
        // hourly rotation leaves the day end where it is.
        RotationCase{"BothRulesKeepTheirOwnClocks",
                     0, 3600, MIDNIGHT - H / 2,
                     {{MIDNIGHT, "a"}, {MIDNIGHT + 1, "b"}, {MIDNIGHT + H / 2, "c"}, {MIDNIGHT + H / 2 + 1, "d"},
                      {MIDNIGHT + 3 * H / 2, "e"}},
                     {{MIDNIGHT - H / 2, "ab"}, {MIDNIGHT + 1, "c"}, {MIDNIGHT + H / 2, "de"},
                      {MIDNIGHT + 3 * H / 2, ""}},
                     MIDNIGHT + D, "2020-09-14_00-00-00"},
        // Five days without data: one rotation, then the day end is ahead of the clock again,
        // so the following blocks stay in the new file.
        RotationCase{"CatchUpAfterALongGapIsOneRotation",
                     0, -1, T0,
                     {{T0 + 5 * D, "a"}, {T0 + 5 * D, "b"}, {T0 + 5 * D + 1, "c"}},
                     {{T0, "a"}, {T0 + 5 * D, "bc"}}, MIDNIGHT + 5 * D, "2020-09-14_00-00-00"}),
    [](const testing::TestParamInfo<RotationCase> &info) { return std::string(info.param.name); });

TEST(RotationStart, DayEndIsAnnouncedEvenWithoutWriting)
{
    TimeZone zone("UTC0");
    StreamCapture capture;
    DataFiles files(FileSettings{"/nonexistent-prefix/", -1, 50400, 0, 1});
    files.start(T0);
    files.finish();
    EXPECT_EQ(capture.out(), "file will end at 2020-09-14_14-00-00\n");
    EXPECT_EQ(capture.err(), "");
}

TEST(RotationStart, PrefixWithoutSlashWritesBesideTheDirectory)
{
    TimeZone zone("UTC0");
    TempDir dir;
    fs::create_directory(dir.file("data"));
    StreamCapture capture;
    DataFiles files(FileSettings{dir.file("data"), -1, -1, 1, 0});
    files.start(T0);
    files.write("xyz", 3);
    files.finish();
    EXPECT_EQ(testsupport::readFile(dir.file("dataeventData_1600000000_2020-09-13_12-26-40.bin")), "xyz");
    EXPECT_TRUE(fs::is_empty(dir.file("data")));
}

// ---- orderly end and failures ----

TEST(Finish, ClosesTheCurrentFileAndMarksIt)
{
    TimeZone zone("UTC0");
    TempDir dir;
    StreamCapture capture;
    const std::string name = dir.file("eventData_1600000000_2020-09-13_12-26-40.bin");
    {
        DataFiles files(FileSettings{dir.path() + "/", -1, -1, 1, 1});
        files.start(T0);
        files.write("block", 5);
        files.rotate(T0 + 1);
        files.finish();
        // The marker appears only with the end of the file, and the data are out before it.
        EXPECT_EQ(testsupport::readFile(name), "block");
        EXPECT_TRUE(fs::exists(dir.file("eventData_1600000000_2020-09-13_12-26-40.done")));
        files.finish();  // a second end changes nothing
    }
    EXPECT_EQ(capture.out(), "writing to file " + name + "...\nfinished writing" + name + "\n");
    EXPECT_EQ(capture.err(), "");
}

// ---- names already taken ----

struct TakenCase {
    const char *name;
    std::vector<std::string> existing;  // names in the directory before the start
    std::string created;
};

class TakenName : public testing::TestWithParam<TakenCase> {};

// A finished file and its marker stay as they are, whatever takes the name: the new file
// gets the smallest suffix that frees both its name and its marker's.
TEST_P(TakenName, GetsTheSmallestFreeSuffix)
{
    TimeZone zone("UTC0");
    TempDir dir;
    for (const auto &name : GetParam().existing)
        testsupport::writeFile(dir.file(name), "old " + name);
    StreamCapture capture;
    {
        DataFiles files(FileSettings{dir.path() + "/", -1, -1, 1, 1});
        files.start(T0);
        files.write("new", 3);
        files.finish();
        EXPECT_EQ(files.filesCreated(), 1u);
    }
    for (const auto &name : GetParam().existing)
        EXPECT_EQ(testsupport::readFile(dir.file(name)), "old " + name);
    const std::string created = dir.file(GetParam().created);
    EXPECT_EQ(testsupport::readFile(created), "new");
    EXPECT_EQ(testsupport::readFile(created.substr(0, created.size() - 3) + "done"), "");
    EXPECT_EQ(capture.out(), "writing to file " + created + "...\nfinished writing" + created + "\n");
    EXPECT_EQ(capture.err(), "");
}

const std::string kName = "eventData_1600000000_2020-09-13_12-26-40";

INSTANTIATE_TEST_SUITE_P(
    Cases, TakenName,
    testing::Values(TakenCase{"Free", {}, kName + ".bin"},
                    TakenCase{"FinishedFile", {kName + ".bin", kName + ".done"}, kName + "_1.bin"},
                    TakenCase{"FileWithoutMarker", {kName + ".bin"}, kName + "_1.bin"},
                    TakenCase{"MarkerWithoutFile", {kName + ".done"}, kName + "_1.bin"},
                    TakenCase{"SuffixesTakenInTurn", {kName + ".bin", kName + "_1.bin", kName + "_2.done"}, kName + "_3.bin"},
                    TakenCase{"GapIsFilled", {kName + ".bin", kName + "_2.bin"}, kName + "_1.bin"}),
    [](const testing::TestParamInfo<TakenCase> &info) { return std::string(info.param.name); });

// Three receivers started within one second, one after the other: three files, none
// holding another's data.
TEST(TakenName, RestartsWithinASecondNeverShareAFile)
{
    TimeZone zone("UTC0");
    TempDir dir;
    StreamCapture capture;
    for (const char *block : {"first", "second", "third"}) {
        DataFiles files(FileSettings{dir.path() + "/", -1, -1, 1, 1});
        files.start(T0);
        files.write(block, std::strlen(block));
        files.finish();
    }
    EXPECT_EQ(testsupport::readFile(dir.file(kName + ".bin")), "first");
    EXPECT_EQ(testsupport::readFile(dir.file(kName + "_1.bin")), "second");
    EXPECT_EQ(testsupport::readFile(dir.file(kName + "_2.bin")), "third");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
}

TEST(FileFailure, MissingDirectoryIsReportedOncePerFile)
{
    TimeZone zone("UTC0");
    TempDir dir;
    const std::string prefix = dir.file("missing") + "/";
    StreamCapture capture;
    DataFiles files(FileSettings{prefix, 60, -1, 1, 1});
    files.start(T0);
    for (int64_t t = T0; t < T0 + 100; t += 10) {
        files.write("0123456789", 10);
        files.rotate(t);
    }
    files.finish();
    EXPECT_EQ(capture.err(), "error: cannot write " + prefix + "eventData_1600000000_2020-09-13_12-26-40.bin: No such file or directory\n"
              "error: cannot write " + prefix + "eventData_1600000060_2020-09-13_12-27-40.bin: No such file or directory\n");
    // Blocks of the timeout period up to the one that ended it, then the rest.
    EXPECT_EQ(capture.out(), "lost 7 blocks: " + prefix + "eventData_1600000000_2020-09-13_12-26-40.bin could not be created\n"
              "lost 3 blocks: " + prefix + "eventData_1600000060_2020-09-13_12-27-40.bin could not be created\n");
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// A file size limit makes the system refuse writes past it, as a full disk would. The spell
// hits blocks 2 to 4: the file ends with its last whole block and no marker, each block of
// the spell is counted, and the first block after it starts a new, complete file. A limit
// of one byte cuts a block's write short, then refuses the rest.
class FullDisk : public testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        getrlimit(RLIMIT_FSIZE, &oldLimit);
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    }
    void TearDown() override
    {
        setrlimit(RLIMIT_FSIZE, &oldLimit);
        std::signal(SIGXFSZ, oldHandler);
    }
    void diskFull(bool _full)
    {
        const rlimit limit{_full ? 1 : oldLimit.rlim_cur, oldLimit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }

    rlimit oldLimit{};
    void (*oldHandler)(int) = nullptr;
};

TEST_P(FullDisk, ASpellCostsOnlyTheBlocksItHit)
{
    TimeZone zone("UTC0");
    TempDir dir;
    const std::string name = dir.file("eventData_1600000000_2020-09-13_12-26-40.bin");
    const std::string next = dir.file("eventData_1600000004_2020-09-13_12-26-44.bin");
    StreamCapture capture;
    DataFiles files(FileSettings{dir.path() + "/", -1, 0, 1, 1});
    files.start(T0);
    std::vector<std::string> blocks;
    for (char c = 'a'; c <= 'f'; ++c)
        blocks.emplace_back(GetParam(), c);
    for (size_t i = 0; i < blocks.size(); ++i) {
        diskFull(i >= 1 && i <= 3);
        files.write(blocks[i].data(), blocks[i].size());
        files.rotate(T0 + static_cast<int64_t>(i) + 1);
    }
    diskFull(false);
    files.finish();
    EXPECT_EQ(capture.err(), "error: cannot write " + name + ": File too large\n");
    EXPECT_EQ(capture.out(), "writing to file " + name + "...\nfile will end at 2020-09-14_00-00-00\n"
                             "writing to file " + next + "...\nlost data: " + name + " is incomplete\n"
                             "lost 3 blocks: not written after " + name + "\nfinished writing" + next + "\n");
    EXPECT_EQ(testsupport::readFile(name), blocks[0]);
    EXPECT_EQ(testsupport::readFile(next), blocks[4] + blocks[5]);
    EXPECT_FALSE(fs::exists(dir.file("eventData_1600000000_2020-09-13_12-26-40.done")));
    EXPECT_TRUE(fs::exists(dir.file("eventData_1600000004_2020-09-13_12-26-44.done")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
    EXPECT_EQ(files.filesCreated(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, FullDisk, testing::Values(size_t{10}, size_t{1} << 16),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return "Blocks" + std::to_string(info.param) + "Bytes";
                         });

// One block lost is "1 block", and a file that could not be created counts its blocks too.
TEST(LostBlocks, OneIsOneBlock)
{
    TimeZone zone("UTC0");
    TempDir dir;
    const std::string prefix = dir.file("missing") + "/";
    StreamCapture capture;
    DataFiles files(FileSettings{prefix, -1, -1, 1, 1});
    files.start(T0);
    files.write("x", 1);
    files.finish();
    EXPECT_EQ(capture.out(), "lost 1 block: " + prefix + "eventData_1600000000_2020-09-13_12-26-40.bin could not be created\n");
}

// Data files and markers get 0666 less the umask, as a file stream creates them.
class FileMode : public testing::TestWithParam<mode_t> {};

TEST_P(FileMode, IsWhatTheUmaskLeaves)
{
    TimeZone zone("UTC0");
    TempDir dir;
    StreamCapture capture;
    const mode_t oldMask = umask(GetParam());
    {
        DataFiles files(FileSettings{dir.path() + "/", -1, -1, 1, 1});
        files.start(T0);
        files.write("x", 1);
        files.finish();
    }
    umask(oldMask);
    for (const char *extension : {".bin", ".done"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(kName + extension).c_str(), &st), 0) << extension;
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~GetParam()) << extension;
    }
}

INSTANTIATE_TEST_SUITE_P(Umasks, FileMode, testing::Values(mode_t{022}, mode_t{077}, mode_t{002}),
                         [](const testing::TestParamInfo<mode_t> &info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Umask%03o", static_cast<unsigned>(info.param));
                             return std::string(name);
                         });

// A data file may outgrow 2 GiB (where off_t is 32 bits wide, a write past that fails with
// EFBIG): blocks still go to its end. The file is grown sparse, so this costs no disk.
TEST(LargeFile, BlocksAreAppendedPastTwoGibibytes)
{
    TimeZone zone("UTC0");
    TempDir dir;
    StreamCapture capture;
    DataFiles files(FileSettings{dir.path() + "/", -1, -1, 1, 0});
    files.start(T0);
    files.write("head", 4);
    constexpr off64_t grown = off64_t{3} << 30;
    ASSERT_EQ(truncate64(files.currentFileName().c_str(), grown), 0);
    files.write("tail", 4);
    const std::string name = files.currentFileName();
    files.finish();
    EXPECT_EQ(capture.err(), "");
    struct stat64 st {};
    ASSERT_EQ(stat64(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, grown + 4);
}

TEST(FileFailure, UnwritableMarkerIsReportedAndDataFileKept)
{
    TimeZone zone("UTC0");
    TempDir dir;
    StreamCapture capture;
    DataFiles files(FileSettings{dir.path() + "/", 1, -1, 1, 1});
    files.start(T0);
    // Something else puts a directory where the marker is to go.
    fs::create_directory(dir.file("eventData_1600000000_2020-09-13_12-26-40.done"));
    files.write("a", 1);
    files.rotate(T0 + 1);
    files.waitForFinishedFiles();
    EXPECT_EQ(capture.err(),
              "error: cannot write " + dir.file("eventData_1600000000_2020-09-13_12-26-40.done") + ": Is a directory\n");
    EXPECT_EQ(testsupport::readFile(dir.file("eventData_1600000000_2020-09-13_12-26-40.bin")), "a");
}

// A block is in the file as soon as it is handled: nothing is held back in a buffer that a
// killed receiver would lose.
TEST(Unbuffered, EachBlockIsInTheFileOnceWritten)
{
    TimeZone zone("UTC0");
    TempDir dir;
    StreamCapture capture;
    DataFiles files(FileSettings{dir.path() + "/", -1, -1, 1, 0});
    files.start(T0);
    const std::string name = dir.file("eventData_1600000000_2020-09-13_12-26-40.bin");
    files.write("slow", 4);
    EXPECT_EQ(testsupport::readFile(name), "slow");
    files.finish();
}

// ---- durability ----

// What the code under test synced, in order, and which markers existed at that moment. This
// definition takes the place of the C library's fsync in this test program; the finisher
// calls it from its own thread. A sync of `heldPath` waits until the test lets it go on, as a
// slow disk would hold it (for 30 s at most, so that code that waits for the sync where it
// should not fails the test instead of hanging it).
struct SyncCall {
    std::string path;
    int descriptor;
    std::set<std::string> markers;  // names of the ".done" files in the synced file's directory
};
std::mutex syncMutex;
std::condition_variable syncChanged;
std::vector<SyncCall> syncCalls;
std::string heldPath;
bool heldTooLong = false;

std::set<std::string> markersBeside(const std::string &_path)
{
    const fs::path directory = fs::is_directory(_path) ? fs::path(_path) : fs::path(_path).parent_path();
    std::set<std::string> markers;
    std::error_code unreadable;  // "?" or a directory gone: no markers
    for (const auto &entry : fs::directory_iterator(directory, unreadable))
        if (entry.path().extension() == ".done")
            markers.insert(entry.path().filename().string());
    return markers;
}

void holdSyncOf(const std::string &_path)
{
    const std::lock_guard<std::mutex> lock(syncMutex);
    heldPath = _path;
    heldTooLong = false;
    syncCalls.clear();
}

void releaseHeldSync()
{
    {
        const std::lock_guard<std::mutex> lock(syncMutex);
        heldPath.clear();
    }
    syncChanged.notify_all();
}

// True once a sync of `_path` has begun (false if none does within a generous while, so a
// fault fails the test instead of hanging it).
bool syncHasBegun(const std::string &_path)
{
    std::unique_lock<std::mutex> lock(syncMutex);
    return syncChanged.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::any_of(syncCalls.begin(), syncCalls.end(), [&](const SyncCall &_call) { return _call.path == _path; });
    });
}

bool syncWasHeldTooLong()
{
    const std::lock_guard<std::mutex> lock(syncMutex);
    return heldTooLong;
}

std::vector<SyncCall> takeSyncCalls()
{
    const std::lock_guard<std::mutex> lock(syncMutex);
    return std::exchange(syncCalls, {});
}

// This process's descriptors open on `_path`.
std::vector<int> descriptorsOn(const std::string &_path)
{
    std::vector<int> found;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code gone;  // the iterator's own descriptor, closed by now
        if (fs::read_symlink(entry.path(), gone) == _path)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

}  // namespace

extern "C" int fsync(int _fd)
{
    char buffer[4096];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(_fd)).c_str(), buffer, sizeof buffer - 1);
    const std::string path = length > 0 ? std::string(buffer, length) : "?";
    {
        std::unique_lock<std::mutex> lock(syncMutex);
        syncCalls.push_back({path, _fd, markersBeside(path)});
        syncChanged.notify_all();
        if (!syncChanged.wait_for(lock, std::chrono::seconds(30), [&] { return path != heldPath; }))
            heldTooLong = true;
    }
    return static_cast<int>(syscall(SYS_fsync, _fd));
}

namespace {

const std::string kFirst = "eventData_1600000000_2020-09-13_12-26-40";
const std::string kSecond = "eventData_1600000060_2020-09-13_12-27-40";
const std::string kThird = "eventData_1600000120_2020-09-13_12-28-40";

// A marker must never survive a power cut that the data it vouches for did not: the data
// file is synced before the marker exists, the directory after.
TEST(Durability, DataFileSyncedBeforeTheMarkerDirectoryAfter)
{
    TimeZone zone("UTC0");
    TempDir dir;
    const std::string path = fs::canonical(dir.path()).string();
    const std::string first = path + "/" + kFirst + ".bin";
    const std::string second = path + "/" + kSecond + ".bin";
    StreamCapture capture;
    DataFiles files(FileSettings{dir.path() + "/", 60, -1, 1, 1});
    files.start(T0);
    files.write("one", 3);
    holdSyncOf("");
    files.rotate(T0 + 60);
    files.waitForFinishedFiles();
    auto calls = takeSyncCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, first);
    EXPECT_EQ(calls[0].markers, std::set<std::string>{});
    EXPECT_EQ(calls[1].path, path);
    EXPECT_EQ(calls[1].markers, std::set<std::string>{kFirst + ".done"});

    files.write("two", 3);
    files.finish();
    calls = takeSyncCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, second);
    EXPECT_EQ(calls[0].markers, std::set<std::string>{kFirst + ".done"});
    EXPECT_EQ(calls[1].path, path);
    EXPECT_EQ(calls[1].markers, (std::set<std::string>{kFirst + ".done", kSecond + ".done"}));
    EXPECT_EQ(capture.err(), "");
}

// Without markers the data file is still synced when it ends.
TEST(Durability, FileWithoutMarkerIsSyncedToo)
{
    TimeZone zone("UTC0");
    TempDir dir;
    StreamCapture capture;
    DataFiles files(FileSettings{dir.path() + "/", -1, -1, 1, 0});
    files.start(T0);
    files.write("one", 3);
    holdSyncOf("");
    files.finish();
    const auto calls = takeSyncCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, fs::canonical(dir.path()).string() + "/" + kFirst + ".bin");
}

// A data file has one descriptor, the one it was claimed with, which takes every block and
// is synced: a second one opened by name (a stream, say) would hold data of its own that
// reach the file only when it is closed, after the sync that the marker relies on.
TEST(Durability, DataFileIsWrittenAndSyncedThroughOneDescriptor)
{
    TimeZone zone("UTC0");
    TempDir dir;
    StreamCapture capture;
    DataFiles files(FileSettings{dir.path() + "/", -1, -1, 1, 1});
    files.start(T0);
    files.write("one", 3);
    const std::string name = fs::canonical(dir.path()).string() + "/" + kFirst + ".bin";
    const std::vector<int> open = descriptorsOn(name);
    ASSERT_EQ(open.size(), 1u);
    files.write("two", 3);
    EXPECT_EQ(descriptorsOn(name), open);
    holdSyncOf("");
    files.finish();
    const auto calls = takeSyncCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].path, name);
    EXPECT_EQ(calls[0].descriptor, open[0]);
    EXPECT_EQ(testsupport::readFile(name), "onetwo");
    EXPECT_EQ(descriptorsOn(name), std::vector<int>{});
}

// A sync that takes long (a large file on a slow disk) holds up neither the rotation nor the
// blocks after it: they go into the next file while the ended one is still being synced, and
// a file ended meanwhile waits its turn. Its marker appears only once its sync is done, and
// the markers appear in file order.
TEST(Durability, ReceivingGoesOnWhileAnEndedFileIsSynced)
{
    TimeZone zone("UTC0");
    TempDir dir;
    const std::string path = fs::canonical(dir.path()).string();
    const std::string first = path + "/" + kFirst + ".bin";
    const std::string second = path + "/" + kSecond + ".bin";
    const std::string third = path + "/" + kThird + ".bin";
    auto marked = [&](const std::string &_stem) { return fs::exists(path + "/" + _stem + ".done"); };
    StreamCapture capture;
    DataFiles files(FileSettings{dir.path() + "/", 60, -1, 1, 1});
    holdSyncOf(first);
    files.start(T0);
    files.write("one", 3);
    files.rotate(T0 + 60);
    ASSERT_TRUE(syncHasBegun(first));

    files.write("two", 3);
    files.rotate(T0 + 61);
    EXPECT_EQ(testsupport::readFile(second), "two");
    files.write("three", 5);
    files.rotate(T0 + 120);  // the second file ends too and waits behind the first
    files.write("four", 4);
    EXPECT_EQ(testsupport::readFile(third), "four");
    files.printFinished();
    EXPECT_EQ(capture.out(), "writing to file " + first + "...\nwriting to file " + second + "...\nwriting to file " +
                                 third + "...\n");
    EXPECT_FALSE(marked(kFirst));
    EXPECT_FALSE(marked(kSecond));

    releaseHeldSync();
    files.finish();
    EXPECT_FALSE(syncWasHeldTooLong()) << "the rotation waited for the sync";
    EXPECT_TRUE(marked(kFirst));
    EXPECT_TRUE(marked(kSecond));
    EXPECT_TRUE(marked(kThird));
    EXPECT_EQ(testsupport::readFile(first), "one");
    EXPECT_EQ(testsupport::readFile(second), "twothree");
    const auto calls = takeSyncCalls();
    std::vector<std::pair<std::string, std::set<std::string>>> order;
    for (const auto &call : calls)
        order.emplace_back(call.path, call.markers);
    const std::set<std::string> none, one{kFirst + ".done"}, two{kFirst + ".done", kSecond + ".done"},
        all{kFirst + ".done", kSecond + ".done", kThird + ".done"};
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::set<std::string>>>{
                         {first, none}, {path, one}, {second, one}, {path, two}, {third, two}, {path, all}}));
    EXPECT_EQ(capture.out(), "writing to file " + first + "...\nwriting to file " + second + "...\nwriting to file " +
                                 third + "...\nfinished writing" + first + "\nfinished writing" + second +
                                 "\nfinished writing" + third + "\n");
    EXPECT_EQ(capture.err(), "");
}

// ---- statistics ----

struct StatisticsStep {
    int ok;
    int errors;
    timeval at;
    std::string out;
};

struct StatisticsCase {
    const char *name;
    std::vector<StatisticsStep> steps;
};

class Statistics : public testing::TestWithParam<StatisticsCase> {};

TEST_P(Statistics, PrintsAfterMoreThanTenSeconds)
{
    StreamCapture capture;
    DebugStatistics statistics(timeval{1000, 500000});
    for (const auto &step : GetParam().steps) {
        capture.clear();
        statistics.update(step.ok, step.errors, step.at);
        EXPECT_EQ(capture.out(), step.out) << "at " << step.at.tv_sec << "." << step.at.tv_usec;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Statistics,
    testing::Values(
        StatisticsCase{"TenSecondsAreNotEnough",
                       {{5, 0, {1005, 0}, ""},
                        {5, 1, {1010, 500000}, ""},
                        {10, 1, {1010, 500001}, "delta: 10000001 , events: 20 ok / 2 errors, rate: 2 Hz == 5e+08ns\n"}}},
        StatisticsCase{"IntervalRestartsAtThePrintedLine",
                       {{1, 0, {1012, 500000}, "delta: 12000000 , events: 1 ok / 0 errors, rate: 0.0833333 Hz == 1.2e+10ns\n"},
                        {7, 0, {1022, 500000}, ""},
                        {8, 3, {1024, 500000}, "delta: 12000000 , events: 15 ok / 3 errors, rate: 1.25 Hz == 8e+08ns\n"}}},
        StatisticsCase{"NoEventsGiveAnInfinitePeriod",
                       {{0, 0, {1100, 500000}, "delta: 100000000 , events: 0 ok / 0 errors, rate: 0 Hz == infns\n"}}},
        StatisticsCase{"HoursBetweenBlocksDoNotOverflow",
                       {{36000, 0, {1000 + 3 * 3600, 500000},
                         "delta: 10800000000 , events: 36000 ok / 0 errors, rate: 3.33333 Hz == 3e+08ns\n"}}}),
    [](const testing::TestParamInfo<StatisticsCase> &info) { return std::string(info.param.name); });

}  // namespace
