// The event loop: accepting connections, waiting on them, their input and output, and
// the time-outs that drop a client which stalls.
#include "server.hpp"
#include "trust.h"

#include <simk/host.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace boardsim {

namespace {

// Event keys that are not connections (connection ids start at 1).
constexpr uint64_t kWatchKey = 0;
constexpr uint64_t kListenKey = UINT64_MAX;

volatile sig_atomic_t g_stopSignal = 0;

uint64_t monotonicNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

Server::Connection::Connection(int fd) : fd(fd)
{
    reader.max_payload = BOARDSIM_MAX_PAYLOAD;
}

Server::Connection::~Connection()
{
    boardsim_reader_free(&reader);
    ::close(fd);
}

Server::Server(std::string socketPath) : socketPath_(std::move(socketPath))
{
    sockaddr_un addr{};
    if (socketPath_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + socketPath_);
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPath_.c_str());
    // Bound by its path once no one but us and root can change what the path names: every
    // directory on it is checked, as the clients will check it, and a name that others may
    // replace is refused before anything is created there.
    char why[BOARDSIM_WHY_MAX];
    const int dir = boardsim_open_socket_directory(socketPath_.c_str(), 0, why, sizeof why);
    if (dir < 0) {
        if (!why[0])
            throw std::runtime_error("cannot listen on " + socketPath_ + ": its directory does not exist");
        char line[BOARDSIM_WHY_MAX + 200];
        boardsim_refusal(line, sizeof line, socketPath_.c_str(), why);
        throw UntrustedSocket(line);
    }
    ::close(dir);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Only our own user may connect, whatever the umask we were given.
    const mode_t umask = ::umask(077);
    const bool bound = listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::umask(umask);
    if (!bound || ::listen(listenFd_, SOMAXCONN) != 0) {
        const std::string why = std::strerror(errno);
        if (listenFd_ >= 0)
            ::close(listenFd_);
        throw std::runtime_error("cannot listen on " + socketPath_ + ": " + why);
    }
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenKey;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &event);
    lastClockNs_ = monotonicNs();
}

Server::~Server()
{
    connections_.clear();
    ::close(epollFd_);
    ::close(listenFd_);
    unlinkSocket();
}

void Server::unlinkSocket()
{
    if (!linked_)
        return;
    ::unlink(socketPath_.c_str());
    linked_ = false;
}

void Server::addControl(const std::string &verb, ControlHandler handler)
{
    controls_[verb] = std::move(handler);
}

// The kernel's clock runs in real time between requests, as jiffies do; the modules'
// delays add to it on top.
void Server::feedClock()
{
    const uint64_t now = monotonicNs();
    simk::advanceClock(now - lastClockNs_);
    lastClockNs_ = now;
}

void Server::serve(int watchFd)
{
    while (!stopping_ && !g_stopSignal) {
        if (waitOnce(-1, watchFd))
            return;
    }
}

void Server::stopFromSignal(int)
{
    g_stopSignal = 1;
}

void Server::drain()
{
    while (!stopping_ && waitOnce(0, -1))
        ;
}

// One turn of the loop. Returns true when `watchFd` fired or, with a zero timeout, when
// something was handled (so that drain() goes on).
bool Server::waitOnce(int timeoutMs, int watchFd)
{
    if (watchFd != watchedFd_) {
        if (watchedFd_ >= 0)
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watchedFd_, nullptr);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWatchKey;
        if (watchFd >= 0)
            ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, watchFd, &event);
        watchedFd_ = watchFd;
    }
    const int untilDeadline = msUntilNextDeadline();
    if (untilDeadline >= 0 && (timeoutMs < 0 || untilDeadline < timeoutMs))
        timeoutMs = untilDeadline;
    epoll_event events[64];
    const int ready = ::epoll_wait(epollFd_, events, 64, timeoutMs);
    if (ready > 0)
        feedClock();
    bool watched = false;
    for (int i = 0; i < ready && !stopping_; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == kListenKey) {
            acceptAll();
        } else if (key == kWatchKey) {
            watched = true;
        } else if (const auto it = connections_.find(key); it != connections_.end()) {
            if (it->second.waitingToWrite)
                flush(key, it->second);
            else
                receiveFrom(key, 1u << 20);
        }
    }
    dropExpired();
    return watched || (timeoutMs == 0 && ready > 0);
}

void Server::acceptAll()
{
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        const uint64_t id = nextId_++;
        connections_.try_emplace(id, fd);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = id;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    }
}

void Server::closeConnection(uint64_t id)
{
    const auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    setDeadline(id, it->second, false);
    if (it->second.file) {
        simk::release(it->second.file);  // the last reference is gone: the driver's release
        if (const auto named = openByPeer_.find(it->second.peer); named != openByPeer_.end() && named->second == id)
            openByPeer_.erase(named);
    }
    // The file's flock goes with it, as the kernel drops it with the last reference.
    const std::string unlocked = it->second.flockType ? it->second.device : std::string();
    connections_.erase(it);              // closing the socket takes it out of the epoll set

    // A waiter that went away stops waiting; those who waited for this file's lock learn
    // that the file is gone.
    std::vector<uint64_t> orphans;
    for (auto waiter = lockWaiters_.begin(); waiter != lockWaiters_.end();) {
        if (waiter->file == id)
            orphans.push_back(waiter->waiter);
        if (waiter->waiter == id || waiter->file == id)
            waiter = lockWaiters_.erase(waiter);
        else
            ++waiter;
    }
    for (const uint64_t waiter : orphans)
        answerWaiter(waiter, -EBADF);
    if (!unlocked.empty())
        grantWaiting(unlocked);
}
size_t Server::openFiles() const
{
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                              [](const auto &entry) { return entry.second.file != nullptr; }));
}

