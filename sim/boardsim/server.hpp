// SPDX-License-Identifier: MIT
// The daemon's side of the device connections: one event loop that accepts the preload's
// connections, turns each into an open file of the kernel stand-in (or attaches it to one
// another process or thread holds) and runs its file operations, and answers inspection
// commands.
//
// No client can hold up another: each connection's messages are assembled as its bytes
// arrive and its answers leave as it takes them, a long write to a streaming device runs
// in slices between other clients' requests, and a request that is not whole (or an
// answer not taken) within a bounded time drops that connection alone.
//
// Nor can clients make the daemon grow without bound: a connection has at most one
// answer waiting (one that sends further requests before taking it is dropped), a big
// request's buffer goes once it is served, and running out of descriptors refuses new
// connections with an answer that says so while the open ones are served on.
#pragma once

#include "node_access.hpp"
#include "protocol.h"

#include <cstdint>
#include <functional>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace simk {
struct File;
}

namespace boardsim {

// An inspection command's answer: what `boardsim VERB` prints and its exit status.
struct ControlReply {
    ControlReply() = default;
    ControlReply(int status, std::string out) : status(status), out(std::move(out)) {}

    int status = 0;
    std::string out;
    // Shared text that follows `out` (the trace's blocks), sent without a copy of its own.
    std::vector<std::shared_ptr<const std::string>> pieces;
};
using ControlHandler = std::function<ControlReply(const std::vector<std::string> &args)>;

// A socket whose place is not to be trusted (trust.h): what() is the one line that says so,
// the same as the clients print.
struct UntrustedSocket : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Server {
public:
    // Listens on `socketPath` (which must not exist; the socket is made private to the user
    // whatever the umask). Every directory on the path must pass the clients' own check
    // (UntrustedSocket otherwise). Each open of a node is checked against `nodes`. A board
    // root runs whose nodes admit other users is shared (see shared()).
    explicit Server(std::string socketPath, const NodeAccess &nodes = NodeAccess::ofThisProcess());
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
    // For the verb that stops the board: the loop stops, and the client that asked gets its
    // answer only from answerStop(), once the board is down and its files are written.
    void stopAndAnswerLater();
    void answerStop(const ControlReply &reply);
    // For a signal handler: the loop stops as stop() would, at its next turn.
    static void stopFromSignal(int signal);

    // Releases every file still open, as the kernel does when the last process holding
    // them is killed; the connections are closed (but for one waiting in answerStop()).
    void releaseAll();
    // No new connections from here on (the socket's name disappears).
    void unlinkSocket();

    const std::string &socketPath() const { return socketPath_; }
    size_t openFiles() const;
    const NodeAccess &nodeAccess() const { return nodes_; }
    // Other users may connect (the socket is root's, sticky and writable by everyone, which
    // the clients' check takes as root's intent to share it); their opens are checked here
    // and the inspection commands stay root's.
    bool shared() const { return shared_; }
    // Whether a board of this process would be shared with those node settings.
    static bool sharesWith(const NodeAccess &nodes);
    // What to tell the user who gave node settings that admit others to a board that cannot
    // be shared (not root's); empty when there is nothing to say.
    static std::string unsharedNote(const NodeAccess &nodes);

    // How long a connection may take to send the rest of a message it began, or to take
    // an answer: after that it is dropped (its file released, as at a process's exit).
    static constexpr int kRequestTimeoutMs = 5000;
    // How long a slice of a long write may run before the loop serves the others.
    static constexpr int kSliceBudgetUs = 2000;
    // A request buffer bigger than this is given back once its request is served: a client
    // that once wrote a bitstream must not keep megabytes of the board's memory while idle.
    static constexpr uint32_t kKeptRequestCapacity = 64 * 1024;

private:
    struct Connection {
        explicit Connection(int fd);
        ~Connection();
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        int fd;
        // An open file is the connection that opened it: the program's descriptor is its
        // other end, and its end of stream is the file's last close.
        simk::File *file = nullptr;  // null until an OPEN succeeded
        std::string device;          // the node's name, for the locks on it
        int flockType = 0;           // flock(2) lock the open file holds: 0, LOCK_SH or LOCK_EX
        std::string peer;            // the client's autobound address: the file's name for ATTACH
        uid_t uid = 0;               // who opened it: only that user may attach
        // A connection attached to another's open file (ATTACH): its requests act on that
        // file, and it ends without touching it.
        uint64_t attachedTo = 0;
        bool waitingForLock = false; // a connection that waits for a lock for another's file
        boardsim_reader reader{};
        std::deque<std::shared_ptr<const std::string>> out;  // answers not yet taken by the client
        size_t outSent = 0;          // of out.front()
        bool slicing = false;        // a long write runs (the reader holds its request)
        uint64_t written = 0;        // what the slices of that write have shifted so far
        bool closeWhenSent = false;  // a one-shot connection (SYNC, CONTROL, a failed OPEN)
        uint64_t deadlineMs = 0;     // 0: nothing pending
        bool waitingToWrite = false; // registered for EPOLLOUT instead of EPOLLIN
    };

