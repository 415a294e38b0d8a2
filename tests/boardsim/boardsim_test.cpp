// SPDX-License-Identifier: MIT
// The virtual board as its users meet it: `boardsim` runs real processes (our client
// program, a shell) against a fresh board, and the tests look at what those printed,
// their exit status, the hardware trace and the kernel log.
#include "background_process.hpp"
#include "protocol.h"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

using testsupport::BackgroundProcess;
using testsupport::binDir;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::TempDir;

namespace {

std::string boardsim() { return binDir() + "/boardsim"; }
std::string client() { return binDir() + "/boardsim_client"; }

// The environment of every run: our programs first on PATH (the client asks the board
// with `boardsim status`), and no board that the test's own environment might name.
ProcessOptions options(const std::vector<std::string> &extraEnv = {})
{
    ProcessOptions opts;
    const char *path = std::getenv("PATH");
    opts.extraEnv = {"PATH=" + binDir() + ":" + (path ? path : "/usr/bin:/bin"), "BOARDSIM_SOCKET="};
    for (const auto &e : extraEnv)
        opts.extraEnv.push_back(e);
    opts.timeoutMs = 60000;
    return opts;
}

ProcessResult boardsimRun(const std::vector<std::string> &runArgs, const ProcessOptions &opts = options())
{
    std::vector<std::string> argv = {boardsim(), "run"};
    argv.insert(argv.end(), runArgs.begin(), runArgs.end());
    return runProcess(argv, opts);
}

// The bus cycles of a trace, in order.
std::vector<std::string> busCycles(const std::string &trace)
{
    std::vector<std::string> out;
    for (const auto &line : testsupport::splitLines(trace))
        if (line.rfind("rd ", 0) == 0 || line.rfind("wr ", 0) == 0)
            out.push_back(line);
    return out;
}

// ---------------------------------------------------------------------------------------
// What an unmodified program sees of the device nodes.

struct ClientCase {
    std::string scenario;
    std::string expectedOut;
};

void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.scenario; }

