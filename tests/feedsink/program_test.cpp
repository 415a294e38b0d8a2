// SPDX-License-Identifier: MIT
// The feedsink program: command line, and receiving from a publisher of the test's own on
// 127.0.0.1 (a port the system picked), ended by a signal like an operator would.
#include "eventformat.hpp"
#include "feedsink.hpp"
#include "background_process.hpp"
#include "run_process.hpp"
#include "test_records.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

std::string feedsinkPath() { return testsupport::binDir() + "/feedsink"; }

// ---- a feedsink process ----

// Runs a program with standard output and error going to files, so that the test can watch
// them while it runs and end it with a signal of its choice.
class Child {
public:
    Child(const std::vector<std::string> &argv, const TempDir &dir)
        : outPath_(dir.file("child.out")), errPath_(dir.file("child.err")), process_(argv, launchOptions())
    {
    }

    std::string out() const { return testsupport::readFile(outPath_); }
    std::string err() const { return testsupport::readFile(errPath_); }

    // Waits until standard output holds `text`; false after `seconds` without it.
    bool waitForOutput(const std::string &text, int seconds = 20) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Sends the signal and returns the exit status (128 + signal when killed by one).
    int stop(int signal = SIGTERM)
    {
        process_.signal(signal);
        return process_.wait();
    }

private:
    testsupport::LaunchOptions launchOptions() const
    {
        testsupport::LaunchOptions options;
        options.extraEnv = {"TZ=UTC0"};
        options.stdoutFile = outPath_;
        options.stderrFile = errPath_;
        return options;
    }

    std::string outPath_, errPath_;
    testsupport::BackgroundProcess process_;
};

// ---- the publishing side ----

// An XPUB socket publishes like a PUB but also reports subscriptions, so the test can wait
// until the receiver listens instead of losing the first messages. No send limit: nothing
// may be dropped on the way, whatever the receiver's pace.
class Publisher {
public:
    Publisher() : socket_(context_, zmq::socket_type::xpub)
    {
        socket_.set(zmq::sockopt::sndhwm, 0);
        socket_.set(zmq::sockopt::linger, 0);
        socket_.bind("tcp://127.0.0.1:0");
        const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
        port_ = endpoint.substr(endpoint.rfind(':') + 1);
    }

    const std::string &port() const { return port_; }

    bool waitForSubscriber()
    {
        socket_.set(zmq::sockopt::rcvtimeo, 20000);
        zmq::message_t subscription;
        return socket_.recv(subscription).has_value() && subscription.size() >= 1 &&
               static_cast<const char *>(subscription.data())[0] == 1;
    }

    void send(const std::string &block) { socket_.send(zmq::buffer(block), zmq::send_flags::none); }

private:
    zmq::context_t context_{1};
    zmq::socket_t socket_;
    std::string port_;
};

// ---- block contents ----

using namespace testrecords;

std::string countLines(int from, int to)
{
    std::string lines;
    for (int i = from; i <= to; ++i)
        lines += std::to_string(i) + "\n";
    return lines;
}

std::string summary(uint64_t messages, uint64_t bytes, int files, int validatorLines, int badPackets)
{
    return "summary: " + std::to_string(messages) + " messages, " + std::to_string(bytes) + " bytes, " +
           std::to_string(files) + " files, " + std::to_string(validatorLines) + " validator lines, " +
           std::to_string(badPackets) + " bad packets\n";
}

std::vector<std::string> dataFiles(const std::string &dir, const std::string &extension)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().extension() == extension)
            names.push_back(entry.path().string());
    return names;
}

