// SPDX-License-Identifier: MIT
// The whole status path as a browser sees it: virtual board, regwatch started by lighttpd (the
// test stack) or as its systemd units start it on a board (the board's layout), fetched with
// an HTTP client and shown by the dashboard in headless Chromium.
#include "background_process.hpp"
#include "board_run.hpp"
#include "browser.hpp"
#include "run_process.hpp"
#include "sha256_hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using webtest::Browser;

namespace {

// The registers as the document lists them.
const std::vector<std::pair<std::string, uint32_t>> documentOrder = {
    {"reg_ctrl", 0x00},       {"reg_dthr", 0x04},       {"reg_phvrb", 0x0A},
    {"reg_trgrt_ctrl", 0x12}, {"reg_trgrt", 0x14},      {"reg_trg_ch", 0x16},
    {"reg_tstmp0addr", 0x0C}, {"reg_tstmp1addr", 0x0E}, {"reg_tstmp2addr", 0x10},
    {"reg_serdes_ptr_addr", 0x28}, {"reg_serdes_addr", 0x7E},
};

// Distinct values at every register, the extremes among them.
const std::map<uint32_t, uint16_t> presets = {
    {0x00, 0},     {0x04, 1},     {0x0A, 255},   {0x12, 256},   {0x14, 4660},  {0x16, 32767},
    {0x0C, 32768}, {0x0E, 43981}, {0x10, 65534}, {0x28, 65535}, {0x7E, 1000},
};

std::string hex16(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string statusDocument(const std::map<uint32_t, uint16_t> &registers)
{
    std::string body = "{\n";
    for (const auto &[name, offset] : documentOrder)
        body += name + ": " + std::to_string(registers.count(offset) ? registers.at(offset) : 0) + ",\n";
    return body + "}\n";
}

// Board options for plain registers: what is preset is what every read answers.
std::vector<std::string> plainBoard(const std::map<uint32_t, uint16_t> &registers)
{
    std::vector<std::string> options = {"--design", "plain"};
    for (const auto &[offset, value] : registers) {
        options.push_back("--set");
        options.push_back(hex16(offset) + "=" + hex16(value));
    }
    return options;
}

// A web stack on a virtual board of its own, as the dashboard sees it.
class Stack {
public:
    virtual ~Stack() = default;
    // An address below the dashboard's directory: "/" the page, "/status", "/metrics".
    virtual std::string url(const std::string &path) const = 0;
    // A boardsim verb on the stack's board: poke, stop, start ...
    virtual void board(const std::vector<std::string> &verbAndArguments) = 0;
    void poke(uint32_t offset, uint16_t value) { board({"poke", hex16(offset) + "=" + hex16(value)}); }
    // What a program attaches to the board by (BOARDSIM_SOCKET).
    virtual std::string boardSocket() const = 0;
};

// scripts/web-stack on a port of its own, run directory in a temporary directory: the
// dashboard at the root.
class WebStack : public Stack {
public:
    explicit WebStack(const std::map<uint32_t, uint16_t> &registers) : WebStack(plainBoard(registers)) {}
    explicit WebStack(const std::vector<std::string> &boardOptions) : port_(std::to_string(freeLoopbackPort()))
    {
        start(boardOptions);
    }
    ~WebStack() override { stop(); }

    void start(const std::map<uint32_t, uint16_t> &registers) { start(plainBoard(registers)); }
    void start(const std::vector<std::string> &boardOptions)
    {
        std::vector<std::string> argv = {"start", port_};
        argv.insert(argv.end(), boardOptions.begin(), boardOptions.end());
        const auto result = script(argv);
        if (result.exitStatus != 0)
            throw std::runtime_error("web-stack start failed: " + result.out + result.err);
    }
    void stop() { script({"stop", port_}); }

    void board(const std::vector<std::string> &verbAndArguments) override
    {
        std::vector<std::string> argv = {"board", port_};
        argv.insert(argv.end(), verbAndArguments.begin(), verbAndArguments.end());
        const auto result = script(argv);
        if (result.exitStatus != 0)
            throw std::runtime_error("web-stack board failed: " + result.err);
    }
    pid_t regwatchPid() { return std::stoi(script({"regwatch-pid", port_}).out); }

    std::string url(const std::string &path) const override { return "http://127.0.0.1:" + port_ + path; }
    std::string runFile(const std::string &name) const { return dir_.file("run/" + name); }
    std::string boardSocket() const override { return runFile("boardsim.socket"); }

private:
    ProcessResult script(std::vector<std::string> args)
    {
        args.insert(args.begin(), sourceDir() + "/scripts/web-stack");
        ProcessOptions options;
        options.extraEnv = {"BUILD_DIR=" + binDir() + "/..", "WEB_STACK_DIR=" + dir_.file("run")};
        return runProcess(args, options);
    }

    TempDir dir_;
    std::string port_;
};

struct HttpReply {
    std::string head;
    std::string body;
};

HttpReply httpGet(const std::string &url)
{
    const auto result = runProcess({"curl", "-sS", "-i", "--max-time", "10", url});
    if (result.exitStatus != 0)
        throw std::runtime_error("curl " + url + ": " + result.err);
    const size_t end = result.out.find("\r\n\r\n");
    if (end == std::string::npos)
        throw std::runtime_error("no HTTP header from " + url);
    return {result.out.substr(0, end + 2), result.out.substr(end + 4)};
}

// A key of regwatch's socket or service unit as debian/ has it.
std::string unitValue(const std::string &unit, const std::string &key)
{
    const std::string text = readFile(sourceDir() + "/debian/daqboard-tools." + unit);
    std::smatch found;
    if (!std::regex_search(text, found, std::regex("(^|\n)" + key + "=([^\n]*)")))
        throw std::runtime_error(unit + " has no " + key + "=");
    return found[2];
}

// Root who can become someone else: not the root of a user namespace that maps only root, as
// the armel suite's is, where lighttpd keeps its starter and the socket cannot be given away.
bool rootWithOtherUsers()
{
    static const bool can = [] {
        if (geteuid() != 0)
            return false;
        BackgroundProcess probe([] { return setresuid(65534, 65534, 65534) == 0 ? 0 : 1; });
        return probe.wait() == 0;
    }();
    return can;
}

std::string socketUnitValue(const std::string &key)
{
    return unitValue("regwatch.socket", key);
}

// The stack as a board runs it: a copy of Debian's own lighttpd.conf
// (tests/packaging/stock-lighttpd) with the board's snippet enabled, pointed at this stack's
// pages and socket, and regwatch behind a stand-in for regwatch.socket and regwatch.service
// (socket_unit) with the units' socket owner, group and mode and start limit; the dashboard at
// /daqboard/.
// Started by root, lighttpd runs as www-data, as on a board, and so finds out whether the unit
// lets it in. The stand-in's standard error, shared with regwatch, is the journal.
class InstalledStack : public Stack {
public:
    explicit InstalledStack(const std::map<uint32_t, uint16_t> &registers) : InstalledStack(plainBoard(registers)) {}
    explicit InstalledStack(const std::vector<std::string> &boardOptions) : port_(std::to_string(freeLoopbackPort()))
    {
        // www-data passes through to the pages and the socket, and lists nothing
        chmod(dir_.path().c_str(), 0711);
        for (const auto &sub : {"www", "run"})
            std::filesystem::create_directory(dir_.file(sub));
        for (const auto &entry : std::filesystem::directory_iterator(sourceDir() + "/web/www"))
            std::filesystem::copy_file(entry.path(), dir_.file("www/" + entry.path().filename().string()));
        for (const auto &entry : std::filesystem::directory_iterator(dir_.file("www")))
            chmod(entry.path().c_str(), 0644);

        std::vector<std::string> start = {"start"};
        start.insert(start.end(), boardOptions.begin(), boardOptions.end());
        board(start);
        startedBoard_.stack = this;
        const auto env = boardsim({"env"});
        std::string interval = unitValue("regwatch.service", "StartLimitIntervalSec");
        if (!interval.empty() && interval.back() == 's')
            interval.pop_back();
        std::vector<std::string> service = {socketUnit_, "-m", socketUnitValue("SocketMode"), "-b",
                                            unitValue("regwatch.service", "StartLimitBurst"), "-i", interval};
        // only root may give the socket away
        if (rootWithOtherUsers())
            service.insert(service.end(), {"-u", socketUnitValue("SocketUser"), "-g", socketUnitValue("SocketGroup")});
        service.push_back(socketPath());
        // The board's variables for regwatch alone, as systemd gives a service its Environment=.
        service.push_back("/usr/bin/env");
        for (auto &word : boardrun::environmentOf(env.out))
            service.push_back(std::move(word));
        for (const auto &word : targetCommand({binDir() + "/regwatch"}))
            service.push_back(word);
        LaunchOptions unitOptions;
        unitOptions.stdoutFile = unitOptions.stderrFile = journalPath();
        unitOptions.ownProcessGroup = true;
        unitOptions.closeOtherDescriptors = true;
        unit_ = std::make_unique<BackgroundProcess>(service, unitOptions);

        const auto snippet = runProcess({sourceDir() + "/scripts/web-snippet", dir_.file("www"), socketPath()});
        if (snippet.exitStatus != 0)
            throw std::runtime_error("web-snippet: " + snippet.err);
        writeFile(dir_.file("50-daqboard.conf"), snippet.out);
        const auto configured = runProcess(
            {sourceDir() + "/tests/packaging/stock-lighttpd", dir_.file("lighttpd"), port_, dir_.file("50-daqboard.conf")});
        if (configured.exitStatus != 0)
            throw std::runtime_error("stock-lighttpd: " + configured.err);
        LaunchOptions serverOptions;
        serverOptions.stdoutFile = serverOptions.stderrFile = dir_.file("lighttpd.out");
        serverOptions.ownProcessGroup = true;
        serverOptions.closeOtherDescriptors = true;
        lighttpd_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"lighttpd", "-D", "-f", dir_.file("lighttpd/lighttpd.conf")}, serverOptions);

        // Up means the whole chain answers: lighttpd, the socket, regwatch and the board.
        for (int tries = 0;; ++tries) {
            const auto reply = runProcess({"curl", "-fsS", "-o", "/dev/null", "--max-time", "2", url("/status")});
            if (reply.exitStatus == 0)
                break;
            if (tries > 100 * timeoutScale() || !lighttpd_->running())
                throw std::runtime_error("no answer from " + url("/status") + ": " + reply.err + readFile(dir_.file("lighttpd.out")) +
                                         readFile(journalPath()));
            usleep(100000);
        }
    }

