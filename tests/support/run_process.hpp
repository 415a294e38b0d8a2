// SPDX-License-Identifier: MIT
// Runs a program as a child process and collects what it printed and how it ended.
// Shared by the program tests (the real binaries under the virtual board).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitStatus = -1;   // exit status, or 128 + signal number when killed by a signal
    bool timedOut = false;
    std::string out;       // standard output
    std::string err;       // standard error
};

struct ProcessOptions {
    std::vector<std::string> extraEnv;  // "NAME=value", added to (or replacing in) the environment
    std::string input;                  // written to standard input, then closed
    std::string workingDirectory;       // empty: the test's own
    int timeoutMs = 60000;              // the child is killed (SIGKILL) after this (times timeoutScale())
};

// How many times longer than natively a child may take (an emulated test run sets
// DAQ_TEST_TIMEOUT_SCALE); the timeouts that only guard against a hang use it.
int timeoutScale();

// argv as it must be started: in an armel test run without binfmt_misc, an armel program
// needs the emulator in front (DAQ_TARGET_EMULATOR, set by scripts/armel-ctest).
std::vector<std::string> targetCommand(std::vector<std::string> argv);

ProcessResult runProcess(const std::vector<std::string> &argv, const ProcessOptions &options = {});

// Milliseconds on the monotonic clock, for deadlines.
long long monotonicMs();

// A TCP port on 127.0.0.1 on which nothing listens right now (the kernel's choice).
int freeLoopbackPort();

// `count` different such ports (each held until all are chosen, so no two are the same).
std::vector<int> freeLoopbackPorts(size_t count);

// The build's output directories, as configured (bin/ and lib/ under the build tree).
std::string binDir();
std::string libDir();
std::string sourceDir();

// A fresh temporary directory removed again when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string &path);
// The lines of a text, without their newlines (a last line without one counts too).
std::vector<std::string> splitLines(const std::string &text);
void writeFile(const std::string &path, const std::string &content);

}  // namespace testsupport
