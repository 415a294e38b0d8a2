// SPDX-License-Identifier: MIT
// The data path end to end: feedpub on the simulated board publishing to feedsink over
// 127.0.0.1, with the data file and the validator's lines checked against the board's stream.
#include "datapath_kit.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <regex>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using datapath::LoggedProcess;
using datapath::StreamModel;
using testsupport::TempDir;

namespace {

// The highest message count feedsink has printed so far.
uint64_t messagesCounted(const std::string &out)
{
    uint64_t count = 0;
    for (const auto &line : testsupport::splitLines(out))
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            count = std::max<uint64_t>(count, std::stoull(line));
    return count;
}

std::vector<std::filesystem::path> filesWithExtension(const std::string &dir, const std::string &extension)
{
    std::vector<std::filesystem::path> found;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == extension)
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// feedpub and feedsink on one loopback port; the board's first interrupt waits until
// feedsink is connected, so the first block it hands out is the first one feedsink receives.
// With `monitorArgs`, a second feedsink with those options subscribes beside it, its
// standard output a pipe that the test reads only when it chooses (`monitorOutput`).
struct DataPath {
    TempDir dir;
    int port = testsupport::freeLoopbackPort();
    std::unique_ptr<LoggedProcess> sink;
    std::unique_ptr<LoggedProcess> pub;
    std::unique_ptr<testsupport::BackgroundProcess> monitor;
    int monitorOutput = -1;

    DataPath(const std::vector<std::string> &sinkArgs, std::vector<std::string> boardEnv,
             const std::optional<std::vector<std::string>> &monitorArgs = std::nullopt)
    {
        std::filesystem::create_directory(dir.file("data"));
        std::vector<std::string> args{testsupport::binDir() + "/feedsink", "--server", "127.0.0.1", "--port",
                                      std::to_string(port), "--newfilePath", dir.file("data") + "/"};
        args.insert(args.end(), sinkArgs.begin(), sinkArgs.end());
        sink = std::make_unique<LoggedProcess>(args, std::vector<std::string>{}, dir.path(), "feedsink");
        if (monitorArgs) {
            int pipeEnds[2];
            if (pipe2(pipeEnds, O_CLOEXEC) != 0)
                ADD_FAILURE() << "no pipe";
            std::vector<std::string> argv{testsupport::binDir() + "/feedsink", "--server", "127.0.0.1", "--port",
                                          std::to_string(port)};
            argv.insert(argv.end(), monitorArgs->begin(), monitorArgs->end());
            testsupport::LaunchOptions options;
            options.descriptors = {{1, pipeEnds[1]}};
            options.stderrFile = dir.file("monitor.err");
            monitor = std::make_unique<testsupport::BackgroundProcess>(argv, options);
            close(pipeEnds[1]);
            monitorOutput = pipeEnds[0];
        }

        boardEnv.push_back("RDOUT_START_FILE=" + dir.file("go"));
        pub = std::make_unique<LoggedProcess>(
            std::vector<std::string>{testsupport::binDir() + "/feedpub", "--port", std::to_string(port)}, boardEnv,
            dir.path(), "feedpub");
        const int receivers = monitor ? 2 : 1;
        if (!datapath::waitUntil([&] { return datapath::connectionsEstablished(port) == receivers; }, 10s))
            ADD_FAILURE() << "feedsink did not connect: " << sink->err() << pub->err();
        // The subscription follows the connection's handshake.
        std::this_thread::sleep_for(300ms);
        testsupport::writeFile(dir.file("go"), "");
    }

    ~DataPath()
    {
        if (monitorOutput >= 0)
            close(monitorOutput);
    }

    bool waitForMessages(uint64_t count, std::chrono::milliseconds timeout)
    {
        return datapath::waitUntil([&] { return messagesCounted(sink->out()) >= count; }, timeout);
    }