    bool waitOnce(int timeoutMs, int watchFd);
    void acceptAll();
    // Takes what the connection has sent and runs its complete messages; false when
    // it was closed (end of stream, a protocol error, an answer it would not take).
    // At most about `budget` bytes are taken, so that one busy client lets others in.
    bool receiveFrom(uint64_t id, size_t budget);
    bool consume(uint64_t id, Connection &connection, const char *data, size_t size);
    // Runs slices of the connection's long write for about `budgetUs`; answers it when it
    // is done. False when that closed the connection.
    bool continueWrite(uint64_t id, Connection &connection, int budgetUs);
    void runSlices();
    bool refuseOne();
    void listen(bool on);
    void retryListening();
    // Runs the complete message in the connection's reader; false when that closed it.
    bool handle(uint64_t id, Connection &connection);
    void handleFirst(uint64_t id, Connection &connection);
    // Runs a file operation that the connection `callerId` asked for on the open file `fileId`
    // (the same connection unless the caller is attached to another's file).
    void handleRequest(uint64_t fileId, Connection &file, uint64_t callerId, Connection &caller);
    void attach(Connection &connection, const std::string &peer);
    void reply(Connection &connection, int64_t value, uint64_t arg = 0, int64_t extra = 0,
               const std::string &payload = {},
               const std::vector<std::shared_ptr<const std::string>> &pieces = {});
    bool flush(uint64_t id, Connection &connection);
    void watchWritable(uint64_t id, Connection &connection, bool writable);
    void setDeadline(uint64_t id, Connection &connection, bool pending);
    void dropExpired();
    int msUntilNextDeadline() const;
    void sync(const std::string &peer);
    // flock(2) on an open file's node, answered at once: 0, -EWOULDBLOCK or -EINVAL.
    int flock(Connection &file, int operation);
    int takeLock(Connection &file, int type);
    // Grants what the waiters on `device` can now have, in the order they asked.
    void grantWaiting(const std::string &device);
    void answerWaiter(uint64_t waiter, int64_t result);
    void closeConnection(uint64_t id);
    void feedClock();

    // Whether the client on `fd` may give the board inspection commands: the board's own
    // user and root.
    bool mayControl(int fd) const;

    std::string socketPath_;
    NodeAccess nodes_;
    bool shared_ = false;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int spareFd_ = -1;        // given up to take a connection when descriptors run out
    bool listening_ = true;   // false: out of descriptors even with the spare one
    int watchedFd_ = -1;
    bool linked_ = true;
    bool stopping_ = false;
    uint64_t nextId_ = 1;
    uint64_t controlling_ = 0;  // the connection whose inspection command runs
    uint64_t stopAsker_ = 0;    // the connection waiting in answerStop()
    std::unordered_map<uint64_t, Connection> connections_;
    std::unordered_map<std::string, uint64_t> openByPeer_;  // open files by their client's address
    std::set<uint64_t> slicing_;  // connections with a long write in progress
    std::set<std::pair<uint64_t, uint64_t>> deadlines_;  // (when, connection id)
    std::map<std::string, ControlHandler> controls_;
    // Blocking flock requests not yet granted: the connection that waits, the open file's
    // connection the lock is for, and the lock type.
    struct LockWaiter {
        uint64_t waiter;
        uint64_t file;
        int type;
    };
    std::list<LockWaiter> lockWaiters_;
    uint64_t lastClockNs_ = 0;
};

}  // namespace boardsim
