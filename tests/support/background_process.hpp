// SPDX-License-Identifier: MIT
// A program (or a function in a copy of the test) running beside the test: the one place
// where the tests fork. Ended with SIGKILL when the object goes away, so that no process a
// test started outlives it, whichever way the test ends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testsupport {

struct LaunchOptions {
    std::vector<std::string> extraEnv;  // "NAME=value", added to (or replacing in) the environment
    std::string workingDirectory;       // empty: the test's own
    // Files for the standard streams: empty keeps the test's own descriptor. Output files are
    // created or emptied; the same file for both shares one descriptor, so lines interleave.
    std::string stdinFile;
    std::string stdoutFile;
    std::string stderrFile;
    // Descriptors of the test the program gets under the given numbers (child, test), over
    // the files above.
    std::vector<std::pair<int, int>> descriptors;
    // Only descriptors 0 to 2 and those named above reach the program, not whatever the
    // test left open without close-on-exec.
    bool closeOtherDescriptors = false;
    // The program leads a process group of its own: signals reach every process it starts,
    // and those end with it.
    bool ownProcessGroup = false;
};

class BackgroundProcess {
public:
    // argv[0] is a path, or a name looked up in PATH; an armel program gets the emulator in
    // front (targetCommand).
    explicit BackgroundProcess(const std::vector<std::string> &argv, const LaunchOptions &options = {});
    // Runs `body` in a forked copy of the test, which exits with what it returns.
    explicit BackgroundProcess(const std::function<int()> &body);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // To the process group when it has one of its own; nothing once it has ended.
    void signal(int signalNumber);
    // Exit status (128 + signal when killed by one), or nothing if it still runs at the
    // deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Waits as long as it takes (-1 if it cannot be waited for).
    int wait();

private:
    std::optional<int> reap(bool block);

    pid_t pid_ = -1;
    bool ownProcessGroup_ = false;
    std::optional<int> status_;
};

}  // namespace testsupport
