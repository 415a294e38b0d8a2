// SPDX-License-Identifier: MIT
#include "run_process.hpp"
#include "background_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

long long monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds scaled to milliseconds plus the nanoseconds truncated to whole milliseconds.
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

namespace {

// A socket bound to a loopback port the kernel chose, and that port.
int boundLoopbackSocket(int &port)
{
    // The zeroed address leaves port 0, so bind lets the kernel pick a free port and getsockname
    // reads back which one.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    if (!bound) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("no free loopback port");
    }
    // The port arrives in network byte order.
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

int freeLoopbackPort()
{
    return freeLoopbackPorts(1).front();
}

std::vector<int> freeLoopbackPorts(size_t count)
{
    // Every socket stays bound until all are chosen, so the kernel cannot hand out the same port
    // twice; if one bind fails, those already held are closed and the exception goes on to the
    // caller.
    std::vector<int> ports(count), held;
    try {
        for (int &port : ports)
            held.push_back(boundLoopbackSocket(port));
    } catch (...) {
        for (const int fd : held)
            close(fd);
        throw;
    }
    // Closing releases the ports; nothing reserves them once this returns.
    for (const int fd : held)
        close(fd);
    return ports;
}

int timeoutScale()
{
    const char *scale = std::getenv("DAQ_TEST_TIMEOUT_SCALE");
    // A missing, non-numeric, zero or negative setting means 1; with "3" a 60000 ms timeout
    // becomes 180000 ms.
    return scale && std::atoi(scale) > 0 ? std::atoi(scale) : 1;
}

std::vector<std::string> targetCommand(std::vector<std::string> argv)
{
    const char *emulator = std::getenv("DAQ_TARGET_EMULATOR");
    // Without an emulator setting, or with no program, the command runs as given.
    if (!emulator || !*emulator || argv.empty())
        return argv;
    // An ELF header of a 32-bit ARM program: class 1, machine 40.
    unsigned char header[20] = {};
    std::ifstream file(argv[0], std::ios::binary);
    // A file that cannot be opened or is shorter than 20 bytes is started directly.
    if (!file.read(reinterpret_cast<char *>(header), sizeof header))
        return argv;
    // Byte 4 is the ELF class; bytes 18 and 19 hold the machine field low byte first.
    const bool arm = std::memcmp(header, "\x7f" "ELF", 4) == 0 && header[4] == 1 && header[18] == 40 && header[19] == 0;
    // The emulator becomes argv[0] and the program path its first argument.
    if (arm)
        argv.insert(argv.begin(), emulator);
    return argv;
}

ProcessResult runProcess(const std::vector<std::string> &argv, const ProcessOptions &options)
{
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    LaunchOptions launch;
    launch.extraEnv = options.extraEnv;
    launch.workingDirectory = options.workingDirectory;
    launch.descriptors = {{0, inPipe[0]}, {1, outPipe[1]}, {2, errPipe[1]}};
    BackgroundProcess child(argv, launch);
    // The parent drops the child's ends; otherwise its own copy of each write end would keep the
    // output pipes from ever reaching end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    // Feed standard input without blocking on a child that does not read it.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int inFd = inPipe[1];
    // With no input, standard input is closed at once so the child reads end of file straight
    // away.
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // Non-blocking, so a write puts in what fits in the pipe instead of stalling the loop
        // while the child is not reading.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }

    ProcessResult result;
    // One deadline covers both reading the output and waiting for the exit below.
    const long long deadline = monotonicMs() + options.timeoutMs * timeoutScale();
    int outFd = outPipe[0], errFd = errPipe[0];
    // The loop ends when both output pipes are closed; input not yet written by then is dropped.
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        // Only descriptors still open are polled, and `n` counts them.
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        const long long left = deadline - monotonicMs();
        // At the deadline the child is killed and reading stops; output not yet read is lost.
        if (left <= 0) {
            result.timedOut = true;
            child.signal(SIGKILL);
            break;
        }
        // An interrupted poll goes round again; any other poll failure ends the loop.
        if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == inFd) {
                // Writing resumes where the last partial write stopped.
                const ssize_t w = write(inFd, options.input.data() + written, options.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // A failed write (the child closed its input; SIGPIPE is ignored, so it fails with
                // an error instead of a signal) or the last byte written closes the pipe, so the
                // child sees end of file.
                if (w < 0 || written == options.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string &sink = fds[i].fd == outFd ? result.out : result.err;
            // A read of 0 (end of file) or an error closes that descriptor and removes it from the
            // loop.
            if (r > 0) {
                sink.append(buf, static_cast<size_t>(r));
            } else {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    // Closes whatever is still open after a timeout or a poll failure.
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0)
            close(fd);

    // The wait gets only the time left of the deadline, at least zero.
    if (!result.timedOut) {
        // The pipes are closed; the child may still be running (it closed them itself).
        const auto status = child.wait(std::chrono::milliseconds(std::max(0LL, deadline - monotonicMs())));
        if (status) {
            result.exitStatus = *status;
            return result;
        }
        // Still running at the deadline: counted as a timeout and killed.
        result.timedOut = true;
        child.signal(SIGKILL);
    }
    // After the kill, waiting without a limit collects the exit status.
    result.exitStatus = child.wait();
    return result;
}

// These directories are compiled in from macros the build defines.
std::string binDir() { return TESTSUPPORT_BIN_DIR; }
std::string libDir() { return TESTSUPPORT_LIB_DIR; }
std::string sourceDir() { return TESTSUPPORT_SOURCE_DIR; }

TempDir::TempDir()
{
    // mkdtemp fills in the XXXXXX in place, so `pattern` then holds the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "daqtest.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // getline drops each newline, and a text ending in a newline gets no empty last line:
    // "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

void writeFile(const std::string &path, const std::string &content)
{
    // trunc replaces any old content; binary keeps the bytes exactly as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testsupport
