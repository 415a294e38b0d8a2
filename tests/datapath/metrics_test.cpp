// SPDX-License-Identifier: MIT
// The metrics endpoints of feedpub and feedsink on the simulated board: what they report
// against what the programs say themselves (the receiver's summary line, the board's block
// count), promtool's check of the exposition, and the endpoint's own failures.
#include "datapath_kit.hpp"
#include "metrics_endpoint.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using datapath::LoggedProcess;
using datapath::sampleValue;
using testsupport::TempDir;

namespace {

// promtool's verdict on an exposition: empty when it has nothing to say.
std::string promtoolComplaints(const std::string &exposition)
{
    testsupport::ProcessOptions options;
    options.input = exposition;
    const auto result = testsupport::runProcess({"promtool", "check", "metrics"}, options);
    return result.exitStatus == 0 ? std::string() : "status " + std::to_string(result.exitStatus) + ": " + result.out + result.err;
}

// feedpub and feedsink, both with their endpoint on a free loopback port; the board's first
// interrupt waits until the receiver is connected.
struct MeteredPath {
    TempDir dir;
    std::vector<int> ports = testsupport::freeLoopbackPorts(3);
    int port = ports[0], sinkMetrics = ports[1], pubMetrics = ports[2];
    std::unique_ptr<LoggedProcess> sink, pub;

    MeteredPath(const std::vector<std::string> &sinkArgs, std::vector<std::string> boardEnv)
    {
        std::vector<std::string> args{testsupport::binDir() + "/feedsink", "--server", "127.0.0.1", "--port",
                                      std::to_string(port), "--quiet", "--metrics-port", std::to_string(sinkMetrics),
                                      "--newfilePath", dir.path() + "/"};
        args.insert(args.end(), sinkArgs.begin(), sinkArgs.end());
        sink = std::make_unique<LoggedProcess>(args, std::vector<std::string>{}, dir.path(), "feedsink");
        boardEnv.push_back("RDOUT_START_FILE=" + dir.file("go"));
        pub = std::make_unique<LoggedProcess>(
            std::vector<std::string>{testsupport::binDir() + "/feedpub", "--port", std::to_string(port), "--metrics-port",
                                     std::to_string(pubMetrics)},
            boardEnv, dir.path(), "feedpub");
        if (!datapath::waitUntil([&] { return datapath::connectionsEstablished(port) == 1; }, 10s))
            ADD_FAILURE() << "feedsink did not connect: " << sink->err() << pub->err();
        std::this_thread::sleep_for(300ms);  // the subscription follows the handshake
    }

    void release() { testsupport::writeFile(dir.file("go"), ""); }

    std::string scrape(int metricsPort) { return datapath::scrapeMetrics(metricsPort).value_or(""); }

    // Scrapes the receiver until `series` has reached `value`.
    bool waitForSample(const std::string &series, double value, std::chrono::milliseconds timeout)
    {
        return datapath::waitUntil([&] { return sampleValue(scrape(sinkMetrics), series).value_or(-1) >= value; }, timeout);
    }

