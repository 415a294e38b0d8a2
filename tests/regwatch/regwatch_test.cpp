// SPDX-License-Identifier: MIT
// The status service as the web server sees it: started with a listening socket on descriptor 0,
// asked over FastCGI, stopped with a signal.
#include "background_process.hpp"
#include "board_run.hpp"
#include "fastcgi_client.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;
using regwatchtest::FastcgiClient;
using regwatchtest::FastcgiResponse;

namespace {

// A Unix listening socket in a temporary directory, as the web server hands regwatch.
class Listener {
public:
    Listener() : path_(dir_.file("regwatch.socket"))
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("cannot set up the listening socket");
    }
    ~Listener() { close(fd_); }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

// regwatch with the given descriptor as its standard input, output and error kept in files.
class Service {
public:
    Service(int stdinFd, const std::vector<std::string> &extraEnv, const TempDir &dir)
        : outPath_(dir.file("regwatch.out")), errPath_(dir.file("regwatch.err")),
          process_({binDir() + "/regwatch"}, launchOptions(stdinFd, extraEnv))
    {
    }

    // Exit status (128 + signal if killed), or -1 if still running after timeoutMs.
    int wait(int timeoutMs = 10000) { return process_.wait(std::chrono::milliseconds(timeoutMs)).value_or(-1); }

    void signal(int sig) { process_.signal(sig); }
    pid_t pid() const { return process_.pid(); }
    std::string out() const { return readFile(outPath_); }
    std::string err() const { return readFile(errPath_); }

private:
    LaunchOptions launchOptions(int stdinFd, const std::vector<std::string> &extraEnv) const
    {
        LaunchOptions options;
        options.extraEnv = extraEnv;
        options.descriptors = {{0, stdinFd}};
        options.stdoutFile = outPath_;
        options.stderrFile = errPath_;
        // Only what the web server would hand over: descriptors 0 to 2.
        options.closeOtherDescriptors = true;
        return options;
    }

    std::string outPath_, errPath_;
    BackgroundProcess process_;
};

// The eleven registers: offset and the exact text written before each value, in output order.
struct StatusRegister {
    uint32_t offset;
    const char *key;
};
constexpr std::array<StatusRegister, 11> documentOrder{{
    {0x00, "reg_ctrl: "},
    {0x04, "reg_dthr: "},
    {0x0A, "reg_phvrb: "},
    {0x12, "reg_trgrt_ctrl: "},
    {0x14, "reg_trgrt: "},
    {0x16, "reg_trg_ch: "},
    {0x0C, "reg_tstmp0addr: "},
    {0x0E, "reg_tstmp1addr: "},
    {0x10, "reg_tstmp2addr: "},
    {0x28, "reg_serdes_ptr_addr: "},
    {0x7E, "reg_serdes_addr: "},
}};

const std::string expectedHeader =
    "Content-Type: application/json; charset=ISO-8859-1\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n";

std::string expectedBody(const std::map<uint32_t, uint16_t> &registers)
{
    std::string body = "{\n";
    for (const auto &reg : documentOrder) {
        const auto it = registers.find(reg.offset);
        body += reg.key + std::to_string(it == registers.end() ? 0 : it->second) + ",\n";
    }
    return body + "}\n";
}

}  // namespace

namespace {

std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// A virtual board of the test's own (boardsim start), registers preset before regwatch starts.
class VirtualBoard {
public:
    explicit VirtualBoard(const std::map<uint32_t, uint16_t> &registers)
    {
        // Plain registers: what is preset is what every read answers.
        std::vector<std::string> start = {"start", "--design", "plain"};
        for (const auto &[offset, value] : registers) {
            start.push_back("--set");
            start.push_back(hex(offset, 1) + "=" + hex(value, 1));
        }
        const auto started = boardsim(start);
        if (started.exitStatus != 0)
            throw std::runtime_error("boardsim start failed: " + started.err);
        for (auto &word : boardrun::environmentOf(boardsim({"env"}).out))
            env_.push_back(std::move(word));
    }
    ~VirtualBoard() { stop(); }
    void stop() { boardsim({"stop"}); }

    const std::vector<std::string> &env() const { return env_; }

    void poke(uint32_t offset, uint16_t value) { boardsim({"poke", hex(offset, 1) + "=" + hex(value, 1)}); }

