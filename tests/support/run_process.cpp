#include "run_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

extern char **environ;

namespace testsupport {
namespace {

long long monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::vector<std::string> buildEnvironment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto &add : extra) {
        const auto name = add.substr(0, add.find('=') + 1);
        std::erase_if(env, [&](const std::string &v) { return v.compare(0, name.size(), name) == 0; });
        env.push_back(add);
    }
    return env;
}

std::vector<char *> cStrings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

int timeoutScale()
{
    const char *scale = std::getenv("DAQ_TEST_TIMEOUT_SCALE");
    return scale && std::atoi(scale) > 0 ? std::atoi(scale) : 1;
}

std::vector<std::string> targetCommand(std::vector<std::string> argv)
{
    const char *emulator = std::getenv("DAQ_TARGET_EMULATOR");
    if (!emulator || !*emulator || argv.empty())
        return argv;
    // An ELF header of a 32-bit ARM program: class 1, machine 40.
    unsigned char header[20] = {};
    std::ifstream file(argv[0], std::ios::binary);
    if (!file.read(reinterpret_cast<char *>(header), sizeof header))
        return argv;
    const bool arm = std::memcmp(header, "\x7f" "ELF", 4) == 0 && header[4] == 1 && header[18] == 40 && header[19] == 0;
    if (arm)
        argv.insert(argv.begin(), emulator);
    return argv;
}

ProcessResult runProcess(const std::vector<std::string> &argv, const ProcessOptions &options)
{
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    auto args = targetCommand(argv);
    auto env = buildEnvironment(options.extraEnv);
    auto cargs = cStrings(args);
    auto cenv = cStrings(env);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(126);
        execve(cargs[0], cargs.data(), cenv.data());
        execvpe(cargs[0], cargs.data(), cenv.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    // Feed standard input without blocking on a child that does not read it.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int inFd = inPipe[1];
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }

    ProcessResult result;
    const long long deadline = monotonicMs() + options.timeoutMs * timeoutScale();
    int outFd = outPipe[0], errFd = errPipe[0];
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        const long long left = deadline - monotonicMs();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, options.input.data() + written, options.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if (w < 0 || written == options.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string &sink = fds[i].fd == outFd ? result.out : result.err;
            if (r > 0) {
                sink.append(buf, static_cast<size_t>(r));
            } else {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0)
            close(fd);

    int status = 0;
    if (result.timedOut) {
        waitpid(pid, &status, 0);
    } else {
        // The pipes are closed; the child may still be running (it closed them itself).
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (monotonicMs() > deadline) {
                result.timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(2000);
        }
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitStatus = 128 + WTERMSIG(status);
    return result;
}

std::string binDir() { return TESTSUPPORT_BIN_DIR; }
std::string libDir() { return TESTSUPPORT_LIB_DIR; }
std::string sourceDir() { return TESTSUPPORT_SOURCE_DIR; }

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "daqtest.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testsupport