    // SIGTERM to feedsink, which must end by itself with status 0.
    void stopSink()
    {
        sink->signal(SIGTERM);
        const auto status = sink->wait(10s);
        ASSERT_TRUE(status) << "feedsink did not end on SIGTERM";
        EXPECT_EQ(*status, 0);
    }

    std::string dataFiles() const
    {
        std::string all;
        for (const auto &file : filesWithExtension(dir.file("data"), ".bin"))
            all += testsupport::readFile(file);
        return all;
    }
};

std::vector<std::string> board(const StreamModel &model, unsigned blockSize, unsigned blocks, unsigned rate = 200)
{
    auto env = datapath::boardSettings(model);
    env.push_back("RDOUT_IRQ_RATE=" + std::to_string(rate));
    env.push_back("RDOUT_BLOCK_SIZE=" + std::to_string(blockSize));
    env.push_back("RDOUT_BLOCK_LIMIT=" + std::to_string(blocks));
    return env;
}

StreamModel stream(uint64_t recordsPerEvent, bool eventPackets = false)
{
    StreamModel model;
    model.recordsPerEvent = recordsPerEvent;
    model.eventPackets = eventPackets;
    return model;
}

// --- the data file -------------------------------------------------------------------------

struct FileCase {
    const char *name;
    unsigned blockSize;
    unsigned blocks;
    StreamModel model;
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class DataPathFile : public ::testing::TestWithParam<FileCase> {};

// The data file holds exactly the published bytes, and the validator has nothing to say
// about a clean test-generator stream.
TEST_P(DataPathFile, HoldsExactlyThePublishedBytes)
{
    const auto &c = GetParam();
    DataPath path({"--writefile", "--createdonefile", "--validate"}, board(c.model, c.blockSize, c.blocks));
    ASSERT_TRUE(path.waitForMessages(c.blocks, 20s)) << path.sink->out().substr(0, 400);
    std::this_thread::sleep_for(200ms);
    path.stopSink();

    EXPECT_EQ(messagesCounted(path.sink->out()), c.blocks);
    const auto expected = c.model.bytes(0, c.model.blockBytes(c.blockSize) * c.blocks);
    const auto written = path.dataFiles();
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    EXPECT_EQ(filesWithExtension(path.dir.file("data"), ".done").size(), 1u);
    if (!c.model.eventPackets) {
        EXPECT_EQ(path.sink->err(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataPathFile,
    ::testing::Values(FileCase{"SmallBlocks", 4096, 200, stream(16)},
                      // Not a whole number of records: records are split between messages.
                      FileCase{"OddRecordSplit", 1000, 150, stream(5)},
                      FileCase{"LargeBlocks", 1 << 20, 8, stream(200)},
                      FileCase{"EventPackets", 65536, 20, stream(6, true)}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the validator on a faulty stream ------------------------------------------------------

struct FaultCase {
    const char *name;
    std::vector<std::string> boardFaults;
    std::vector<std::string> expectedErr;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class DataPathValidator : public ::testing::TestWithParam<FaultCase> {};

// Four records after each header: an event is 45 words, event 2 starts at word 90, its first
// sample marker is word 99 and that sample's data words 0 to 7 are words 100 to 107.
TEST_P(DataPathValidator, ReportsTheBoardsFaults)
{
    const auto &c = GetParam();
    auto env = board(stream(4), 180, 10);
    env.insert(env.end(), c.boardFaults.begin(), c.boardFaults.end());
    DataPath path({"--validate"}, env);
    ASSERT_TRUE(path.waitForMessages(10, 20s));
    std::this_thread::sleep_for(200ms);
    path.stopSink();

    std::string expected;
    for (const auto &line : c.expectedErr)
        expected += line + "\n";
    EXPECT_EQ(path.sink->err(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataPathValidator,
    ::testing::Values(
        FaultCase{"SkippedEventCounter",
                  {"RDOUT_SKIP_EVENTS=3"},
                  {"header: eventcounter mismatch, expected 4 but got 5"}},
        FaultCase{"WrongDataWord",
                  {"RDOUT_WRONG_WORDS=100"},
                  {"testdata mismatch: expected 0 but got 256", "testdata mismatch: expected 257 but got 1"}},
        FaultCase{"WrongCounterWord",
                  {"RDOUT_WRONG_WORDS=92"},
                  {"header: eventcounter mismatch, expected 3 but got 259",
                   "header: eventcounter mismatch, expected 260 but got 4"}},
        // The sample takes the next marker as its last data word; the decoder then skips the
        // next sample's data words until the marker after them.
        FaultCase{"LostDataWord",
                  {"RDOUT_LOSE_WORDS=100"},
                  {"testdata mismatch: expected 0 but got 1", "testdata mismatch: expected 8 but got 49153",
                   "expected b000 or cxxx but got 0x8", "expected b000 or cxxx but got 0x9",
                   "expected b000 or cxxx but got 0xa", "expected b000 or cxxx but got 0xb",
                   "expected b000 or cxxx but got 0xc", "expected b000 or cxxx but got 0xd",
                   "expected b000 or cxxx but got 0xe", "expected b000 or cxxx but got 0xf",
                   "header: Cxxx header mismatch, expected 1 but got 2",
                   "testdata mismatch: expected 49154 but got 16"}},
        FaultCase{"LeftOversBeforeTheStream",
                  {"RDOUT_STALE_BLOCKS=1", "RDOUT_BLOCK_SIZE=4"},
                  {"expected b000 or cxxx but got 0x5a5a", "expected b000 or cxxx but got 0x5a5a"}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- ending the receiver -------------------------------------------------------------------

// SIGTERM while blocks keep coming: feedsink closes the file with every block it counted,
// whole, and marks it as done.
TEST(DataPathStop, SigtermLeavesAClosedCompleteFile)
{
    const StreamModel model = stream(16);
    DataPath path({"--writefile", "--createdonefile", "--validate"}, board(model, 4096, 0, 500));
    ASSERT_TRUE(path.waitForMessages(300, 20s));
    path.stopSink();
    EXPECT_TRUE(path.pub->running());

    const uint64_t counted = messagesCounted(path.sink->out());
    const auto written = path.dataFiles();
    EXPECT_EQ(written.size(), counted * 4096);
    EXPECT_TRUE(written == model.bytes(0, written.size()));
    const auto bins = filesWithExtension(path.dir.file("data"), ".bin");
    const auto dones = filesWithExtension(path.dir.file("data"), ".done");
    ASSERT_EQ(bins.size(), 1u);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].stem(), bins[0].stem());
    EXPECT_EQ(path.sink->err(), "");
}

// --- a receiver that stops reading ---------------------------------------------------------

// A monitor whose output nobody reads any more (a stalled terminal or pipe) stops taking
// blocks. Its own queue overflows and it loses blocks; the archiving receiver beside it
// gets the stream byte for byte. Closing the monitor's pipe then ends it in order.
TEST(DataPathStalledMonitor, CostsTheArchiverNothing)
{
    constexpr unsigned kBlocks = 8000;
    constexpr unsigned kBlockSize = 8192;
    const StreamModel model = stream(16);
    DataPath path({"--writefile", "--createdonefile", "--quiet"}, board(model, kBlockSize, kBlocks, 500),
                  std::vector<std::string>{"--validate", "--verbose", "2"});
    // Each block is in the file as soon as the archiver has taken it.
    const auto archived = [&] {
        uint64_t bytes = 0;
        for (const auto &file : filesWithExtension(path.dir.file("data"), ".bin"))
            bytes += std::filesystem::file_size(file);
        return bytes;
    };
    ASSERT_TRUE(datapath::waitUntil([&] { return archived() == uint64_t{kBlocks} * kBlockSize; }, 60s))
        << archived() / kBlockSize << " blocks archived";
    path.stopSink();
    EXPECT_TRUE(path.dataFiles() == model.bytes(0, uint64_t{kBlocks} * kBlockSize));
    EXPECT_EQ(filesWithExtension(path.dir.file("data"), ".done").size(), 1u);
    EXPECT_EQ(path.sink->err(), "");

    close(path.monitorOutput);
    path.monitorOutput = -1;
    const auto status = path.monitor->wait(20s);
    ASSERT_TRUE(status) << "the monitor went on with its output gone";
    EXPECT_EQ(*status, 0);
    std::smatch summary;
    const std::string err = testsupport::readFile(path.dir.file("monitor.err"));
    ASSERT_TRUE(std::regex_search(err, summary, std::regex("summary: ([0-9]+) messages"))) << err;
    EXPECT_LT(std::stoull(summary[1]), kBlocks) << "the monitor should have lost blocks at its queue";
}

// --- the packet check on the board's event stream ----------------------------------------

struct PacketCheckCase {
    const char *name;
    std::vector<std::string> boardFaults;
    std::string lines;  // what the check prints, in order
    int badPackets;
};

void PrintTo(const PacketCheckCase &c, std::ostream *os) { *os << c.name; }

class DataPathPacketCheck : public ::testing::TestWithParam<PacketCheckCase> {};

// The board hands out event packets whole, as the acquisition driver does, so the packet
// check is silent on a fault-free stream of the default block size and speaks on faults.
TEST_P(DataPathPacketCheck, SpeaksOnlyOnFaults)
{
    const auto &c = GetParam();
    constexpr unsigned kBlocks = 20;
    auto env = board(stream(16, true), 4096, kBlocks);
    env.insert(env.end(), c.boardFaults.begin(), c.boardFaults.end());
    DataPath path({"--printdebugdata"}, env);
    ASSERT_TRUE(path.waitForMessages(kBlocks, 20s));
    std::this_thread::sleep_for(200ms);
    path.stopSink();

    std::string checkLines;
    for (const auto &line : testsupport::splitLines(path.sink->out()))
        if (line.find_first_not_of("0123456789") != std::string::npos && !line.starts_with("summary: "))
            checkLines += line + "\n";
    EXPECT_EQ(checkLines, c.lines);
    EXPECT_NE(path.sink->out().find(", " + std::to_string(c.badPackets) + " bad packets\n"), std::string::npos)
        << path.sink->out().substr(path.sink->out().rfind("summary"));
}

std::string repeated(const std::string &line, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += line;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataPathPacketCheck,
    ::testing::Values(PacketCheckCase{"FaultFree", {}, "", 0},
                      PacketCheckCase{"SkippedEvent", {"RDOUT_SKIP_EVENTS=3"}, "eventCounter mismatch: 3+1 != 5\n", 1},
                      // A lost word shifts every later packet: each block then starts off a
                      // packet boundary, which the check reports once and gives the block up.
                      PacketCheckCase{"LostWord", {"RDOUT_LOSE_WORDS=100"}, repeated("error: unknown packet type\n", 20), 20}),
    [](const auto &info) { return std::string(info.param.name); });

// --- restarts ------------------------------------------------------------------------------

// Blocks of whole events, so a block's first event counter tells which block it is.
constexpr uint64_t kRecordsPerEvent = 15;
constexpr uint64_t kEventBytes = 9 * (kRecordsPerEvent + 1) * 2;
constexpr uint64_t kBlockBytes = kEventBytes * 14;

// The board's block numbers that `content` holds, in order; empty if it is not a run of
// whole, unchanged blocks of the board.
std::vector<uint64_t> boardBlocks(const std::string &content)
{
    const StreamModel model = stream(kRecordsPerEvent);
    std::vector<uint64_t> numbers;
    if (content.size() % kBlockBytes != 0)
        return {};
    for (uint64_t at = 0; at < content.size(); at += kBlockBytes) {
        const auto word = [&](uint64_t w) {
            return uint32_t(uint8_t(content[at + 2 * w]) | uint8_t(content[at + 2 * w + 1]) << 8);
        };
        const uint64_t number = ((word(1) << 16 | word(2)) - 1) / 14;
        if (content.compare(at, kBlockBytes, model.bytes(number * kBlockBytes, kBlockBytes)) != 0)
            return {};
        numbers.push_back(number);
    }
    return numbers;
}

// A receiver stopped by each of its stop signals and started again at once, as a service
// manager restarts it, while the board streams on, with a new file every second: every
// file is finished and marked, no file is written by two runs, and each marked file holds
// exactly the blocks its run took, whole and in the board's order.
TEST(DataPathRestart, EveryMarkedFileHoldsExactlyItsBlocks)
{
    TempDir dir;
    const std::string data = dir.file("data");
    std::filesystem::create_directory(data);
    const int port = testsupport::freeLoopbackPort();
    auto env = datapath::boardSettings(stream(kRecordsPerEvent));
    env.insert(env.end(), {"RDOUT_IRQ_RATE=250", "RDOUT_BLOCKS_PER_IRQ=4", "RDOUT_BLOCK_SIZE=" + std::to_string(kBlockBytes)});
    LoggedProcess pub({testsupport::binDir() + "/feedpub", "--port", std::to_string(port)}, env, dir.path(), "feedpub");

    const std::vector<int> signals{SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGINT, SIGHUP};
    std::vector<std::string> outputs;
    for (size_t run = 0; run < signals.size(); ++run) {
        LoggedProcess sink({testsupport::binDir() + "/feedsink", "--server", "127.0.0.1", "--port",
                                std::to_string(port), "-w", "-d", "-f", "1", "-p", data + "/"},
                               {}, dir.path(), "feedsink" + std::to_string(run));
        ASSERT_TRUE(datapath::waitUntil([&] { return messagesCounted(sink.out()) >= 100; }, 20s)) << sink.err();
        sink.signal(signals[run]);
        const auto status = sink.wait(10s);
        ASSERT_TRUE(status) << "run " << run;
        EXPECT_EQ(*status, 0) << "run " << run;
        EXPECT_EQ(sink.err(), "") << "run " << run;
        outputs.push_back(sink.out());
    }
    EXPECT_TRUE(pub.running());

    std::set<std::string> written;
    int64_t lastBlock = -1;
    for (size_t run = 0; run < outputs.size(); ++run) {
        const std::string &out = outputs[run];
        std::smatch summary;
        ASSERT_TRUE(std::regex_search(out, summary, std::regex("\nsummary: ([0-9]+) messages, ")));
        uint64_t blocksInFiles = 0;
        const std::regex started("writing to file (.*)\\.\\.\\.");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), started); it != std::sregex_iterator(); ++it) {
            const std::string name = (*it)[1];
            EXPECT_TRUE(written.insert(name).second) << name << " written by two runs";
            EXPECT_NE(out.find("finished writing" + name + "\n"), std::string::npos) << name;
            ASSERT_TRUE(std::filesystem::exists(name.substr(0, name.size() - 3) + "done")) << name;
            const auto blocks = boardBlocks(testsupport::readFile(name));
            const auto size = std::filesystem::file_size(name);
            ASSERT_EQ(blocks.size(), size / kBlockBytes) << name << " holds other than whole blocks of the board";
            // Within a run no block is missing; between runs the board went on alone.
            for (size_t i = 0; i < blocks.size(); ++i) {
                const auto block = int64_t(blocks[i]);
                if (blocksInFiles + i > 0) {
                    EXPECT_EQ(block, lastBlock + 1) << name;
                }
                EXPECT_GT(block, lastBlock) << name;
                lastBlock = block;
            }
            blocksInFiles += blocks.size();
        }
        EXPECT_EQ(blocksInFiles, std::stoull(summary[1])) << "run " << run;
    }
    EXPECT_EQ(filesWithExtension(data, ".bin").size(), written.size());
    EXPECT_EQ(filesWithExtension(data, ".done").size(), written.size());
}

}  // namespace
