// SPDX-License-Identifier: MIT
// A lab in miniature under Debian's own Prometheus: two virtual boards, each behind its web
// stack (scripts/web-stack), two simulated publishers (feedpub-sim) and a receiver for each,
// scraped every second by a Prometheus of the test's own on 127.0.0.1 (generated
// configuration, storage in a temporary directory) that also evaluates the shipped rules.
// The answers are PromQL queries over its HTTP API, as a dashboard or an operator would ask.
#include "datapath_kit.hpp"
#include "metrics_endpoint.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using datapath::LoggedProcess;
using testsupport::ProcessOptions;
using testsupport::runProcess;
using testsupport::TempDir;

namespace {

// scripts/web-stack on a port of its own, its run directory in a temporary directory.
class WebStack {
public:
    WebStack(int port, const std::vector<std::string> &boardOptions) : port_(std::to_string(port))
    {
        std::vector<std::string> args = {"start", port_};
        args.insert(args.end(), boardOptions.begin(), boardOptions.end());
        const auto result = script(args);
        if (result.exitStatus != 0)
            throw std::runtime_error("web-stack start failed: " + result.out + result.err);
    }
    ~WebStack() { script({"stop", port_}); }

    void board(const std::vector<std::string> &verbAndArguments)
    {
        std::vector<std::string> args = {"board", port_};
        args.insert(args.end(), verbAndArguments.begin(), verbAndArguments.end());
        const auto result = script(args);
        if (result.exitStatus != 0)
            throw std::runtime_error("web-stack board failed: " + result.err);
    }

    // A program attached to the stack's board, as an operator's shell would be.
    testsupport::ProcessResult attached(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> shell = {"/bin/sh", "-c", "eval \"$(\"$0\" env)\" && exec \"$@\"",
                                          testsupport::binDir() + "/boardsim"};
        shell.insert(shell.end(), argv.begin(), argv.end());
        ProcessOptions options;
        options.extraEnv = {"BOARDSIM_SOCKET=" + dir_.file("run/boardsim.socket")};
        return runProcess(shell, options);
    }

private:
    testsupport::ProcessResult script(std::vector<std::string> args) const
    {
        args.insert(args.begin(), testsupport::sourceDir() + "/scripts/web-stack");
        ProcessOptions options;
        options.extraEnv = {"BUILD_DIR=" + testsupport::binDir() + "/..", "WEB_STACK_DIR=" + dir_.file("run")};
        return runProcess(args, options);
    }

    TempDir dir_;
    std::string port_;
};

// Prometheus on 127.0.0.1 with the given configuration and a storage directory of its own.
class Prometheus {
public:
    Prometheus(const TempDir &dir, int port, const std::string &config) : port_(port)
    {
        testsupport::writeFile(dir.file("prometheus.yml"), config);
        testsupport::LaunchOptions options;
        options.stdinFile = "/dev/null";
        options.stdoutFile = options.stderrFile = dir.file("prometheus.log");
        process_ = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"prometheus", "--config.file=" + dir.file("prometheus.yml"),
                                     "--storage.tsdb.path=" + dir.file("data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)},
            options);
        log_ = dir.file("prometheus.log");
        if (!datapath::waitUntil([&] { return get("/-/ready").exitStatus == 0 || !process_->running(); }, 30s) ||
            !process_->running())
            throw std::runtime_error("prometheus did not start: " + testsupport::readFile(log_));
    }
    ~Prometheus()
    {
        process_->signal(SIGTERM);
        process_->wait(10s);
    }

    // The instant vector of `query`: each result's labels and value.
    std::vector<std::pair<nlohmann::json, double>> query(const std::string &promql) const
    {
        const auto result = runProcess({"curl", "-fsS", "--max-time", "5", "-G",
                                        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query",
                                        "--data-urlencode", "query=" + promql});
        std::vector<std::pair<nlohmann::json, double>> samples;
        if (result.exitStatus != 0)
            return samples;
        const auto answer = nlohmann::json::parse(result.out);
        for (const auto &sample : answer["data"]["result"])
            samples.emplace_back(sample["metric"], std::stod(sample["value"][1].get<std::string>()));
        return samples;
    }

