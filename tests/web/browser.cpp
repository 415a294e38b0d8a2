#include "browser.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace webtest {
namespace {

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string decodeBase64(const std::string &text)
{
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        throw std::runtime_error("screenshot is not base64");
    size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++padding;
    bytes.resize(static_cast<size_t>(n) - padding);
    return bytes;
}

}  // namespace

Browser::Browser(const std::string &profileDir, const std::string &url)
{
    int commands[2], replies[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    const std::string logPath = profileDir + "/chromium.log";
    pid_ = fork();
    if (pid_ < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        // Its own process group, so that every helper process it starts can be stopped with it.
        setpgid(0, 0);
        // The browser reads commands from descriptor 3 and answers on 4. The pipe ends are moved
        // clear of 0 to 4 first, so that no dup2 below overwrites one or is a no-op that keeps
        // its close-on-exec flag.
        const int commandEnd = fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
        const int replyEnd = fcntl(replies[1], F_DUPFD_CLOEXEC, 10);
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (commandEnd < 0 || replyEnd < 0 || log < 0 || devNull < 0 || dup2(devNull, 0) < 0 || dup2(log, 1) < 0 ||
            dup2(log, 2) < 0 || dup2(commandEnd, 3) < 0 || dup2(replyEnd, 4) < 0)
            _exit(126);
        // Whatever the browser writes beside its profile (crash reports, caches) stays there too.
        for (const char *variable : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            setenv(variable, profileDir.c_str(), 1);
        const std::string profile = "--user-data-dir=" + profileDir;
        const char *argv[] = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                              "--disable-background-networking", "--no-first-run", "--disable-component-update",
                              "--disable-sync", "--disable-crash-reporter", "--disable-breakpad",
                              "--remote-debugging-pipe", "--window-size=900,620",
                              profile.c_str(), "about:blank", nullptr};
        execvp(argv[0], const_cast<char **>(argv));
        _exit(127);
    }
    setpgid(pid_, pid_);
    close(commands[0]);
    close(replies[1]);
    toBrowser_ = commands[1];
    fromBrowser_ = replies[0];

    const auto target = call("Target.createTarget", {{"url", url}}, false);
    session_ = call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, false)
                   .at("sessionId");
    // Wide and tall enough for the whole dashboard in one screenshot.
    call("Emulation.setDeviceMetricsOverride", {{"width", 1100}, {"height", 1150}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

Browser::~Browser()
{
    if (pid_ <= 0)
        return;
    try {
        call("Browser.close", nlohmann::json::object(), false);
    } catch (const std::exception &) {
        // already gone or not answering: the signals below end it
    }
    close(toBrowser_);
    close(fromBrowser_);
    // Wait for the browser to exit without reaping it, so its process group still names its
    // helpers when they are stopped.
    siginfo_t info{};
    const long long deadline = nowMs() + 5000;
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
           nowMs() < deadline)
        usleep(10000);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

nlohmann::json Browser::readMessage(int timeoutMs)
{
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        const size_t end = pending_.find('\0');
        if (end != std::string::npos) {
            auto message = nlohmann::json::parse(pending_.substr(0, end));
            pending_.erase(0, end + 1);
            return message;
        }
        pollfd wait{fromBrowser_, POLLIN, 0};
        const long long left = deadline - nowMs();
        if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0)
            throw std::runtime_error("no answer from the browser");
        char chunk[65536];
        const ssize_t n = read(fromBrowser_, chunk, sizeof chunk);
        if (n <= 0)
            throw std::runtime_error("the browser went away");
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

nlohmann::json Browser::call(const std::string &method, const nlohmann::json &params, bool inPage)
{
    const int id = nextId_++;
    nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
    if (inPage)
        command["sessionId"] = session_;
    const std::string text = command.dump() + '\0';
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = write(toBrowser_, text.data() + sent, text.size() - sent);
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "write to the browser");
        sent += static_cast<size_t>(n);
    }
    for (;;) {
        auto message = readMessage(30000);  // events in between are of no interest here
        if (message.value("id", -1) != id)
            continue;
        if (message.contains("error"))
            throw std::runtime_error(method + ": " + message["error"].dump());
        return message["result"];
    }
}

nlohmann::json Browser::evaluate(const std::string &expression)
{
    const auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (result.contains("exceptionDetails"))
        throw PageScriptError(result["exceptionDetails"].dump());
    return result.at("result").value("value", nlohmann::json());
}

bool Browser::waitUntil(const std::string &expression, int timeoutMs)
{
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        try {
            if (evaluate(expression) == true)
                return true;
        } catch (const PageScriptError &) {
            // the page is not there yet, or not yet in the state the expression looks at
        }
        if (nowMs() > deadline)
            return false;
        usleep(50000);
    }
}

void Browser::screenshot(const std::string &pngPath)
{
    const auto shot = call("Page.captureScreenshot", {{"format", "png"}});
    std::ofstream(pngPath, std::ios::binary) << decodeBase64(shot.at("data").get<std::string>());
}

}  // namespace webtest