class ClientScenario : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientScenario, PrintsWhatTheKernelWouldGiveIt)
{
    const auto &c = GetParam();
    const auto result = boardsimRun({"--", client(), c.scenario});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.expectedOut);
    EXPECT_EQ(result.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Boardsim, ClientScenario,
    ::testing::Values(
        ClientCase{"rw", "0x00001234\n0x00001234\n"},
        // Each bad pointer is an EFAULT and the process goes on; a record that can be
        // read but not written back still gets its bus read (see the trace test).
        ClientCase{"bad-pointers",
                   "rd16 straddling: -1 EFAULT\n"
                   "rd16 unmapped: -1 EFAULT\n"
                   "wr16 unmapped: -1 EFAULT\n"
                   "wr16 null: -1 EFAULT\n"
                   "rd16 read-only: -1 EFAULT, value left 0x7777\n"
                   "wr16 read-only: 0\n"
                   "alive: 0x7777\n"},
        // close returns after the release: the board counts the file gone at once.
        ClientCase{"close-sync", "open: open files: 1\nclosed: open files: 0\n"},
        ClientCase{"fpga-close-sync", "after close: fpga config end bytes=2\n"},
        // Copies of a descriptor share one open file; it goes with the last of them.
        ClientCase{"duplicates",
                   "original closed: open files: 1\n"
                   "dup: 0x0101\ndup closed: open files: 1\n"
                   "dup2: 0x0102\ndup2 closed: open files: 1\n"
                   "dup3: 0x0103\ndup3 closed: open files: 1\n"
                   "F_DUPFD: 0x0104\nF_DUPFD closed: open files: 1\n"
                   "F_DUPFD_CLOEXEC: 0x0105\nF_DUPFD_CLOEXEC closed: open files: 0\n"},
        ClientCase{"dup2-replaces",
                   "two open: open files: 2\nsecond replaced: open files: 1\n"
                   "through the copy: 0x0000\nboth closed: open files: 0\n"},
        ClientCase{"fork", "child wrote: 0x4242\nchild gone: open files: 1\nparent closed: open files: 0\n"},
        ClientCase{"exec-inherits", "inherited: 0x3333\ninherited closed: open files: 0\n"},
        ClientCase{"plain-files", "file 1, read back 1, pipe ioctl 1, /dev/null 1, missing node ENOENT 1\n"},
        ClientCase{"threads", "threads agree\n"},
        ClientCase{"non-blocking", "non-blocking: 0x00c7\n"},
        ClientCase{"missing-operations", "read: -1 EINVAL\nwrite: -1 EINVAL\n"},
        ClientCase{"ofstream", "ofstream ok\n"},
        ClientCase{"writev", "writev: 300\n"},
        ClientCase{"node-locks",
                   "character device: 1\nfsync: Invalid argument\n"
                   "first exclusive: 0\nsecond exclusive: Resource temporarily unavailable\n"
                   "second shared: Resource temporarily unavailable\ncopy of the holder: 0\nother node: 0\n"
                   "unlock: 0\nsecond shared: 0\nfirst shared: 0\n"
                   "first exclusive: Resource temporarily unavailable\nafter close: 0\n"},
        ClientCase{"lock-waits",
                   "waiter still waiting: 1\nholder meanwhile: 0x5a5a\nunlock: 0\nwaiter exited: 0\n"
                   "same file while a thread waits: 0x5a5a\nafter the holder was killed: 0\n"},
        ClientCase{"fopen", "write: 300\nfclose: 0\n"},
        ClientCase{"large-write", "one write: 1114112\nsmall writes: 1114112\n"},
        ClientCase{"write-into-unmapped", "write: -1 EFAULT\n"},
        // The driver's copy into the record comes back with the result, and nothing else moves.
        ClientCase{"guarded-record", "rd16: 0, guards kept, record changed\nwr16: 0, guards kept, record kept\n"},
        ClientCase{"many-idle",
                   "beside 2000 idle files: 0x2000\nall open: open files: 2001\nall closed: open files: 0\n"}),
    [](const auto &info) {
        std::string name = info.param.scenario;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// One open file used by many at the same time, thousands of requests each: no call
// fails, every value read back is the caller's own, nothing hangs (the run's time-out
// makes a hang a failure), and the file is released with its last descriptor.
class SharedFile : public ::testing::TestWithParam<ClientCase> {};

TEST_P(SharedFile, EveryCallerGetsItsOwnAnswers)
{
    const auto &c = GetParam();
    auto opts = options();
    opts.timeoutMs = 30000;
    const auto result = boardsimRun({"--", client(), c.scenario}, opts);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.expectedOut + "closed: open files: 0\n");
    EXPECT_EQ(result.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Boardsim, SharedFile,
    ::testing::Values(ClientCase{"share-fork-exec", "fork+exec: 0 errors, 0 wrong, child clean\n"},
                      ClientCase{"share-vfork-exec", "vfork+exec: 0 errors, 0 wrong, child clean\n"},
                      ClientCase{"share-posix-spawn", "posix_spawn: 0 errors, 0 wrong, child clean\n"},
                      ClientCase{"share-killed-child", "killed children: 0 errors, 0 wrong\n"},
                      ClientCase{"share-threads", "8 threads: 0 errors, 0 wrong\n"},
                      ClientCase{"share-signal-handler",
                                 "signal handler: 0 errors, 0 wrong, handler seeks all right\n"}),
    [](const auto &info) {
        std::string name = info.param.scenario.substr(6);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(Boardsim, BadPointersTouchNoRegisterExceptTheReadThatCannotBeHandedBack)
{
    TempDir dir;
    const auto result = boardsimRun({"--trace", dir.file("trace"), "--", client(), "bad-pointers"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(busCycles(readFile(dir.file("trace"))),
              (std::vector<std::string>{"wr 0x00000020 0x5555", "rd 0x00000020 0x5555", "wr 0x00000020 0x7777",
                                        "rd 0x00000020 0x7777"}));
}

// Every way a program writes to the configuration device reaches the driver's write.
TEST(Boardsim, StreamAndVectorWritesReachTheDriver)
{
    for (const std::string scenario : {"ofstream", "writev", "fopen"}) {
        TempDir dir;
        const auto result = boardsimRun({"--trace", dir.file("trace"), "--", client(), scenario});
        ASSERT_EQ(result.exitStatus, 0) << scenario << ": " << result.err;
        EXPECT_NE(readFile(dir.file("trace")).find("\nfpga config end bytes=300 "), std::string::npos) << scenario;
    }
}

// Beyond what a request carries, the driver's copies come from the client one by one:
// the FPGA must receive the same bytes as from small writes, and a fault ends the write
// where it is.
TEST(Boardsim, LargeWritesArriveWholeAndStopAtAFault)
{
    TempDir dir;
    auto result = boardsimRun({"--trace", dir.file("trace"), "--", client(), "large-write"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> ends;
    for (const auto &line : testsupport::splitLines(readFile(dir.file("trace"))))
        if (line.rfind("fpga config end", 0) == 0)
            ends.push_back(line);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0], ends[1]);
    EXPECT_EQ(ends[0].rfind("fpga config end bytes=1114112 sha256=", 0), 0u);

    result = boardsimRun({"--trace", dir.file("trace"), "--", client(), "write-into-unmapped"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(readFile(dir.file("trace")).find("\nfpga config end bytes=1114112 "), std::string::npos);
}

TEST(Boardsim, ProcessExitReleasesItsFiles)
{
    const auto result =
        boardsimRun({"--", "sh", "-c", "boardsim_client open-and-exit && boardsim status | grep '^open files'"});
    EXPECT_EQ(result.out, "open files: 0\n");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// ---------------------------------------------------------------------------------------
// `boardsim run`: its command line, exit status and files.

struct RunCase {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int exitStatus;
    std::string out;
    std::string errContains;  // empty: stderr must be empty
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class RunCommandLine : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCommandLine, ExitStatusAndOutput)
{
    const auto &c = GetParam();
    auto opts = options();
    opts.input = c.input;
    const auto result = boardsimRun(c.args, opts);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    EXPECT_EQ(result.out, c.out);
    if (c.errContains.empty())
        EXPECT_EQ(result.err, "");
    else
        EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Boardsim, RunCommandLine,
    ::testing::Values(
        RunCase{"success", {"--", "true"}, "", 0, "", ""},
        RunCase{"exit_status", {"--", "sh", "-c", "exit 3"}, "", 3, "", ""},
        RunCase{"killed", {"--", "sh", "-c", "kill -9 $$"}, "", 137, "", ""},
        RunCase{"stdio_passed_through", {"--", "sh", "-c", "cat; echo err >&2"}, "to the command\n", 0,
                "to the command\n", "err"},
        RunCase{"children_inherit_the_board", {"--", "sh", "-c", "boardsim_client rw"}, "", 0,
                "0x00001234\n0x00001234\n", ""},
        RunCase{"presets", {"--set", "10=beef", "--set", "0x20=0X1", "--", "boardsim_client", "peek"}, "", 0,
                "0xbeef 0x0001\n", ""},
        RunCase{"command_not_found", {"--", "/no/such/program"}, "", 127, "", "cannot run '/no/such/program'"},
        RunCase{"no_command", {"--set", "10=1"}, "", 2, "", "give the command to run after '--'"},
        RunCase{"empty_command", {"--"}, "", 2, "", "give the command to run after '--'"},
        RunCase{"unknown_option", {"--bogus", "--", "true"}, "", 2, "", "bogus"},
        RunCase{"odd_address", {"--set", "11=1", "--", "true"}, "", 2, "", "not a 16-bit register"},
        RunCase{"address_beyond_window", {"--set", "4000000=1", "--", "true"}, "", 2, "", "not a 16-bit register"},
        RunCase{"value_too_wide", {"--set", "10=10000", "--", "true"}, "", 2, "", "does not fit 16 bits"},
        RunCase{"not_hexadecimal", {"--set", "10=zz", "--", "true"}, "", 2, "", "hexadecimal expected"},
        RunCase{"not_an_assignment", {"--set", "10", "--", "true"}, "", 2, "", "is not ADDR=VALUE"},
        RunCase{"busy_polls_up_to_a_billion", {"--spi-busy-polls", "1000000000", "--", "true"}, "", 0, "", ""},
        RunCase{"busy_polls_beyond_a_billion", {"--spi-busy-polls", "1000000001", "--", "true"}, "", 2, "",
                "bad poll count '1000000001' (decimal, 0-1000000000)"},
        RunCase{"busy_polls_beyond_any_integer", {"--spi-busy-polls", "99999999999999999999999", "--", "true"},
                "", 2, "", "bad poll count"},
        RunCase{"slot_beyond_the_crate", {"--slot-set", "32:0=1", "--", "true"}, "", 2, "", "bad slot '32'"},
        RunCase{"leading_zeros", {"--slot-set", "0000031:0=1", "--spi-busy-polls", "0001000000000", "--", "true"},
                "", 0, "", ""},
        // Node owner and group as chown takes them: names, or numbers that name no one.
        RunCase{"node_ids_by_number", {"--node-owner", "4242", "--node-group", "4343", "--node-mode", "0", "--", "true"},
                "", 0, "", ""},
        RunCase{"node_mode_with_leading_zeros", {"--node-mode", "00000600", "--", "true"}, "", 0, "", ""},
        RunCase{"node_mode_not_octal", {"--node-mode", "0800", "--", "true"}, "", 2, "",
                "boardsim run: bad node mode '0800' (octal, 0-0777)"},
        RunCase{"node_mode_beyond_the_permission_bits", {"--node-mode", "1777", "--", "true"}, "", 2, "",
                "bad node mode '1777' (octal, 0-0777)"},
        RunCase{"node_mode_empty", {"--node-mode", "", "--", "true"}, "", 2, "", "bad node mode ''"},
        RunCase{"node_owner_unknown", {"--node-owner", "no-such-user", "--", "true"}, "", 2, "",
                "boardsim run: unknown user 'no-such-user' (a user name or a numeric uid)"},
        RunCase{"node_owner_beyond_the_ids", {"--node-owner", "4294967295", "--", "true"}, "", 2, "",
                "unknown user '4294967295'"},
        RunCase{"node_group_unknown", {"--node-group", "no-such-group", "--", "true"}, "", 2, "",
                "boardsim run: unknown group 'no-such-group' (a group name or a numeric gid)"},
        // A trace or kernel log that could not be written whole fails the run, unless the
        // command failed on its own.
        RunCase{"trace_on_a_full_disk", {"--trace", "/dev/full", "--", "sh", "-c", "echo ran"}, "", 1, "ran\n",
                "boardsim run: cannot write /dev/full: No space left on device"},
        RunCase{"kernel_log_on_a_full_disk", {"--dmesg", "/dev/full", "--", "sh", "-c", "echo ran"}, "", 1, "ran\n",
                "boardsim run: cannot write /dev/full: No space left on device"},
        RunCase{"full_disk_and_a_failed_command", {"--dmesg", "/dev/full", "--", "sh", "-c", "exit 3"}, "", 3, "",
                "boardsim run: cannot write /dev/full: No space left on device"}),
    [](const auto &info) { return info.param.name; });

TEST(Boardsim, TraceHasTheBusCyclesInOrderAndPresetsAreNotCycles)
{
    TempDir dir;
    const auto result = boardsimRun({"--set", "3fffffe=a5a5", "--trace", dir.file("trace"), "--", client(), "rw"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string trace = readFile(dir.file("trace"));
    // 16-bit write, 16-bit read, then a 32-bit read as two cycles, low half first.
    EXPECT_EQ(busCycles(trace), (std::vector<std::string>{"wr 0x00000010 0x1234", "rd 0x00000010 0x1234",
                                                          "rd 0x00000010 0x1234", "rd 0x00000012 0x0000"}));
    // The module's load is on the same trace, before the first cycle.
    const auto all = testsupport::splitLines(trace);
    const auto smc = std::find(all.begin(), all.end(), "smc cs2 setup 0x02020102");
    const auto first = std::find(all.begin(), all.end(), "wr 0x00000010 0x1234");
    EXPECT_LT(smc, first);
    EXPECT_NE(std::find(all.begin(), all.end(), "pin PB20 gpio out 0"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "pin PC13 periph A pullup"), all.end());
}

TEST(Boardsim, KernelLogHasTheModulesLoadAndUnload)
{
    TempDir dir;
    const auto result = boardsimRun({"--dmesg", dir.file("dmesg"), "--", "true"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto log = testsupport::splitLines(readFile(dir.file("dmesg")));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().rfind("<6> SMC_DRIVER: *** smc driver - version 'Release 0.1 compiled at ", 0), 0u);
    EXPECT_NE(log.back().find("' unloaded ***"), std::string::npos);
}

TEST(Boardsim, UnwritableTraceFileIsReportedBeforeTheCommandRuns)
{
    const auto result = boardsimRun({"--trace", "/no/such/dir/trace", "--", "sh", "-c", "echo ran"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("cannot write /no/such/dir/trace"), std::string::npos) << result.err;
}

// ---------------------------------------------------------------------------------------
// A long-lived board.

class LongLivedBoard : public ::testing::Test {
protected:
    void TearDown() override { runProcess({boardsim(), "stop"}, opts()); }

    ProcessOptions opts() const { return options({"BOARDSIM_SOCKET=" + socket()}); }
    std::string socket() const { return dir.file("board.sock"); }
    ProcessResult bs(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {boardsim()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, opts());
    }

    TempDir dir;
};

TEST_F(LongLivedBoard, StartInspectAttachStop)
{
    ASSERT_EQ(bs({"start", "--set", "20=1"}).exitStatus, 0);
    EXPECT_TRUE(std::filesystem::exists(socket()));

    const auto again = bs({"start"});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_NE(again.err.find("already running"), std::string::npos);

    EXPECT_EQ(bs({"peek", "10", "0x20"}).out, "0x0000\n0x0001\n");
    EXPECT_EQ(bs({"poke", "10=beef"}).exitStatus, 0);
    EXPECT_EQ(bs({"peek", "10"}).out, "0xbeef\n");
    EXPECT_EQ(bs({"trace"}).out.find("wr 0x"), std::string::npos) << "peek and poke are not bus cycles";

    // A shell attaches with the lines `env` prints.
    const auto env = bs({"env"});
    ASSERT_EQ(env.exitStatus, 0);
    const auto attached = runProcess({"sh", "-c", env.out + "boardsim_client peek"}, opts());
    EXPECT_EQ(attached.out, "0xbeef 0x0001\n") << attached.err;

    const auto trace = bs({"trace", "--clear"});
    EXPECT_EQ(busCycles(trace.out), (std::vector<std::string>{"rd 0x00000010 0xbeef", "rd 0x00000020 0x0001"}));
    EXPECT_EQ(bs({"trace"}).out, "");

    const auto dmesg = bs({"dmesg"});
    EXPECT_NE(dmesg.out.find("SMC_DRIVER: Install Character Device"), std::string::npos);

    EXPECT_EQ(bs({"stop"}).exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

struct VerbCase {
    std::string name;
    std::vector<std::string> args;
    int exitStatus;
    std::string errContains;
};

void PrintTo(const VerbCase &c, std::ostream *os) { *os << c.name; }

class InspectionErrors : public LongLivedBoard, public ::testing::WithParamInterface<VerbCase> {};

TEST_P(InspectionErrors, AreRefusedWithAMessage)
{
    ASSERT_EQ(bs({"start"}).exitStatus, 0);
    const auto &c = GetParam();
    const auto result = bs(c.args);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Boardsim, InspectionErrors,
    ::testing::Values(VerbCase{"peek_nothing", {"peek"}, 2, "usage: boardsim peek"},
                      VerbCase{"peek_odd", {"peek", "11"}, 2, "not a 16-bit register"},
                      VerbCase{"poke_no_value", {"poke", "10"}, 2, "is not ADDR=VALUE"},
                      VerbCase{"poke_too_wide", {"poke", "10=12345"}, 2, "does not fit 16 bits"},
                      VerbCase{"trace_bad_flag", {"trace", "--all"}, 2, "usage: boardsim trace"},
                      VerbCase{"unknown_verb", {"frobnicate"}, 2, "unknown command 'frobnicate'"}),
    [](const auto &info) { return info.param.name; });

TEST_F(LongLivedBoard, EnvNamesTheSocketAbsolutelyAndPutsThePreloadFirst)
{
    auto opts = options({"BOARDSIM_SOCKET=board.sock", "LD_PRELOAD=libother.so"});
    opts.workingDirectory = dir.path();
    const auto env = runProcess({boardsim(), "env"}, opts);
    EXPECT_EQ(env.exitStatus, 0);
    const auto exported = testsupport::splitLines(env.out);
    EXPECT_NE(std::find(exported.begin(), exported.end(), "export BOARDSIM_SOCKET='" + socket() + "'"), exported.end())
        << env.out;
    // A run that names the preload itself (the armel run: one for each architecture) gets it.
    const char *named = std::getenv("BOARDSIM_PRELOAD");
    const std::string preload = named ? named : testsupport::libDir() + "/libboardsim_preload.so";
    EXPECT_NE(std::find(exported.begin(), exported.end(), "export LD_PRELOAD='" + preload + " libother.so'"),
              exported.end())
        << env.out;
}

TEST_F(LongLivedBoard, TerminationSignalStopsItCleanly)
{
    ASSERT_EQ(bs({"start"}).exitStatus, 0);
    const auto status = bs({"status"}).out;
    ASSERT_EQ(status.rfind("pid: ", 0), 0u) << status;
    const pid_t daemon = std::stoi(status.substr(5));
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    for (int i = 0; i < 1000 && std::filesystem::exists(socket()); ++i)
        usleep(10000);
    EXPECT_FALSE(std::filesystem::exists(socket()));
    // Gone, or a zombie its new parent has not reaped yet.
    const auto running = [daemon] {
        const std::string stat = readFile("/proc/" + std::to_string(daemon) + "/stat");
        return !stat.empty() && stat.find(") Z ") == std::string::npos;
    };
    for (int i = 0; i < 1000 && running(); ++i)
        usleep(10000);
    EXPECT_FALSE(running()) << "the board is still running";
}

TEST_F(LongLivedBoard, VerbsWithoutABoardSayThereIsNone)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{"peek", "10"}, {"stop"}, {"trace"}}) {
        const auto result = bs(args);
        EXPECT_EQ(result.exitStatus, 1) << args[0];
        EXPECT_NE(result.err.find("no board running at " + socket()), std::string::npos) << result.err;
    }
}

ProcessOptions preloaded(const std::string &socket);

// Links that root or the user made lead on (as /var/run to /run), relative or absolute.
TEST_F(LongLivedBoard, LinksOfOursOnThePathLeadOn)
{
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("real", dir.file("relative").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("absolute").c_str()), 0);
    const auto through = [this](const std::string &link) { return options({"BOARDSIM_SOCKET=" + dir.file(link)}); };
    ASSERT_EQ(runProcess({boardsim(), "start", "--set", "10=beef"}, through("relative/board.sock")).exitStatus, 0);
    EXPECT_EQ(runProcess({boardsim(), "peek", "10"}, through("absolute/board.sock")).out, "0xbeef\n");
    EXPECT_EQ(runProcess({client(), "rw"}, preloaded(dir.file("absolute/../relative/board.sock"))).out,
              "0x00001234\n0x00001234\n");
    EXPECT_EQ(runProcess({boardsim(), "stop"}, through("real/board.sock")).exitStatus, 0);
}

// `boardsim shell` attaches the shell itself: its own redirections open the board's node
// (read-only here, so that a node not served could never be created), whichever shell
// $SHELL names, /bin/sh without one.
TEST_F(LongLivedBoard, ShellIsAttachedItself)
{
    ASSERT_EQ(bs({"start"}).exitStatus, 0);
    for (const std::string shell : {"SHELL=/bin/bash", "SHELL="}) {
        auto shellOpts = opts();
        shellOpts.extraEnv.push_back(shell);
        const auto attached = runProcess(
            {boardsim(), "shell", "-c", "exec 7</dev/smcbus0 && boardsim status | grep 'open files'"}, shellOpts);
        EXPECT_EQ(attached.out, "open files: 1\n") << shell << ": " << attached.err;
        EXPECT_EQ(attached.exitStatus, 0) << shell;
    }
    ASSERT_EQ(bs({"stop"}).exitStatus, 0);
    const auto noBoard = runProcess({boardsim(), "shell", "-c", "echo attached"}, opts());
    EXPECT_EQ(noBoard.exitStatus, 1);
    EXPECT_EQ(noBoard.out, "");
    EXPECT_NE(noBoard.err.find("no board running at " + socket()), std::string::npos) << noBoard.err;
}

TEST_F(LongLivedBoard, StopReleasesFilesStillOpenAndWritesTheTrace)
{
    ASSERT_EQ(bs({"start", "--trace", dir.file("trace")}).exitStatus, 0);
    // A process that keeps the bus open while the board goes away. The exported preload
    // only reaches the shell's children, so the redirection runs in a child shell; it opens
    // read-only, which can never create a file should the node not be served.
    const auto env = bs({"env"});
    auto holder = runProcess({"sh", "-c", env.out + "exec sh -c 'exec 5</dev/smcbus0 && boardsim stop; echo $?'"},
                             opts());
    EXPECT_EQ(holder.out, "0\n") << holder.err;
    EXPECT_NE(readFile(dir.file("trace")).find("smc cs2 mode 0x00001033"), std::string::npos);
}

TEST_F(LongLivedBoard, StopReportsATraceItCouldNotWrite)
{
    ASSERT_EQ(bs({"start", "--trace", "/dev/full"}).exitStatus, 0);
    const auto stop = bs({"stop"});
    EXPECT_EQ(stop.exitStatus, 1);
    EXPECT_NE(stop.err.find("boardsim stop: cannot write /dev/full: No space left on device"), std::string::npos)
        << stop.err;
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

// ---------------------------------------------------------------------------------------
// Whom a client trusts, and what it lets the daemon do.

mode_t modeOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST_F(LongLivedBoard, SocketAndDirectoryArePrivateWhateverTheUmask)
{
    const std::string nested = dir.file("made/board.sock");
    auto opts = options({"BOARDSIM_SOCKET=" + nested});
    ASSERT_EQ(runProcess({"sh", "-c", "umask 000; exec \"$0\" start", boardsim()}, opts).exitStatus, 0);
    EXPECT_EQ(modeOf(dir.file("made")), 0700u);
    EXPECT_EQ(modeOf(nested) & 077, 0u) << std::oct << modeOf(nested);
    // A board run for one command alike.
    const auto run = runProcess(
        {"sh", "-c", "umask 000; exec \"$0\" run -- sh -c 'stat -c %a \"$BOARDSIM_SOCKET\" \"${BOARDSIM_SOCKET%/*}\"'",
         boardsim()},
        options());
    EXPECT_EQ(run.out, "700\n700\n") << run.err;
    EXPECT_EQ(runProcess({boardsim(), "stop"}, opts).exitStatus, 0);
}

TEST_F(LongLivedBoard, StartRefusesADirectoryOthersCanWrite)
{
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const auto start = bs({"start"});
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(start.exitStatus, 1);
    EXPECT_NE(start.err.find(dir.path() + " is writable by others"), std::string::npos) << start.err;
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

// What a client does when the socket it was given is not safe to use: it leaves the
// board alone (the real node, here none, is opened) and says why.
struct RefusalCase {
    std::string name;
    std::function<void(const std::string &dir, const std::string &socket)> spoil;
    std::string reason;
    bool needsRoot;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

constexpr uid_t kNobody = 65534;

// Giving a file to another user takes root, and a user namespace that maps that user (the
// armel test run's private namespace maps root alone).
bool canGiveFilesAway(const std::string &probe)
{
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool given = fd >= 0 && ::fchown(fd, kNobody, kNobody) == 0;
    if (fd >= 0)
        ::close(fd);
    ::unlink(probe.c_str());
    return given;
}

class RefusedBoard : public LongLivedBoard, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedBoard, ClientLeavesItAlone)
{
    const auto &c = GetParam();
    if (c.needsRoot && !canGiveFilesAway(dir.file("chown-probe")))
        GTEST_SKIP() << "needs root, in a user namespace that maps another user, to give files away";
    ASSERT_EQ(bs({"start"}).exitStatus, 0);
    const auto env = bs({"env"});
    c.spoil(dir.path(), socket());
    const auto client = runProcess({"sh", "-c", env.out + "exec \"$0\" rw", binDir() + "/boardsim_client"}, opts());
    // The board must still be stoppable: its directory and socket back as they were.
    ::chown(dir.path().c_str(), ::geteuid(), ::getegid());
    ::chmod(dir.path().c_str(), 0700);
    ::chown(socket().c_str(), ::geteuid(), ::getegid());
    ::chmod(socket().c_str(), 0600);
    EXPECT_EQ(client.out, "FAILED: open /dev/smcbus0 (No such file or directory)\n");
    std::string reason = c.reason;
    if (const auto at = reason.find("{dir}"); at != std::string::npos)
        reason.replace(at, 5, dir.path());
    EXPECT_NE(client.err.find("boardsim: not using the board at " + socket() + ": " + reason), std::string::npos)
        << client.err;
    EXPECT_EQ(bs({"trace"}).out.find("rd 0x"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Boardsim, RefusedBoard,
    ::testing::Values(
        RefusalCase{"directory_writable_by_others", [](const auto &dir, const auto &) { ::chmod(dir.c_str(), 0777); },
                    "directory {dir} is writable by others", false},
        RefusalCase{"socket_writable_by_others", [](const auto &, const auto &sock) { ::chmod(sock.c_str(), 0666); },
                    "it is writable by others", false},
        RefusalCase{"directory_of_another_user",
                    [](const auto &dir, const auto &) { ::chown(dir.c_str(), kNobody, kNobody); },
                    "directory {dir} belongs to another user", true},
        RefusalCase{"socket_of_another_user",
                    [](const auto &, const auto &sock) { ::chown(sock.c_str(), kNobody, kNobody); },
                    "it belongs to another user", true}),
    [](const auto &info) { return info.param.name; });

// A client's environment pointed at a socket by hand (the preload ahead of ASan's runtime,
// as `boardsim env` sets it).
ProcessOptions preloaded(const std::string &socket)
{
    return options({"BOARDSIM_SOCKET=" + socket, "LD_PRELOAD=" + testsupport::libDir() + "/libboardsim_preload.so",
                    "ASAN_OPTIONS=verify_asan_link_order=0"});
}

// A listening socket at `path`, served by `serve` on a thread until the object goes away.
class FakeDaemon {
public:
    FakeDaemon(const std::string &path, std::function<void(int connection)> serve) : serve_(std::move(serve))
    {
        listenFd_ = listenOn(path);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeDaemon()
    {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }

    static int listenOn(const std::string &path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error("cannot listen on " + path);
        return fd;
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            serve_(connection);
            ::close(connection);
        }
    }

    std::function<void(int)> serve_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An impostor that plays the daemon well up to the register access, and then answers it
// with `answer` (the request, and the bytes to send back).
using Answer = std::function<std::string(const boardsim_msg &request)>;

std::string frame(boardsim_msg msg, const std::string &payload = {})
{
    boardsim_msg wire;
    boardsim_encode(&wire, &msg, static_cast<uint32_t>(payload.size()));
    return std::string(reinterpret_cast<const char *>(&wire), sizeof wire) + payload;
}

std::string done(int64_t value, uint64_t arg = 0, const std::string &payload = {})
{
    boardsim_msg msg = boardsim_message(BOARDSIM_DONE);
    msg.value = value;
    msg.arg = arg;
    return frame(msg, payload);
}

std::string copyRecord(uint64_t address, const std::string &bytes)
{
    std::string record(sizeof(boardsim_copy) + bytes.size(), '\0');
    boardsim_put_copy(record.data(), address, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return record;
}

void impersonate(int connection, const Answer &answer)
{
    boardsim_reader reader{};
    reader.max_payload = 1 << 20;
    while (boardsim_receive(connection, &reader, nullptr) == 0) {
        const std::string reply = reader.msg.op == BOARDSIM_IOCTL ? answer(reader.msg) : done(0, 7);
        if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
            break;
    }
    boardsim_reader_free(&reader);
}

struct ImpostorCase {
    std::string name;
    Answer answer;
};

void PrintTo(const ImpostorCase &c, std::ostream *os) { *os << c.name; }

class Impostor : public ::testing::TestWithParam<ImpostorCase> {};

// Whatever the impostor asks, the call fails with EIO and no byte of the client changes.
TEST_P(Impostor, CallFailsWithEioAndMemoryIsUntouched)
{
    TempDir dir;
    const std::string socket = dir.file("board.sock");
    FakeDaemon impostor(socket, [answer = GetParam().answer](int connection) { impersonate(connection, answer); });
    const auto result = runProcess({client(), "guarded-record"}, preloaded(socket));
    EXPECT_EQ(result.out, "rd16: -1 EIO, guards kept, record kept\nwr16: -1 EIO, guards kept, record kept\n");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Boardsim, Impostor,
    ::testing::Values(
        ImpostorCase{"copy_over_the_stack",
                     [](const boardsim_msg &rq) { return done(0, 0, copyRecord(rq.arg - 2048, std::string(4096, 'x'))); }},
        ImpostorCase{"copy_just_past_the_record",
                     [](const boardsim_msg &rq) { return done(0, 0, copyRecord(rq.arg + rq.count, "xxxx")); }},
        ImpostorCase{"a_good_copy_then_a_bad_one",
                     [](const boardsim_msg &rq) {
                         return done(0, 0, copyRecord(rq.arg, "xxxx") + copyRecord(rq.arg + 4096, "xxxx"));
                     }},
        ImpostorCase{"a_copy_cut_short",
                     [](const boardsim_msg &rq) { return done(0, 0, copyRecord(rq.arg, "xxxx").substr(0, 18)); }},
        ImpostorCase{"a_result_no_ioctl_returns",
                     [](const boardsim_msg &) { return done(int64_t{1} << 40); }},
        ImpostorCase{"an_error_beyond_the_errno_range", [](const boardsim_msg &) { return done(-100000); }},
        ImpostorCase{"a_copy_request_of_its_own",
                     [](const boardsim_msg &rq) {
                         boardsim_msg ask = boardsim_message(BOARDSIM_OP_END);
                         ask.arg = rq.arg - 2048;
                         ask.count = 4096;
                         return frame(ask, std::string(4096, 'x'));
                     }},
        ImpostorCase{"bytes_after_the_answer",
                     [](const boardsim_msg &rq) { return done(0, 0, copyRecord(rq.arg, "xxxx")) + "trailing"; }},
        ImpostorCase{"not_our_magic",
                     [](const boardsim_msg &) {
                         std::string reply = done(0);
                         reply[0] ^= 0x20;
                         return reply;
                     }}),
    [](const auto &info) { return info.param.name; });

// A daemon of another user behind a socket that looks right is still refused: the peer's
// credentials decide.
TEST(Boardsim, ClientRefusesADaemonOfAnotherUser)
{
    TempDir dir;
    if (!canGiveFilesAway(dir.file("chown-probe")))
        GTEST_SKIP() << "needs root, in a user namespace that maps another user, to run a daemon as that user";
    const std::string socket = dir.file("board.sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::chmod(socket.c_str(), 0600);
    // The socket is ours; the process that listens on it (whose credentials a client sees)
    // is not.
    BackgroundProcess other([fd] {
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0 ||
            ::listen(fd, 16) != 0)
            return 1;
        ::pause();
        return 0;
    });
    ::close(fd);
    for (int i = 0; i < 500; ++i) {  // until it listens
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (up)
            break;
        ::usleep(10000);
    }
    const auto result = runProcess({client(), "rw"}, preloaded(socket));
    // The verbs check the daemon as the programs do.
    const auto verb = runProcess({boardsim(), "status"}, options({"BOARDSIM_SOCKET=" + socket}));
    other.signal(SIGKILL);
    other.wait();
    EXPECT_EQ(result.out, "FAILED: open /dev/smcbus0 (No such file or directory)\n");
    const std::string refusal = "boardsim: not using the board at " + socket + ": the daemon runs as another user\n";
    EXPECT_NE(result.err.find(refusal), std::string::npos) << result.err;
    EXPECT_EQ(verb.err, refusal);
    EXPECT_EQ(verb.exitStatus, 1);
}

// ---------------------------------------------------------------------------------------
// Places another user can reach: the board is neither made nor used there, and the daemon,
// the preload and every verb refuse it with the same line.

// Runs `body` as the user nobody, in a forked copy of the test that gives up root first;
// its exit status (125: it could not become nobody).
int asNobody(const std::function<int()> &body)
{
    BackgroundProcess other([&body] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            return 125;
        return body();
    });
    return other.wait();
}

// Whom a process runs as: its user, its group and its supplementary groups.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// What `body` returns, run in a forked copy of the test that took on `who` first (real,
// effective and saved ids alike); "" when it could not.
std::string reportAs(const Identity &who, const std::function<std::string()> &body)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    BackgroundProcess other([&] {
        ::close(pipeFds[0]);
        if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
            ::setresuid(who.uid, who.uid, who.uid) != 0)
            return 125;
        const std::string report = body();
        return ::write(pipeFds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
    });
    ::close(pipeFds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    return other.wait() == 0 ? report : std::string();
}

// A program run as `who`; what it printed comes back through a pipe (exit status -1: it
// could not be run as them).
ProcessResult runAs(const Identity &who, const std::vector<std::string> &argv, const ProcessOptions &opts)
{
    const std::string report = reportAs(who, [&] {
        const auto result = runProcess(argv, opts);
        return std::to_string(result.exitStatus) + " " + std::to_string(result.out.size()) + "\n" + result.out +
               result.err;
    });
    ProcessResult result;
    result.exitStatus = -1;
    std::istringstream head(report);
    size_t outSize = 0;
    if (!(head >> result.exitStatus >> outSize))
        return result;
    const std::string rest = report.substr(report.find('\n') + 1);
    result.out = rest.substr(0, outSize);
    result.err = rest.substr(std::min(outSize, rest.size()));
    return result;
}

ProcessResult runAsNobody(const std::vector<std::string> &argv, const ProcessOptions &opts)
{
    return runAs({kNobody, kNobody, {}}, argv, opts);
}

mode_t modeOf(const std::string &path);

// A layout planted in `base` (which everyone may pass through) by root and nobody; the
// board's socket is asked for at `socket`, and `unchanged` says that nothing was done there.
struct PlantedCase {
    std::string name;
    std::function<void(const std::string &base)> plant;
    std::string socket;  // under base
    std::string reason;  // "{base}" stands for base
    std::function<void(const std::string &base)> unchanged;
};

void PrintTo(const PlantedCase &c, std::ostream *os) { *os << c.name; }

class PlantedPlace : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedPlace, StartVerbsAndProgramsRefuseItAlike)
{
    const auto &c = GetParam();
    TempDir base;
    if (!canGiveFilesAway(base.file("chown-probe")))
        GTEST_SKIP() << "needs root, in a user namespace that maps another user, to act as that user";
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    c.plant(base.path());
    const std::string socket = base.file(c.socket);
    std::string reason = c.reason;
    if (const auto at = reason.find("{base}"); at != std::string::npos)
        reason.replace(at, 6, base.path());
    const std::string refusal = "boardsim: not using the board at " + socket + ": " + reason + "\n";

    const auto opts = options({"BOARDSIM_SOCKET=" + socket});
    const auto start = runProcess({boardsim(), "start"}, opts);
    EXPECT_EQ(start.exitStatus, 1);
    EXPECT_EQ(start.err, refusal);
    const auto peek = runProcess({boardsim(), "peek", "10"}, opts);
    EXPECT_EQ(peek.exitStatus, 1);
    EXPECT_EQ(peek.err, refusal);
    const auto program = runProcess({client(), "rw"}, preloaded(socket));
    EXPECT_EQ(program.out, "FAILED: open /dev/smcbus0 (No such file or directory)\n");
    EXPECT_EQ(program.err, refusal);
    c.unchanged(base.path());
}

// What nobody puts there: a directory shared by everyone (as /tmp) and what they make in it.
void sharedDirectory(const std::string &base)
{
    ASSERT_EQ(::mkdir((base + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((base + "/shared").c_str(), 01777), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Boardsim, PlantedPlace,
    ::testing::Values(
        // The race of old (checked, made, then given mode 0700 by name): whatever the
        // name leads to keeps its mode.
        PlantedCase{"link_in_place_of_the_socket_directory",
                    [](const auto &base) {
                        sharedDirectory(base);
                        ASSERT_EQ(::mkdir((base + "/target").c_str(), 0755), 0);
                        ASSERT_EQ(asNobody([base] { return ::symlink((base + "/target").c_str(),
                                                                     (base + "/shared/boardsim").c_str()); }),
                                  0);
                    },
                    "shared/boardsim/board.sock", "{base}/shared/boardsim is a link of another user",
                    [](const auto &base) {
                        EXPECT_EQ(modeOf(base + "/target"), 0755u);
                        EXPECT_TRUE(std::filesystem::is_empty(base + "/target"));
                    }},
        PlantedCase{"directory_of_another_user_in_its_place",
                    [](const auto &base) {
                        sharedDirectory(base);
                        ASSERT_EQ(asNobody([base] {
                                      const std::string dir = base + "/shared/boardsim";
                                      return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0777) == 0 ? 0 : 1;
                                  }),
                                  0);
                    },
                    "shared/boardsim/board.sock", "directory {base}/shared/boardsim belongs to another user",
                    [](const auto &base) {
                        EXPECT_EQ(modeOf(base + "/shared/boardsim"), 0777u);
                        EXPECT_TRUE(std::filesystem::is_empty(base + "/shared/boardsim"));
                    }},
        // Whoever may write a directory on the way can put one of their own in its place.
        PlantedCase{"parent_writable_by_others",
                    [](const auto &base) {
                        ASSERT_EQ(::mkdir((base + "/open").c_str(), 0755), 0);
                        ASSERT_EQ(::chmod((base + "/open").c_str(), 0777), 0);
                    },
                    "open/boardsim/board.sock", "directory {base}/open is writable by others",
                    [](const auto &base) { EXPECT_FALSE(std::filesystem::exists(base + "/open/boardsim")); }},
        PlantedCase{"parent_of_another_user",
                    [](const auto &base) {
                        ASSERT_EQ(::mkdir((base + "/theirs").c_str(), 0755), 0);
                        ASSERT_EQ(::mkdir((base + "/theirs/mine").c_str(), 0700), 0);
                        ASSERT_EQ(::chown((base + "/theirs").c_str(), kNobody, kNobody), 0);
                    },
                    "theirs/mine/board.sock", "directory {base}/theirs belongs to another user",
                    [](const auto &base) { EXPECT_TRUE(std::filesystem::is_empty(base + "/theirs/mine")); }},
        // A sticky directory protects our names, but the socket's own directory is ours
        // alone: a lock file (or any file) someone else put there stays untouched.
        PlantedCase{"lock_file_planted_in_a_shared_socket_directory",
                    [](const auto &base) {
                        sharedDirectory(base);
                        ASSERT_EQ(asNobody([base] {
                                      const int fd = ::open((base + "/shared/board.sock.lock").c_str(),
                                                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                                      return fd >= 0 && ::write(fd, "planted", 7) == 7 ? 0 : 1;
                                  }),
                                  0);
                    },
                    "shared/board.sock", "directory {base}/shared is writable by others",
                    [](const auto &base) {
                        EXPECT_EQ(readFile(base + "/shared/board.sock.lock"), "planted");
                        EXPECT_FALSE(std::filesystem::exists(base + "/shared/board.sock"));
                    }}),
    [](const auto &info) { return info.param.name; });

// A board nobody runs, where they may put it: every verb refuses it (the one line), and the
// board sees none of their requests.
class OtherUsersBoard : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
    void SetUp() override
    {
        if (!canGiveFilesAway(base.file("chown-probe")))
            GTEST_SKIP() << "needs root, in a user namespace that maps another user, to run a board as that user";
        ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(base.file("theirs").c_str(), 0700), 0);
        ASSERT_EQ(::chown(base.file("theirs").c_str(), kNobody, kNobody), 0);
        const auto start = runAsNobody({boardsim(), "start", "--set", "10=1234"}, theirs());
        ASSERT_EQ(start.exitStatus, 0);
        started = true;
    }
    void TearDown() override
    {
        if (started)
            runAsNobody({boardsim(), "stop"}, theirs());
    }
    std::string socket() const { return base.file("theirs/board.sock"); }
    ProcessOptions theirs() const { return options({"BOARDSIM_SOCKET=" + socket()}); }

    TempDir base;
    bool started = false;
};

TEST_P(OtherUsersBoard, VerbIsRefused)
{
    std::vector<std::string> argv = {boardsim()};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    const auto verb = runProcess(argv, theirs());
    EXPECT_EQ(verb.exitStatus, 1);
    EXPECT_EQ(verb.err, "boardsim: not using the board at " + socket() + ": directory " + base.file("theirs") +
                            " belongs to another user\n");
    EXPECT_EQ(verb.out, "");
    // Still running, its register as it was, its logs cleared by no one.
    EXPECT_EQ(runAsNobody({boardsim(), "peek", "10"}, theirs()).out, "0x1234\n");
    EXPECT_NE(runAsNobody({boardsim(), "dmesg"}, theirs()).out.find("SMC_DRIVER"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Boardsim, OtherUsersBoard,
                         ::testing::Values(std::vector<std::string>{"peek", "10"},
                                           std::vector<std::string>{"poke", "10=beef"},
                                           std::vector<std::string>{"stop"}, std::vector<std::string>{"trace"},
                                           std::vector<std::string>{"dmesg", "--clear"},
                                           std::vector<std::string>{"status"}),
                         [](const auto &info) { return info.param[0]; });

// ---------------------------------------------------------------------------------------
// One client cannot hold up another.

int connectTo(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to " + path);
    return fd;
}

bool stillOpen(int fd)
{
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Waits (boundedly) until the daemon closes the connection.
bool droppedWithin(int fd, int seconds)
{
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, seconds * 1000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// One request on a raw connection: the answer's value, and its arg in *arg.
int64_t ask(int fd, boardsim_msg msg, const std::string &payload = {}, uint64_t *arg = nullptr)
{
    const std::string request = frame(msg, payload);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return INT64_MIN;
    boardsim_reader reader{};
    reader.max_payload = 1024;
    const bool answered = boardsim_receive(fd, &reader, nullptr) == 0 && reader.msg.op == BOARDSIM_DONE;
    boardsim_reader_free(&reader);
    if (arg)
        *arg = reader.msg.arg;
    return answered ? reader.msg.value : INT64_MIN;
}

int64_t seek(int fd, int64_t offset, int whence)
{
    boardsim_msg msg = boardsim_message(BOARDSIM_LSEEK);
    msg.value = offset;
    msg.extra = whence;
    return ask(fd, msg);
}

// The open file is its opener's connection; another connection attaches to it by the
// opener's autobound address and acts on the same file, without keeping it open.
TEST_F(LongLivedBoard, AttachedConnectionsActOnTheOpenFileTheyName)
{
    ASSERT_EQ(bs({"start"}).exitStatus, 0);
    const int opener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_EQ(::bind(opener, reinterpret_cast<sockaddr *>(&addr), sizeof(sa_family_t)), 0);
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(opener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    uint64_t fileId = 0, attachedTo = 0;
    ASSERT_EQ(ask(opener, boardsim_message(BOARDSIM_OPEN), "smcbus0", &fileId), 0);
    sockaddr_un bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(opener, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    const std::string name(bound.sun_path, len - offsetof(sockaddr_un, sun_path));

    const int stranger = connectTo(socket());
    EXPECT_EQ(ask(stranger, boardsim_message(BOARDSIM_ATTACH), std::string("\0zzzzz", 6)), -EBADF);
    EXPECT_TRUE(droppedWithin(stranger, 5));
    ::close(stranger);

    const int attached = connectTo(socket());
    ASSERT_EQ(ask(attached, boardsim_message(BOARDSIM_ATTACH), name, &attachedTo), 0);
    EXPECT_EQ(attachedTo, fileId);
    EXPECT_EQ(seek(attached, 5, SEEK_SET), 5);
    EXPECT_EQ(seek(opener, 0, SEEK_CUR), 5) << "the position belongs to the open file";
    ::close(attached);
    EXPECT_NE(bs({"status"}).out.find("open files: 1\n"), std::string::npos) << "an attached end leaves the file";

    const int late = connectTo(socket());
    ASSERT_EQ(ask(late, boardsim_message(BOARDSIM_ATTACH), name), 0);
    ::close(opener);
    bool released = false;
    for (int i = 0; i < 200 && !released; ++i) {
        released = bs({"status"}).out.find("open files: 0\n") != std::string::npos;
        if (!released)
            ::usleep(10000);
    }
    EXPECT_TRUE(released) << "attached connections keep no file";
    EXPECT_EQ(seek(late, 0, SEEK_CUR), -EBADF);
    ::close(late);
}

TEST_F(LongLivedBoard, StalledClientsHoldUpNoOneAndAreDropped)
{
    ASSERT_EQ(bs({"start"}).exitStatus, 0);
    const std::string open = frame(boardsim_message(BOARDSIM_OPEN), "smcbus0");
    const std::string ioctlHeader = frame(boardsim_message(BOARDSIM_IOCTL));

    // Half a header and silence.
    const int halfHeader = connectTo(socket());
    ASSERT_EQ(::send(halfHeader, open.data(), 20, MSG_NOSIGNAL), 20);
    // An open file, then half a request.
    const int halfRequest = connectTo(socket());
    ASSERT_EQ(::send(halfRequest, open.data(), open.size(), MSG_NOSIGNAL), static_cast<ssize_t>(open.size()));
    boardsim_reader reader{};
    reader.max_payload = 1024;
    ASSERT_EQ(boardsim_receive(halfRequest, &reader, nullptr), 0);
    boardsim_reader_free(&reader);
    ASSERT_EQ(::send(halfRequest, ioctlHeader.data(), 30, MSG_NOSIGNAL), 30);
    // One byte now and then, for as long as the board listens.
    const int trickle = connectTo(socket());
    std::atomic<bool> trickleDropped{false};
    std::thread trickler([&] {
        for (int i = 0; i < 100 && !trickleDropped; ++i) {
            if (::send(trickle, &open[static_cast<size_t>(i) % open.size()], 1, MSG_NOSIGNAL) != 1)
                trickleDropped = true;
            ::usleep(300000);
        }
    });

    // Meanwhile an ordinary client goes about its business.
    const auto env = bs({"env"});
    auto fastOptions = opts();
    fastOptions.timeoutMs = 20000;
    const auto fast = runProcess({"sh", "-c", env.out + "exec \"$0\" rw", client()}, fastOptions);
    EXPECT_EQ(fast.out, "0x00001234\n0x00001234\n") << fast.err;
    EXPECT_TRUE(stillOpen(halfHeader)) << "the fast client waited until a stalled one was dropped";
    EXPECT_TRUE(stillOpen(halfRequest)) << "the fast client waited until a stalled one was dropped";

    // The stalled ones go, within a bound, and the open file goes with its connection.
    EXPECT_TRUE(droppedWithin(halfHeader, 30));
    EXPECT_TRUE(droppedWithin(halfRequest, 30));
    trickler.join();
    EXPECT_TRUE(trickleDropped);
    EXPECT_NE(bs({"status"}).out.find("open files: 0\n"), std::string::npos);
    ::close(halfHeader);
    ::close(halfRequest);
    ::close(trickle);
}

// ---------------------------------------------------------------------------------------
// Fair and bounded.

// A whole bitstream in one 2 MiB write (seconds of bit-banging) runs in slices: a bystander's requests are answered
// before that write returns, and the writer's result and the FPGA's outcome are as ever.
TEST(Boardsim, ALongConfigurationWriteLetsOthersIn)
{
    TempDir dir;
    const auto result =
        boardsimRun({"--trace", dir.file("trace"), "--", client(), "beside-long-write"},
                    options({"BITSTREAM=" + testsupport::sourceDir() + "/sim/board/designs/acquisition.rbf"}));
    EXPECT_EQ(result.out, "bystander answered during the write: yes\nwrite: 2097152\nfsync: 0\n") << result.err;
    EXPECT_EQ(result.exitStatus, 0);
    const std::string trace = readFile(dir.file("trace"));
    EXPECT_NE(trace.find("\nfpga config end bytes=2097152 "), std::string::npos);
    EXPECT_NE(trace.find("\nfpga configured design=acquisition\n"), std::string::npos);
}

// The same write from a process that did not open the file: it runs in slices on that
// process's own connection, on the open file the parent holds.
TEST(Boardsim, ALongWriteThroughAnInheritedDescriptorConfigures)
{
    TempDir dir;
    const std::string bitstream = testsupport::sourceDir() + "/sim/board/designs/acquisition.rbf";
    const auto result = boardsimRun({"--trace", dir.file("trace"), "--", client(), "long-write-from-child"},
                                    options({"BITSTREAM=" + bitstream}));
    EXPECT_EQ(result.out, "child write: " + std::to_string(std::filesystem::file_size(bitstream)) +
                              "\nparent fsync: 0\n")
        << result.err;
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(readFile(dir.file("trace")).find("\nfpga configured design=acquisition\n"), std::string::npos);
}

size_t descriptorsOf(pid_t pid)
{
    const auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

// Opens `device` on a connection of our own: the board's answer.
boardsim_msg openOn(int connection, const std::string &device)
{
    const std::string open = frame(boardsim_message(BOARDSIM_OPEN), device);
    (void)!::send(connection, open.data(), open.size(), MSG_NOSIGNAL);  // a refused one may be closed
    boardsim_reader reader{};
    reader.max_payload = 1024;
    if (boardsim_receive(connection, &reader, nullptr) != 0)
        reader.msg = boardsim_message(0);
    boardsim_reader_free(&reader);
    return reader.msg;
}

// The board out of descriptors (its limit lowered): new files and verbs are refused with
// a message, the open files are served on, and it takes new ones once some are closed.
TEST_F(LongLivedBoard, OutOfDescriptorsRefusesNewcomersAndServesTheOthers)
{
    ASSERT_EQ(bs({"start"}).exitStatus, 0);
    const std::string status = bs({"status"}).out;
    const pid_t pid = std::stoi(status.substr(status.find("pid: ") + 5));
    const rlim_t allowed = descriptorsOf(pid) + 16;
    const rlimit limit{allowed, allowed};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

    const auto env = bs({"env"});
    const auto program = runProcess({"sh", "-c", env.out + "exec \"$0\" board-out-of-descriptors", client()}, opts());
    EXPECT_EQ(program.out,
              "refused: Too many open files in system\nopen ones served: 0x0bad\n"
              "after one closed: opened\nall closed: open files: 0\n");
    EXPECT_EQ(testsupport::splitLines(program.err),
              std::vector<std::string>{"boardsim: the board at " + socket() +
                                       " is out of descriptors: no more files open on it"});

    // Held by connections of our own: the verbs say why they get nothing.
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(connectTo(socket()));
        const boardsim_msg answer = openOn(held.back(), "smcbus0");
        if (answer.extra == BOARDSIM_REFUSED) {
            EXPECT_EQ(answer.value, -ENFILE);
            break;
        }
        ASSERT_EQ(answer.value, 0);
    }
    ASSERT_EQ(openOn(held.back(), "smcbus0").op, 0u) << "a refused connection is closed";
    const auto refused = bs({"status"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err, "boardsim: the board at " + socket() + " is out of descriptors: try again when files are closed\n");
    for (const int fd : held)
        ::close(fd);
    EXPECT_NE(bs({"status"}).out.find("open files: 0\n"), std::string::npos);
}

// A client that sends requests ahead of answers it has not taken is dropped before the
// board piles answers up for it; a file open beside it is served on.
TEST_F(LongLivedBoard, AClientAskingAheadOfItsAnswersIsDroppedAlone)
{
    ASSERT_EQ(bs({"start", "--set", "10=5a5a"}).exitStatus, 0);
    const int bystander = connectTo(socket());
    ASSERT_EQ(openOn(bystander, "smcbus0").value, 0);

    std::string ahead;
    for (int i = 0; i < 100; ++i)
        ahead += frame(boardsim_message(BOARDSIM_CONTROL), "trace");
    const int greedy = connectTo(socket());
    ASSERT_EQ(::send(greedy, ahead.data(), ahead.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ahead.size()));
    size_t answers = 0;
    boardsim_reader reader{};
    reader.max_payload = UINT32_MAX;
    char buf[4096];
    pollfd p{greedy, POLLIN, 0};
    for (ssize_t n = 1; n > 0 && ::poll(&p, 1, 30000) == 1;) {
        n = ::recv(greedy, buf, sizeof buf, 0);
        for (size_t at = 0; n > 0 && at < static_cast<size_t>(n);) {
            size_t used = 0;
            if (boardsim_reader_feed(&reader, buf + at, static_cast<size_t>(n) - at, &used) == BOARDSIM_COMPLETE) {
                ++answers;
                boardsim_reader_next(&reader);
            }
            at += used;
        }
    }
    boardsim_reader_free(&reader);
    EXPECT_LE(answers, 1u);
    ::close(greedy);

    const std::string identify = frame(boardsim_message(BOARDSIM_IDENTIFY));
    ASSERT_EQ(::send(bystander, identify.data(), identify.size(), MSG_NOSIGNAL), static_cast<ssize_t>(identify.size()));
    reader = {};
    reader.max_payload = 1024;
    EXPECT_EQ(boardsim_receive(bystander, &reader, nullptr), 0);
    EXPECT_EQ(reader.msg.value, 0);
    boardsim_reader_free(&reader);
    EXPECT_EQ(bs({"peek", "10"}).out, "0x5a5a\n");
    ::close(bystander);
}

// ---------------------------------------------------------------------------------------
// A board root shares: its nodes' owner, group and mode decide every open, as the kernel's
// check of a node's inode does, and nothing of a refused open reaches the modules.

// The group the nodes are given: one that every Debian system has and nobody is not in.
std::optional<gid_t> usersGroup()
{
    const group *entry = ::getgrnam("users");
    return entry ? std::optional<gid_t>(entry->gr_gid) : std::nullopt;
}

enum class Who { Root, Outsider, Member, PrimaryMember };

const char *nameOf(Who who)
{
    switch (who) {
    case Who::Root: return "root";
    case Who::Outsider: return "nobody outside the group";
    case Who::Member: return "nobody with the group among its supplementary groups";
    case Who::PrimaryMember: return "nobody with the group as its own";
    }
    return "";
}

// A board root started in a directory everyone passes through (as /run), whose clients
// are root or nobody, in the group users or not.
class SharedBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!canGiveFilesAway(base.file("chown-probe")))
            GTEST_SKIP() << "needs root, in a user namespace that maps another user, to act as that user";
        const auto users = usersGroup();
        if (!users)
            GTEST_SKIP() << "needs the group users";
        usersGid = *users;
        ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (started)
            bs({"stop"});
    }
    // A board with 0xbeef at 0x10 and these node options.
    void start(const std::vector<std::string> &nodeOptions)
    {
        std::vector<std::string> args = {"start", "--set", "10=beef"};
        args.insert(args.end(), nodeOptions.begin(), nodeOptions.end());
        const auto start = bs(args);
        ASSERT_EQ(start.exitStatus, 0) << start.err;
        EXPECT_EQ(start.err, "");
        started = true;
    }
    std::string socket() const { return base.file("board.sock"); }
    ProcessOptions opts() const { return options({"BOARDSIM_SOCKET=" + socket()}); }
    ProcessResult bs(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {boardsim()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, opts());
    }
    Identity identity(Who who) const
    {
        switch (who) {
        case Who::Root: return {0, 0, {}};
        case Who::Outsider: return {kNobody, kNobody, {}};
        case Who::Member: return {kNobody, kNobody, {usersGid}};
        case Who::PrimaryMember: return {kNobody, usersGid, {}};
        }
        return {};
    }

    TempDir base;
    gid_t usersGid = 0;
    bool started = false;
};

struct NodeAccessCase {
    std::string name;
    std::vector<std::string> nodes;  // the board's node options
    Who who;
    std::string opens;  // how each node answers an open for reading, writing, both, reading with O_TRUNC
};

void PrintTo(const NodeAccessCase &c, std::ostream *os) { *os << c.name << " (" << nameOf(c.who) << ")"; }

class NodeAccessTable : public SharedBoard, public ::testing::WithParamInterface<NodeAccessCase> {};

TEST_P(NodeAccessTable, OpensAsTheKernelWouldAndARefusalReachesNothing)
{
    const auto &c = GetParam();
    start(c.nodes);
    ASSERT_EQ(bs({"trace", "--clear"}).exitStatus, 0);
    ASSERT_EQ(bs({"dmesg", "--clear"}).exitStatus, 0);
    const Identity who = identity(c.who);
    const auto clientOptions = preloaded(socket());

    // A real program: the bus library opens the node for reading and writing, then reads.
    const auto regpoke = runAs(who, {binDir() + "/regpoke", "--read", "10"}, clientOptions);
    const bool usesTheBus = c.opens.find("rw ok") != std::string::npos;
    if (usesTheBus) {
        EXPECT_EQ(regpoke.out, "read form [0x10]: 0xbeef\n");
        EXPECT_EQ(regpoke.err, "");
        EXPECT_EQ(regpoke.exitStatus, 0);
    } else {
        EXPECT_EQ(regpoke.out, "### ERROR ### smc_rd16 error! Internal program error!\n");
        EXPECT_EQ(regpoke.err, "Error opening device '/dev/smcbus0'. Please check, if smc device driver is loaded.\n");
        EXPECT_EQ(regpoke.exitStatus, 1);
    }
    // Both nodes opened every way, by plain open(2).
    const auto opens = runAs(who, {client(), "open-modes"}, clientOptions);
    EXPECT_EQ(opens.out, "smcbus0: " + c.opens + "\nfpga0: " + c.opens + "\n");
    EXPECT_EQ(opens.err, "");

    const std::string trace = bs({"trace"}).out;
    const std::string dmesg = bs({"dmesg"}).out;
    EXPECT_EQ(busCycles(trace), usesTheBus ? std::vector<std::string>{"rd 0x00000010 0xbeef"}
                                           : std::vector<std::string>{});
    const bool opensAny = c.opens.find(" ok") != std::string::npos;
    EXPECT_EQ(dmesg.find("FPGA_DRIVER: fpga_bus_open") != std::string::npos, opensAny) << dmesg;
    if (!opensAny) {
        EXPECT_EQ(trace, "") << "a refused open reached the hardware";
        EXPECT_EQ(dmesg, "") << "a refused open reached a driver";
    }
    EXPECT_NE(bs({"status"}).out.find("\nopen files: 0\nmodules: membridge(0) cfgbang(0)\n"), std::string::npos);
}

const std::string kAllOpen = "r ok, w ok, rw ok, r+trunc ok";
const std::string kNoneOpen = "r EACCES, w EACCES, rw EACCES, r+trunc EACCES";
const std::string kReadOnly = "r ok, w EACCES, rw EACCES, r+trunc EACCES";
// Nodes of the group users with this mode.
std::vector<std::string> groupNodes(const std::string &mode) { return {"--node-group", "users", "--node-mode", mode}; }

INSTANTIATE_TEST_SUITE_P(
    Boardsim, NodeAccessTable,
    ::testing::Values(
        NodeAccessCase{"root_on_a_shared_board", groupNodes("0660"), Who::Root, kAllOpen},
        NodeAccessCase{"root_whatever_the_mode", {"--node-mode", "0000"}, Who::Root, kAllOpen},
        NodeAccessCase{"outside_the_group", groupNodes("0660"), Who::Outsider, kNoneOpen},
        NodeAccessCase{"in_the_group_by_a_supplementary_group", groupNodes("0660"), Who::Member, kAllOpen},
        NodeAccessCase{"in_the_group_by_its_own_group", groupNodes("0660"), Who::PrimaryMember, kAllOpen},
        NodeAccessCase{"group_may_read", groupNodes("0640"), Who::Member, kReadOnly},
        NodeAccessCase{"group_may_write", groupNodes("0620"), Who::Member,
                       "r EACCES, w ok, rw EACCES, r+trunc EACCES"},
        NodeAccessCase{"others_may_read", groupNodes("0604"), Who::Outsider, kReadOnly},
        // The first class that matches decides, as in the kernel: a member has the group's
        // bits even when the others' would give more, the owner the owner's.
        NodeAccessCase{"a_member_has_the_groups_bits_not_the_others", groupNodes("0606"), Who::Member, kNoneOpen},
        NodeAccessCase{"the_owner_has_the_owners_bits_not_the_groups",
                       {"--node-owner", "nobody", "--node-group", "users", "--node-mode", "0460"}, Who::Member,
                       kReadOnly},
        NodeAccessCase{"the_owner_by_number", {"--node-owner", "65534", "--node-mode", "0600"}, Who::Outsider,
                       kAllOpen}),
    [](const auto &info) { return info.param.name; });

// The status names the nodes' owner, group and mode; the socket of a board that admits
// others is open to everyone and sticky (root's mark that it is shared on purpose), that of
// one that admits no one else stays private.
TEST_F(SharedBoard, StatusShowsTheNodesAndTheSocketIsOpenOnlyWhenShared)
{
    start({"--node-owner", "nobody", "--node-group", "users", "--node-mode", "640"});
    EXPECT_NE(bs({"status"}).out.find("\nnodes: owner nobody (65534), group users (" + std::to_string(usersGid) +
                                      "), mode 0640, shared\n"),
              std::string::npos);
    EXPECT_EQ(modeOf(socket()), S_ISVTX | 0666u);
    ASSERT_EQ(bs({"stop"}).exitStatus, 0);
    started = false;

    start({});
    EXPECT_NE(bs({"status"}).out.find("\nnodes: owner root (0), group root (0), mode 0600\n"), std::string::npos);
    EXPECT_EQ(modeOf(socket()) & 07077, 0u) << std::oct << modeOf(socket());
}

// Whoever the nodes admit has the nodes, not the board: its commands stay root's.
class SharedBoardCommand : public SharedBoard, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SharedBoardCommand, IsRefusedToAnotherUser)
{
    start(groupNodes("0660"));
    std::vector<std::string> argv = {boardsim()};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    const auto verb = runAs(identity(Who::Member), argv, opts());
    EXPECT_EQ(verb.exitStatus, 2);
    EXPECT_EQ(verb.err, "boardsim " + GetParam()[0] +
                            ": permission denied: only root and the user who started the board give it commands\n");
    EXPECT_EQ(verb.out, "");
    // Still running, its register and its log as they were.
    EXPECT_EQ(bs({"peek", "10"}).out, "0xbeef\n");
    EXPECT_NE(bs({"dmesg"}).out.find("SMC_DRIVER"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Boardsim, SharedBoardCommand,
                         ::testing::Values(std::vector<std::string>{"peek", "10"},
                                           std::vector<std::string>{"poke", "10=1"},
                                           std::vector<std::string>{"stop"},
                                           std::vector<std::string>{"trace", "--clear"},
                                           std::vector<std::string>{"dmesg", "--clear"},
                                           std::vector<std::string>{"status"}),
                         [](const auto &info) { return info.param[0]; });

// A connection of our own, bound to an autobound name as the preload binds an open file's,
// with `device` opened on it: the board's answer in *result, the file's id in *id.
int openNamed(const std::string &socket, const std::string &device, int flags, int64_t *result,
              uint64_t *id = nullptr)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(sa_family_t)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *result = INT64_MIN;
        return fd;
    }
    boardsim_msg open = boardsim_message(BOARDSIM_OPEN);
    open.value = flags;
    *result = ask(fd, open, device, id);
    return fd;
}

// The name others attach to the open file of a connection by.
std::string boundName(int fd)
{
    sockaddr_un bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0)
        return {};
    return std::string(bound.sun_path, len - offsetof(sockaddr_un, sun_path));
}

// An open file is checked once, at its open, as a descriptor is: after its opener has left
// the group, a connection of that user attaches to the file and uses it, while a new open
// with the credentials of now is refused.
TEST_F(SharedBoard, AttachingToAnOpenFileIsNotCheckedAgain)
{
    start(groupNodes("0660"));
    const std::string path = socket();
    // nobody in the group, who may become root again to leave it (root stays the saved user).
    const std::string report = reportAs({0, kNobody, {usersGid}}, [&] {
        if (::setresuid(kNobody, kNobody, 0) != 0)
            return std::string("cannot become nobody");
        int64_t opened = INT64_MIN, again = INT64_MIN;
        const int file = openNamed(path, "smcbus0", O_RDWR, &opened);
        std::string out = "open in the group: " + std::to_string(opened);
        if (::seteuid(0) != 0 || ::setgroups(0, nullptr) != 0 || ::seteuid(kNobody) != 0)
            return out + ", cannot leave the group";
        ::close(openNamed(path, "smcbus0", O_RDWR, &again));
        out += ", open after leaving it: " + std::to_string(again);
        const int attached = connectTo(path);
        out += ", attach: " + std::to_string(ask(attached, boardsim_message(BOARDSIM_ATTACH), boundName(file)));
        out += ", seek: " + std::to_string(seek(attached, 5, SEEK_SET));
        ::close(attached);
        ::close(file);
        return out;
    });
    EXPECT_EQ(report, "open in the group: 0, open after leaving it: " + std::to_string(-EACCES) +
                          ", attach: 0, seek: 5");
}

// Names and ids of open files are easy to guess: another user, even one the nodes admit,
// neither attaches to root's open file nor locks or unlocks on its behalf.
TEST_F(SharedBoard, AnotherUsersOpenFileIsNotTheirs)
{
    start(groupNodes("0660"));
    int64_t opened = INT64_MIN;
    uint64_t id = 0;
    const int rootsFile = openNamed(socket(), "smcbus0", O_RDWR, &opened, &id);
    ASSERT_EQ(opened, 0);
    boardsim_msg lock = boardsim_message(BOARDSIM_FLOCK);
    lock.value = LOCK_EX;
    ASSERT_EQ(ask(rootsFile, lock), 0);
    const std::string path = socket();
    const std::string name = boundName(rootsFile);
    const std::string report = reportAs(identity(Who::Member), [&] {
        int64_t own = INT64_MIN;
        const int mine = openNamed(path, "smcbus0", O_RDWR, &own);
        const int attach = connectTo(path);
        const int64_t attached = ask(attach, boardsim_message(BOARDSIM_ATTACH), name);
        boardsim_msg unlock = boardsim_message(BOARDSIM_FLOCK);
        unlock.arg = id;
        unlock.value = LOCK_UN;
        const int waiter = connectTo(path);
        const int64_t unlocked = ask(waiter, unlock);
        boardsim_msg tryLock = boardsim_message(BOARDSIM_FLOCK);
        tryLock.value = LOCK_EX | LOCK_NB;
        const int64_t locked = ask(mine, tryLock);
        for (const int fd : {mine, attach, waiter})
            ::close(fd);
        return "own open: " + std::to_string(own) + ", attach: " + std::to_string(attached) +
               ", unlock for it: " + std::to_string(unlocked) + ", own lock: " + std::to_string(locked);
    });
    EXPECT_EQ(report, "own open: 0, attach: " + std::to_string(-EBADF) + ", unlock for it: " +
                          std::to_string(-EBADF) + ", own lock: " + std::to_string(-EWOULDBLOCK));
    ::close(rootsFile);
}

// `run` shares its board alike: its socket's directory lets the board's users through.
TEST_F(SharedBoard, ARunServesTheUsersItsNodesAdmit)
{
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 ";
    const auto result = boardsimRun({"--set", "10=beef", "--node-group", "users", "--node-mode", "0660", "--", "sh",
                                     "-c",
                                     asNobody + "--groups=" + std::to_string(usersGid) + " regpoke --read 10 && " +
                                         asNobody + "--clear-groups \"$0\" open-modes",
                                     client()});
    EXPECT_EQ(result.out, "read form [0x10]: 0xbeef\nsmcbus0: " + kNoneOpen + "\nfpga0: " + kNoneOpen + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
}

// No board but root's is shared, as no client trusts another user's: a user's board whose
// nodes admit others keeps its socket private and says why, and a user's socket that is
// sticky and open to others is refused all the same.
TEST(Boardsim, OnlyRootsBoardIsShared)
{
    TempDir base;
    if (!canGiveFilesAway(base.file("chown-probe")))
        GTEST_SKIP() << "needs root, in a user namespace that maps another user, to run a board as that user";
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(base.file("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(base.file("theirs").c_str(), kNobody, kNobody), 0);
    const std::string socket = base.file("theirs/board.sock");
    const auto theirs = options({"BOARDSIM_SOCKET=" + socket});
    const auto start = runAsNobody({boardsim(), "start", "--node-mode", "0666"}, theirs);
    ASSERT_EQ(start.exitStatus, 0) << start.err;
    EXPECT_EQ(start.err, "boardsim: the nodes admit other users, but they would not use this board: a board that "
                         "only root starts is shared (clients trust no other user's)\n");
    EXPECT_EQ(modeOf(socket) & 07077, 0u) << std::oct << modeOf(socket);
    EXPECT_NE(runAsNobody({boardsim(), "status"}, theirs).out.find("\nnodes: owner nobody (65534), group nogroup "
                                                                    "(65534), mode 0666\n"),
              std::string::npos);

    EXPECT_EQ(::chmod(socket.c_str(), S_ISVTX | 0666), 0);
    const auto program = runAsNobody({client(), "rw"}, preloaded(socket));
    EXPECT_EQ(program.out, "FAILED: open /dev/smcbus0 (No such file or directory)\n");
    EXPECT_EQ(program.err, "boardsim: not using the board at " + socket + ": it is writable by others\n");
    ::chmod(socket.c_str(), 0600);
    EXPECT_EQ(runAsNobody({boardsim(), "stop"}, theirs).exitStatus, 0);
}

}  // namespace