    // The value of a query that selects one series, once it has one; nothing at the deadline.
    std::optional<double> valueOnceThere(const std::string &promql, std::chrono::milliseconds timeout = 30s) const
    {
        std::optional<double> value;
        datapath::waitUntil(
            [&] {
                const auto samples = query(promql);
                if (samples.size() == 1)
                    value = samples.front().second;
                return value.has_value();
            },
            timeout);
        return value;
    }

    std::string log() const { return testsupport::readFile(log_); }

private:
    testsupport::ProcessResult get(const std::string &path) const
    {
        return runProcess({"curl", "-fsS", "--max-time", "2", "http://127.0.0.1:" + std::to_string(port_) + path});
    }

    int port_;
    std::string log_;
    std::unique_ptr<testsupport::BackgroundProcess> process_;
};

std::string target(int port, const std::string &labels)
{
    return "      - targets: [\"127.0.0.1:" + std::to_string(port) + "\"]\n        labels: {" + labels + "}\n";
}

// The lab: board 1 came up without a design, board 2 with the plain one; feed f1 is clean
// into a validating receiver, feed f2 goes to a receiver whose disk is made to fail later.
class Fleet : public testing::Test {
protected:
    TempDir dir;
    std::vector<int> ports = testsupport::freeLoopbackPorts(9);
    std::unique_ptr<WebStack> board1, board2;
    std::unique_ptr<LoggedProcess> pub1, pub2, sink1, sink2;
    std::unique_ptr<Prometheus> prometheus;