std::vector<std::string> sinkArgs(const Publisher &publisher, std::vector<std::string> extra)
{
    std::vector<std::string> argv{feedsinkPath(), "--server", "127.0.0.1", "--port", publisher.port()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// ---- command line ----

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error
};

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, FailsBeforeReceiving)
{
    std::vector<std::string> argv{feedsinkPath()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    testsupport::ProcessOptions options;
    options.timeoutMs = 20000;
    const auto result = testsupport::runProcess(argv, options);
    EXPECT_EQ(result.exitStatus, GetParam().status);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        CommandLineCase{"PortWithoutValue", {"--port"}, 1,
                        "error parsing command line: the required argument for option '--port' is missing\n"},
        CommandLineCase{"VerboseWithoutValue", {"--server", "127.0.0.1", "-v"}, 1,
                        "error parsing command line: the required argument for option '--verbose' is missing\n"},
        CommandLineCase{"PortNotANumber", {"--port", "abc"}, 1,
                        "error parsing command line: the argument ('abc') for option '--port' is invalid\n"},
        CommandLineCase{"OptionGivenTwice", {"--port", "1", "--port", "2"}, 1,
                        "error parsing command line: option '--port' cannot be specified more than once\n"},
        CommandLineCase{"ValueForASwitch", {"--writefile=3"}, 1,
                        "error parsing command line: option '--writefile' does not take any arguments\n"},
        // ZeroMQ would take these modulo 65536 or as "any port" and listen to the wrong one.
        CommandLineCase{"PortBeyondRange", {"--server", "127.0.0.1", "--port", "70000"}, 1,
                        "error parsing command line: the argument ('70000') for option '--port' is invalid\n"},
        CommandLineCase{"PortNegative", {"--server", "127.0.0.1", "--port", "-5"}, 1,
                        "error parsing command line: the argument ('-5') for option '--port' is invalid\n"},
        CommandLineCase{"PortZero", {"--server", "127.0.0.1", "--port", "0"}, 1,
                        "error parsing command line: the argument ('0') for option '--port' is invalid\n"},
        CommandLineCase{"MaxBlockSizeZero", {"--maxblocksize", "0"}, 1,
                        "error parsing command line: the argument ('0') for option '--maxblocksize' is invalid\n"},
        CommandLineCase{"MaxBlockSizeOverOneGibibyte", {"--maxblocksize", "1025"}, 1,
                        "error parsing command line: the argument ('1025') for option '--maxblocksize' is invalid\n"},
        CommandLineCase{"MalformedServer", {"--server", "no host!", "--port", "5"}, 2, "error: Invalid argument\n"}),
    [](const testing::TestParamInfo<CommandLineCase> &info) { return std::string(info.param.name); });

