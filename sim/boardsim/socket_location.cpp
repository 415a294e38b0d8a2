// Where the board's socket lives: the given socket, the user's runtime directory, or a
// directory of the user's own under /tmp, made private when we make it.
#include "command_line.hpp"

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

// The socket's directory: made private to the user when it is ours to make (whatever the
// umask). One that someone else owns or that others can write is refused, as the clients
// refuse it: whoever can write there can put a board of their own in our place.
void prepareSocketDirectory(const std::string &socketPath)
{
    const fs::path dir = fs::absolute(socketPath).parent_path();
    if (!fs::exists(dir)) {
        fs::create_directories(dir.parent_path());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
        ::chmod(dir.c_str(), 0700);
    }
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(dir.string() + " is not a directory");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw std::runtime_error(dir.string() + " belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw std::runtime_error(dir.string() + " is writable by others");
}

RunDirectory::RunDirectory()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime && ::access(runtime, W_OK) == 0 ? runtime : "/tmp";
    std::string pattern = base + "/boardsim-run.XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a directory under " + base + ": " + std::strerror(errno));
    path_ = pattern;
}

RunDirectory::~RunDirectory()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace boardsim::cli