    // Bus cycles the hardware saw since the last call.
    std::vector<std::string> busCycles()
    {
        std::istringstream lines(boardsim({"trace", "--clear"}).out);
        std::vector<std::string> cycles;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("rd ", 0) == 0 || line.rfind("wr ", 0) == 0)
                cycles.push_back(line);
        return cycles;
    }

private:
    ProcessResult boardsim(std::vector<std::string> args)
    {
        args.insert(args.begin(), binDir() + "/boardsim");
        ProcessOptions options;
        options.extraEnv = {"BOARDSIM_SOCKET=" + dir_.file("board.socket")};
        return runProcess(args, options);
    }

    TempDir dir_;
    std::vector<std::string> env_;
};

}  // namespace

namespace {

// A bus window in a file, served as "/dev/smcbus0" by the preloaded fake; `bytes` sets its size,
// and a read past it fails. Only for a read that fails at a chosen register: the virtual board
// serves its whole window, and its one failing read, the board gone, comes at the first read of
// a request, not at the third or the last.
class FakeBus {
public:
    explicit FakeBus(size_t bytes) : window_(bytes, '\0') { writeFile(path_, window_); }
    std::vector<std::string> env() const
    {
        return {"LD_PRELOAD=" FAKE_BUS_LIBRARY, "FAKE_BUS_WINDOW=" + path_,
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    }

private:
    TempDir dir_;
    std::string path_ = dir_.file("window");
    std::string window_;
};

}  // namespace

namespace {

const std::vector<std::pair<std::string, std::string>> plainGet = {
    {"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/status"}, {"REQUEST_URI", "/status"},
    {"QUERY_STRING", ""},      {"SERVER_PROTOCOL", "HTTP/1.1"},
};

// Number of descriptors the process holds: grows by one when it accepts a connection.
int openDescriptors(pid_t pid)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

bool waitForDescriptors(pid_t pid, int count)
{
    const long long deadline = testsupport::monotonicMs() + 5000;
    while (openDescriptors(pid) != count) {
        if (testsupport::monotonicMs() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

}  // namespace

TEST(RegwatchStart, MissingBusDeviceEndsBeforeDescriptorZeroIsTouched)
{
    Listener listener;
    // A request already waiting on the socket: had regwatch accepted it, it would be gone.
    FastcgiClient waiting(listener.path());
    waiting.beginRequest();

    // A board gone: its programs see the machine's own /dev, where a test machine has no bus
    // device, as on a board whose module is not loaded.
    if (access("/dev/smcbus0", F_OK) == 0)
        GTEST_SKIP() << "this machine has a bus device of its own";
    VirtualBoard board({});
    board.stop();
    Service service(listener.fd(), board.env(), listener.dir());
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(service.err(),
              "Error opening device '/dev/smcbus0'. Please check, if smc device driver is loaded.\n"
              "cannot open bus driver!\n");
    EXPECT_EQ(service.out(), "");

    EXPECT_EQ(fcntl(listener.fd(), F_GETFL) & O_NONBLOCK, 0) << "the listening socket's flags were changed";
    const int pending = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(pending, 0) << "the waiting connection was taken off the socket";
    if (pending >= 0)
        close(pending);
}

TEST(RegwatchStart, DescriptorZeroThatIsNoSocketEndsWithFailure)
{
    VirtualBoard board({});
    TempDir dir;
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Service service(devNull, board.env(), dir);
    close(devNull);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(service.err().rfind("exception: ", 0), 0u) << service.err();
}

// Every register is read before the answer starts, so a read that fails at any point leaves the
// web server with no answer at all (it then sends an error status of its own), and the bus
// library's message goes where the web server keeps it: standard error.
struct WindowCase {
    const char *name;
    size_t windowBytes;
};

std::ostream &operator<<(std::ostream &os, const WindowCase &c) { return os << c.name; }

class RegwatchReadFailure : public testing::TestWithParam<WindowCase> {};

TEST_P(RegwatchReadFailure, EndsThroughTheBusLibraryBeforeAnyAnswer)
{
    FakeBus bus(GetParam().windowBytes);
    Listener listener;
    Service service(listener.fd(), bus.env(), listener.dir());

    const FastcgiResponse response = FastcgiClient::request(listener.path(), plainGet);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(service.err(), "### ERROR ### smc_rd16 error! Internal program error!\n");
    EXPECT_EQ(service.out(), "");
    EXPECT_FALSE(response.ended);
    EXPECT_EQ(response.out, "");
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, RegwatchReadFailure,
                         testing::Values(WindowCase{"FirstReadFails", 0},
                                         WindowCase{"FirstTwoLinesGoOut", 0x0A},
                                         WindowCase{"OnlyTheLastRegisterOutOfReach", 0x7E}),
                         [](const testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

class RegwatchStopSignal : public testing::TestWithParam<int> {};

TEST_P(RegwatchStopSignal, IdleServiceEndsWithStatusZero)
{
    VirtualBoard board({});
    Listener listener;
    Service service(listener.fd(), board.env(), listener.dir());
    ASSERT_TRUE(FastcgiClient::request(listener.path(), plainGet).ended);

    service.signal(GetParam());
    EXPECT_EQ(service.wait(5000), 0);
    EXPECT_EQ(service.err(), "");
}

TEST_P(RegwatchStopSignal, RequestInProgressIsAnsweredFirst)
{
    VirtualBoard board(std::map<uint32_t, uint16_t>{{0x7E, 4242}});
    Listener listener;
    Service service(listener.fd(), board.env(), listener.dir());
    ASSERT_TRUE(FastcgiClient::request(listener.path(), plainGet).ended);  // up and serving

    // Descriptors 0 to 2 and the bus device while idle; one more while a request is read.
    constexpr int idleDescriptors = 4;
    ASSERT_TRUE(waitForDescriptors(service.pid(), idleDescriptors));
    auto client = std::make_unique<FastcgiClient>(listener.path());
    client->beginRequest();
    client->params({{"REQUEST_METHOD", "GET"}});
    ASSERT_TRUE(waitForDescriptors(service.pid(), idleDescriptors + 1)) << "the request was never accepted";

    service.signal(GetParam());
    usleep(50000);
    client->endParams();
    client->input({});
    const FastcgiResponse response = client->readResponse();
    client.reset();
    EXPECT_TRUE(response.ended);
    EXPECT_EQ(response.out, expectedHeader + expectedBody({{0x7E, 4242}}));
    EXPECT_EQ(service.wait(5000), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RegwatchStopSignal, testing::Values(SIGTERM, SIGINT, SIGUSR1),
                         [](const testing::TestParamInfo<int> &info) { return std::string(sigabbrev_np(info.param)); });

// A connection that goes away before sending its request must not leave the service blocked
// where it no longer sees requests or stop signals.
TEST(RegwatchAbandonedConnection, ServiceStaysResponsiveAndStoppable)
{
    VirtualBoard board({});
    Listener listener;
    Service service(listener.fd(), board.env(), listener.dir());
    ASSERT_TRUE(FastcgiClient::request(listener.path(), plainGet).ended);
    { FastcgiClient abandoned(listener.path()); }
    {
        FastcgiClient halfway(listener.path());
        halfway.beginRequest();
    }
    usleep(50000);
    EXPECT_EQ(FastcgiClient::request(listener.path(), plainGet).out, expectedHeader + expectedBody({}));

    { FastcgiClient abandoned(listener.path()); }
    usleep(50000);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(5000), 0);
}

namespace {

// The web server's side of one request, with the FastCGI library's own client program.
ProcessResult cgiFcgiRequest(const std::string &socketPath)
{
    ProcessOptions options;
    options.extraEnv = {"REQUEST_METHOD=GET", "REQUEST_URI=/status", "SCRIPT_NAME=/status", "QUERY_STRING="};
    return runProcess({"cgi-fcgi", "-bind", "-connect", socketPath}, options);
}

struct DocumentCase {
    const char *name;
    std::map<uint32_t, uint16_t> registers;
};

class RegwatchDocument : public testing::TestWithParam<DocumentCase> {};

TEST_P(RegwatchDocument, HeaderAndThirteenLinesWithTheBoardsValues)
{
    VirtualBoard board(GetParam().registers);
    Listener listener;
    Service service(listener.fd(), board.env(), listener.dir());
    board.busCycles();

    const auto reply = cgiFcgiRequest(listener.path());
    EXPECT_EQ(reply.exitStatus, 0) << reply.err;
    EXPECT_EQ(reply.out, expectedHeader + expectedBody(GetParam().registers));

    // One 16-bit read per line, at the moment the line is written, nothing else on the bus.
    std::vector<std::string> expectedCycles;
    for (const auto &reg : documentOrder) {
        const auto it = GetParam().registers.find(reg.offset);
        expectedCycles.push_back("rd " + hex(reg.offset, 8) + " " + hex(it == GetParam().registers.end() ? 0 : it->second, 4));
    }
    EXPECT_EQ(board.busCycles(), expectedCycles);
}

const std::map<uint32_t, uint16_t> distinctValues = {
    {0x00, 1},     {0x04, 22},    {0x0A, 333},   {0x12, 4444},  {0x14, 55555}, {0x16, 65535},
    {0x0C, 32768}, {0x0E, 32767}, {0x10, 10},    {0x28, 9},     {0x7E, 65534},
};

INSTANTIATE_TEST_SUITE_P(
    Registers, RegwatchDocument,
    testing::Values(DocumentCase{"AllZero", {}},
                    DocumentCase{"DistinctValues", distinctValues},
                    DocumentCase{"AllOnes", {{0x00, 0xFFFF}, {0x04, 0xFFFF}, {0x0A, 0xFFFF}, {0x12, 0xFFFF},
                                             {0x14, 0xFFFF}, {0x16, 0xFFFF}, {0x0C, 0xFFFF}, {0x0E, 0xFFFF},
                                             {0x10, 0xFFFF}, {0x28, 0xFFFF}, {0x7E, 0xFFFF}}},
                    // Only the neighbours of the reported registers are set: a misplaced read shows.
                    DocumentCase{"NeighboursOnly", {{0x02, 0xFFFF}, {0x06, 0xFFFF}, {0x08, 0xFFFF},
                                                    {0x18, 0xFFFF}, {0x26, 0xFFFF}, {0x2A, 0xFFFF},
                                                    {0x7C, 0xFFFF}, {0x80, 0xFFFF}}}),
    [](const testing::TestParamInfo<DocumentCase> &info) { return std::string(info.param.name); });

// The board going away under a running service is a read failure like any other.
TEST(RegwatchBoardGone, NextRequestEndsThroughTheBusLibrary)
{
    VirtualBoard board(distinctValues);
    Listener listener;
    Service service(listener.fd(), board.env(), listener.dir());
    ASSERT_EQ(cgiFcgiRequest(listener.path()).out, expectedHeader + expectedBody(distinctValues));

    board.stop();
    EXPECT_EQ(cgiFcgiRequest(listener.path()).out, "");
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(service.err(), "### ERROR ### smc_rd16 error! Internal program error!\n");
}

TEST(RegwatchRequests, UnchangedRegistersGiveIdenticalAnswersAndChangesShowAtOnce)
{
    VirtualBoard board(distinctValues);
    Listener listener;
    Service service(listener.fd(), board.env(), listener.dir());

    const auto first = cgiFcgiRequest(listener.path());
    const auto second = cgiFcgiRequest(listener.path());
    EXPECT_EQ(first.out, expectedHeader + expectedBody(distinctValues));
    EXPECT_EQ(second.out, first.out);

    auto changed = distinctValues;
    changed[0x10] = 0xFFFF;
    board.poke(0x10, 0xFFFF);
    EXPECT_EQ(cgiFcgiRequest(listener.path()).out, expectedHeader + expectedBody(changed));
}

// The service takes nothing from the request but whether its path below the mount point
// (SCRIPT_NAME, when a leading part of the path) is /metrics: every other path, and any query,
// method and body, gives the same document.
struct RequestCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> params;
    std::string body;
};

std::ostream &operator<<(std::ostream &os, const RequestCase &c) { return os << c.name; }

class RegwatchIgnoresTheRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(RegwatchIgnoresTheRequest, SameDocument)
{
    VirtualBoard board(distinctValues);
    Listener listener;
    Service service(listener.fd(), board.env(), listener.dir());
    const FastcgiResponse response = FastcgiClient::request(listener.path(), GetParam().params, GetParam().body);
    EXPECT_TRUE(response.ended);
    EXPECT_EQ(response.appStatus, 0u);
    EXPECT_EQ(response.out, expectedHeader + expectedBody(distinctValues));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RegwatchIgnoresTheRequest,
    testing::Values(
        RequestCase{"PlainGet", plainGet, ""},
        RequestCase{"NoParametersAtAll", {}, ""},
        RequestCase{"DeeperPathAndQuery",
                    {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/status/a/b?reg=0x7E&x"}, {"QUERY_STRING", "reg=0x7E&x"}},
                    ""},
        RequestCase{"LongQuery",
                    {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/"}, {"QUERY_STRING", std::string(300, 'q')}},
                    ""},
        RequestCase{"PostWithBody",
                    {{"REQUEST_METHOD", "POST"},
                     {"REQUEST_URI", "/status"},
                     {"CONTENT_LENGTH", "14"},
                     {"CONTENT_TYPE", "text/plain"}},
                    "reg_ctrl: 5,\n\n"},
        // Near misses of the metrics path.
        RequestCase{"MetricsBelowStatus", {{"REQUEST_URI", "/status/metrics"}}, ""},
        RequestCase{"MetricsWithTrailingSlash", {{"REQUEST_URI", "/metrics/"}}, ""},
        RequestCase{"MetricsWithLongerName", {{"REQUEST_URI", "/metricsx?a"}}, ""},
        RequestCase{"MetricsAsScriptNameOnly", {{"SCRIPT_NAME", "/metrics"}}, ""},
        // ... and of the metrics below a mount point.
        RequestCase{"MountedMetricsBelowStatus", {{"SCRIPT_NAME", "/daqboard"}, {"REQUEST_URI", "/daqboard/status/metrics"}}, ""},
        RequestCase{"MountedMetricsWithoutScriptName", {{"REQUEST_URI", "/daqboard/metrics"}}, ""},
        RequestCase{"MetricsBelowAnotherMount", {{"SCRIPT_NAME", "/daqboard"}, {"REQUEST_URI", "/other/metrics"}}, ""},
        RequestCase{"MountAsPartOfAName", {{"SCRIPT_NAME", "/daq"}, {"REQUEST_URI", "/daqboard/metrics"}}, ""},
        RequestCase{"MountWithTrailingSlash", {{"SCRIPT_NAME", "/daqboard/"}, {"REQUEST_URI", "/daqboard//metrics"}}, ""},
        RequestCase{"MountInTheQuery", {{"SCRIPT_NAME", "/daqboard"}, {"REQUEST_URI", "/x?/daqboard/metrics"}}, ""}),
    [](const testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

// The same eleven reads, in the same order, as Prometheus metrics.
std::string expectedMetrics(const std::map<uint32_t, uint16_t> &registers)
{
    std::string text = "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n\r\n"
                       "# HELP fpga_status_register FPGA status register, read over the bus for this scrape.\n"
                       "# TYPE fpga_status_register gauge\n";
    for (const auto &reg : documentOrder) {
        std::string name = reg.key;
        name.resize(name.size() - 2);  // the key text ends in ": "
        char address[8];
        std::snprintf(address, sizeof address, "0x%02X", reg.offset);
        const auto it = registers.find(reg.offset);
        text += "fpga_status_register{register=\"" + name + "\",address=\"" + address + "\"} " +
                std::to_string(it == registers.end() ? 0 : it->second) + "\n";
    }
    return text;
}

struct MetricsCase {
    const char *name;
    const char *uri;
    const char *scriptName = nullptr;  // where the web server mounted the service; nullptr: not sent
};

std::ostream &operator<<(std::ostream &os, const MetricsCase &c) { return os << c.name; }

class RegwatchMetrics : public testing::TestWithParam<MetricsCase> {};

TEST_P(RegwatchMetrics, SameReadsAsTheDocument)
{
    VirtualBoard board(distinctValues);
    Listener listener;
    Service service(listener.fd(), board.env(), listener.dir());
    board.busCycles();

    std::vector<std::pair<std::string, std::string>> params = {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", GetParam().uri}};
    if (GetParam().scriptName)
        params.emplace_back("SCRIPT_NAME", GetParam().scriptName);
    const FastcgiResponse response = FastcgiClient::request(listener.path(), params);
    EXPECT_TRUE(response.ended);
    EXPECT_EQ(response.out, expectedMetrics(distinctValues));
    std::vector<std::string> expectedCycles;
    for (const auto &reg : documentOrder)
        expectedCycles.push_back("rd " + hex(reg.offset, 8) + " " + hex(distinctValues.at(reg.offset), 4));
    EXPECT_EQ(board.busCycles(), expectedCycles);

    // The document is still what every other path gets.
    EXPECT_EQ(FastcgiClient::request(listener.path(), plainGet).out, expectedHeader + expectedBody(distinctValues));
}

INSTANTIATE_TEST_SUITE_P(Paths, RegwatchMetrics,
                         testing::Values(MetricsCase{"Plain", "/metrics"},
                                         MetricsCase{"WithQuery", "/metrics?name[]=reg_ctrl"},
                                         // lighttpd's "/" => ...: every first segment a script
                                         MetricsCase{"ScriptNameIsThePath", "/metrics", "/metrics"},
                                         // ... with fix-root-scriptname: mounted at the root
                                         MetricsCase{"MountedAtTheRoot", "/metrics", ""},
                                         // the board's snippet: "/daqboard" => ...
                                         MetricsCase{"MountedAtAPrefix", "/daqboard/metrics?x=1", "/daqboard"},
                                         MetricsCase{"MountedDeeper", "/a/b/metrics", "/a/b"}),
                         [](const testing::TestParamInfo<MetricsCase> &info) { return std::string(info.param.name); });

TEST(RegwatchMetricsReadFailure, NoAnswerAtAll)
{
    FakeBus bus(0x7E);
    Listener listener;
    Service service(listener.fd(), bus.env(), listener.dir());
    const FastcgiResponse response = FastcgiClient::request(listener.path(), {{"REQUEST_URI", "/metrics"}});
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(response.out, "");
    EXPECT_EQ(service.err(), "### ERROR ### smc_rd16 error! Internal program error!\n");
}

}  // namespace

namespace {

// The firmware in the FPGA, from the firmware library's record: three gauge families after the
// registers when a load was recorded, two after an unconfigure, none without a record or with
// one the library would not have written. The status document never carries any of it.
struct FirmwareCase {
    const char *name;
    const char *record;  // content of DIR/firmware; nullptr: no file
    std::string metrics;  // expected after the register family
};

std::ostream &operator<<(std::ostream &os, const FirmwareCase &c) { return os << c.name; }

const std::string kConfiguredHelp =
    "# HELP daqboard_fpga_configured Whether CONF_DONE came up at the end of the last configuration cycle.\n"
    "# TYPE daqboard_fpga_configured gauge\n";
const std::string kLoadedHelp =
    "# HELP daqboard_firmware_loaded_timestamp_seconds When the last configuration cycle (load or unconfigure) "
    "ended, in seconds since the epoch.\n"
    "# TYPE daqboard_firmware_loaded_timestamp_seconds gauge\n";
const std::string kInfoHelp = "# HELP daqboard_firmware_info The bitstream of the last load; always 1.\n"
                              "# TYPE daqboard_firmware_info gauge\n";
const std::string kSizeHelp = "# HELP daqboard_firmware_size_bytes Size of the bitstream of the last load.\n"
                              "# TYPE daqboard_firmware_size_bytes gauge\n";
const std::string kSha = "f7adc3531d1a5f2b0a0b3d5e6c7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091";

class RegwatchFirmware : public testing::TestWithParam<FirmwareCase> {};

TEST_P(RegwatchFirmware, MetricsFromTheRecordAndTheDocumentUnchanged)
{
    VirtualBoard board({});
    TempDir state;
    if (GetParam().record)
        writeFile(state.file("firmware"), GetParam().record);
    Listener listener;
    std::vector<std::string> env = board.env();
    env.push_back("DAQBOARD_STATE_DIR=" + state.path());  // in place of the board's own
    Service service(listener.fd(), env, listener.dir());

    EXPECT_EQ(FastcgiClient::request(listener.path(), {{"REQUEST_URI", "/metrics"}}).out,
              expectedMetrics({}) + GetParam().metrics);
    EXPECT_EQ(FastcgiClient::request(listener.path(), plainGet).out, expectedHeader + expectedBody({}));
}

INSTANTIATE_TEST_SUITE_P(
    Records, RegwatchFirmware,
    testing::Values(
        FirmwareCase{"NoRecord", nullptr, ""},
        FirmwareCase{"Configured",
                     "firmware=/opt/firmware/acquisition.rbf\nsize=73813\nsha256=f7adc3531d1a5f2b0a0b3d5e6c7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091\n"
                     "time=1765829021\nconfigured=1\n",
                     kConfiguredHelp + "daqboard_fpga_configured 1\n" + kLoadedHelp +
                         "daqboard_firmware_loaded_timestamp_seconds 1765829021\n" + kInfoHelp +
                         "daqboard_firmware_info{path=\"/opt/firmware/acquisition.rbf\",sha256=\"" + kSha +
                         "\"} 1\n" + kSizeHelp + "daqboard_firmware_size_bytes 73813\n"},
        FirmwareCase{"NotTaken",
                     "firmware=/tmp/broken.rbf\nsize=10\nsha256=00\ntime=5\nconfigured=0\n",
                     kConfiguredHelp + "daqboard_fpga_configured 0\n" + kLoadedHelp +
                         "daqboard_firmware_loaded_timestamp_seconds 5\n" + kInfoHelp +
                         "daqboard_firmware_info{path=\"/tmp/broken.rbf\",sha256=\"00\"} 1\n" + kSizeHelp +
                         "daqboard_firmware_size_bytes 10\n"},
        FirmwareCase{"Unconfigured", "firmware=\nsize=0\nsha256=\ntime=1765829021\nconfigured=0\n",
                     kConfiguredHelp + "daqboard_fpga_configured 0\n" + kLoadedHelp +
                         "daqboard_firmware_loaded_timestamp_seconds 1765829021\n"},
        // A label value keeps its backslashes and quotes, escaped.
        FirmwareCase{"PathNeedingEscapes",
                     "firmware=/data/a\"b\\\\c.rbf\nsize=1\nsha256=ab\ntime=7\nconfigured=1\n",
                     kConfiguredHelp + "daqboard_fpga_configured 1\n" + kLoadedHelp +
                         "daqboard_firmware_loaded_timestamp_seconds 7\n" + kInfoHelp +
                         "daqboard_firmware_info{path=\"/data/a\\\"b\\\\\\\\c.rbf\",sha256=\"ab\"} 1\n" + kSizeHelp +
                         "daqboard_firmware_size_bytes 1\n"},
        FirmwareCase{"NotARecord", "configured=yes\ntime=now\n", ""},
        FirmwareCase{"CutShort", "firmware=/opt/firmware/a.rbf\nsize=12\n", ""}),
    [](const testing::TestParamInfo<FirmwareCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A failed read ends regwatch inside the bus library; the count of such failures is kept in
// its runtime directory, so the next regwatch, and every scrape after it, reports it. Other
// ways of ending (no bus device at all, a stop) count nothing.
class RegwatchFailedReads : public testing::Test {
protected:
    TempDir runtime;
    const std::string counter =
        "# HELP daqboard_register_read_failures_total Register reads that failed, each ending the regwatch that made it.\n"
        "# TYPE daqboard_register_read_failures_total counter\n"
        "daqboard_register_read_failures_total ";

    std::vector<std::string> env(const FakeBus &_bus) const
    {
        std::vector<std::string> env = _bus.env();
        env.push_back("RUNTIME_DIRECTORY=" + runtime.path());
        return env;
    }

    // One request to a regwatch of its own; its exit status once it has ended.
    int failingRequest(const std::vector<std::pair<std::string, std::string>> &_params)
    {
        FakeBus cutShort(0x7E);
        Listener listener;
        Service service(listener.fd(), env(cutShort), listener.dir());
        EXPECT_EQ(FastcgiClient::request(listener.path(), _params).out, "");
        return service.wait();
    }

    std::string scrape()
    {
        FakeBus whole(0x100);
        Listener listener;
        Service service(listener.fd(), env(whole), listener.dir());
        return FastcgiClient::request(listener.path(), {{"REQUEST_URI", "/metrics"}}).out;
    }
};

TEST_F(RegwatchFailedReads, CountedAcrossProcessesFromDocumentAndMetricsRequests)
{
    EXPECT_EQ(scrape(), expectedMetrics({}) + counter + "0\n");
    EXPECT_EQ(failingRequest(plainGet), 1);
    EXPECT_EQ(scrape(), expectedMetrics({}) + counter + "1\n");
    EXPECT_EQ(failingRequest({{"REQUEST_URI", "/metrics"}}), 1);
    EXPECT_EQ(scrape(), expectedMetrics({}) + counter + "2\n");
    EXPECT_EQ(readFile(runtime.file("failed-register-reads")), "2\n");
}

TEST_F(RegwatchFailedReads, MissingDeviceCountsNothing)
{
    Listener listener;
    std::vector<std::string> env = {"LD_PRELOAD=" FAKE_BUS_LIBRARY, "FAKE_BUS_WINDOW=" + listener.dir().file("absent"),
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                    "RUNTIME_DIRECTORY=" + runtime.path()};
    Service service(listener.fd(), env, listener.dir());
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(scrape(), expectedMetrics({}) + counter + "0\n");
}

}  // namespace