    ~InstalledStack() override
    {
        lighttpd_->signal(SIGTERM);
        lighttpd_->wait(std::chrono::seconds(10));
        unit_->signal(SIGTERM);
        unit_->wait(std::chrono::seconds(10));
    }

    std::string url(const std::string &path) const override
    {
        return "http://127.0.0.1:" + port_ + "/daqboard" + path;
    }
    // The server's own root, outside the board's URL space.
    std::string serverUrl(const std::string &path) const { return "http://127.0.0.1:" + port_ + path; }
    void board(const std::vector<std::string> &verbAndArguments) override
    {
        const auto result = boardsim(verbAndArguments);
        if (result.exitStatus != 0)
            throw std::runtime_error("boardsim " + verbAndArguments.front() + " failed: " + result.err);
    }
    std::string boardSocket() const override { return dir_.file("boardsim.socket"); }
    std::string journal() const { return readFile(journalPath()); }
    pid_t lighttpdPid() const { return lighttpd_->pid(); }

private:
    ProcessResult boardsim(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {binDir() + "/boardsim"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.extraEnv = {"BOARDSIM_SOCKET=" + boardSocket()};
        return runProcess(argv, options);
    }
    std::string socketPath() const { return dir_.file("run/regwatch.socket"); }
    std::string journalPath() const { return dir_.file("regwatch.journal"); }

    TempDir dir_;
    std::string port_;
    std::string socketUnit_ = SOCKET_UNIT;
    // Stops the board after the servers, and also when the stack fails to come up (its
    // destructor then never runs).
    struct StartedBoard {
        InstalledStack *stack = nullptr;
        ~StartedBoard()
        {
            if (stack)
                stack->boardsim({"stop"});
        }
    } startedBoard_;
    std::unique_ptr<BackgroundProcess> unit_;
    std::unique_ptr<BackgroundProcess> lighttpd_;
};

}  // namespace

struct PathCase {
    const char *name;
    const char *path;
};

std::ostream &operator<<(std::ostream &os, const PathCase &c) { return os << c.name; }

