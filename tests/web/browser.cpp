// SPDX-License-Identifier: MIT
#include "browser.hpp"
#include "run_process.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace webtest {
namespace {

std::string decodeBase64(const std::string &text)
{
    // Every four base64 characters decode to at most three bytes, so this size always holds the
    // output.
    std::string bytes(text.size() / 4 * 3, '\0');
    // EVP_DecodeBlock returns a negative count on invalid input, and otherwise a count that
    // includes the zero bytes produced for '=' padding.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        throw std::runtime_error("screenshot is not base64");
    // Trailing '=' characters are counted to drop those padding bytes: "TWE=" decodes to 3 bytes,
    // one '=' leaves 2, "Ma".
    size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++padding;
    bytes.resize(static_cast<size_t>(n) - padding);
    return bytes;
}

// The browser reads commands from descriptor 3 and answers on 4.
testsupport::LaunchOptions browserLaunch(const std::string &profileDir, int commandEnd, int replyEnd)
{
    testsupport::LaunchOptions options;
    // Whatever the browser writes beside its profile (crash reports, caches) stays there too.
    for (const char *variable : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        options.extraEnv.push_back(std::string(variable) + "=" + profileDir);
    // Nothing on standard input; standard output and error share one log file inside the profile
    // directory.
    options.stdinFile = "/dev/null";
    options.stdoutFile = profileDir + "/chromium.log";
    options.stderrFile = options.stdoutFile;
    // The child's end of the command pipe becomes its descriptor 3 and the reply pipe's write end
    // its descriptor 4.
    options.descriptors = {{3, commandEnd}, {4, replyEnd}};
    // Its own process group, so that every helper process it starts is stopped with it.
    options.ownProcessGroup = true;
    return options;
}

// Both ends of a pipe, closed when they go away unless taken.
struct Pipe {
    // -1 marks an end already closed or taken.
    int read = -1, write = -1;
    Pipe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        read = ends[0];
        write = ends[1];
    }
    ~Pipe()
    {
        // Ends handed over with take() are -1 and so left open.
        for (int fd : {read, write})
            if (fd >= 0)
                close(fd);
    }
    // Returns the descriptor and leaves -1 behind, so the destructor no longer closes it.
    static int take(int &fd) { return std::exchange(fd, -1); }
};

}  // namespace

Browser::Browser(const std::string &profileDir, const std::string &url)
{
    // The child's ends stay in these Pipe objects and are closed when the constructor finishes or
    // throws, leaving only the ends taken below open here.
    Pipe commands, replies;
    const std::string profile = "--user-data-dir=" + profileDir;
    process_ = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                 "--disable-background-networking", "--no-first-run", "--disable-component-update",
                                 "--disable-sync", "--disable-crash-reporter", "--disable-breakpad",
                                 "--remote-debugging-pipe", "--window-size=900,620", profile, "about:blank"},
        browserLaunch(profileDir, commands.read, replies.write));
    // The parent keeps the write end of the command pipe and the read end of the reply pipe.
    toBrowser_ = Pipe::take(commands.write);
    fromBrowser_ = Pipe::take(replies.read);

    // Creating and attaching a target are browser-level commands, so no session id goes with them;
    // "flatten" lets page commands travel on the same pipe with the session id attached.
    const auto target = call("Target.createTarget", {{"url", url}}, false);
    session_ = call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, false)
                   .at("sessionId");
    // Wide and tall enough for the whole dashboard in one screenshot.
    call("Emulation.setDeviceMetricsOverride", {{"width", 1100}, {"height", 1150}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

Browser::~Browser()
{
    try {
        // Asking the browser to close may fail if it already exited; the exception is swallowed so
        // the destructor does not throw.
        call("Browser.close", nlohmann::json::object(), false);
    } catch (const std::exception &) {
        // already gone or not answering: the process is killed below
    }
    close(toBrowser_);
    close(fromBrowser_);
    // Its helpers are stopped with it once it has closed, or with it after the grace time.
    process_->wait(std::chrono::milliseconds(5000));
}

nlohmann::json Browser::readMessage(int timeoutMs)
{
    const long long deadline = testsupport::monotonicMs() + timeoutMs;
    for (;;) {
        // Messages end with a NUL byte; a complete one may already be buffered from an earlier
        // read, so the buffer is checked before polling.
        const size_t end = pending_.find('\0');
        if (end != std::string::npos) {
            auto message = nlohmann::json::parse(pending_.substr(0, end));
            // The message and its terminator are removed; bytes of the next message stay for the
            // next call.
            pending_.erase(0, end + 1);
            return message;
        }
        pollfd wait{fromBrowser_, POLLIN, 0};
        const long long left = deadline - testsupport::monotonicMs();
        // The timeout covers the whole message, not each read; a poll timeout or failure throws.
        if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0)
            throw std::runtime_error("no answer from the browser");
        char chunk[65536];
        const ssize_t n = read(fromBrowser_, chunk, sizeof chunk);
        // End of file or a read error means the browser closed its end.
        if (n <= 0)
            throw std::runtime_error("the browser went away");
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

nlohmann::json Browser::call(const std::string &method, const nlohmann::json &params, bool inPage)
{
    // Each command gets a new id, and its answer is picked out by that id.
    const int id = nextId_++;
    nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
    if (inPage)
        command["sessionId"] = session_;
    // The NUL byte frames the command the same way replies are framed.
    const std::string text = command.dump() + '\0';
    // Writes repeat until the whole command, terminator included, is sent.
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = write(toBrowser_, text.data() + sent, text.size() - sent);
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "write to the browser");
        sent += static_cast<size_t>(n);
    }
    for (;;) {
        // Each message may take up to 30 seconds; messages without this id (events carry none and
        // read as -1) are skipped, so the total wait has no fixed limit.
        auto message = readMessage(30000);  // events in between are of no interest here
        if (message.value("id", -1) != id)
            continue;
        // A protocol error becomes an exception carrying the method and the error object.
        if (message.contains("error"))
            throw std::runtime_error(method + ": " + message["error"].dump());
        return message["result"];
    }
}

nlohmann::json Browser::evaluate(const std::string &expression)
{
    // returnByValue makes the result arrive as JSON instead of a reference to a page object.
    const auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    // An exception thrown by the page script becomes PageScriptError, which waitUntil treats as
    // not ready yet.
    if (result.contains("exceptionDetails"))
        throw PageScriptError(result["exceptionDetails"].dump());
    // A result without a value, such as undefined, comes back as JSON null.
    return result.at("result").value("value", nlohmann::json());
}

bool Browser::waitUntil(const std::string &expression, int timeoutMs)
{
    const long long deadline = testsupport::monotonicMs() + timeoutMs;
    for (;;) {
        try {
            // Only a JSON true ends the wait.
            if (evaluate(expression) == true)
                return true;
        } catch (const PageScriptError &) {
            // the page is not there yet, or not yet in the state the expression looks at
        }
        // The deadline is checked after an attempt, so even a zero timeout evaluates once.
        if (testsupport::monotonicMs() > deadline)
            return false;
        // 50 ms between attempts.
        usleep(50000);
    }
}

void Browser::screenshot(const std::string &pngPath)
{
    // The PNG arrives base64-encoded in "data".
    const auto shot = call("Page.captureScreenshot", {{"format", "png"}});
    // The temporary stream is written and closed within this statement.
    std::ofstream(pngPath, std::ios::binary) << decodeBase64(shot.at("data").get<std::string>());
}

}  // namespace webtest
