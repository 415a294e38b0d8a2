// The daemon's side of the device connections: one poll loop that accepts the preload's
// connections, turns each into an open file of the kernel stand-in and runs its file
// operations, and answers inspection commands.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct boardsim_msg;

namespace simk {
struct File;
}

namespace boardsim {

// An inspection command's answer: what `boardsim VERB` prints and its exit status.
struct ControlReply {
    int status = 0;
    std::string out;
};
using ControlHandler = std::function<ControlReply(const std::vector<std::string> &args)>;

class Server {
public:
    // Listens on `socketPath` (which must not exist) and creates its lock file beside it.
    explicit Server(std::string socketPath);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Inspection verbs: `boardsim VERB ARGS...` sent by a client.
    void addControl(const std::string &verb, ControlHandler handler);

    // Serves until stop() is called, or until `watchFd` (e.g. a child's pidfd) becomes
    // readable. -1: no such descriptor.
    void serve(int watchFd = -1);
    // Handles whatever is already waiting (closed connections at a child's exit).
    void drain();
    void stop() { stopping_ = true; }
    // For a signal handler: the loop stops as stop() would, at its next turn.
    static void stopFromSignal(int signal);

    // Releases every file still open, as the kernel does when the last process holding
    // them is killed; the connections are closed.
    void releaseAll();
    // No new connections from here on (the socket's name disappears).
    void unlinkSocket();

    const std::string &socketPath() const { return socketPath_; }
    size_t openFiles() const;
    static std::string lockPath(const std::string &socketPath) { return socketPath + ".lock"; }

private:
    struct Connection {
        int fd = -1;
        uint64_t id = 0;
        simk::File *file = nullptr;  // null until an OPEN succeeded
        std::string device;          // the node's name, for the locks on it
        int flockType = 0;           // flock(2) lock held on the node: 0, LOCK_SH or LOCK_EX
    };

    bool pollOnce(int timeoutMs, int watchFd);
    void accept();
    void handle(Connection &connection);  // one message
    void handleFirst(Connection &connection, const boardsim_msg &msg, std::string &payload);
    void handleRequest(Connection &connection, const boardsim_msg &msg, std::string &payload);
    void sync(uint64_t id);
    int flock(Connection &connection, int operation);
    void closeConnection(uint64_t id);
    void feedClock();

    std::string socketPath_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    bool linked_ = true;
    bool stopping_ = false;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Connection> connections_;
    std::map<std::string, ControlHandler> controls_;
    uint64_t lastClockNs_ = 0;
};

}  // namespace boardsim
