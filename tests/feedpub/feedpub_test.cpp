// SPDX-License-Identifier: MIT
// feedpub against the simulated board: command line, start-up failures, and what reaches a
// subscriber on the loopback.
#include "datapath_kit.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using datapath::LoggedProcess;
using datapath::StreamModel;
using datapath::Subscriber;
using testsupport::TempDir;

namespace {

std::string feedpub() { return testsupport::binDir() + "/feedpub"; }

testsupport::ProcessOptions withEnv(const std::vector<std::string> &env)
{
    testsupport::ProcessOptions options;
    options.extraEnv = env;
    options.timeoutMs = 10000;
    return options;
}

StreamModel stream(uint64_t recordsPerEvent, bool eventPackets = false, std::vector<uint64_t> skippedEvents = {},
                   std::vector<uint64_t> lostWords = {}, std::vector<uint64_t> wrongWords = {})
{
    StreamModel model;
    model.eventPackets = eventPackets;
    model.recordsPerEvent = recordsPerEvent;
    model.skippedEvents = std::move(skippedEvents);
    model.lostWords = std::move(lostWords);
    model.wrongWords = std::move(wrongWords);
    return model;
}

// --- command line and start-up -------------------------------------------------------------

const std::string kHelp =
    "description: generic event sender that sends data acquired from rdout via zmq publisher\n"
    "(compiled " __DATE__ " " __TIME__ ")\n"
    "Allowed options:\n"
    "  -h [ --help ] \n"
    "  -i [ --initialize ]             clear buffers before start\n"
    "  -v [ --verbose ]                increase verbosity\n"
    "  -p [ --port ] arg (=10011)      local zmq publishing server port\n"
    "  --metrics-port arg (=0)         serve /metrics for Prometheus here (0: off)\n"
    "  --metrics-host arg (=127.0.0.1) address of the metrics port\n"
    "\n";

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
    std::string err;
};

void PrintTo(const CommandLineCase &c, std::ostream *os) { *os << c.name; }

class FeedpubCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// None of these may get as far as the driver: the board's trace stays empty.
TEST_P(FeedpubCommandLine, EndsBeforePublishing)
{
    const auto &c = GetParam();
    TempDir dir;
    auto env = c.env;
    env.push_back("RDOUT_TRACE=" + dir.file("trace"));
    std::vector<std::string> argv{feedpub()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = testsupport::runProcess(argv, withEnv(env));
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dir.file("trace")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedpubCommandLine,
    ::testing::Values(
        CommandLineCase{"Help", {"-h"}, {}, 1, kHelp, ""},
        CommandLineCase{"HelpWinsOverEverything", {"-i", "--port", "5555", "-v", "--help"}, {}, 1, kHelp, ""},
        CommandLineCase{"PortWithoutValue", {"-v", "--port"}, {}, 1, "",
                        "error parsing command line: the required argument for option '--port' is missing\n"},
        CommandLineCase{"ValueForSwitch", {"--verbose=3"}, {}, 1, "",
                        "error parsing command line: option '--verbose' does not take any arguments\n"},
        CommandLineCase{"PortNotANumber", {"-p", "abc"}, {}, 1, "",
                        "error parsing command line: the argument ('abc') for option '--port' is invalid\n"},
        CommandLineCase{"PortTwice", {"-p", "5000", "--port", "5001"}, {}, 1, "",
                        "error parsing command line: option '--port' cannot be specified more than once\n"},
        CommandLineCase{"PortZero", {"-p", "0"}, {}, 1, "",
                        "error parsing command line: the argument ('0') for option '--port' is invalid\n"},
        CommandLineCase{"PortBeyondRange", {"--port", "75535"}, {}, 1, "",
                        "error parsing command line: the argument ('75535') for option '--port' is invalid\n"},
        CommandLineCase{"DriverMissing", {"-i", "-v", "stray", "--unknown"}, {"RDOUT_OPEN_ERROR=2"}, 255, "",
                        "error: cannot open daq driver !/dev/rdout0\n"},
        CommandLineCase{"DriverRefusesSettings", {}, {"RDOUT_BLOCK_SIZE=4095"}, 255, "",
                        "rdout: invalid setting RDOUT_BLOCK_SIZE=4095\n"
                        "error: cannot open daq driver !/dev/rdout0\n"},
        CommandLineCase{"BlockTooSmallForAPacket", {}, {"RDOUT_PATTERN=events", "RDOUT_BLOCK_SIZE=16"}, 255, "",
                        "rdout: invalid setting RDOUT_BLOCK_SIZE=16\n"
                        "error: cannot open daq driver !/dev/rdout0\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A port someone else already listens on ends the publisher before it takes any block.
TEST(FeedpubStartup, PortInUseEndsWithStatus2)
{
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    const int port = ntohs(address.sin_port);

    TempDir dir;
    const auto result = testsupport::runProcess(
        {feedpub(), "-i", "-v", "-p", std::to_string(port)},
        withEnv({"RDOUT_TRACE=" + dir.file("trace")}));
    close(holder);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "clear all buffers and fifo\npublishing on tcp://*:" + std::to_string(port) + "\n");
    EXPECT_EQ(result.err, "error: Address already in use\n");
    EXPECT_EQ(testsupport::readFile(dir.file("trace")), "open 0\nclearBuffers\n");
}

// --- publishing ----------------------------------------------------------------------------

struct Publication {
    TempDir dir;
    int port = testsupport::freeLoopbackPort();
    std::unique_ptr<Subscriber> subscriber;
    std::unique_ptr<LoggedProcess> process;

    // Starts feedpub on a board that holds its first interrupt until a subscriber is
    // connected, so that nothing is published into the void.
    void start(std::vector<std::string> args, std::vector<std::string> env)
    {
        env.push_back("RDOUT_START_FILE=" + dir.file("go"));
        env.push_back("RDOUT_TRACE=" + dir.file("trace"));
        args.insert(args.begin(), feedpub());
        args.push_back("--port");
        args.push_back(std::to_string(port));
        subscriber = std::make_unique<Subscriber>(port);
        process = std::make_unique<LoggedProcess>(args, env, dir.path(), "feedpub");
        ASSERT_TRUE(subscriber->waitConnected(10s)) << process->err();
        testsupport::writeFile(dir.file("go"), "");
    }

    std::string trace() const { return testsupport::readFile(dir.file("trace")); }
};

struct StreamCase {
    const char *name;
    unsigned blocksPerIrq;
    unsigned blockSize;
    unsigned blocks;
    StreamModel model;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class FeedpubStream : public ::testing::TestWithParam<StreamCase> {};

// Every block arrives once, in order and byte for byte, faults of the board included, and
// the driver sees exactly the calls it relies on.
TEST_P(FeedpubStream, EveryBlockArrivesOnceInOrder)
{
    const auto &c = GetParam();
    Publication pub;
    auto env = datapath::boardSettings(c.model);
    env.push_back("RDOUT_IRQ_RATE=200");
    env.push_back("RDOUT_BLOCKS_PER_IRQ=" + std::to_string(c.blocksPerIrq));
    env.push_back("RDOUT_BLOCK_SIZE=" + std::to_string(c.blockSize));
    env.push_back("RDOUT_BLOCK_LIMIT=" + std::to_string(c.blocks));
    pub.start({"-v"}, env);

    std::vector<std::string> received;
    for (unsigned i = 0; i < c.blocks; ++i) {
        auto block = pub.subscriber->receive(10s);
        ASSERT_TRUE(block) << "block " << i << " did not arrive";
        received.push_back(std::move(*block));
    }
    EXPECT_FALSE(pub.subscriber->receive(300ms)) << "more blocks than the board handed out";
    pub.process->signal(SIGTERM);
    ASSERT_TRUE(pub.process->wait(10s));

    const uint64_t blockBytes = c.model.blockBytes(c.blockSize);
    for (unsigned i = 0; i < c.blocks; ++i) {
        const auto expected = c.model.bytes(i * blockBytes, blockBytes);
        ASSERT_EQ(received[i].size(), expected.size()) << "block " << i;
        ASSERT_TRUE(received[i] == expected) << "block " << i << ": got " << datapath::hexWords(received[i])
                                             << "expected " << datapath::hexWords(expected);
    }

    // Standard output: the endpoint, then per interrupt "irq!" and one line per block.
    const auto out = testsupport::splitLines(pub.process->out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "publishing on tcp://*:" + std::to_string(pub.port));
    unsigned count = 0;
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i] == "irq!")
            continue;
        EXPECT_EQ(out[i], "(" + std::to_string(count) + "): " + std::to_string(blockBytes) + " Bytes send");
        ++count;
    }
    EXPECT_EQ(count, c.blocks);

    // The driver's side: each wait with 5000, each interrupt drained until getData gives 0,
    // the block pointer null first and then the previous block.
    const auto calls = testsupport::splitLines(pub.trace());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "open 0");
    unsigned handedOut = 0;
    bool draining = false;
    for (size_t i = 1; i < calls.size(); ++i) {
        const auto &call = calls[i];
        if (call.starts_with("waitForIrq")) {
            EXPECT_FALSE(draining) << "waited again before the blocks were drained (line " << i << ")";
            EXPECT_TRUE(call == "waitForIrq 5000 0" || call == "waitForIrq 5000 4") << call;
            draining = call == "waitForIrq 5000 0";
            continue;
        }
        EXPECT_TRUE(draining) << "getData without an interrupt (line " << i << ")";
        EXPECT_EQ(call.find("unexpected"), std::string::npos) << call;
        if (call.ends_with(" 0"))
            draining = false;
        else
            ++handedOut;
    }
    EXPECT_EQ(handedOut, c.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedpubStream,
    ::testing::Values(
        // Blocks of one word pair up to split every record across several messages.
        StreamCase{"TinyBlocks", 1, 2, 40, stream(16)},
        StreamCase{"RecordsSplitAcrossBlocks", 3, 4096, 60, stream(16)},
        // Event packets come whole: 65536 bytes hold 3640 packets and 16 bytes to spare.
        StreamCase{"EventPackets", 4, 65536, 24, stream(6, true)},
        StreamCase{"OnePacketABlock", 2, 34, 30, stream(6, true)},
        StreamCase{"LargeBlocks", 2, 1 << 20, 6, stream(100)},
        StreamCase{"BoardFaults", 3, 1000, 12, stream(4, false, {3, 9}, {100, 101, 2500}, {57, 1200})}),
    [](const auto &info) { return std::string(info.param.name); });

struct InitializeCase {
    const char *name;
    bool initialize;
    unsigned staleBlocksReceived;
};

void PrintTo(const InitializeCase &c, std::ostream *os) { *os << c.name; }

class FeedpubInitialize : public ::testing::TestWithParam<InitializeCase> {};

// Left-overs of an earlier acquisition go out first unless the buffers are cleared before
// the socket exists.
TEST_P(FeedpubInitialize, ClearsLeftOversBeforePublishing)
{
    const auto &c = GetParam();
    Publication pub;
    pub.start(c.initialize ? std::vector<std::string>{"--initialize"} : std::vector<std::string>{},
              {"RDOUT_STALE_BLOCKS=2", "RDOUT_BLOCK_LIMIT=6", "RDOUT_BLOCK_SIZE=64", "RDOUT_IRQ_RATE=100"});
    const auto blocks = pub.subscriber->receiveUntilQuiet(500ms);
    const std::string stale(64, '\x5a');
    const auto firstClean = std::find_if(blocks.begin(), blocks.end(), [&](auto &b) { return b != stale; });
    EXPECT_EQ(static_cast<unsigned>(firstClean - blocks.begin()), c.staleBlocksReceived);
    ASSERT_NE(firstClean, blocks.end());
    EXPECT_EQ(*firstClean, StreamModel{}.bytes(0, 64));
    EXPECT_EQ(blocks.size(), 6u);

    const auto calls = testsupport::splitLines(pub.trace());
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "open 0");
    EXPECT_EQ(calls[1] == "clearBuffers", c.initialize);
    EXPECT_EQ(pub.process->out(), c.initialize ? "clear all buffers and fifo\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedpubInitialize,
                         ::testing::Values(InitializeCase{"Without", false, 2}, InitializeCase{"With", true, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

class FeedpubIrqTimeout : public ::testing::TestWithParam<bool> {};

// A wait that times out is reported only when verbose, and the loop keeps waiting.
TEST_P(FeedpubIrqTimeout, KeepsWaiting)
{
    const bool verbose = GetParam();
    Publication pub;
    // One block, then silence; a wait of 5000 units of 20 us times out after 100 ms.
    pub.start(verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{},
              {"RDOUT_BLOCK_LIMIT=1", "RDOUT_TIMEOUT_UNIT_US=20"});
    ASSERT_TRUE(pub.subscriber->receive(10s));
    ASSERT_TRUE(datapath::waitUntil(
        [&] {
            const auto calls = testsupport::splitLines(pub.trace());
            return std::count(calls.begin(), calls.end(), "waitForIrq 5000 4") >= 3;
        },
        10s));
    EXPECT_TRUE(pub.process->running());
    pub.process->signal(SIGTERM);
    ASSERT_TRUE(pub.process->wait(10s));

    const auto calls = testsupport::splitLines(pub.trace());
    const auto timeouts = std::count(calls.begin(), calls.end(), "waitForIrq 5000 4");
    EXPECT_GE(timeouts, 3);
    const auto err = testsupport::splitLines(pub.process->err());
    if (verbose) {
        EXPECT_GE(static_cast<long>(err.size()), timeouts - 1);
        for (const auto &line : err)
            EXPECT_EQ(line, "irq timeout!");
    } else {
        EXPECT_TRUE(err.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedpubIrqTimeout, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Verbose" : "Quiet"; });

}  // namespace

namespace {

// --- a subscriber that falls behind ----------------------------------------------------------

// Blocks of whole events, so a block's first event counter tells which block it is.
constexpr uint64_t kRecordsPerEvent = 15;
constexpr uint64_t kEventBytes = 9 * (kRecordsPerEvent + 1) * 2;
constexpr uint64_t kEventsPerBlock = 14;
constexpr uint64_t kBlockBytes = kEventBytes * kEventsPerBlock;

// Empty if every block is one the board handed out, unchanged, in the order handed out
// (blocks a PUB socket dropped for the lagging subscriber may be missing); else the first
// problem found.
std::string findDamagedBlock(const std::vector<std::string> &blocks)
{
    const StreamModel model = stream(kRecordsPerEvent);
    int64_t previous = -1;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto &block = blocks[i];
        const auto word = [&](size_t w) {
            return static_cast<uint32_t>(static_cast<uint8_t>(block[2 * w]) | static_cast<uint8_t>(block[2 * w + 1]) << 8);
        };
        if (block.size() != kBlockBytes || word(0) != 0xB000)
            return "message " + std::to_string(i) + " is not a block of whole events";
        const uint32_t counter = word(1) << 16 | word(2);
        const int64_t index = (int64_t(counter) - 1) / int64_t(kEventsPerBlock);
        if (block != model.bytes(uint64_t(index) * kBlockBytes, kBlockBytes))
            return "message " + std::to_string(i) + " matches no block: " + datapath::hexWords(block);
        if (index <= previous)
            return "message " + std::to_string(i) + " holds block " + std::to_string(index) + " after block " +
                   std::to_string(previous);
        previous = index;
    }
    return "";
}

struct LaggingCase {
    const char *name;
    std::string ringBlocks;  // empty: the board's default
    unsigned blocks;
    bool damageExpected;
};

void PrintTo(const LaggingCase &c, std::ostream *os) { *os << c.name; }

class FeedpubLaggingSubscriber : public ::testing::TestWithParam<LaggingCase> {};

// The subscriber sleeps while the board goes on, so ZeroMQ holds a full queue of blocks for
// it that it sends only later. With the default ring the board overwrites none of them even
// though the ring goes round; a ring of two slots shows that the check would see it if it did.
TEST_P(FeedpubLaggingSubscriber, ReceivesOnlyUndamagedBlocks)
{
    const auto &c = GetParam();
    Publication pub;
    auto env = datapath::boardSettings(stream(kRecordsPerEvent));
    env.push_back("RDOUT_IRQ_RATE=1000");
    env.push_back("RDOUT_BLOCKS_PER_IRQ=4");
    env.push_back("RDOUT_BLOCK_SIZE=" + std::to_string(kBlockBytes));
    env.push_back("RDOUT_BLOCK_LIMIT=" + std::to_string(c.blocks));
    if (!c.ringBlocks.empty())
        env.push_back("RDOUT_RING_BLOCKS=" + c.ringBlocks);
    pub.start({}, env);

    // Stall for 1.5 s (6000 blocks at the board's pace, well within the default ring), or
    // until the board is done when the ring is meant to be too small.
    const auto handedOut = [&] {
        const auto trace = pub.trace();
        const std::string full = " " + std::to_string(kBlockBytes) + "\n";
        size_t count = 0;
        for (size_t at = trace.find(full); at != std::string::npos; at = trace.find(full, at + 1))
            ++count;
        return count;
    };
    std::this_thread::sleep_for(1500ms);
    if (c.damageExpected) {
        ASSERT_TRUE(datapath::waitUntil([&] { return handedOut() == c.blocks; }, 60s));
    }

    const auto blocks = pub.subscriber->receiveUntilQuiet(1000ms);
    ASSERT_TRUE(datapath::waitUntil([&] { return handedOut() == c.blocks; }, 60s));
    ASSERT_GE(blocks.size(), 1000u) << "the subscriber's queue should have filled";
    const auto damage = findDamagedBlock(blocks);
    if (c.damageExpected) {
        EXPECT_NE(damage, "");
    } else {
        EXPECT_EQ(damage, "") << blocks.size() << " blocks received";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedpubLaggingSubscriber,
                         ::testing::Values(LaggingCase{"DefaultRing", "", 20000, false},
                                           LaggingCase{"RingOfTwo", "2", 3000, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A subscriber that has stopped reading: its queue fills and ZeroMQ drops its further
// blocks, without a word, while the publisher keeps draining the board, which hands out all
// its blocks while the subscriber still sleeps. What does arrive is intact and in order.
TEST(FeedpubStalledSubscriber, KeepsDrainingTheBoard)
{
    constexpr unsigned kBlocks = 8000;
    Publication pub;
    auto env = datapath::boardSettings(stream(kRecordsPerEvent));
    env.push_back("RDOUT_IRQ_RATE=1000");
    env.push_back("RDOUT_BLOCKS_PER_IRQ=4");
    env.push_back("RDOUT_BLOCK_SIZE=" + std::to_string(kBlockBytes));
    env.push_back("RDOUT_BLOCK_LIMIT=" + std::to_string(kBlocks));
    pub.start({}, env);

    const std::string full = "getData previous " + std::to_string(kBlockBytes) + "\n";
    const std::string first = "getData null " + std::to_string(kBlockBytes) + "\n";
    const auto handedOut = [&] {
        const auto trace = pub.trace();
        size_t count = 0;
        for (const auto &line : {full, first})
            for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1))
                ++count;
        return count;
    };
    ASSERT_TRUE(datapath::waitUntil([&] { return handedOut() == kBlocks; }, 60s)) << handedOut();

    const auto blocks = pub.subscriber->receiveUntilQuiet(1000ms);
    EXPECT_EQ(findDamagedBlock(blocks), "");
    EXPECT_LT(blocks.size(), kBlocks) << "the subscriber's queue should have overflowed";
    EXPECT_EQ(pub.process->err(), "");
    EXPECT_TRUE(pub.process->running());
}

}  // namespace

namespace {

// Without a subscriber ZeroMQ discards the blocks and the publisher keeps taking them.
TEST(FeedpubNoSubscriber, KeepsTakingBlocks)
{
    TempDir dir;
    LoggedProcess pub({feedpub(), "--port", std::to_string(testsupport::freeLoopbackPort())},
                          {"RDOUT_IRQ_RATE=1000", "RDOUT_BLOCK_LIMIT=300", "RDOUT_TRACE=" + dir.file("trace")},
                          dir.path(), "feedpub");
    EXPECT_TRUE(datapath::waitUntil(
        [&] {
            const auto calls = testsupport::splitLines(testsupport::readFile(dir.file("trace")));
            return std::count(calls.begin(), calls.end(), "getData previous 4096") +
                       std::count(calls.begin(), calls.end(), "getData null 4096") ==
                   300;
        },
        20s));
    EXPECT_TRUE(pub.running());
    EXPECT_EQ(pub.err(), "");
}

// An interrupt without ready blocks sends nothing; verbose shows only the interrupt.
TEST(FeedpubEmptyInterrupt, SendsNothing)
{
    Publication pub;
    pub.start({"-v"}, {"RDOUT_IRQ_RATE=200", "RDOUT_BLOCKS_PER_IRQ=0"});
    EXPECT_FALSE(pub.subscriber->receive(500ms));
    pub.process->signal(SIGTERM);
    ASSERT_TRUE(pub.process->wait(10s));
    const auto out = testsupport::splitLines(pub.process->out());
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "publishing on tcp://*:" + std::to_string(pub.port));
    for (size_t i = 1; i < out.size(); ++i)
        EXPECT_EQ(out[i], "irq!");
    const auto calls = testsupport::splitLines(pub.trace());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "getData null 0"),
              std::count(calls.begin(), calls.end(), "waitForIrq 5000 0"));
}

}  // namespace
