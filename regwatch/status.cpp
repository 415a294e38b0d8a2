// SPDX-License-Identifier: MIT
// regwatch: answers every FastCGI request with the current values of eleven FPGA status
// registers: the status document, or at /metrics (below wherever the web server mounts it) the
// same reads, and the firmware loaded, for a Prometheus scraper. Whoever starts it (systemd's
// socket unit on a board, lighttpd in the test stack) hands it the listening socket as
// descriptor 0; the web server talks to it one request at a time.
#include <smc.h>

#include <fcgiapp.h>
#include <fcgio.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

struct StatusRegister {
    const char *name;
    uint32_t offset;  // bus address, read with base 0
};

// Output order is the front end's order, not address order.
constexpr std::array<StatusRegister, 11> statusRegisters{{
    {"reg_ctrl", 0x00},
    {"reg_dthr", 0x04},
    {"reg_phvrb", 0x0A},
    {"reg_trgrt_ctrl", 0x12},
    {"reg_trgrt", 0x14},
    {"reg_trg_ch", 0x16},
    {"reg_tstmp0addr", 0x0C},
    {"reg_tstmp1addr", 0x0E},
    {"reg_tstmp2addr", 0x10},
    {"reg_serdes_ptr_addr", 0x28},
    {"reg_serdes_addr", 0x7E},
}};

using RegisterValues = std::array<uint16_t, statusRegisters.size()>;

// A failed read ends the process inside the bus library (exit status 1), so its count has to
// outlive the process: it is kept in a file in the runtime directory systemd gives the
// service (RUNTIME_DIRECTORY; the unit keeps it across restarts of the service, so the count
// runs from boot), or the one the test stack gives it. Without one there is nowhere to keep
// it, and no count is exported.
std::string failedReadsFile()
{
    const char *dir = std::getenv("RUNTIME_DIRECTORY");
    return dir && *dir ? std::string(dir) + "/failed-register-reads" : std::string();
}

bool readInProgress = false;

// The count in an open file (locked by the caller); 0 for an empty or unreadable one.
uint64_t storedCount(int _fd)
{
    char text[24] = {};
    const ssize_t length = pread(_fd, text, sizeof text - 1, 0);
    return length > 0 ? std::strtoull(text, nullptr, 10) : 0;
}