    void SetUp() override
    {
        if (!metrics::available())
            GTEST_SKIP() << "the publishers and receivers are built without prometheus-cpp";
        board1 = std::make_unique<WebStack>(ports[0], std::vector<std::string>{"--unconfigured"});
        board2 = std::make_unique<WebStack>(ports[1], std::vector<std::string>{"--design", "plain"});
        const int feed1 = ports[2], feed2 = ports[3];
        const int pub1Metrics = ports[4], pub2Metrics = ports[5], sink1Metrics = ports[6], sink2Metrics = ports[7];
        const auto publisher = [&](int feed, int metricsPort, const std::string &name) {
            return std::make_unique<LoggedProcess>(
                std::vector<std::string>{testsupport::binDir() + "/feedpub-sim", "--port", std::to_string(feed),
                                         "--metrics-port", std::to_string(metricsPort)},
                std::vector<std::string>{}, dir.path(), name);
        };
        const auto receiver = [&](int feed, int metricsPort, const std::string &name, const std::vector<std::string> &extra) {
            std::filesystem::create_directory(dir.file(name));
            std::vector<std::string> argv{testsupport::binDir() + "/feedsink", "--server", "127.0.0.1", "--port",
                                          std::to_string(feed), "--quiet", "--metrics-port", std::to_string(metricsPort),
                                          "--writefile", "--createdonefile", "--newfiletimeout", "1",
                                          "--newfilePath", dir.file(name) + "/"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            return std::make_unique<LoggedProcess>(argv, std::vector<std::string>{}, dir.path(), name);
        };
        pub1 = publisher(feed1, pub1Metrics, "pub1");
        pub2 = publisher(feed2, pub2Metrics, "pub2");
        sink1 = receiver(feed1, sink1Metrics, "sink1", {"--validate"});
        sink2 = receiver(feed2, sink2Metrics, "sink2", {});

        prometheus = std::make_unique<Prometheus>(
            dir, ports[8],
            "global: {scrape_interval: 1s, evaluation_interval: 1s, scrape_timeout: 900ms}\n"
            "rule_files: [\"" + testsupport::sourceDir() + "/prometheus/daqboard-rules.yml\"]\n"
            "scrape_configs:\n"
            "  - job_name: daqboard-boards\n"
            "    metrics_path: /daqboard/metrics\n"
            "    static_configs:\n" +
                target(ports[0], "board: \"1\"") + target(ports[1], "board: \"2\"") +
                "  - job_name: daqboard-publishers\n"
                "    static_configs:\n" +
                target(pub1Metrics, "feed: f1") + target(pub2Metrics, "feed: f2") +
                "  - job_name: daqboard-receivers\n"
                "    static_configs:\n" +
                target(sink1Metrics, "feed: f1") + target(sink2Metrics, "feed: f2"));
        // Every target scraped at least once.
        ASSERT_TRUE(datapath::waitUntil([&] { return prometheus->query("up == 1").size() == 6; }, 30s))
            << prometheus->log();
    }
};

TEST_F(Fleet, QueriesOverTheHttpApiGiveTheLabsState)
{
    // A register value set on board 2 by hand.
    board2->board({"poke", "0x04=0x1234"});
    EXPECT_EQ(prometheus->valueOnceThere("fpga_status_register{board=\"2\",register=\"reg_dthr\"} == 4660"), 4660);

    // The receivers take the stream: a byte rate above zero.
    EXPECT_GT(prometheus->valueOnceThere("rate(feedsink_received_bytes_total{feed=\"f1\"}[5s]) > 0").value_or(0), 0);
    EXPECT_EQ(prometheus->valueOnceThere("feedpub_blocks_sent_total{feed=\"f2\"} > 0 and on (feed) "
                                         "feedsink_messages_total{feed=\"f2\"} > 0")
                  .has_value(),
              true);

    // A disk that fails under receiver 2 (a file size limit: writes fail with EFBIG): its
    // lost-block counter starts at zero and rises.
    EXPECT_EQ(prometheus->valueOnceThere("feedsink_blocks_lost_total{feed=\"f2\"}"), 0);
    const rlimit tiny{1, 1};
    ASSERT_EQ(prlimit(sink2->pid(), RLIMIT_FSIZE, &tiny, nullptr), 0);
    EXPECT_GT(prometheus->valueOnceThere("feedsink_blocks_lost_total{feed=\"f2\"} > 0").value_or(0), 0);
    EXPECT_EQ(prometheus->valueOnceThere("feedsink_blocks_lost_total{feed=\"f1\"}"), 0) << "only receiver 2 lost";

    // Board 1 came up without a design and has no record of a load: the bus floats, and the
    // shipped rules say so; the alert is pending (it fires after its minute).
    EXPECT_EQ(prometheus->valueOnceThere("daqboard:fpga_configured{board=\"1\"}"), 0);
    EXPECT_TRUE(prometheus->query("daqboard_fpga_configured{board=\"1\"}").empty()) << "no load was recorded";
    EXPECT_EQ(prometheus->valueOnceThere("ALERTS{alertname=\"DaqboardFpgaNotConfigured\",board=\"1\"}"), 1);
    EXPECT_EQ(prometheus->valueOnceThere("daqboard:fpga_configured{board=\"2\"}"), 1);

    // A load on board 2 that the FPGA does not take (half a bitstream: CONF_DONE stays low).
    const std::string design = testsupport::readFile(testsupport::sourceDir() + "/sim/board/designs/acquisition.rbf");
    const std::string half = std::filesystem::canonical(dir.path()).string() + "/half.rbf";
    testsupport::writeFile(half, design.substr(0, design.size() / 2));
    const auto load = board2->attached({testsupport::binDir() + "/bitload", "-f", half});
    EXPECT_NE(load.exitStatus, 0);
    EXPECT_NE(load.err.find("CONF_DONE low"), std::string::npos) << load.out << load.err;
    EXPECT_EQ(prometheus->valueOnceThere("daqboard_fpga_configured{board=\"2\"} == 0"), 0);
    EXPECT_EQ(prometheus->valueOnceThere("daqboard_firmware_info{board=\"2\",path=\"" + half + "\"}"), 1);
    EXPECT_EQ(prometheus->valueOnceThere("daqboard:fpga_configured{board=\"2\"} == 0"), 0);
}

}  // namespace
