// The virtual board as its users meet it: `boardsim` runs real processes (our client
// program, a shell) against a fresh board, and the tests look at what those printed,
// their exit status, the hardware trace and the kernel log.
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>

#include <unistd.h>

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

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The bus cycles of a trace, in order.
std::vector<std::string> busCycles(const std::string &trace)
{
    std::vector<std::string> out;
    for (const auto &line : lines(trace))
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
        ClientCase{"fopen", "write: 300\nfclose: 0\n"},
        ClientCase{"large-write", "one write: 1114112\nsmall writes: 1114112\n"},
        ClientCase{"write-into-unmapped", "write: -1 EFAULT\n"}),
    [](const auto &info) {
        std::string name = info.param.scenario;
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
    for (const auto &line : lines(readFile(dir.file("trace"))))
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
        RunCase{"not_an_assignment", {"--set", "10", "--", "true"}, "", 2, "", "is not ADDR=VALUE"}),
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
    const auto all = lines(trace);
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
    const auto log = lines(readFile(dir.file("dmesg")));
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
    EXPECT_FALSE(std::filesystem::exists(socket() + ".lock"));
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
    const auto exported = lines(env.out);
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
    for (int i = 0; i < 1000 && std::filesystem::exists(socket() + ".lock"); ++i)
        usleep(10000);
    EXPECT_FALSE(std::filesystem::exists(socket()));
    EXPECT_FALSE(std::filesystem::exists(socket() + ".lock"));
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

}  // namespace