uint64_t failedReads(const std::string &_file)
{
    const int fd = open(_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    flock(fd, LOCK_SH);
    const uint64_t count = storedCount(fd);
    close(fd);
    return count;
}

// Runs at exit: when a register read was under way, the bus library is ending the process
// because it failed. Locked, as lighttpd may run several regwatch processes at once.
extern "C" void countFailedRead()
{
    const std::string file = failedReadsFile();
    if (!readInProgress || file.empty())
        return;
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    flock(fd, LOCK_EX);
    const std::string count = std::to_string(storedCount(fd) + 1) + "\n";
    if (pwrite(fd, count.data(), count.size(), 0) == static_cast<ssize_t>(count.size()))
        [[maybe_unused]] const int ignored = ftruncate(fd, static_cast<off_t>(count.size()));
    close(fd);
}

// Every register is read before the first byte of an answer goes out: a failed read ends the
// process inside the bus library, and the web server then answers with an error of its own
// instead of passing on a document cut short under "200 OK".
RegisterValues readStatusRegisters()
{
    RegisterValues values{};
    readInProgress = true;
    for (size_t i = 0; i < statusRegisters.size(); ++i)
        values[i] = IORD_16DIRECT(0, statusRegisters[i].offset);
    readInProgress = false;
    return values;
}

// What the firmware library recorded of the last configuration cycle (see fpga.h): a
// "key=value" file in its state directory, replaced whole on every cycle.
struct FirmwareRecord {
    std::string firmware;  // absolute path; empty after an unconfigure
    std::string size;
    std::string sha256;
    std::string time;  // Unix seconds
    bool configured = false;
};

std::string stateDirectory()
{
    const char *dir = std::getenv("DAQBOARD_STATE_DIR");
    return dir && *dir ? dir : "/run/daqboard";
}

bool allDigits(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Nothing when no cycle was recorded since power-up, or the record is not one the library
// writes: a scraper is better served by no sample than by a made-up one.
std::optional<FirmwareRecord> readFirmwareRecord()
{
    std::ifstream file(stateDirectory() + "/firmware");
    if (!file)
        return std::nullopt;
    FirmwareRecord record;
    std::string configured;
    for (std::string line; std::getline(file, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "firmware")
            record.firmware = value;
        else if (key == "size")
            record.size = value;
        else if (key == "sha256")
            record.sha256 = value;
        else if (key == "time")
            record.time = value;
        else if (key == "configured")
            configured = value;
    }
    if ((configured != "0" && configured != "1") || !allDigits(record.time) || !allDigits(record.size))
        return std::nullopt;
    record.configured = configured == "1";
    return record;
}

// A label value in the text format: backslash, double quote and line feed escaped.
std::string labelValue(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

// One request's answer. Browser clients parse this exact form (bare keys, a comma after every
// member), so it is not strict JSON and must stay as it is.
class StatusPage {
public:
    explicit StatusPage(std::ostream &_out) : out(_out) {}

    bool response();

private:
    std::ostream &out;
};

// The answer goes out in one piece: every flush of the FastCGI stream is a record of its own,
// one write here and one wake-up of the web server there.
bool StatusPage::response()
{
    const RegisterValues values = readStatusRegisters();
    out << "Content-Type: application/json; charset=ISO-8859-1\r\n"
        << "Access-Control-Allow-Origin: *\r\n\r\n"
        << "{\n";
    for (size_t i = 0; i < statusRegisters.size(); ++i)
        out << statusRegisters[i].name << ": " << values[i] << ",\n";
    out << "}\n";
    out.flush();
    return true;
}

// The same eleven reads in the Prometheus text format: one gauge family, a sample per register;
// then what the firmware library recorded of the firmware in the FPGA. The status document
// stays without it: its readers take exactly its eleven lines.
class MetricsPage {
public:
    explicit MetricsPage(std::ostream &_out) : out(_out) {}

    bool response();

private:
    std::ostream &out;
};

bool MetricsPage::response()
{
    const RegisterValues values = readStatusRegisters();
    out << "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n\r\n"
        << "# HELP fpga_status_register FPGA status register, read over the bus for this scrape.\n"
        << "# TYPE fpga_status_register gauge\n";
    for (size_t i = 0; i < statusRegisters.size(); ++i) {
        char address[8];
        std::snprintf(address, sizeof address, "0x%02X", static_cast<unsigned>(statusRegisters[i].offset));
        out << "fpga_status_register{register=\"" << statusRegisters[i].name << "\",address=\"" << address
            << "\"} " << values[i] << "\n";
    }
    // The firmware in the FPGA, from the firmware library's record of the last cycle.
    if (const auto record = readFirmwareRecord()) {
        out << "# HELP daqboard_fpga_configured Whether CONF_DONE came up at the end of the last configuration cycle.\n"
            << "# TYPE daqboard_fpga_configured gauge\n"
            << "daqboard_fpga_configured " << (record->configured ? 1 : 0) << "\n"
            << "# HELP daqboard_firmware_loaded_timestamp_seconds When the last configuration cycle (load or "
               "unconfigure) ended, in seconds since the epoch.\n"
            << "# TYPE daqboard_firmware_loaded_timestamp_seconds gauge\n"
            << "daqboard_firmware_loaded_timestamp_seconds " << record->time << "\n";
        if (!record->firmware.empty())
            out << "# HELP daqboard_firmware_info The bitstream of the last load; always 1.\n"
                << "# TYPE daqboard_firmware_info gauge\n"
                << "daqboard_firmware_info{path=\"" << labelValue(record->firmware) << "\",sha256=\""
                << labelValue(record->sha256) << "\"} 1\n"
                << "# HELP daqboard_firmware_size_bytes Size of the bitstream of the last load.\n"
                << "# TYPE daqboard_firmware_size_bytes gauge\n"
                << "daqboard_firmware_size_bytes " << record->size << "\n";
    }
    if (const std::string file = failedReadsFile(); !file.empty())
        out << "# HELP daqboard_register_read_failures_total Register reads that failed, each ending the regwatch "
               "that made it.\n"
            << "# TYPE daqboard_register_read_failures_total counter\n"
            << "daqboard_register_read_failures_total " << failedReads(file) << "\n";
    out.flush();
    return true;
}

namespace {

volatile sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int)
{
    stopRequested = 1;
}

// The stop signals stay blocked except while waiting for the next request, so a request in
// progress always completes and a signal that arrives between two requests is never lost.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&stopSet);
        for (int sig : {SIGTERM, SIGINT, SIGUSR1})
            sigaddset(&stopSet, sig);
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGUSR1})
            sigaction(sig, &action, nullptr);
        // A web server that drops a connection must not take the service down with it.
        signal(SIGPIPE, SIG_IGN);
        sigprocmask(SIG_BLOCK, &stopSet, &waitMask);
        sigdelset(&waitMask, SIGTERM);
        sigdelset(&waitMask, SIGINT);
        sigdelset(&waitMask, SIGUSR1);
    }

    // Waits until fd is readable or a stop signal arrived; false on a stop signal.
    bool waitReadable(int fd) const
    {
        pollfd wait{fd, POLLIN, 0};
        while (!stopRequested) {
            if (ppoll(&wait, 1, nullptr, &waitMask) > 0)
                return true;
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "waiting for a request");
        }
        return false;
    }

