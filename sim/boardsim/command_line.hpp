// SPDX-License-Identifier: MIT
// What the parts of the boardsim command share: the verbs (commands.cpp), where the
// board's socket lives (socket_location.cpp) and the start of a long-lived board
// (daemon_start.cpp).
#pragma once

#include "board_options.hpp"

#include <string>
#include <vector>

namespace boardsim::cli {

using Args = std::vector<std::string>;

// The socket a long-lived board listens on, as this process was started with it (main()
// takes it out of the environment, see there).
extern std::string g_socketEnv;

std::string defaultSocketPath();
// The socket's directory, opened after every directory on its path passed the clients' own
// check (trust.h) and made private to the user when it is ours to make (whatever the umask,
// through the directory itself, never by its name). One that others could change is refused
// with boardsim::UntrustedSocket: whoever can write there can put a board of their own in
// our place. The caller closes it.
// A shared board's directories (Server::sharesWith) are made 0755 instead, so that its
// users pass through.
int openSocketDirectory(const std::string &socketPath, bool shared = false);
// The one line that refuses the socket, as the preload prints it.
std::string refusal(const std::string &socketPath, const char *why);

// The board's own /run for the firmware library's record (DAQBOARD_STATE_DIR), beside its
// socket; emptied when the board powers up and when it goes.
std::string stateDirectory(const std::string &socketPath);
void clearStateDirectory(const std::string &socketPath);

// A private directory for one run's socket, removed at the end; for a shared board, one
// under /tmp that others may pass through (but not write).
class RunDirectory {
public:
    explicit RunDirectory(bool shared = false);
    ~RunDirectory();
    std::string socket() const { return path_ + "/board.sock"; }

private:
    std::string path_;
};

bool boardAnswers(const std::string &socketPath);
// Parses a verb's board options; the words after "--" (if any) land in `command`.
bool parseBoardOptions(const std::string &verb, const Args &args, boardsim::BoardSetup &setup,
                       Args *command, int &status);

int cmdStart(const Args &args);

}  // namespace boardsim::cli