class StatusOverHttp : public testing::TestWithParam<PathCase> {
protected:
    static void SetUpTestSuite() { stack = new WebStack(presets); }
    static void TearDownTestSuite() { delete stack; }
    static WebStack *stack;
};
WebStack *StatusOverHttp::stack = nullptr;

TEST_P(StatusOverHttp, EveryPathGetsTheDocumentWithTheCrossOriginHeader)
{
    const HttpReply reply = httpGet(stack->url(GetParam().path));
    EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.head.find("\r\nContent-Type: application/json; charset=ISO-8859-1\r\n"), std::string::npos)
        << reply.head;
    EXPECT_NE(reply.head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << reply.head;
    EXPECT_EQ(reply.body, statusDocument(presets));
}

INSTANTIATE_TEST_SUITE_P(Paths, StatusOverHttp,
                         testing::Values(PathCase{"Status", "/status"},
                                         PathCase{"StatusWithOddQuery", "/status?reg=0x7E&a&&b=%20x"},
                                         PathCase{"DeeperPath", "/status/deeper/path"},
                                         PathCase{"TrailingSlashAndEmptyQuery", "/status/?"}),
                         [](const testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

TEST(DashboardFiles, ServedAsStaticFiles)
{
    WebStack stack(std::map<uint32_t, uint16_t>{});
    for (const auto &[path, type] : std::vector<std::pair<std::string, std::string>>{
             {"/", "text/html"}, {"/dashboard.js", "text/javascript"}, {"/dashboard.css", "text/css"},
             {"/registers.json", "application/json"}}) {
        const HttpReply reply = httpGet(stack.url(path));
        EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 200 OK") << path;
        EXPECT_NE(reply.head.find("Content-Type: " + type), std::string::npos) << path << "\n" << reply.head;
        EXPECT_FALSE(reply.body.empty()) << path;
    }
}

TEST(StatusOverHttpLive, ValuesAreReadAtEachRequest)
{
    WebStack stack(presets);
    ASSERT_EQ(httpGet(stack.url("/status")).body, statusDocument(presets));
    auto changed = presets;
    changed[0x7E] = 0xBEEF;
    changed[0x00] = 7;
    stack.poke(0x7E, 0xBEEF);
    stack.poke(0x00, 7);
    EXPECT_EQ(httpGet(stack.url("/status")).body, statusDocument(changed));
}

namespace {

// What the Prometheus client library reads from a scrape: family lines, then one line a sample.
// Debian's interpreter, which python3-prometheus-client installs into (not whichever python3
// comes first on PATH).
std::string parsedMetrics(const std::string &exposition)
{
    ProcessOptions options;
    options.input = exposition;
    const auto result = runProcess({"/usr/bin/python3", "-c", R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    print(family.name, family.type, family.documentation, sep="|")
    for sample in family.samples:
        print(sample.name, sample.labels.get("register", ""), sample.labels.get("address", ""), repr(sample.value), sep="|")
)"},
                                   options);
    if (result.exitStatus != 0)
        throw std::runtime_error("the metrics do not parse: " + result.err);
    return result.out;
}

}  // namespace

TEST(MetricsOverHttp, OneGaugeFamilyWithASamplePerRegister)
{
    WebStack stack(presets);
    for (const std::string path : {"/metrics", "/metrics?name[]=reg_ctrl"}) {
        const HttpReply reply = httpGet(stack.url(path));
        EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_NE(reply.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos)
            << reply.head;
        std::string expected = "fpga_status_register|gauge|FPGA status register, read over the bus for this scrape.\n";
        for (const auto &[name, offset] : documentOrder) {
            char address[8];
            std::snprintf(address, sizeof address, "0x%02X", offset);
            expected += "fpga_status_register|" + name + "|" + address + "|" + std::to_string(presets.at(offset)) + ".0\n";
        }
        // The stack gives regwatch a runtime directory, as its unit does on a board.
        expected += "daqboard_register_read_failures|counter|Register reads that failed, each ending the regwatch that made it.\n"
                    "daqboard_register_read_failures_total|||0.0\n";
        EXPECT_EQ(parsedMetrics(reply.body), expected) << path;
    }
    EXPECT_EQ(httpGet(stack.url("/status")).body, statusDocument(presets)) << "the document changed beside /metrics";
}

// A register read that fails ends regwatch before the first byte of its answer: the web server
// answers with an error of its own, and regwatch's reason is in the run directory's log.
TEST(StatusPathFailure, ReadFailureIsAServerErrorWithTheReasonInTheLog)
{
    WebStack stack(presets);
    ASSERT_EQ(httpGet(stack.url("/status")).body, statusDocument(presets));
    stack.board({"stop"});
    const HttpReply reply = httpGet(stack.url("/status"));
    EXPECT_EQ(reply.head.substr(0, 10), "HTTP/1.1 5") << reply.head;
    EXPECT_EQ(reply.body.find("{\n"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("reg_"), std::string::npos) << reply.body;
    EXPECT_NE(readFile(stack.runFile("regwatch.log")).find("### ERROR ### smc_rd16 error! Internal program error!\n"),
              std::string::npos);
    // ... and counted, for the next regwatch's metrics.
    auto start = plainBoard(presets);
    start.insert(start.begin(), "start");
    stack.board(start);
    // lighttpd holds off a backend that kept ending for a few seconds; those regwatch processes
    // could not open the bus at all, which is no failed read.
    std::string metrics;
    for (int tries = 0; tries < 150 && metrics.find("\nfpga_status_register{") == std::string::npos; ++tries) {
        usleep(100000);
        metrics = httpGet(stack.url("/metrics")).body;
    }
    EXPECT_NE(metrics.find("\ndaqboard_register_read_failures_total 1\n"), std::string::npos) << metrics;
}

// ---------------------------------------------------------------------------------------
// web-stack run as root where another user could have been first: a run directory, a link in
// its place or a pid file naming a process of theirs is refused, and nothing of theirs is
// written to or signalled.

namespace {

constexpr uid_t kNobody = 65534;

// Runs `body` as the user nobody, in a forked copy of the test that gives up root first; its
// exit status (125: it could not become nobody).
int asNobody(const std::function<int()> &body)
{
    BackgroundProcess other([&body] {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            return 125;
        return body();
    });
    return other.wait();
}

// The start time of a process, as /proc shows it (with the pid, it names the process for good).
std::string startTime(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
    std::string field;
    for (int i = 0; i < 20; ++i)
        fields >> field;
    return field;
}

struct PlantedRunCase {
    std::string name;
    // base (everyone may pass through; base/shared is as /tmp) and the process to protect
    std::function<void(const std::string &base, pid_t victim)> plant;
    std::string verb;
    int exitStatus;
    std::string message;  // part of what it says on standard error ("" : nothing)
    std::function<void(const std::string &base)> unchanged;
    std::string runDir = "shared/run";  // under base
};

std::ostream &operator<<(std::ostream &os, const PlantedRunCase &c) { return os << c.name; }

void sharedTmp(const std::string &base)
{
    ASSERT_EQ(mkdir((base + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(chmod((base + "/shared").c_str(), 01777), 0);
}

// nobody's run directory, a pid file in it naming the victim, its start time beside it.
void theirRunDirectory(const std::string &base, pid_t victim)
{
    sharedTmp(base);
    const std::string run = base + "/shared/run", started = startTime(victim);
    ASSERT_EQ(asNobody([&] {
                  if (mkdir(run.c_str(), 0700) != 0)
                      return 1;
                  writeFile(run + "/lighttpd.pid", std::to_string(victim) + "\n");
                  writeFile(run + "/lighttpd.started", started + "\n");
                  return 0;
              }),
              0);
}

void linkToTarget(const std::string &base, pid_t)
{
    sharedTmp(base);
    ASSERT_EQ(mkdir((base + "/target").c_str(), 0755), 0);
    ASSERT_EQ(asNobody([&] { return symlink((base + "/target").c_str(), (base + "/shared/run").c_str()); }), 0);
}

std::vector<std::string> namesIn(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void theirRunDirectoryKept(const std::string &base)
{
    EXPECT_EQ(namesIn(base + "/shared/run"), (std::vector<std::string>{"lighttpd.pid", "lighttpd.started"}));
}

void targetEmpty(const std::string &base)
{
    EXPECT_TRUE(std::filesystem::is_empty(base + "/target"));
}

class PlantedRun : public testing::TestWithParam<PlantedRunCase> {};

TEST_P(PlantedRun, RefusedAndNothingOfTheirsTouched)
{
    const auto &c = GetParam();
    TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    if (asNobody([] { return 0; }) != 0)
        GTEST_SKIP() << "needs root, in a user namespace that maps another user, to act as that user";
    BackgroundProcess victim({"sleep", "120"});
    c.plant(base.path(), victim.pid());

    ProcessOptions options;
    options.extraEnv = {"BUILD_DIR=" + binDir() + "/..", "WEB_STACK_DIR=" + base.file(c.runDir)};
    const auto result = runProcess({sourceDir() + "/scripts/web-stack", c.verb, std::to_string(freeLoopbackPort())},
                                   options);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    if (c.message.empty())
        EXPECT_EQ(result.err, "");
    else
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_TRUE(victim.running()) << "web-stack signalled a process it did not start";
    c.unchanged(base.path());
}

INSTANTIATE_TEST_SUITE_P(
    WebStack, PlantedRun,
    testing::Values(
        PlantedRunCase{"their_run_directory_stop", theirRunDirectory, "stop", 1, "is not ours and private",
                       theirRunDirectoryKept},
        PlantedRunCase{"their_run_directory_start", theirRunDirectory, "start", 1, "is not ours and private",
                       theirRunDirectoryKept},
        PlantedRunCase{"link_in_its_place_stop", linkToTarget, "stop", 1, "is not a directory of ours", targetEmpty},
        PlantedRunCase{"link_in_its_place_start", linkToTarget, "start", 1, "is not a directory of ours",
                       targetEmpty},
        // Our own run directory, but its pid file names a process that is not the lighttpd
        // we started (a pid used again, or a file put there by hand): left alone.
        PlantedRunCase{"pid_file_naming_another_process",
                       [](const std::string &base, pid_t victim) {
                           sharedTmp(base);
                           const std::string run = base + "/shared/run";
                           ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
                           writeFile(run + "/lighttpd.pid", std::to_string(victim) + "\n");
                           writeFile(run + "/lighttpd.started", startTime(victim) + "\n");
                       },
                       "stop", 0, "",
                       [](const std::string &base) { EXPECT_FALSE(std::filesystem::exists(base + "/shared/run")); }},
        PlantedRunCase{"parent_writable_by_others_start",
                       [](const std::string &base, pid_t) {
                           ASSERT_EQ(mkdir((base + "/shared").c_str(), 0755), 0);
                           ASSERT_EQ(chmod((base + "/shared").c_str(), 0777), 0);
                       },
                       "start", 1, "/shared, above the run directory, is writable by others",
                       [](const std::string &base) { EXPECT_FALSE(std::filesystem::exists(base + "/shared/run")); }},
        // Their link on the way could be pointed elsewhere once the directory is checked.
        PlantedRunCase{"link_of_another_user_above_start",
                       [](const std::string &base, pid_t) {
                           sharedTmp(base);
                           ASSERT_EQ(mkdir((base + "/target").c_str(), 0755), 0);
                           ASSERT_EQ(asNobody([&] {
                                         return symlink((base + "/target").c_str(), (base + "/shared/up").c_str());
                                     }),
                                     0);
                       },
                       "start", 1, "/shared/up, above the run directory, is a link of another user", targetEmpty,
                       "shared/up/run"}),
    [](const testing::TestParamInfo<PlantedRunCase> &info) { return info.param.name; });

}  // namespace

namespace {

struct DashboardRow {
    std::string name, dec, hex, bits, flipped;
    bool changed = false;
};

// What the page shows, row by row; `flipped` marks outlined bits with '^'.
std::vector<DashboardRow> dashboardRows(Browser &browser)
{
    const auto rows = nlohmann::json::parse(browser.evaluate(R"(JSON.stringify(
        [...document.querySelectorAll('#registers tbody tr')].map(row => ({
            name: row.dataset.register, dec: row.cells[1].textContent, hex: row.cells[2].textContent,
            bits: row.cells[3].textContent, changed: row.classList.contains('changed'),
            flipped: [...row.cells[3].children].map(bit => bit.classList.contains('flipped') ? '^' : '.').join('')}))))")
                                                .get<std::string>());
    std::vector<DashboardRow> out;
    for (const auto &row : rows)
        out.push_back({row["name"], row["dec"], row["hex"], row["bits"], row["flipped"], row["changed"]});
    return out;
}

std::string bits16(uint16_t value)
{
    std::string text;
    for (int bit = 15; bit >= 0; --bit)
        text += (value >> bit) & 1 ? '1' : '0';
    return text;
}

void expectShows(const std::vector<DashboardRow> &rows, const std::map<uint32_t, uint16_t> &registers)
{
    ASSERT_EQ(rows.size(), documentOrder.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto &[name, offset] = documentOrder[i];
        const uint16_t value = registers.count(offset) ? registers.at(offset) : 0;
        EXPECT_EQ(rows[i].name, name);
        EXPECT_EQ(rows[i].dec, std::to_string(value)) << name;
        EXPECT_EQ(rows[i].hex, hex16(value)) << name;
        EXPECT_EQ(rows[i].bits, bits16(value)) << name;
    }
}

const std::string serviceLive = "document.getElementById('service-state').className === 'ok'";
const std::string serviceDown = "document.getElementById('service-state').className === 'down'";

std::string artifact(const std::string &name)
{
    return std::string(WEB_ARTIFACT_DIR) + "/" + name;
}

std::string hostName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

std::string textOf(Browser &browser, const std::string &selector)
{
    return browser.evaluate("document.querySelector('" + selector + "').textContent").get<std::string>();
}

// Where a stack serves the dashboard: the test stack at the root, lighttpd starting regwatch;
// the board's layout under /daqboard/, systemd's units starting it.
struct Layout {
    const char *name;
    std::function<std::unique_ptr<Stack>(const std::vector<std::string> &boardOptions)> start;
};

void PrintTo(const Layout &layout, std::ostream *out)
{
    *out << layout.name;
}

const auto layouts = testing::Values(
    Layout{"TestStack", [](const std::vector<std::string> &options) { return std::make_unique<WebStack>(options); }},
    Layout{"Board", [](const std::vector<std::string> &options) { return std::make_unique<InstalledStack>(options); }});

std::string layoutName(const testing::TestParamInfo<Layout> &info)
{
    return info.param.name;
}

class DashboardTest : public testing::TestWithParam<Layout> {
protected:
    std::unique_ptr<Stack> started{GetParam().start(plainBoard(presets))};
    Stack &stack{*started};
    TempDir profile;
    Browser browser{profile.path(), stack.url("/")};
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Layouts, DashboardTest, layouts, layoutName);

TEST_P(DashboardTest, ShowsEveryRegisterWithItsMeaningUnitAndNamedBits)
{
    ASSERT_TRUE(browser.waitUntil(serviceLive, 10000));
    const auto rows = dashboardRows(browser);
    expectShows(rows, presets);
    for (const auto &row : rows)
        EXPECT_FALSE(row.changed) << row.name;

    EXPECT_EQ(textOf(browser, "tr[data-register=reg_phvrb] .title"), "High voltage");
    EXPECT_EQ(textOf(browser, "tr[data-register=reg_phvrb] .reading"), "255 ADC counts");
    EXPECT_EQ(textOf(browser, "tr[data-register=reg_trgrt] .reading"), "4660 Hz");
    EXPECT_EQ(browser.evaluate("document.querySelector('tr[data-register=reg_trgrt] td').title"),
              "Measured trigger rate (0 while the run bit is clear)");
    // The run bit of reg_ctrl (0 here) is named and shown clear; of the trigger channel mask
    // (0x7FFF) the set channels are listed.
    EXPECT_EQ(textOf(browser, "tr[data-register=reg_ctrl] .reading"), "run");
    EXPECT_EQ(browser.evaluate("document.querySelector('tr[data-register=reg_ctrl] .flag').className"), "flag");
    EXPECT_EQ(textOf(browser, "tr[data-register=reg_trg_ch] .reading"),
              "ch0ch1ch2ch3ch4ch5ch6ch7ch8ch9ch10ch11ch12ch13ch14");
    EXPECT_EQ(browser.evaluate("document.querySelector('tr[data-register=reg_ctrl] .bits span:last-child').title"),
              "bit 0: run (trigger generator and acquisition running)");

    // The header: the board's host name and the time with date, 24-hour ISO form.
    EXPECT_EQ(textOf(browser, "#board-host"), hostName());
    EXPECT_TRUE(browser.waitUntil(R"(/^\d{4}-\d\d-\d\d [0-2]\d:[0-5]\d:[0-5]\d$/.test(document.getElementById('clock').textContent))",
                                  2000))
        << textOf(browser, "#clock");
    browser.screenshot(artifact("dashboard-" + std::string(GetParam().name) + ".png"));
}

TEST_P(DashboardTest, MarksAChangeOnlyWhereTheRegisterIsNotMeantToMove)
{
    ASSERT_TRUE(browser.waitUntil(serviceLive, 10000));
    auto changed = presets;
    changed[0x04] = 0x0101;  // reg_dthr, was 0x0001: bit 8 flips
    changed[0x14] = 0x1334;  // reg_trgrt, a measurement that moves by design
    // One poke for both, so that no poll sees one change without the other.
    stack.board({"poke", hex16(0x04) + "=" + hex16(0x0101), hex16(0x14) + "=" + hex16(0x1334)});
    ASSERT_TRUE(browser.waitUntil(
        "document.querySelector('tr[data-register=reg_trgrt] .dec').textContent === '4916' && "
        "document.querySelector('tr[data-register=reg_dthr] .dec').textContent === '257'", 5000));

    const auto rows = dashboardRows(browser);
    expectShows(rows, changed);
    for (const auto &row : rows) {
        EXPECT_EQ(row.changed, row.name == "reg_dthr") << row.name;
        EXPECT_EQ(row.flipped, row.name == "reg_dthr" ? ".......^........" : "................") << row.name;
    }
    EXPECT_EQ(browser.evaluate("document.querySelector('tr[data-register=reg_dthr]').title"), "was 1 (0x0001)");
    browser.screenshot(artifact("dashboard-change-" + std::string(GetParam().name) + ".png"));

    EXPECT_TRUE(browser.waitUntil("!document.querySelector('tr.changed')", 5000))
        << "the mark stays after a poll without change";
}

namespace {

// Number of points of a register's trend line (0: no plot for it).
const std::string trendPoints = R"((name) => {
    const line = document.querySelector(`#trend-plots figure[data-register=${name}] polyline`);
    return line ? line.getAttribute('points').trim().split(' ').length : 0; })";

int rateShown(Browser &browser, const std::string &name)
{
    const std::string text = textOf(browser, "tr[data-register=" + name + "] .rate");
    return text.empty() ? -1 : std::stoi(text);
}

}  // namespace

// The acquisition design moves its pointers, trigger rate and high-voltage read-back on its own.
TEST(DashboardOnTheAcquisitionDesign, RatesAndTrendsWithoutChangeMarks)
{
    WebStack stack(std::vector<std::string>{"--design", "acquisition"});
    TempDir profile;
    Browser browser(profile.path(), stack.url("/"));
    ASSERT_TRUE(browser.waitUntil(serviceLive, 10000));
    ASSERT_TRUE(browser.waitUntil("(" + trendPoints + ")('reg_phvrb') >= 4 && (" + trendPoints + ")('reg_trgrt') >= 4",
                                  15000))
        << "no trend of the high voltage and the trigger rate";
    EXPECT_EQ(browser.evaluate("(" + trendPoints + ")('reg_dthr')"), 0) << "plotted without being chosen";

    // 100 triggers a second: 4 bytes an event in each timestamp buffer, 9 serialiser words. The
    // page times the polls by its own clock, so a busy machine blurs the figure a little.
    for (const auto &[name, perSecond] : std::vector<std::pair<std::string, int>>{
             {"reg_tstmp0addr", 400}, {"reg_tstmp2addr", 400}, {"reg_serdes_ptr_addr", 900}}) {
        const int shown = rateShown(browser, name);
        EXPECT_NEAR(shown, perSecond, perSecond * 3 / 10) << name;
    }
    EXPECT_EQ(rateShown(browser, "reg_dthr"), -1) << "a rate for a register that is no counter";
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('tr.changed').length"), 0);
    EXPECT_EQ(textOf(browser, "tr[data-register=reg_trgrt] .reading"), "100 Hz");

    // The trigger generator set to 200 Hz: the measured rate and the pointers follow.
    stack.poke(0x12, 200);
    EXPECT_TRUE(browser.waitUntil(
        "document.querySelector('tr[data-register=reg_trgrt] .dec').textContent === '200' && "
        "Math.abs(parseInt(document.querySelector('tr[data-register=reg_tstmp0addr] .rate').textContent) - 800) < 240",
        6000))
        << textOf(browser, "tr[data-register=reg_tstmp0addr] .rate");
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('tr.changed')].every(row => row.dataset.register === "
                               "'reg_trgrt_ctrl')"),
              true)
        << "a register that moves by design is marked";

    // A register chosen by hand joins the plot with what the page has kept.
    browser.evaluate("document.querySelector('tr[data-register=reg_serdes_ptr_addr] input').click()");
    EXPECT_GE(browser.evaluate("(" + trendPoints + ")('reg_serdes_ptr_addr')").get<int>(), 4);
    browser.screenshot(artifact("dashboard-acquisition.png"));
}

struct BoardState {
    const char *name;
    std::vector<std::string> options;
    const char *stateClass;
    const char *bannerStart;
};

void PrintTo(const BoardState &state, std::ostream *out)
{
    *out << state.name;
}

class DashboardBoardState : public testing::TestWithParam<BoardState> {};

TEST_P(DashboardBoardState, Banner)
{
    WebStack stack(GetParam().options);
    TempDir profile;
    Browser browser(profile.path(), stack.url("/"));
    ASSERT_TRUE(browser.waitUntil(
        "document.getElementById('service-state').className === '" + std::string(GetParam().stateClass) + "'", 10000))
        << textOf(browser, "#service-state");
    EXPECT_EQ(textOf(browser, "#service-state").rfind(GetParam().bannerStart, 0), 0u) << textOf(browser, "#service-state");
    browser.screenshot(artifact("dashboard-" + std::string(GetParam().name) + ".png"));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, DashboardBoardState,
    // The acquisition design: DashboardOnTheAcquisitionDesign.
    testing::Values(BoardState{"crate", {"--design", "crate"}, "ok", "Live, updated "},
                    BoardState{"unconfigured", {"--unconfigured"}, "unconfigured",
                               "FPGA not configured: every register reads 0xFFFF"}),
    [](const testing::TestParamInfo<BoardState> &info) { return std::string(info.param.name); });

struct Outage {
    const char *name;
    const char *part;    // which part the banner names
    const char *saying;  // part of the banner's text
};

void PrintTo(const Outage &outage, std::ostream *out)
{
    *out << outage.name;
}

// The outages of the test stack, whose web server and regwatch the test stops and starts.
class DashboardOutageTest : public testing::TestWithParam<Outage> {
protected:
    WebStack stack{presets};
    TempDir profile;
    Browser browser{profile.path(), stack.url("/")};
};

TEST_P(DashboardOutageTest, SaysWhichPartIsDownAndRecovers)
{
    ASSERT_TRUE(browser.waitUntil(serviceLive, 10000));
    const std::string outage = GetParam().name;
    pid_t frozen = -1;
    if (outage == "WebServerStopped") {
        stack.stop();
    } else if (outage == "ServiceFrozen") {
        frozen = stack.regwatchPid();
        kill(frozen, SIGSTOP);
    } else {
        stack.board({"stop"});
    }
    const bool shownDown = browser.waitUntil(
        serviceDown + " && document.getElementById('service-state').dataset.part === '" + GetParam().part + "'", 10000);
    const auto text = textOf(browser, "#service-state");
    const auto rows = dashboardRows(browser);
    const bool stale = browser.evaluate("document.getElementById('registers').classList.contains('stale')") == true;
    browser.screenshot(artifact("dashboard-down-" + std::string(GetParam().part) + ".png"));

    auto after = presets;
    after[0x00] = 0x00A5;
    if (outage == "WebServerStopped")
        stack.start(after);
    else if (outage == "ServiceFrozen")
        kill(frozen, SIGCONT);
    else
        stack.board([&] {
            auto verb = plainBoard(after);
            verb.insert(verb.begin(), "start");
            return verb;
        }());

    ASSERT_TRUE(shownDown) << text;
    EXPECT_NE(text.find(GetParam().saying), std::string::npos) << text;
    EXPECT_TRUE(stale) << "the last values are not marked stale";
    expectShows(rows, presets);  // the last values stay on the page

    ASSERT_TRUE(browser.waitUntil(serviceLive, 15000)) << "never shown as answering again";
    ASSERT_TRUE(browser.waitUntil("!document.getElementById('registers').classList.contains('stale')", 1000));
    if (outage != "ServiceFrozen") {
        ASSERT_TRUE(browser.waitUntil(
            "document.querySelector('tr[data-register=reg_ctrl] .dec').textContent === '" +
                std::to_string(after[0x00]) + "'", 5000));
        expectShows(dashboardRows(browser), after);
    } else {
        expectShows(dashboardRows(browser), presets);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outages, DashboardOutageTest,
    testing::Values(Outage{"WebServerStopped", "web-server", "web server unreachable"},
                    Outage{"ServiceFrozen", "status-service", "status service not answering"},
                    Outage{"BusDeviceMissing", "bus-device", "the bus device is missing"}),
    [](const testing::TestParamInfo<Outage> &info) { return std::string(info.param.name); });

namespace {

// Every sample of a scrape as the Prometheus client library reads it: name, labels in order,
// value.
std::string parsedSamples(const std::string &exposition)
{
    ProcessOptions options;
    options.input = exposition;
    const auto result = runProcess({"/usr/bin/python3", "-c", R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    for sample in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
        print(sample.name, labels, repr(sample.value), sep="|")
)"},
                                   options);
    if (result.exitStatus != 0)
        throw std::runtime_error("the metrics do not parse: " + result.err);
    return result.out;
}

}  // namespace

// A load on the stack's board, by bitload attached to it as an operator's shell would be:
// /metrics names the firmware, when it came and that the FPGA took it, the status document
// stays as it was, and the dashboard shows it in one line.
class FirmwareOverHttp : public testing::TestWithParam<Layout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, FirmwareOverHttp, layouts, layoutName);

TEST_P(FirmwareOverHttp, MetricsAndDashboardNameTheLoadedFirmware)
{
    const auto started = GetParam().start({"--design", "crate"});
    Stack &stack = *started;
    TempDir profile;
    Browser browser(profile.path(), stack.url("/"));
    ASSERT_TRUE(browser.waitUntil("document.getElementById('firmware').className === 'none'", 10000))
        << textOf(browser, "#firmware");
    EXPECT_EQ(textOf(browser, "#firmware"), "Firmware: no load recorded since power-up");
    const std::string unloaded = parsedSamples(httpGet(stack.url("/metrics")).body);
    EXPECT_EQ(unloaded.find("daqboard_f"), std::string::npos) << "no firmware families without a record: " << unloaded;
    const std::string document = httpGet(stack.url("/status")).body;

    const std::string design = std::filesystem::canonical(sourceDir() + "/sim/board/designs/crate.rbf").string();
    ProcessOptions attached;
    attached.extraEnv = {"BOARDSIM_SOCKET=" + stack.boardSocket()};
    const std::time_t before = std::time(nullptr);
    const auto load = runProcess({"/bin/sh", "-c", "eval \"$(\"$0\" env)\" && exec \"$1\" -f \"$2\"",
                                  binDir() + "/boardsim", binDir() + "/bitload", design},
                                 attached);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(load.exitStatus, 0) << load.out << load.err;

    const std::string samples = parsedSamples(httpGet(stack.url("/metrics")).body);
    const std::string sha256 = testsupport::sha256Hex(readFile(design));
    EXPECT_NE(samples.find("daqboard_fpga_configured||1.0\n"), std::string::npos) << samples;
    EXPECT_NE(samples.find("daqboard_firmware_info|path=" + design + ",sha256=" + sha256 + "|1.0\n"), std::string::npos)
        << samples;
    EXPECT_NE(samples.find("daqboard_firmware_size_bytes||" + std::to_string(readFile(design).size()) + ".0\n"),
              std::string::npos)
        << samples;
    std::smatch loaded;
    ASSERT_TRUE(std::regex_search(samples, loaded, std::regex(R"(daqboard_firmware_loaded_timestamp_seconds\|\|(\d+)\.0\n)")))
        << samples;
    EXPECT_GE(std::stoll(loaded[1]), before);
    EXPECT_LE(std::stoll(loaded[1]), after);
    EXPECT_EQ(httpGet(stack.url("/status")).body, document) << "the status document must not carry the firmware";

    ASSERT_TRUE(browser.waitUntil("document.getElementById('firmware').className === 'configured'", 10000))
        << textOf(browser, "#firmware");
    EXPECT_TRUE(std::regex_match(textOf(browser, "#firmware"),
                                 std::regex(R"(crate\.rbf, loaded [0-2]\d:[0-5]\d:[0-5]\d, configured)")))
        << textOf(browser, "#firmware");
    EXPECT_EQ(browser.evaluate("document.getElementById('firmware').title"), design + "\nSHA-256 " + sha256);
    browser.screenshot(artifact("dashboard-firmware-" + std::string(GetParam().name) + ".png"));
}

// ---------------------------------------------------------------------------------------
// The board's layout by itself: Debian's lighttpd.conf with the snippet, regwatch behind the
// socket as its units run it.

namespace {

enum class Body { Document, Metrics, Page, Any };

struct UrlCase {
    const char *name;
    const char *path;  // on the server, from its root
    int status;
    const char *contentType;  // start of the Content-Type header; "" for any
    Body body;
    std::string header = {};  // a header line the answer must carry; empty for none
};

void PrintTo(const UrlCase &c, std::ostream *out)
{
    *out << c.name;
}

std::string headerLine(const std::string &head, const std::string &name)
{
    const size_t start = head.find("\r\n" + name + ": ");
    return start == std::string::npos ? "" : head.substr(start + 2, head.find("\r\n", start + 2) - start - 2);
}

std::string expectedRegisterFamily()
{
    std::string expected = "fpga_status_register|gauge|FPGA status register, read over the bus for this scrape.\n";
    for (const auto &[name, offset] : documentOrder) {
        char address[8];
        std::snprintf(address, sizeof address, "0x%02X", offset);
        expected += "fpga_status_register|" + name + "|" + address + "|" + std::to_string(presets.at(offset)) + ".0\n";
    }
    return expected;
}

}  // namespace

class BoardLayoutUrls : public testing::TestWithParam<UrlCase> {
protected:
    static void SetUpTestSuite() { stack = new InstalledStack(presets); }
    static void TearDownTestSuite() { delete stack; }
    static InstalledStack *stack;
};
InstalledStack *BoardLayoutUrls::stack = nullptr;

TEST_P(BoardLayoutUrls, Answer)
{
    const UrlCase &c = GetParam();
    const HttpReply reply = httpGet(stack->serverUrl(c.path));
    EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")).substr(9, 3), std::to_string(c.status)) << reply.head;
    if (*c.contentType) {
        EXPECT_EQ(headerLine(reply.head, "Content-Type").rfind(std::string("Content-Type: ") + c.contentType, 0), 0u)
            << reply.head;
    }
    if (!c.header.empty()) {
        EXPECT_NE(reply.head.find("\r\n" + c.header + "\r\n"), std::string::npos) << reply.head;
    }
    switch (c.body) {
    case Body::Document:
        EXPECT_EQ(reply.body, statusDocument(presets));
        break;
    case Body::Metrics:
        EXPECT_EQ(parsedMetrics(reply.body), expectedRegisterFamily());
        break;
    case Body::Page:
        EXPECT_NE(reply.body.find("<script src=\"dashboard.js\""), std::string::npos) << reply.body;
        break;
    case Body::Any:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Prefix, BoardLayoutUrls,
    testing::Values(
        UrlCase{"Status", "/daqboard/status", 200, "application/json; charset=ISO-8859-1", Body::Document,
                "Access-Control-Allow-Origin: *"},
        UrlCase{"StatusDeeperWithQuery", "/daqboard/status/deeper/path?reg=0x7E&a", 200, "application/json", Body::Document},
        UrlCase{"MetricsBelowStatus", "/daqboard/status/metrics", 200, "application/json", Body::Document},
        UrlCase{"Metrics", "/daqboard/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", Body::Metrics},
        UrlCase{"MetricsWithQuery", "/daqboard/metrics?name[]=reg_ctrl", 200, "text/plain; version=0.0.4", Body::Metrics},
        UrlCase{"MetricsWithLongerName", "/daqboard/metricsx", 200, "application/json", Body::Document},
        UrlCase{"Page", "/daqboard/", 200, "text/html", Body::Page},
        UrlCase{"PageByName", "/daqboard/index.html", 200, "text/html", Body::Page},
        UrlCase{"Script", "/daqboard/dashboard.js", 200, "text/javascript", Body::Any},
        UrlCase{"Style", "/daqboard/dashboard.css", 200, "text/css", Body::Any},
        // with the board's name for the page's header
        UrlCase{"RegisterDescription", "/daqboard/registers.json", 200, "application/json", Body::Any,
                "X-Board-Host: " + hostName()},
        // Without the slash the page's relative addresses would leave the prefix.
        UrlCase{"PrefixWithoutSlash", "/daqboard", 301, "", Body::Any, "Location: /daqboard/"},
        UrlCase{"PrefixWithoutSlashWithQuery", "/daqboard?x=1", 301, "", Body::Any, "Location: /daqboard/?x=1"},
        // The snippet adds its URL space and nothing else: the rest is the server's.
        UrlCase{"StatusAtTheRoot", "/status", 404, "", Body::Any},
        UrlCase{"MetricsAtTheRoot", "/metrics", 404, "", Body::Any},
        UrlCase{"PagesOfAnotherPrefix", "/daqboardx/index.html", 404, "", Body::Any}),
    [](const testing::TestParamInfo<UrlCase> &info) { return std::string(info.param.name); });

// Started by root, lighttpd is www-data, as on a board: it reaches regwatch only because the
// socket unit's owner, group and mode let it.
TEST(BoardLayout, WebServerAsItsOwnUserReachesTheSocket)
{
    if (!rootWithOtherUsers())
        GTEST_SKIP() << "lighttpd keeps the user who starts it unless that is root, with other users to become";
    InstalledStack stack(presets);
    EXPECT_EQ(httpGet(stack.url("/status")).body, statusDocument(presets));
    struct stat process {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(stack.lighttpdPid())).c_str(), &process), 0);
    const group *webGroup = getgrnam(socketUnitValue("SocketGroup").c_str());
    ASSERT_NE(webGroup, nullptr);
    EXPECT_NE(process.st_uid, 0u) << "lighttpd did not drop root";
    EXPECT_EQ(process.st_gid, webGroup->gr_gid) << "lighttpd is not of the socket's group";
}

// A failed read ends regwatch before its answer: lighttpd answers with an error of its own, the
// reason is in the journal. The socket stays, and the next connection after the board is back
// starts a regwatch that answers, with no one restarting anything by hand.
TEST(BoardLayout, ReadFailureIsAServerErrorAndTheNextConnectionStartsRegwatchAgain)
{
    InstalledStack stack(presets);
    ASSERT_EQ(httpGet(stack.url("/status")).body, statusDocument(presets));
    stack.board({"stop"});
    const HttpReply failed = httpGet(stack.url("/status"));
    EXPECT_EQ(failed.head.substr(0, 10), "HTTP/1.1 5") << failed.head;
    EXPECT_EQ(failed.body.find("reg_"), std::string::npos) << failed.body;
    EXPECT_NE(stack.journal().find("### ERROR ### smc_rd16 error! Internal program error!\n"), std::string::npos)
        << stack.journal();

    auto start = plainBoard(presets);
    start.insert(start.begin(), "start");
    stack.board(start);
    const HttpReply again = httpGet(stack.url("/status"));
    EXPECT_EQ(again.head.substr(0, again.head.find("\r\n")), "HTTP/1.1 200 OK") << again.head << stack.journal();
    EXPECT_EQ(again.body, statusDocument(presets));
}

// The bus device gone under a running regwatch: the read fails, and every regwatch started after
// it ends before it takes the connection. The start limit ends that loop with the socket, and
// lighttpd answers 503, which the dashboard takes for the missing device.
TEST(BoardLayout, MissingBusDeviceEndsInServiceUnavailable)
{
    InstalledStack stack(presets);
    ASSERT_EQ(httpGet(stack.url("/status")).body, statusDocument(presets));
    stack.board({"stop"});
    std::string statuses;
    for (int request = 0; request < 5 && statuses.find("503") == std::string::npos; ++request) {
        const HttpReply reply = httpGet(stack.url("/status"));
        statuses += reply.head.substr(9, 3) + " ";
    }
    EXPECT_NE(statuses.find("503"), std::string::npos) << statuses << "\n" << stack.journal();
    EXPECT_NE(stack.journal().find("cannot open bus driver!"), std::string::npos) << stack.journal();
    EXPECT_NE(stack.journal().find("start request repeated too quickly"), std::string::npos) << stack.journal();
}
