// SPDX-License-Identifier: MIT
// The start of a long-lived board: `boardsim start` forks the daemon, which leaves the
// caller's session and serves until `boardsim stop` or a termination signal.
#include "command_line.hpp"
#include "server.hpp"
#include "virtual_board.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace boardsim::cli {

int cmdStart(const Args &args)
{
    boardsim::BoardSetup setup;
    int status = 0;
    if (!parseBoardOptions("start", args, setup, nullptr, status))
        return status;
    const std::string socketPath = defaultSocketPath();
    const int dir = openSocketDirectory(socketPath, boardsim::Server::sharesWith(setup.nodes));
    if (boardAnswers(socketPath)) {
        ::close(dir);
        std::cerr << "boardsim start: a board is already running at " << socketPath << "\n";
        return 1;
    }
    // A socket left by a board that did not stop cleanly, removed from the directory we
    // checked (anything else by that name stays, and the board will not start over it).
    const std::string name = fs::path(socketPath).filename().string();
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
    clearStateDirectory(socketPath);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid > 0) {
        ::close(ready[1]);
        std::string message;
        char buf[512];
        ssize_t n;
        while ((n = ::read(ready[0], buf, sizeof buf)) > 0)
            message.append(buf, static_cast<size_t>(n));
        ::close(ready[0]);
        if (message.rfind("ok\n", 0) != 0) {
            // A refusal is the clients' own line, as it stands.
            std::cerr << (message.rfind("boardsim: ", 0) == 0 ? "" : "boardsim start: ")
                      << (message.empty() ? "the board did not come up\n" : message);
            return 1;
        }
        std::cerr << message.substr(3);
        return 0;
    }

    // The daemon: its own session, no terminal, none of the caller's descriptors.
    ::close(ready[0]);
    ::setsid();
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2)
        ::close(devnull);
    ::syscall(SYS_close_range, 3, ready[1] - 1, 0);
    ::syscall(SYS_close_range, ready[1] + 1, ~0U, 0);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // `kill` stops the board as `boardsim stop` does: files released, modules unloaded,
    // files written, socket removed.
    struct sigaction term {};
    term.sa_handler = boardsim::Server::stopFromSignal;
    ::sigaction(SIGTERM, &term, nullptr);
    try {
        boardsim::VirtualBoard board(setup);
        boardsim::Server server(socketPath, setup.nodes);
        board.addControls(server);
        server.addControl("stop", [&server](const Args &) {
            server.stopAndAnswerLater();
            return boardsim::ControlReply{};
        });
        std::string message = "ok\n";
        for (const auto &problem : board.problems())
            message += "boardsim: " + problem + "\n";
        if (const std::string note = boardsim::Server::unsharedNote(setup.nodes); !note.empty())
            message += "boardsim: " + note + "\n";
        (void)!::write(ready[1], message.data(), message.size());
        ::close(ready[1]);
        server.serve();
        server.unlinkSocket();
        server.releaseAll();
        board.powerDown();
        clearStateDirectory(socketPath);
        // `stop` reports what the board could not write, and fails for it.
        boardsim::ControlReply stopped;
        for (const auto &error : board.outputErrors())
            stopped = {1, stopped.out + "boardsim stop: " + error + "\n"};
        server.answerStop(stopped);
    } catch (const std::exception &e) {
        const std::string message = std::string(e.what()) + "\n";
        (void)!::write(ready[1], message.data(), message.size());
        ::_exit(1);
    }
    ::_exit(0);
}

}  // namespace boardsim::cli