    // SIGTERM to feedsink; its summary line.
    std::string stopSink()
    {
        sink->signal(SIGTERM);
        EXPECT_EQ(sink->wait(10s).value_or(-1), 0);
        std::smatch summary;
        const std::string out = sink->out();
        return std::regex_search(out, summary, std::regex("summary: [^\n]*")) ? summary.str() : "no summary";
    }
};

class Metrics : public testing::Test {
protected:
    void SetUp() override
    {
        if (!metrics::available())
            GTEST_SKIP() << "built without prometheus-cpp";
    }
};

// A test-generator stream with a wrong word, into files that rotate every second: the
// receiver's counters are its summary's, the publisher's are the board's block count, and
// promtool has nothing to say about either exposition.
TEST_F(Metrics, CountersAreWhatTheProgramsHandled)
{
    constexpr int blocks = 60, blockSize = 4096;
    MeteredPath path({"--validate", "--writefile", "--createdonefile", "--newfiletimeout", "1"},
                     {"RDOUT_IRQ_RATE=40", "RDOUT_BLOCKS_PER_IRQ=2", "RDOUT_BLOCK_SIZE=" + std::to_string(blockSize),
                      "RDOUT_BLOCK_LIMIT=" + std::to_string(blocks), "RDOUT_WRONG_WORDS=1000"});
    // Before the first block: nothing counted, a file open, the age since the start.
    const std::string before = path.scrape(path.sinkMetrics);
    EXPECT_EQ(sampleValue(before, "feedsink_messages_total"), 0.0) << before;
    EXPECT_TRUE(sampleValue(before, "feedsink_current_file_age_seconds")) << before;
    path.release();
    ASSERT_TRUE(path.waitForSample("feedsink_messages_total", blocks, 20s)) << path.scrape(path.sinkMetrics);
    ASSERT_TRUE(path.waitForSample("feedsink_files_finished_total", 1, 10s)) << path.scrape(path.sinkMetrics);

    const std::string sink = path.scrape(path.sinkMetrics), pub = path.scrape(path.pubMetrics);
    EXPECT_EQ(promtoolComplaints(sink), "") << sink;
    EXPECT_EQ(promtoolComplaints(pub), "") << pub;

    EXPECT_EQ(sampleValue(pub, "feedpub_blocks_handed_out_total"), blocks) << pub;
    EXPECT_EQ(sampleValue(pub, "feedpub_blocks_sent_total"), blocks) << pub;
    EXPECT_EQ(sampleValue(pub, "feedpub_sent_bytes_total"), blocks * blockSize) << pub;
    EXPECT_EQ(sampleValue(pub, "feedpub_interrupts_total"), blocks / 2) << pub;
    EXPECT_TRUE(sampleValue(pub, "feedpub_interrupt_timeouts_total")) << pub;
    EXPECT_TRUE(sampleValue(pub, "feedpub_info{build=\"" __DATE__ " " __TIME__ "\",port=\"" + std::to_string(path.port) +
                                     "\"}"))
        << pub;

    EXPECT_EQ(sampleValue(sink, "feedsink_blocks_lost_total"), 0.0) << sink;
    EXPECT_EQ(sampleValue(sink, "feedsink_files_lost_total"), 0.0) << sink;
    EXPECT_TRUE(sampleValue(sink, "feedsink_info{build=\"" __DATE__ " " __TIME__ "\",publisher=\"127.0.0.1:" +
                                      std::to_string(path.port) + "\",validate=\"1\",writefile=\"1\",path=\"" +
                                      path.dir.path() + "/\"}"))
        << sink;
    const double finished = sampleValue(sink, "feedsink_files_finished_total").value_or(-1);
    const std::string summary = path.stopSink();
    // The summary counts the files created; the validator's lines are those on standard error.
    EXPECT_EQ(summary, "summary: " + std::to_string(blocks) + " messages, " + std::to_string(blocks * blockSize) +
                           " bytes, " + std::to_string(static_cast<int>(*sampleValue(sink, "feedsink_files_created_total"))) +
                           " files, " + std::to_string(static_cast<int>(*sampleValue(sink, "feedsink_validator_lines_total"))) +
                           " validator lines, 0 bad packets");
    EXPECT_EQ(sampleValue(sink, "feedsink_validator_lines_total"), testsupport::splitLines(path.sink->err()).size());
    EXPECT_GT(sampleValue(sink, "feedsink_validator_lines_total").value_or(0), 0) << "the wrong word went unseen";
    EXPECT_GE(finished, 1);
}

// Event packets with a lost word, through the packet check: the bad packets it counts.
TEST_F(Metrics, BadPacketsAreThePacketChecks)
{
    MeteredPath path({"--printdebugdata"}, {"RDOUT_PATTERN=events", "RDOUT_BLOCK_SIZE=4096", "RDOUT_BLOCK_LIMIT=10",
                                            "RDOUT_LOSE_WORDS=100"});
    path.release();
    ASSERT_TRUE(path.waitForSample("feedsink_messages_total", 10, 20s));
    const std::string sink = path.scrape(path.sinkMetrics);
    const double bad = sampleValue(sink, "feedsink_bad_packets_total").value_or(-1);
    EXPECT_GT(bad, 0) << sink;
    EXPECT_NE(path.stopSink().find(", " + std::to_string(static_cast<int>(bad)) + " bad packets"), std::string::npos);
}

// The last block's age counts up from the moment the count stopped moving, at the scrapes'
// resolution.
TEST_F(Metrics, LastBlockAgeGrowsOnceTheStreamEnds)
{
    MeteredPath path({}, {"RDOUT_BLOCK_LIMIT=8"});
    path.release();
    ASSERT_TRUE(path.waitForSample("feedsink_messages_total", 8, 20s));
    const double first = sampleValue(path.scrape(path.sinkMetrics), "feedsink_last_block_age_seconds").value_or(-1);
    std::this_thread::sleep_for(1500ms);
    const double later = sampleValue(path.scrape(path.sinkMetrics), "feedsink_last_block_age_seconds").value_or(-1);
    EXPECT_GE(first, 0);
    EXPECT_GE(later - first, 1.4);
    EXPECT_EQ(sampleValue(path.scrape(path.sinkMetrics), "feedsink_current_file_age_seconds"), std::nullopt)
        << "no file is written";
}

// Scrapers that hang up before the answer cost neither program anything (no SIGPIPE across
// the process), and a receiver whose reader ends still stops as it does without the endpoint.
TEST_F(Metrics, ScrapersHangingUpStopNothing)
{
    MeteredPath path({}, {"RDOUT_BLOCK_LIMIT=100"});
    path.release();
    for (const int port : {path.sinkMetrics, path.pubMetrics})
        for (int i = 0; i < 20; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
            close(fd);
        }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(path.sink->running());
    EXPECT_TRUE(path.pub->running());
    EXPECT_TRUE(datapath::scrapeMetrics(path.sinkMetrics));
}

TEST_F(Metrics, ReceiverWithMetricsStillEndsWhenItsReaderDoes)
{
    TempDir dir;
    const std::vector<int> ports = testsupport::freeLoopbackPorts(2);
    LoggedProcess pub({testsupport::binDir() + "/feedpub", "--port", std::to_string(ports[0])}, {}, dir.path(), "feedpub");
    // A reader that takes one line and goes: the receiver gets SIGPIPE and ends.
    testsupport::LaunchOptions options;
    options.ownProcessGroup = true;  // whatever happens, the receiver goes with the shell
    testsupport::BackgroundProcess sink({"sh", "-c",
                                         testsupport::binDir() + "/feedsink --server 127.0.0.1 --port " +
                                             std::to_string(ports[0]) + " --metrics-port " + std::to_string(ports[1]) +
                                             " | head -n 1 >/dev/null"},
                                        options);
    const auto status = sink.wait(20s);
    ASSERT_TRUE(status) << "the receiver went on after its reader ended";
}

// The endpoint's own failures: a port out of range is an option error, a port taken (or any
// port, in a build without the client library) ends the program before it does anything else.
struct EndpointFailure {
    const char *name;
    const char *program;
    bool portTaken;  // else out of range
    int status;
    const char *saying;
};

void PrintTo(const EndpointFailure &c, std::ostream *os) { *os << c.name; }

class MetricsEndpointFailure : public testing::TestWithParam<EndpointFailure> {};

TEST_P(MetricsEndpointFailure, ExitsWithItsReason)
{
    const auto &c = GetParam();
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string metricsPort = c.portTaken ? std::to_string(ntohs(address.sin_port)) : "65536";
    std::vector<std::string> argv{testsupport::binDir() + "/" + c.program, "--port",
                                  std::to_string(testsupport::freeLoopbackPort()), "--metrics-port", metricsPort};
    if (c.program == std::string("feedsink"))
        argv.insert(argv.end(), {"--server", "127.0.0.1"});
    const auto result = testsupport::runProcess(argv, {{"RDOUT_BLOCK_LIMIT=1"}, "", "", 10000});
    close(taken);
    EXPECT_EQ(result.exitStatus, c.status) << result.err;
    EXPECT_NE(result.err.find(c.saying), std::string::npos) << result.err;
    // A build without the client library refuses any metrics port the same way.
    if (c.portTaken && !metrics::available()) {
        EXPECT_NE(result.err.find("this build has no metrics endpoint"), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsEndpointFailure,
    testing::Values(EndpointFailure{"ReceiverPortTaken", "feedsink", true, 2, "error: cannot serve metrics on 127.0.0.1:"},
                    EndpointFailure{"ReceiverPortOutOfRange", "feedsink", false, 1, "metrics-port"},
                    EndpointFailure{"PublisherPortTaken", "feedpub", true, 2, "error: cannot serve metrics on 127.0.0.1:"},
                    EndpointFailure{"PublisherPortOutOfRange", "feedpub", false, 1, "metrics-port"}),
    [](const testing::TestParamInfo<EndpointFailure> &info) { return std::string(info.param.name); });

}  // namespace
