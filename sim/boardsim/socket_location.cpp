// SPDX-License-Identifier: MIT
// Where the board's socket lives: the given socket, the user's runtime directory, or a
// directory of the user's own under /tmp, made private when we make it (trust.h).
#include "command_line.hpp"
#include "server.hpp"
#include "trust.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace boardsim::cli {

std::string g_socketEnv;

std::string defaultSocketPath()
{
    // Absolute, so that clients in other directories find the same socket.
    if (!g_socketEnv.empty())
        return fs::absolute(g_socketEnv).string();
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && ::access(runtime, W_OK) == 0)
        return std::string(runtime) + "/boardsim.sock";
    return "/tmp/boardsim-" + std::to_string(::getuid()) + "/board.sock";
}

// Where the firmware library keeps its record of the loaded firmware for this board: the
// board's own, as /run is the real board's own, so programs attached to one board agree
// and another board (or the machine's /run) is never touched.
std::string stateDirectory(const std::string &socketPath)
{
    return socketPath + ".state";
}

// A board powers up with nothing recorded, as /run starts empty.
void clearStateDirectory(const std::string &socketPath)
{
    std::error_code ec;
    fs::remove_all(stateDirectory(socketPath), ec);
}

int openSocketDirectory(const std::string &socketPath, bool shared)
{
    char why[BOARDSIM_WHY_MAX];
    const int dir = boardsim_open_socket_directory(socketPath.c_str(), shared ? 0755 : 0700, why, sizeof why);
    if (dir < 0)
        throw boardsim::UntrustedSocket(refusal(socketPath, why[0] ? why : "its directory went as it was made"));
    return dir;
}

std::string refusal(const std::string &socketPath, const char *why)
{
    std::string line(BOARDSIM_WHY_MAX + socketPath.size() + 64, '\0');
    boardsim_refusal(line.data(), line.size(), socketPath.c_str(), why);
    line.resize(std::strlen(line.c_str()));
    return line;
}

RunDirectory::RunDirectory(bool shared)
{
    // A runtime directory is its user's alone: a shared board's users could not reach it.
    const char *runtime = shared ? nullptr : std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime && ::access(runtime, W_OK) == 0 ? runtime : "/tmp";
    std::string pattern = base + "/boardsim-run.XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a directory under " + base + ": " + std::strerror(errno));
    path_ = pattern;
    if (shared && ::chmod(path_.c_str(), 0755) != 0) {
        const int error = errno;
        ::rmdir(path_.c_str());
        throw std::runtime_error("cannot open " + path_ + " to the board's users: " + std::strerror(error));
    }
}

RunDirectory::~RunDirectory()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace boardsim::cli