TEST(CommandLine, HelpPrintsTheTableAndConnectsNowhere)
{
    const auto result =
        testsupport::runProcess({feedsinkPath(), "-v", "1", "--server", "127.0.0.1", "--help", "--writefile"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "");
    const std::string &out = result.out;
    EXPECT_EQ(out.rfind("description: runs tests with the test generator to test irq, fifo and network sending\n"
                        "Allowed options:\n",
                        0),
              0u)
        << out;
    for (const char *line : {"  --server arg (=192.168.1.1)       server data is send to\n",
                             "  --port arg (=10011)               server port data is send to\n",
                             "  -p [ --newfilePath ] arg (=/tmp/) new file will be created here\n",
                             "  --validate                        validate data\n",
                             "  -v [ --verbose ] arg (=0)         increase verbosity\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_EQ(out.find("connecting to"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

// Asking for help is never answered with an error about the rest of the line.
class HelpWins : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HelpWins, OverEveryOtherOption)
{
    const auto help = testsupport::runProcess({feedsinkPath(), "--help"});
    ASSERT_EQ(help.exitStatus, 1);
    std::vector<std::string> argv{feedsinkPath()};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    const auto result = testsupport::runProcess(argv);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, help.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelpWins,
    testing::Values(std::vector<std::string>{"--help", "--port", "0"}, std::vector<std::string>{"--port", "abc", "-h"},
                    std::vector<std::string>{"-h", "--port", "1", "--port", "2"},
                    std::vector<std::string>{"--writefile=3", "--help"},
                    std::vector<std::string>{"--maxblocksize", "0", "-h", "--server"}),
    [](const testing::TestParamInfo<std::vector<std::string>> &info) { return "Case" + std::to_string(info.index); });

// The built-in publisher address is only ever tried inside a network namespace without
// any route out.
TEST(CommandLine, DefaultsConnectToTheBoardAddress)
{
    if (testsupport::runProcess({"unshare", "-rn", "true"}).exitStatus != 0)
        GTEST_SKIP() << "no unprivileged network namespace here";
    TempDir dir;
    Child sink({"unshare", "-rn", feedsinkPath(), "-v", "1", "stray", "--unknown-option"}, dir);
    ASSERT_TRUE(sink.waitForOutput("\n"));
    EXPECT_EQ(sink.stop(SIGTERM), 0);
    EXPECT_EQ(sink.out(), "connecting to tcp://192.168.1.1:10011\n" + summary(0, 0, 0, 0, 0));
    EXPECT_EQ(sink.err(), "");
}

// ---- receiving ----

struct ReceiveCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> blocks;
    std::string out;  // exact standard output before the summary; "PORT" stands for the publisher's port
    std::string err;
    int badPackets = 0;
};

class Receive : public testing::TestWithParam<ReceiveCase> {};

TEST_P(Receive, PrintsExactlyTheExpectedLines)
{
    const auto &c = GetParam();
    TempDir dir;
    Publisher publisher;
    Child sink(sinkArgs(publisher, c.args), dir);
    ASSERT_TRUE(publisher.waitForSubscriber());
    for (const auto &block : c.blocks)
        publisher.send(block);
    // Everything before the summary is there once the last block has been handled.
    const std::string out = std::regex_replace(c.out, std::regex("PORT"), publisher.port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((sink.out() != out || sink.err() != c.err) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sink.stop(SIGTERM), 0);
    uint64_t bytesSent = 0;
    for (const auto &block : c.blocks)
        bytesSent += block.size();
    const auto validatorLines = std::count(c.err.begin(), c.err.end(), '\n');
    EXPECT_EQ(sink.out(), out + summary(c.blocks.size(), bytesSent, 0, int(validatorLines), c.badPackets));
    EXPECT_EQ(sink.err(), c.err);
}

const std::string rawEvent = "0.event: (fifo) [1000 0000 0001 0003 0004 0005 0006 0007 0008 ]\n"
                             "1.event: (fifo) [2000 0000 0002 0003 0004 0005 0006 0007 0008 ]\n";

std::string rawDumpRun()
{
    std::string out;
    for (int i = 1; i <= 10; ++i)
        out += std::to_string(i) + "\n" + rawEvent;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Receive,
    testing::Values(
        ReceiveCase{"CountsOnlyByDefault", {}, {"ab", "", "c"}, "1\n2\n3\n", ""},
        ReceiveCase{"CleanStreamValidatesSilently",
                    {"--validate"},
                    {bytes(header(1) + sample(0xC000, 0) + Words{0xC001, 8, 9}), bytes(Words{10, 11, 12, 13, 14, 15} + header(2))},
                    "1\n2\n",
                    ""},
        ReceiveCase{"FaultyStreamGivesValidatorLines",
                    {"--validate"},
                    {bytes(header(5) + sample(0xC000, 0)), bytes(header(7) + sample(0xC000, 0) + sample(0xC002, 8)),
                     bytes(Words{0x1234})},
                    "1\n2\n3\n",
                    "header: eventcounter mismatch, expected 6 but got 7\n"
                    "header: Cxxx header mismatch, expected 1 but got 2\n"
                    "expected b000 or cxxx but got 0x1234\n"},
        // No count lines; the validator still speaks, and the summary counts its lines.
        ReceiveCase{"QuietPrintsOnlyTheSummary",
                    {"--quiet", "--validate"},
                    {bytes(header(5) + sample(0xC000, 0)), bytes(header(7) + sample(0xC000, 0) + sample(0xC002, 8)),
                     bytes(Words{0x1234})},
                    "",
                    "header: eventcounter mismatch, expected 6 but got 7\n"
                    "header: Cxxx header mismatch, expected 1 but got 2\n"
                    "expected b000 or cxxx but got 0x1234\n"},
        ReceiveCase{"VerboseAnnouncesConnectionAndHeaders",
                    {"--validate", "--verbose", "1"},
                    {bytes(header(5)), bytes(header(6))},
                    "connecting to tcp://127.0.0.1:PORT\n1\ngot B000 header: ec:5 len:42\n2\ngot B000 header: ec:6 len:42\n",
                    ""},
        ReceiveCase{"RawDumpKeepsCountsDecimal",
                    {"--printrawdata"},
                    std::vector<std::string>(10, bytes(packet(0x1000, 1) + packet(0x2000, 2))),
                    rawDumpRun(),
                    ""},
        ReceiveCase{"DebugDataChecksPacketsAcrossBlocks",
                    {"--printdebugdata"},
                    {bytes(packet(0x1000, 1) + packet(0x1000, 2)), bytes(packet(0x1000, 5)), bytes(Words{0x9000, 1, 2, 3, 4, 5, 6, 7, 8})},
                    "1\n2\neventCounter mismatch: 2+1 != 5\n3\nerror: unknown packet type\n",
                    "",
                    2},
        ReceiveCase{"QuietKeepsThePacketCheckLines",
                    {"-b", "--quiet"},
                    {bytes(packet(0x1000, 1) + packet(0x1000, 2)), bytes(packet(0x1000, 5))},
                    "eventCounter mismatch: 2+1 != 5\n",
                    "",
                    1}),
    [](const testing::TestParamInfo<ReceiveCase> &info) { return std::string(info.param.name); });

// ---- data files ----

class OrderlyEnd : public testing::TestWithParam<int> {};

TEST_P(OrderlyEnd, DataFileHoldsExactlyTheBytesSentAndIsMarkedDone)
{
    TempDir dir;
    Publisher publisher;
    Child sink(sinkArgs(publisher, {"--writefile", "--createdonefile", "--newfilePath", dir.path() + "/"}), dir);
    ASSERT_TRUE(publisher.waitForSubscriber());
    // Sizes that a stream buffer handles differently, an odd one and an empty one.
    const std::vector<std::string> blocks{"\x01\x02\x03", "", std::string(70001, 'z'), std::string(4096, '\0'), "end"};
    std::string sent;
    for (const auto &block : blocks) {
        publisher.send(block);
        sent += block;
    }
    ASSERT_TRUE(sink.waitForOutput("5\n")) << sink.out();
    EXPECT_EQ(sink.stop(GetParam()), 0);

    const auto bins = dataFiles(dir.path(), ".bin");
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_EQ(testsupport::readFile(bins[0]), sent);
    const std::string done = bins[0].substr(0, bins[0].size() - 3) + "done";
    EXPECT_TRUE(fs::exists(done));
    EXPECT_EQ(fs::file_size(done), 0u);
    EXPECT_EQ(sink.out(), "writing to file " + bins[0] + "...\n" + countLines(1, 5) + "finished writing" + bins[0] +
                              "\n" + summary(5, sent.size(), 1, 0, 0));
    EXPECT_EQ(sink.err(), "");
}

// SIGHUP is what a receiver started from an ssh session gets when the session closes.
INSTANTIATE_TEST_SUITE_P(Signals, OrderlyEnd, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int> &info) { return std::string(strsignal(info.param)); });

// Every block the receiver counted is in the file, whole, when it is stopped while blocks
// keep arriving.
TEST(OrderlyEnd, StopInTheMiddleOfAStreamLeavesACompleteFile)
{
    TempDir dir;
    Publisher publisher;
    Child sink(sinkArgs(publisher, {"-w", "-d", "-p", dir.path() + "/"}), dir);
    ASSERT_TRUE(publisher.waitForSubscriber());

    constexpr size_t blockSize = 8192;
    auto blockNumber = [](uint32_t n) {
        std::string block(blockSize, char('A' + n % 26));
        std::memcpy(block.data(), &n, sizeof n);
        return block;
    };
    std::atomic<bool> stopSending{false};
    std::thread sender([&] {
        for (uint32_t n = 0; !stopSending && n < 100000; ++n) {
            publisher.send(blockNumber(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const bool streaming = sink.waitForOutput("\n300\n");
    const int status = sink.stop(SIGTERM);
    stopSending = true;
    sender.join();
    ASSERT_TRUE(streaming);
    EXPECT_EQ(status, 0);

    const std::string out = sink.out();
    const auto bins = dataFiles(dir.path(), ".bin");
    ASSERT_EQ(bins.size(), 1u);
    std::smatch end;
    ASSERT_TRUE(std::regex_search(out, end, std::regex("\n([0-9]+)\nfinished writing(.*)\nsummary: ([0-9]+) messages, "
                                                       "([0-9]+) bytes, 1 files, 0 validator lines, 0 bad packets\n$")))
        << out.substr(out.size() - 200);
    EXPECT_EQ(end[2], bins[0]);
    EXPECT_EQ(end[1], end[3]);
    const uint32_t counted = std::stoul(end[1]);
    ASSERT_GE(counted, 300u);
    EXPECT_EQ(std::stoull(end[4]), uint64_t(counted) * blockSize);

    std::string expected;
    for (uint32_t n = 0; n < counted; ++n)
        expected += blockNumber(n);
    const std::string written = testsupport::readFile(bins[0]);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    EXPECT_TRUE(fs::exists(bins[0].substr(0, bins[0].size() - 3) + "done"));
}

TEST(FileFailure, UnwritableDirectoryGivesOneLineAndReceivingGoesOn)
{
    TempDir dir;
    Publisher publisher;
    const std::string prefix = dir.file("missing") + "/";
    Child sink(sinkArgs(publisher, {"--writefile", "--createdonefile", "--validate", "--newfilePath", prefix}), dir);
    ASSERT_TRUE(publisher.waitForSubscriber());
    publisher.send(bytes(header(1)));
    publisher.send(bytes(header(2)));
    publisher.send(bytes(header(9)));
    ASSERT_TRUE(sink.waitForOutput("3\n")) << sink.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.stop(SIGTERM), 0);

    const std::string err = sink.err();
    const std::regex expected("error: cannot write " + prefix +
                              "eventData_[0-9]+_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\\.bin: "
                              "No such file or directory\n"
                              "header: eventcounter mismatch, expected 3 but got 9\n");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;
    // Nothing claims that the file was written.
    const std::string out = sink.out();
    const std::regex expectedOut(countLines(1, 3) + "lost 3 blocks: " + prefix +
                                 "eventData_[0-9]+_[-_0-9]+\\.bin could not be created\n" + summary(3, 54, 0, 1, 0));
    EXPECT_TRUE(std::regex_match(out, expectedOut)) << out;
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// A slow stream must not sit in a buffer: once the receiver has nothing to do, the blocks
// it has taken are in the file, without a stop.
TEST(DataFile, ReachesTheDiskWhileTheReceiverIsIdle)
{
    TempDir dir;
    Publisher publisher;
    Child sink(sinkArgs(publisher, {"-w", "-p", dir.path() + "/"}), dir);
    ASSERT_TRUE(publisher.waitForSubscriber());
    for (char c : {'a', 'b', 'c'})
        publisher.send(std::string(1000, c));
    ASSERT_TRUE(sink.waitForOutput("3\n")) << sink.out();
    const auto bins = dataFiles(dir.path(), ".bin");
    ASSERT_EQ(bins.size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::file_size(bins[0]) < 3000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(testsupport::readFile(bins[0]), std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
    EXPECT_EQ(sink.stop(SIGTERM), 0);
}

// A receiver restarted within the second that named its last file (a service manager's
// restart) must not append to that finished file. The names of the next seconds are taken
// beforehand, with markers, so whichever second the receiver starts in, its name is taken:
// plain by a finished file, "_1" by a marker whose data file is gone.
TEST(DataFile, TakenNameGetsTheSmallestFreeSuffix)
{
    TempDir dir;
    const std::string data = dir.file("data");
    fs::create_directory(data);
    setenv("TZ", "UTC0", 1);
    tzset();
    const time_t now = time(nullptr);
    std::vector<std::string> taken;
    for (time_t t = now - 1; t < now + 30; ++t) {
        const std::string name = getPath(t, data + "/");
        const std::string stem = name.substr(0, name.size() - 4);
        testsupport::writeFile(name, "finished " + std::to_string(t));
        testsupport::writeFile(stem + ".done", "");
        testsupport::writeFile(stem + "_1.done", "");
        taken.push_back(name);
    }
    const size_t filesBefore = std::distance(fs::directory_iterator(data), fs::directory_iterator());

    Publisher publisher;
    Child sink(sinkArgs(publisher, {"-w", "-d", "-p", data + "/"}), dir);
    ASSERT_TRUE(publisher.waitForSubscriber());
    publisher.send("new data");
    ASSERT_TRUE(sink.waitForOutput("1\n")) << sink.out();
    EXPECT_EQ(sink.stop(SIGTERM), 0);

    for (size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(testsupport::readFile(taken[i]), "finished " + std::to_string(now - 1 + time_t(i)));
    std::smatch written;
    const std::string out = sink.out();
    ASSERT_TRUE(std::regex_search(out, written, std::regex("^writing to file (.*)\\.\\.\\.\n"))) << out;
    const std::string name = written[1];
    EXPECT_TRUE(name.ends_with("_2.bin")) << name;
    EXPECT_NE(std::find(taken.begin(), taken.end(), name.substr(0, name.size() - 6) + ".bin"), taken.end()) << name;
    EXPECT_EQ(testsupport::readFile(name), "new data");
    EXPECT_TRUE(fs::exists(name.substr(0, name.size() - 3) + "done"));
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), long(filesBefore + 2));
}

// ---- what a shell does to it ----

// Block n of a stream: its number in the first bytes, so a file shows which blocks it holds.
std::string numberedBlock(uint32_t _n, size_t _size)
{
    std::string block(_size, char('A' + _n % 26));
    std::memcpy(block.data(), &_n, sizeof _n);
    return block;
}

// `feedsink ... | head -3`: the reader of standard output goes away while blocks keep
// coming. The receiver ends as on a stop: every block it counted in the file, the file
// finished and marked, the summary on standard error, where it can still be read; status 0.
TEST(Shell, OutputPipeClosedEarlyEndsInOrder)
{
    TempDir dir;
    Publisher publisher;
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    testsupport::LaunchOptions options;
    options.stderrFile = dir.file("child.err");
    options.descriptors = {{1, pipeEnds[1]}};
    testsupport::BackgroundProcess sink(sinkArgs(publisher, {"-w", "-d", "-p", dir.path() + "/"}), options);
    close(pipeEnds[1]);
    ASSERT_TRUE(publisher.waitForSubscriber());

    constexpr size_t blockSize = 1000;
    std::atomic<bool> stopSending{false};
    std::thread sender([&] {
        for (uint32_t n = 0; !stopSending && n < 100000; ++n) {
            publisher.send(numberedBlock(n, blockSize));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // head -3
    std::string head;
    char c = 0;
    while (std::count(head.begin(), head.end(), '\n') < 3 && read(pipeEnds[0], &c, 1) == 1)
        head += c;
    close(pipeEnds[0]);
    const auto status = sink.wait(std::chrono::seconds(20));
    stopSending = true;
    sender.join();
    ASSERT_TRUE(status) << "feedsink went on with its output gone";
    EXPECT_EQ(*status, 0);

    const auto bins = dataFiles(dir.path(), ".bin");
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_EQ(head, "writing to file " + bins[0] + "...\n1\n2\n");
    const std::string err = testsupport::readFile(dir.file("child.err"));
    std::smatch summaryLine;
    ASSERT_TRUE(std::regex_match(err, summaryLine,
                                 std::regex("summary: ([0-9]+) messages, ([0-9]+) bytes, 1 files, 0 validator lines, "
                                            "0 bad packets\n")))
        << err;
    const uint32_t counted = std::stoul(summaryLine[1]);
    EXPECT_GE(counted, 2u);
    std::string expected;
    for (uint32_t n = 0; n < counted; ++n)
        expected += numberedBlock(n, blockSize);
    EXPECT_TRUE(testsupport::readFile(bins[0]) == expected);
    EXPECT_TRUE(fs::exists(bins[0].substr(0, bins[0].size() - 3) + "done"));
}

// Under a file size limit (set on the receiver alone) a write past it is a write error, not
// a kill by SIGXFSZ: the file keeps its whole blocks, ends without a marker, the lost block
// is counted and the next block starts a new file.
TEST(Shell, FileSizeLimitIsAWriteError)
{
    TempDir dir;
    Publisher publisher;
    std::vector<std::string> argv{"prlimit", "--fsize=10000", feedsinkPath(), "--server", "127.0.0.1", "--port",
                                  publisher.port(), "-w", "-d", "-p", dir.path() + "/"};
    Child sink(argv, dir);
    ASSERT_TRUE(publisher.waitForSubscriber());
    std::vector<std::string> blocks;
    for (uint32_t n = 0; n < 5; ++n) {
        blocks.push_back(numberedBlock(n, 4096));
        publisher.send(blocks.back());
    }
    ASSERT_TRUE(sink.waitForOutput("\n5\n")) << sink.out() << sink.err();
    EXPECT_EQ(sink.stop(SIGTERM), 0);

    auto bins = dataFiles(dir.path(), ".bin");
    std::sort(bins.begin(), bins.end());
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_TRUE(testsupport::readFile(bins[0]) == blocks[0] + blocks[1]);
    EXPECT_TRUE(testsupport::readFile(bins[1]) == blocks[3] + blocks[4]);
    EXPECT_FALSE(fs::exists(bins[0].substr(0, bins[0].size() - 3) + "done"));
    EXPECT_TRUE(fs::exists(bins[1].substr(0, bins[1].size() - 3) + "done"));
    EXPECT_EQ(sink.err(), "error: cannot write " + bins[0] + ": File too large\n");
    // The new file is announced once block 4 is in it. What became of the ended files comes
    // from the finisher, in file order, between any two of the receive loop's lines.
    std::string loopLines, finishedLines;
    for (const auto &line : testsupport::splitLines(sink.out()))
        (line.starts_with("lost ") || line.starts_with("finished ") ? finishedLines : loopLines) += line + "\n";
    EXPECT_EQ(loopLines, "writing to file " + bins[0] + "...\n1\n2\n3\n4\nwriting to file " + bins[1] + "...\n5\n" +
                             summary(5, 5 * 4096, 2, 0, 0));
    EXPECT_EQ(finishedLines, "lost data: " + bins[0] + " is incomplete\nlost 1 block: not written after " + bins[0] +
                                 "\nfinished writing" + bins[1] + "\n");
}

// ---- oversized blocks ----

// A publisher that speaks ZeroMQ's wire protocol itself, so it can announce a block of any
// size without having it: what a broken or hostile peer sends.
class RawPublisher {
public:
    RawPublisher()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        port_ = std::to_string(ntohs(address.sin_port));
    }
    ~RawPublisher()
    {
        if (peer_ >= 0)
            close(peer_);
        close(listener_);
    }

    const std::string &port() const { return port_; }

    // Takes the receiver's connection and greets it as a PUB socket.
    bool accept()
    {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 20000) != 1)
            return false;
        peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string greeting(64, '\0');
        greeting[0] = '\xff';
        greeting[9] = '\x7f';
        greeting[10] = 3;
        greeting.replace(12, 4, "NULL");
        static const char ready[] = "\x04\x19\x05READY\x0bSocket-Type\0\0\0\x03PUB";
        greeting.append(ready, sizeof ready - 1);
        return peer_ >= 0 && sendAll(greeting);
    }

    // One message frame's header: the long form, its size in 64 bits, most significant first.
    bool announce(uint64_t _size)
    {
        std::string header(9, '\x02');
        for (int i = 0; i < 8; ++i)
            header[1 + i] = static_cast<char>(_size >> (56 - 8 * i));
        return sendAll(header);
    }

    bool sendAll(const std::string &_bytes)
    {
        for (size_t sent = 0; sent < _bytes.size();) {
            const ssize_t n = ::send(peer_, _bytes.data() + sent, _bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // True once the receiver has dropped the connection (what it sends meanwhile is read and
    // thrown away); false if it still holds it after `_seconds`.
    bool closedByPeer(int _seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(_seconds);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{peer_, POLLIN, 0};
            if (poll(&waiting, 1, 100) == 1 && ::recv(peer_, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
        return false;
    }

private:
    int listener_ = -1;
    int peer_ = -1;
    std::string port_;
};

struct OversizeCase {
    const char *name;
    std::vector<std::string> args;
    uint64_t announced;
    bool accepted;
};

void PrintTo(const OversizeCase &c, std::ostream *os) { *os << c.name; }

class Oversize : public testing::TestWithParam<OversizeCase> {};

// A block above the bound is refused as soon as its size is announced: the connection is
// dropped before anything is reserved for it, and the receiver goes on. A block of exactly
// the bound is received.
TEST_P(Oversize, IsRefusedAtItsHeader)
{
    const auto &c = GetParam();
    TempDir dir;
    RawPublisher publisher;
    std::vector<std::string> argv{feedsinkPath(), "--server", "127.0.0.1", "--port", publisher.port()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child sink(argv, dir);
    ASSERT_TRUE(publisher.accept());
    ASSERT_TRUE(publisher.announce(c.announced));
    if (c.accepted) {
        ASSERT_TRUE(publisher.sendAll(std::string(c.announced, 'x')));
        EXPECT_TRUE(sink.waitForOutput("1\n"));
    } else {
        EXPECT_TRUE(publisher.closedByPeer(10)) << "the receiver waits for the announced block";
    }
    EXPECT_EQ(sink.stop(SIGTERM), 0);
    EXPECT_EQ(sink.out(), (c.accepted ? "1\n" : "") + summary(c.accepted ? 1 : 0, c.accepted ? c.announced : 0, 0, 0, 0));
    EXPECT_EQ(sink.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Oversize,
    testing::Values(OversizeCase{"SixteenGibibytes", {}, uint64_t{16} << 30, false},
                    OversizeCase{"AboveTheDefaultOf64Mebibytes", {}, (uint64_t{64} << 20) + 1, false},
                    OversizeCase{"AboveTheOption", {"--maxblocksize", "1"}, (uint64_t{1} << 20) + 1, false},
                    OversizeCase{"ExactlyTheOption", {"--maxblocksize", "1"}, uint64_t{1} << 20, true}),
    [](const testing::TestParamInfo<OversizeCase> &info) { return std::string(info.param.name); });

}  // namespace
