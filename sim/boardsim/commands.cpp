// SPDX-License-Identifier: MIT
// boardsim: the virtual board. `run` powers up a fresh board for one command; `start` and
// `stop` keep one running for any shell that attaches (`env`); every other verb is an
// inspection command that the running board answers (peek, poke, trace, dmesg, status).
#include "command_line.hpp"
#include "board_options.hpp"
#include "protocol.h"
#include "server.hpp"
#include "trust.h"
#include "virtual_board.hpp"

#include <boost/program_options.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace boardsim::cli {

namespace {

constexpr int kUsageError = 2;

// Every open file of the board is a connection the daemon holds: it may hold as many as
// the system lets it. The command it runs keeps the limit it was given.
rlimit g_fileLimit{};

void raiseFileLimit()
{
    ::getrlimit(RLIMIT_NOFILE, &g_fileLimit);
    rlimit raised = g_fileLimit;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
}

int usageError(const std::string &verb, const std::string &message)
{
    std::cerr << "boardsim " << verb << ": " << message << "\n";
    return kUsageError;
}

std::string preloadPath()
{
    if (const char *path = std::getenv("BOARDSIM_PRELOAD"); path && *path)
        return path;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path prefix = exe.parent_path().parent_path();
        for (const fs::path &beside : {prefix / "lib" / "libboardsim_preload.so", prefix / BOARDSIM_PRELOAD_INSTALLED})
            if (fs::exists(beside))
                return beside.string();
    }
    return BOARDSIM_PRELOAD_PATH;
}

// The variables a client needs: the socket, the preload (first, so that it sees the
// calls before anything else), ASan's consent to a preload ahead of its runtime, and the
// board's state directory.
std::map<std::string, std::string> clientEnvironment(const std::string &socketPath)
{
    const std::string preload = preloadPath();
    std::string ldPreload = preload;
    if (const char *current = std::getenv("LD_PRELOAD"); current && *current) {
        const std::string existing = current;
        ldPreload = existing.find(preload) != std::string::npos ? existing : preload + " " + existing;
    }
    std::string asan = "verify_asan_link_order=0";
    if (const char *current = std::getenv("ASAN_OPTIONS"); current && *current) {
        const std::string existing = current;
        asan = existing.find(asan) != std::string::npos ? existing : existing + ":" + asan;
    }
    return {{BOARDSIM_SOCKET_ENV, socketPath},
            {"LD_PRELOAD", ldPreload},
            {"ASAN_OPTIONS", asan},
            {"DAQBOARD_STATE_DIR", stateDirectory(socketPath)}};
}

// A connection to the board, made only after the checks the preload makes (trust.h): the
// verbs tell a board no more than a program would. -1: no board answers there.
int connectTo(const std::string &socketPath)
{
    char why[BOARDSIM_WHY_MAX];
    const int fd = boardsim_connect_trusted(socketPath.c_str(), 1, 0, why, sizeof why);
    if (fd < 0 && why[0])
        throw boardsim::UntrustedSocket(refusal(socketPath, why));
    return fd;
}

}  // namespace