void Server::releaseAll()
{
    // Closing one connection may close others (those waiting for its lock): ids first.
    std::vector<uint64_t> ids;
    for (const auto &entry : connections_)
        if (entry.first != stopAsker_)
            ids.push_back(entry.first);
    for (const uint64_t id : ids)
        closeConnection(id);
}

void Server::stopAndAnswerLater()
{
    stopping_ = true;
    stopAsker_ = controlling_;
}

void Server::answerStop(const ControlReply &answer)
{
    const auto it = connections_.find(stopAsker_);
    if (it == connections_.end())
        return;
    reply(it->second, answer.status, 0, 0, answer.out);
    it->second.closeWhenSent = true;
    flush(stopAsker_, it->second);
    closeConnection(stopAsker_);  // an answer it would not take is not waited for
}

void Server::setDeadline(uint64_t id, Connection &connection, bool pending)
{
    if (pending == (connection.deadlineMs != 0))
        return;
    if (pending) {
        connection.deadlineMs = monotonicNs() / 1000000 + kRequestTimeoutMs;
        deadlines_.emplace(connection.deadlineMs, id);
    } else {
        deadlines_.erase({connection.deadlineMs, id});
        connection.deadlineMs = 0;
    }
}

int Server::msUntilNextDeadline() const
{
    if (deadlines_.empty())
        return -1;
    const uint64_t now = monotonicNs() / 1000000;
    const uint64_t when = deadlines_.begin()->first;
    return when <= now ? 0 : static_cast<int>(when - now);
}

// A client that began a message and did not finish it, or did not take its answer, in
// time: it goes as if its process had ended.
void Server::dropExpired()
{
    const uint64_t now = monotonicNs() / 1000000;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now)
        closeConnection(deadlines_.begin()->second);
}

void Server::watchWritable(uint64_t id, Connection &connection, bool writable)
{
    if (connection.waitingToWrite == writable)
        return;
    epoll_event event{};
    event.events = writable ? EPOLLOUT : EPOLLIN;
    event.data.u64 = id;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection.fd, &event);
    connection.waitingToWrite = writable;
}

void Server::reply(Connection &connection, int64_t value, uint64_t arg, int64_t extra, const std::string &payload)
{
    boardsim_msg msg = boardsim_message(BOARDSIM_DONE);
    msg.value = value;
    msg.arg = arg;
    msg.extra = extra;
    boardsim_msg wire;
    boardsim_encode(&wire, &msg, static_cast<uint32_t>(payload.size()));
    connection.out.append(reinterpret_cast<const char *>(&wire), sizeof wire);
    connection.out += payload;
}

// Sends what the connection's client has not yet taken, without waiting for it; false
// when the connection was closed.
bool Server::flush(uint64_t id, Connection &connection)
{
    while (connection.outSent < connection.out.size()) {
        const ssize_t n = ::send(connection.fd, connection.out.data() + connection.outSent,
                                 connection.out.size() - connection.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watchWritable(id, connection, true);
            setDeadline(id, connection, true);
            return true;
        }
        if (n <= 0) {
            closeConnection(id);
            return false;
        }
        connection.outSent += static_cast<size_t>(n);
    }
    connection.out.clear();
    connection.outSent = 0;
    if (connection.closeWhenSent) {
        closeConnection(id);
        return false;
    }
    watchWritable(id, connection, false);
    setDeadline(id, connection, boardsim_reader_partial(&connection.reader));
    return true;
}

bool Server::receiveFrom(uint64_t id, size_t budget)
{
    char buf[64 * 1024];
    while (budget > 0) {
        const auto it = connections_.find(id);
        if (it == connections_.end())
            return false;
        Connection &connection = it->second;
        if (connection.waitingToWrite)
            return true;  // the next request waits until the client took this answer
        const ssize_t n = ::recv(connection.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0) {
            // EOF: the last descriptor of this file was closed (or its process ended).
            closeConnection(id);
            return false;
        }
        budget -= std::min(budget, static_cast<size_t>(n));
        for (size_t at = 0; at < static_cast<size_t>(n);) {
            size_t used = 0;
            const boardsim_feed state = boardsim_reader_feed(&connection.reader, buf + at, n - at, &used);
            at += used;
            if (state == BOARDSIM_MALFORMED) {
                closeConnection(id);  // a client that broke the protocol loses its file
                return false;
            }
            if (state == BOARDSIM_COMPLETE) {
                setDeadline(id, connection, false);
                if (!handle(id, connection))
                    return false;
                boardsim_reader_next(&connection.reader);
            }
        }
        setDeadline(id, connection, boardsim_reader_partial(&connection.reader) || connection.waitingToWrite);
    }
    return true;
}

}  // namespace boardsim
