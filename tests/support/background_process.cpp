// SPDX-License-Identifier: MIT
#include "background_process.hpp"
#include "run_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {
namespace {

// Starts from the test's whole environment, then applies each extra NAME=value: every inherited
// entry that begins with "NAME=" is dropped and the new entry is appended. A later extra for the
// same name therefore replaces an earlier one, e.g. "PATH=/x" removes the inherited PATH and adds
// it at the end.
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

// The pointers point into the strings' own buffers, followed by the null terminator that execve
// expects, so `strings` must outlive the result and must not be resized.
std::vector<char *> cStrings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A normal exit gives the exit code, and death by a signal gives 128 + the signal, e.g. SIGKILL
// (9) gives 137; any other status gives -1.
int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The descriptors opened for a child, closed again in the test once it has started.
class OpenFiles {
public:
    OpenFiles() = default;
    OpenFiles(const OpenFiles &) = delete;
    OpenFiles &operator=(const OpenFiles &) = delete;
    ~OpenFiles()
    {
        for (int fd : fds_)
            close(fd);
    }
    // O_CLOEXEC keeps the test's own descriptor out of every exec. The child instead gets copies
    // through F_DUPFD_CLOEXEC and dup2, and dup2 clears the flag on its target. The mode only
    // matters with O_CREAT. On a throw, the descriptors already opened are closed by the
    // destructor.
    int open(const std::string &path, int flags)
    {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path + " for a child process");
        fds_.push_back(fd);
        return fd;
    }

private:
    std::vector<int> fds_;
};

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string> &argv, const LaunchOptions &options)
    : ownProcessGroup_(options.ownProcessGroup)
{
    auto args = targetCommand(argv);
    auto env = buildEnvironment(options.extraEnv);
    auto cargs = cStrings(args);
    auto cenv = cStrings(env);

    // Everything the child needs is prepared here: between fork and exec it only makes
    // system calls.
    OpenFiles files;
    std::vector<std::pair<int, int>> wanted;  // (number in the child, descriptor of the test)
    if (!options.stdinFile.empty())
        wanted.emplace_back(0, files.open(options.stdinFile, O_RDONLY));
    if (!options.stdoutFile.empty())
        wanted.emplace_back(1, files.open(options.stdoutFile, O_WRONLY | O_CREAT | O_TRUNC));
    if (!options.stderrFile.empty()) {
        // When stderr names the same file as stdout, wanted.back() is stdout's entry, and reusing
        // it gives both streams one shared file offset.
        const int fd = options.stderrFile == options.stdoutFile ? wanted.back().second
                                                                 : files.open(options.stderrFile, O_WRONLY | O_CREAT | O_TRUNC);
        wanted.emplace_back(2, fd);
    }
    // Explicit descriptors come after the standard streams and are dup2'd later, so a pair naming
    // 0, 1 or 2 wins.
    wanted.insert(wanted.end(), options.descriptors.begin(), options.descriptors.end());
    // The copies must land above every target number, e.g. targets 0, 1, 2 and 5 put the copies at
    // 6 and up.
    int highest = 2;
    for (const auto &[number, fd] : wanted)
        highest = std::max(highest, number);
    // Allocated before fork, like workingDirectory below, so that the child does not allocate.
    std::vector<int> moved(wanted.size(), -1);
    const char *workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The parent calls setpgid as well, so the group exists whichever process runs first,
        // before signal() targets -pid_.
        if (ownProcessGroup_)
            setpgid(0, 0);
        // Every source is moved clear of the numbers first, so that no dup2 below overwrites
        // one still to come or is a no-op that keeps its close-on-exec flag.
        for (size_t i = 0; i < wanted.size(); ++i)
            if ((moved[i] = fcntl(wanted[i].second, F_DUPFD_CLOEXEC, highest + 1)) < 0)
                _exit(126);
        for (size_t i = 0; i < wanted.size(); ++i)
            if (dup2(moved[i], wanted[i].first) < 0)
                _exit(126);
        // Closes 3 to highest except the targets, then everything above highest, which includes
        // the temporary copies, already duplicated by now.
        if (options.closeOtherDescriptors) {
            for (int fd = 3; fd <= highest; ++fd)
                if (std::none_of(wanted.begin(), wanted.end(), [fd](const auto &w) { return w.first == fd; }))
                    close(fd);
            close_range(static_cast<unsigned>(highest) + 1, ~0U, 0);
        }
        if (workingDirectory && chdir(workingDirectory) != 0)
            _exit(126);
        // Tries argv[0] as a path first, then as a name looked up in PATH. Exit code 127 means
        // neither exec worked, while 126 means a setup step failed.
        execve(cargs[0], cargs.data(), cenv.data());
        execvpe(cargs[0], cargs.data(), cenv.data());
        _exit(127);
    }
    if (ownProcessGroup_)
        setpgid(pid_, pid_);
}

BackgroundProcess::BackgroundProcess(const std::function<int()> &body)
{
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    // _exit skips the destructors and atexit handlers of the copied test.
    if (pid_ == 0)
        _exit(body());
}

BackgroundProcess::~BackgroundProcess()
{
    // With no status recorded yet, the child is killed and reaped with a blocking wait, so no
    // zombie remains.
    if (!status_) {
        signal(SIGKILL);
        reap(true);
    }
}

bool BackgroundProcess::running()
{
    return !reap(false);
}

void BackgroundProcess::signal(int signalNumber)
{
    if (!status_)
        kill(ownProcessGroup_ ? -pid_ : pid_, signalNumber);
}

// Polls every 2 ms until a status is recorded or the deadline passes; a zero timeout checks
// exactly once.
std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
        const timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return status_;
}

int BackgroundProcess::wait()
{
    // -1 when waitpid fails for a reason other than EINTR.
    return reap(true).value_or(-1);
}

std::optional<int> BackgroundProcess::reap(bool block)
{
    if (status_)
        return status_;
    // WNOWAIT leaves the child a zombie, which keeps its pid, and so its group id, from being
    // reused while kill(-pid_) ends the rest of the group. The waitpid below then reaps the child.
    // An si_pid of 0 means WNOHANG found no exit.
    if (ownProcessGroup_) {
        // Its end is seen without reaping it, so that its process group still names the
        // processes it started when they are stopped.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0)
            if (errno != EINTR)
                return status_;
        if (info.si_pid == 0)
            return status_;
        kill(-pid_, SIGKILL);
    }
    int status = 0;
    pid_t reaped;
    // Retried only on EINTR; any other failure leaves status_ empty.
    while ((reaped = waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped == pid_)
        status_ = decodeStatus(status);
    return status_;
}

}  // namespace testsupport
