// The whole status path as a browser sees it: virtual board, regwatch started by lighttpd,
// fetched with an HTTP client and shown by the dashboard in headless Chromium.
#include "browser.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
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

int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    close(fd);
    return ntohs(address.sin_port);
}

// scripts/web-stack on a port of its own, run directory in a temporary directory.
class WebStack {
public:
    explicit WebStack(const std::map<uint32_t, uint16_t> &registers) : port_(std::to_string(freeLoopbackPort()))
    {
        start(registers);
    }
    ~WebStack() { stop(); }

    void start(const std::map<uint32_t, uint16_t> &registers)
    {
        // Plain registers: what is preset is what every read answers.
        std::vector<std::string> argv = {"start", port_, "--design", "plain"};
        for (const auto &[offset, value] : registers) {
            argv.push_back("--set");
            argv.push_back(hex16(offset) + "=" + hex16(value));
        }
        const auto result = script(argv);
        if (result.exitStatus != 0)
            throw std::runtime_error("web-stack start failed: " + result.out + result.err);
    }
    void stop() { script({"stop", port_}); }

    void poke(uint32_t offset, uint16_t value)
    {
        const auto result = script({"board", port_, "poke", hex16(offset) + "=" + hex16(value)});
        if (result.exitStatus != 0)
            throw std::runtime_error("poke failed: " + result.err);
    }
    pid_t regwatchPid() { return std::stoi(script({"regwatch-pid", port_}).out); }

    std::string url(const std::string &path) const { return "http://127.0.0.1:" + port_ + path; }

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

}  // namespace

class StatusOverHttp : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { stack = new WebStack(presets); }
    static void TearDownTestSuite() { delete stack; }
    static WebStack *stack;
};
WebStack *StatusOverHttp::stack = nullptr;

TEST_P(StatusOverHttp, EveryPathGetsTheDocumentWithTheCrossOriginHeader)
{
    const HttpReply reply = httpGet(stack->url(GetParam()));
    EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.head.find("\r\nContent-Type: application/json; charset=ISO-8859-1\r\n"), std::string::npos)
        << reply.head;
    EXPECT_NE(reply.head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << reply.head;
    EXPECT_EQ(reply.body, statusDocument(presets));
}

INSTANTIATE_TEST_SUITE_P(Paths, StatusOverHttp,
                         testing::Values("/status", "/status?reg=0x7E&a&&b=%20x", "/status/deeper/path",
                                         "/status/?"));

TEST(DashboardFiles, ServedAsStaticFiles)
{
    WebStack stack({});
    for (const auto &[path, type] : std::vector<std::pair<std::string, std::string>>{
             {"/", "text/html"}, {"/dashboard.js", "text/javascript"}, {"/dashboard.css", "text/css"}}) {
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

class DashboardTest : public testing::Test {
protected:
    WebStack stack{presets};
    TempDir profile;
    Browser browser{profile.path(), stack.url("/")};
};

}  // namespace

TEST_F(DashboardTest, ShowsEveryRegisterAsTheBoardHoldsIt)
{
    ASSERT_TRUE(browser.waitUntil(serviceLive, 10000));
    const auto rows = dashboardRows(browser);
    expectShows(rows, presets);
    for (const auto &row : rows)
        EXPECT_FALSE(row.changed) << row.name;
    browser.screenshot(artifact("dashboard.png"));
}

TEST_F(DashboardTest, MarksAChangeOnTheBoardUntilTheNextPoll)
{
    ASSERT_TRUE(browser.waitUntil(serviceLive, 10000));
    auto changed = presets;
    changed[0x14] = 0x1334;  // was 0x1234: bit 8 flips
    stack.poke(0x14, 0x1334);
    ASSERT_TRUE(browser.waitUntil(
        "document.querySelector('tr[data-register=reg_trgrt] .dec').textContent === '4916'", 5000));

    const auto rows = dashboardRows(browser);
    expectShows(rows, changed);
    for (const auto &row : rows) {
        EXPECT_EQ(row.changed, row.name == "reg_trgrt") << row.name;
        EXPECT_EQ(row.flipped, row.name == "reg_trgrt" ? ".......^........" : "................") << row.name;
    }
    EXPECT_EQ(browser.evaluate("document.querySelector('tr[data-register=reg_trgrt]').title"), "was 4660 (0x1234)");
    browser.screenshot(artifact("dashboard-change.png"));

    EXPECT_TRUE(browser.waitUntil("!document.querySelector('tr.changed')", 5000))
        << "the mark stays after a poll without change";
}

enum class Outage { StackStopped, ServiceFrozen };

std::ostream &operator<<(std::ostream &out, Outage outage)
{
    return out << (outage == Outage::StackStopped ? "StackStopped" : "ServiceFrozen");
}

class DashboardOutageTest : public DashboardTest, public testing::WithParamInterface<Outage> {};

TEST_P(DashboardOutageTest, SaysTheServiceStoppedAnsweringAndRecovers)
{
    ASSERT_TRUE(browser.waitUntil(serviceLive, 10000));
    pid_t frozen = -1;
    if (GetParam() == Outage::StackStopped) {
        stack.stop();
    } else {
        frozen = stack.regwatchPid();
        kill(frozen, SIGSTOP);
    }
    const bool shownDown = browser.waitUntil(serviceDown, 10000);
    const auto text = browser.evaluate("document.getElementById('service-state').textContent").get<std::string>();
    const auto rows = dashboardRows(browser);
    const bool stale = browser.evaluate("document.getElementById('registers').classList.contains('stale')") == true;
    if (GetParam() == Outage::StackStopped)
        browser.screenshot(artifact("dashboard-down.png"));

    auto after = presets;
    if (GetParam() == Outage::StackStopped) {
        after[0x00] = 0x00A5;
        stack.start(after);
    } else {
        kill(frozen, SIGCONT);
    }

    ASSERT_TRUE(shownDown);
    EXPECT_NE(text.find("not answering"), std::string::npos) << text;
    EXPECT_TRUE(stale) << "the last values are not marked stale";
    expectShows(rows, presets);  // the last values stay on the page

    ASSERT_TRUE(browser.waitUntil(serviceLive, 15000)) << "never shown as answering again";
    ASSERT_TRUE(browser.waitUntil("!document.getElementById('registers').classList.contains('stale')", 1000));
    ASSERT_TRUE(browser.waitUntil(
        "document.querySelector('tr[data-register=reg_ctrl] .dec').textContent === '" +
            std::to_string(after[0x00]) + "'", 5000));
    expectShows(dashboardRows(browser), after);
}

INSTANTIATE_TEST_SUITE_P(Outages, DashboardOutageTest, testing::Values(Outage::StackStopped, Outage::ServiceFrozen),
                         testing::PrintToStringParamName());