private:
    sigset_t stopSet;
    sigset_t waitMask;
};

// The path below the place the web server mounted the service at: the request's path (any
// query left off) without SCRIPT_NAME when that is a leading part of it, as CGI has it for a
// responder mounted at a prefix (lighttpd's "/daqboard" => ...: SCRIPT_NAME /daqboard, the rest
// /metrics). A SCRIPT_NAME that is the whole path, as a server that names every path a script
// sends, leaves the path as it is.
std::string_view servicePath(const FCGX_Request &request)
{
    const char *uri = FCGX_GetParam("REQUEST_URI", request.envp);
    if (uri == nullptr)
        return {};
    std::string_view path(uri);
    path = path.substr(0, path.find('?'));
    const char *script = FCGX_GetParam("SCRIPT_NAME", request.envp);
    const std::string_view mount = script ? script : "";
    if (!mount.empty() && mount.back() != '/' && path.size() > mount.size() && path.substr(0, mount.size()) == mount &&
        path[mount.size()] == '/')
        path.remove_prefix(mount.size());
    return path;
}

// Only /metrics below the mount point (any query) gets the metrics; every other request the
// status document.
bool isMetricsRequest(const FCGX_Request &request)
{
    return servicePath(request) == "/metrics";
}

void serveRequests()
{
    if (FCGX_Init() != 0)
        throw std::runtime_error("FastCGI library initialisation failed");
    const StopSignals stopSignals;

    // Accept never blocks: a connection that goes away before its request is read sends the
    // loop back to waiting, where a stop signal is still seen.
    const int listenFlags = fcntl(0, F_GETFL);
    if (listenFlags < 0 || fcntl(0, F_SETFL, listenFlags | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "listening socket");

    FCGX_Request request;
    if (FCGX_InitRequest(&request, 0, 0) != 0)
        throw std::runtime_error("FastCGI request initialisation failed");

    // A kept-open connection carries the next request itself; otherwise it comes on the listener.
    while (stopSignals.waitReadable(request.ipcFd >= 0 ? request.ipcFd : request.listen_sock)) {
        const int accepted = FCGX_Accept_r(&request);
        if (accepted == -EAGAIN || accepted == -EWOULDBLOCK || accepted == -EINTR)
            continue;
        if (accepted < 0)
            throw std::system_error(-accepted, std::generic_category(), "accepting a request");
        {
            fcgi_streambuf buffer(request.out);
            std::ostream out(&buffer);
            if (isMetricsRequest(request))
                MetricsPage(out).response();
            else
                StatusPage(out).response();
        }
        FCGX_Finish_r(&request);
    }
    FCGX_Free(&request, 1);
}

}  // namespace

int main()
{
    // Answers go over the FastCGI socket, so standard output carries nothing but the bus
    // library's error lines; web servers keep a responder's standard error (lighttpd: its
    // breakage log) and drop its standard output, so both go to standard error.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::atexit(countFailedRead);
    if (smc_open(nullptr) != ERROR_NONE) {
        std::cerr << "cannot open bus driver!" << std::endl;
        return 1;
    }
    // A failure of the FastCGI layer ends the service with status 1 so that whoever started it
    // sees the failure.
    try {
        serveRequests();
    } catch (const std::exception &e) {
        std::cerr << "exception: " << e.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "unknown exception!" << std::endl;
        return 1;
    }
    return 0;
}