bool boardAnswers(const std::string &socketPath)
{
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

namespace {

// Sends an inspection command to the running board; the answer goes to stdout (or
// stderr when the board refused it). Returns the board's exit status, or -1 with no board.
int sendControl(const std::string &socketPath, const Args &words)
{
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return -1;
    std::string payload;
    for (size_t i = 0; i < words.size(); ++i)
        payload += (i ? std::string(1, '\0') : std::string()) + words[i];
    const boardsim_msg msg = boardsim_message(BOARDSIM_CONTROL);
    boardsim_reader reader{};
    reader.max_payload = UINT32_MAX;  // a long trace is a long answer
    // A board out of descriptors answers without reading the request: the send may fail.
    const bool sent = boardsim_send(fd, &msg, payload.data(), static_cast<uint32_t>(payload.size())) == 0;
    const bool ok = boardsim_receive(fd, &reader, nullptr) == 0 && reader.msg.op == BOARDSIM_DONE;
    ::close(fd);
    const boardsim_msg done = reader.msg;
    const std::string out(reader.payload ? reader.payload : "", ok ? done.length : 0);
    boardsim_reader_free(&reader);
    if (ok && done.extra == BOARDSIM_REFUSED) {
        std::cerr << "boardsim: the board at " << socketPath << " is out of descriptors: try again when files are closed\n";
        return 1;
    }
    if (!ok || !sent) {
        std::cerr << "boardsim: the board at " << socketPath << " did not answer\n";
        return 1;
    }
    (done.value == 0 ? std::cout : std::cerr) << out << std::flush;
    return static_cast<int>(done.value);
}

int noBoard(const std::string &socketPath)
{
    std::cerr << "boardsim: no board running at " << socketPath << " (start one with 'boardsim start')\n";
    return 1;
}

}  // namespace

// Parses a verb's board options; the words after "--" (if any) land in `command`.
bool parseBoardOptions(const std::string &verb, const Args &args, boardsim::BoardSetup &setup,
                       Args *command, int &status)
{
    Args optionWords = args;
    if (command) {
        const auto dashes = std::find(args.begin(), args.end(), "--");
        if (dashes == args.end() || dashes + 1 == args.end()) {
            status = usageError(verb, "give the command to run after '--'");
            return false;
        }
        optionWords.assign(args.begin(), dashes);
        command->assign(dashes + 1, args.end());
    }
    try {
        po::variables_map vm;
        po::store(po::command_line_parser(optionWords).options(boardsim::boardOptions()).run(), vm);
        po::notify(vm);
        setup = boardsim::boardSetup(vm);
    } catch (const std::exception &e) {
        status = usageError(verb, e.what());
        return false;
    }
    return true;
}

namespace {

void reportProblems(const boardsim::VirtualBoard &board)
{
    for (const auto &problem : board.problems())
        std::cerr << "boardsim: " << problem << "\n";
}

// --- run ---------------------------------------------------------------------------------

pid_t g_child = -1;

void forwardSignal(int sig)
{
    if (g_child > 0)
        ::kill(g_child, sig);
}

// Becomes `command` as a client of the board: its variables set, SIGPIPE and the file
// limit as this process was given them. Returns only when the command could not be run.
void execAttached(const Args &command, const std::map<std::string, std::string> &env)
{
    for (const auto &[name, value] : env)
        ::setenv(name.c_str(), value.c_str(), 1);
    std::signal(SIGPIPE, SIG_DFL);
    ::setrlimit(RLIMIT_NOFILE, &g_fileLimit);
    std::vector<char *> argv;
    for (const auto &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
}

// Starts CMD with the client environment; returns its pid, or -1 (errno set) when it
// could not be executed.
pid_t spawn(const Args &command, const std::map<std::string, std::string> &env)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGQUIT, SIG_DFL);
        execAttached(command, env);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    const bool failed = pid > 0 && ::read(report[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    ::close(report[0]);
    if (pid > 0 && failed) {
        ::waitpid(pid, nullptr, 0);
        errno = error;
        return -1;
    }
    return pid;
}

int exitStatusOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

int cmdRun(const Args &args)
{
    boardsim::BoardSetup setup;
    Args command;
    int status = 0;
    if (!parseBoardOptions("run", args, setup, &command, status))
        return status;

    RunDirectory dir(boardsim::Server::sharesWith(setup.nodes));
    boardsim::VirtualBoard board(setup);
    reportProblems(board);
    if (const std::string note = boardsim::Server::unsharedNote(setup.nodes); !note.empty())
        std::cerr << "boardsim: " << note << "\n";
    boardsim::Server server(dir.socket(), setup.nodes);
    board.addControls(server);

    // Ctrl-C reaches the command itself (same process group); a termination request
    // sent to us is passed on to it. The board stops when the command has ended.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGTERM, forwardSignal);
    std::signal(SIGHUP, forwardSignal);

    g_child = spawn(command, clientEnvironment(dir.socket()));
    if (g_child < 0) {
        std::cerr << "boardsim run: cannot run '" << command[0] << "': " << std::strerror(errno) << "\n";
        return 127;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, g_child, 0));
    int waitStatus = 0;
    if (pidfd >= 0) {
        server.serve(pidfd);
        ::close(pidfd);
        ::waitpid(g_child, &waitStatus, 0);
    } else {
        // No pidfd: look at the child between short polls.
        while (::waitpid(g_child, &waitStatus, WNOHANG) == 0) {
            server.drain();
            ::usleep(1000);
        }
    }
    g_child = -1;
    // The command's descriptors closed before it was reported gone: serve those EOFs
    // (releases) first, then whatever its leftover children still hold.
    server.drain();
    server.unlinkSocket();
    server.releaseAll();
    board.powerDown();
    const auto errors = board.outputErrors();
    for (const auto &error : errors)
        std::cerr << "boardsim run: " << error << "\n";
    const int commandStatus = exitStatusOf(waitStatus);
    return errors.empty() || commandStatus != 0 ? commandStatus : 1;
}

int cmdStop(const Args &args)
{
    if (!args.empty())
        return usageError("stop", "takes no arguments");
    const std::string socketPath = defaultSocketPath();
    const int rc = sendControl(socketPath, {"stop"});
    // The board answers once its modules are unloaded and its files are written.
    if (rc < 0)
        return noBoard(socketPath);
    return rc;
}

// --- env and inspection ---------------------------------------------------------------

std::string shellQuote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int cmdEnv(const Args &args)
{
    if (!args.empty())
        return usageError("env", "takes no arguments");
    for (const auto &[name, value] : clientEnvironment(defaultSocketPath()))
        std::cout << "export " << name << "=" << shellQuote(value) << "\n";
    return 0;
}

// A shell attached as a whole: preloaded itself, so that its own redirections
// (`exec 7<>/dev/smcbus0`) reach the board, as do the programs it starts. ARGS go to the
// shell (`boardsim shell -c '...'`).
int cmdShell(const Args &args)
{
    const std::string socketPath = defaultSocketPath();
    if (!boardAnswers(socketPath))
        return noBoard(socketPath);
    const char *shell = std::getenv("SHELL");
    Args command = {shell && *shell ? shell : "/bin/sh"};
    command.insert(command.end(), args.begin(), args.end());
    execAttached(command, clientEnvironment(socketPath));
    std::cerr << "boardsim shell: cannot run '" << command[0] << "': " << std::strerror(errno) << "\n";
    return 127;
}

int cmdHelp(const Args &);

struct Verb {
    const char *name;
    int (*run)(const Args &);
    const char *usage;
};

// Verbs handled here; any other verb is passed to the running board.
const std::vector<Verb> &verbs()
{
    static const std::vector<Verb> table = {
        {"run", cmdRun, "run [OPTIONS] -- CMD [ARGS...]   run CMD against a fresh board, exit with its status"},
        {"start", cmdStart, "start [OPTIONS]                  power up a board that stays (socket: $" BOARDSIM_SOCKET_ENV ")"},
        {"stop", cmdStop, "stop                             stop the running board"},
        {"env", cmdEnv, "env                              variables for eval \"$(boardsim env)\": attach the programs a shell starts"},
        {"shell", cmdShell, "shell [ARGS...]                  start $SHELL (or /bin/sh) attached itself, its own redirections too"},
        {"help", cmdHelp, "help                             this text"},
    };
    return table;
}

int cmdHelp(const Args &)
{
    std::cout << "usage: boardsim VERB [ARGS...]\n\n";
    for (const auto &verb : verbs())
        std::cout << "  boardsim " << verb.usage << "\n";
    std::cout << "\nOn a running board:\n"
                 "  boardsim peek ADDR...          print the registers at bus addresses ADDR (hex)\n"
                 "  boardsim poke ADDR=VALUE...    set registers (hex, 16-bit)\n"
                 "  boardsim trace [--clear]       print the hardware trace (and clear it)\n"
                 "  boardsim dmesg [--clear]       print the kernel log (and clear it)\n"
                 "  boardsim status                pid, design, devices served, their owner, group and mode, open files,\n"
                 "                                 module references\n"
                 "  boardsim slots                 the crate's slot registers (peek/poke also take slot:SLOT:REG)\n"
                 "  boardsim spi-busy N            the crate's SPI bridge reports busy on the next N status reads\n\n"
              << boardsim::boardOptions();
    return 0;
}

}  // namespace

}  // namespace boardsim::cli

int main(int argc, char **argv)
{
    using namespace boardsim::cli;
    raiseFileLimit();
    // A shell attached to a board puts our preload into this process too; with the
    // socket variable gone it passes every call through, so the board never talks to
    // itself. The value is kept for the verbs that need it.
    if (const char *socket = std::getenv(BOARDSIM_SOCKET_ENV))
        g_socketEnv = socket;
    ::unsetenv(BOARDSIM_SOCKET_ENV);
    std::signal(SIGPIPE, SIG_IGN);

    const Args args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h")
        return args.empty() ? (cmdHelp(args), kUsageError) : cmdHelp(args);
    const Args rest(args.begin() + 1, args.end());
    try {
        for (const auto &verb : verbs())
            if (args[0] == verb.name)
                return verb.run(rest);
        const std::string socketPath = defaultSocketPath();
        const int rc = sendControl(socketPath, args);
        return rc < 0 ? noBoard(socketPath) : rc;
    } catch (const boardsim::UntrustedSocket &e) {
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "boardsim " << args[0] << ": " << e.what() << "\n";
        return 1;
    }
}
