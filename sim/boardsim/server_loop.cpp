// SPDX-License-Identifier: MIT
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
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace boardsim {

namespace {

// Event keys that are not connections (connection ids start at 1).
constexpr uint64_t kWatchKey = 0;
constexpr uint64_t kListenKey = UINT64_MAX;

volatile sig_atomic_t g_stopSignal = 0;

// How often a board out of descriptors (even its spare one) tries to listen again.
constexpr int kListenRetryMs = 100;

int openSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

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

bool Server::sharesWith(const NodeAccess &nodes)
{
    // Only root's board can serve others: a client trusts no other user's.
    return ::geteuid() == 0 && nodes.admitsOthersThan(0);
}

std::string Server::unsharedNote(const NodeAccess &nodes)
{
    if (::geteuid() == 0 || !nodes.admitsOthersThan(::geteuid()))
        return {};
    return "the nodes admit other users, but they would not use this board: a board that only "
           "root starts is shared (clients trust no other user's)";
}

Server::Server(std::string socketPath, const NodeAccess &nodes)
    : socketPath_(std::move(socketPath)), nodes_(nodes), shared_(sharesWith(nodes))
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
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Only our own user may connect, whatever the umask we were given. A shared board opens
    // the socket to everyone before it listens: those its nodes refuse are to see EACCES
    // from the board, as they would from the kernel, not a board that is not there. No one
    // but root can change what the name in the directory we checked names.
    const mode_t umask = ::umask(077);
    const bool bound = listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::umask(umask);
    const char *name = std::strrchr(socketPath_.c_str(), '/');
    const bool opened = !shared_ || (bound && ::fchmodat(dir, name ? name + 1 : socketPath_.c_str(),
                                                         S_ISVTX | 0666, 0) == 0);
    ::close(dir);
    if (!bound || !opened || ::listen(listenFd_, SOMAXCONN) != 0) {
        const std::string why = std::strerror(errno);
        if (listenFd_ >= 0)
            ::close(listenFd_);
        if (bound)
            ::unlink(socketPath_.c_str());
        throw std::runtime_error("cannot listen on " + socketPath_ + ": " + why);
    }
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    spareFd_ = openSpare();
    listening_ = false;
    listen(true);
    lastClockNs_ = monotonicNs();
    // Big buffers (a bitstream's payload, a long answer) come from mmap and go back to the
    // system when freed, instead of staying in a heap that only grows.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

Server::~Server()
{
    connections_.clear();
    ::close(epollFd_);
    ::close(listenFd_);
    if (spareFd_ >= 0)
        ::close(spareFd_);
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
    int wait = timeoutMs;
    const int untilDeadline = msUntilNextDeadline();
    if (untilDeadline >= 0 && (wait < 0 || untilDeadline < wait))
        wait = untilDeadline;
    if (!listening_ && (wait < 0 || wait > kListenRetryMs))
        wait = kListenRetryMs;
    if (!slicing_.empty())
        wait = 0;  // a long write goes on as soon as the others have been served
    epoll_event events[64];
    const int ready = ::epoll_wait(epollFd_, events, 64, wait);
    if (ready > 0)
        feedClock();
    bool watched = false;
    bool acceptable = false;
    for (int i = 0; i < ready && !stopping_; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == kListenKey) {
            acceptable = true;  // after the others: a connection that ended frees its descriptor
        } else if (key == kWatchKey) {
            watched = true;
        } else if (const auto it = connections_.find(key); it != connections_.end()) {
            if (it->second.waitingToWrite)
                flush(key, it->second);
            else
                receiveFrom(key, 1u << 20);
        }
    }
    if (acceptable && !stopping_)
        acceptAll();
    if (!stopping_)
        runSlices();
    retryListening();
    dropExpired();
    return watched || (timeoutMs == 0 && (ready > 0 || !slicing_.empty()));
}

void Server::acceptAll()
{
    while (listening_) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED))
            continue;
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            if (!refuseOne())
                return;
            continue;
        }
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

// Out of descriptors: the spare one makes room to take the next waiting connection and
// tell its client so (the request it sent is never read), instead of leaving it hanging
// and the loop woken again and again by a connection it cannot take. False when there is
// nothing more to take now.
bool Server::refuseOne()
{
    if (spareFd_ < 0) {
        listen(false);  // not even the spare: listen again once a descriptor is free
        return false;
    }
    ::close(spareFd_);
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        boardsim_msg msg = boardsim_message(BOARDSIM_DONE);
        msg.value = -ENFILE;
        msg.extra = BOARDSIM_REFUSED;
        boardsim_msg wire;
        boardsim_encode(&wire, &msg, 0);
        (void)!::send(fd, &wire, sizeof wire, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
    spareFd_ = openSpare();
    if (spareFd_ < 0)
        listen(false);
    return fd >= 0 && spareFd_ >= 0;
}

void Server::listen(bool on)
{
    if (on == listening_)
        return;
    if (on) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kListenKey;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &event);
    } else {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    }
    listening_ = on;
}

void Server::retryListening()
{
    if (listening_)
        return;
    if (spareFd_ < 0)
        spareFd_ = openSpare();
    if (spareFd_ >= 0)
        listen(true);
}

void Server::closeConnection(uint64_t id)
{
    const auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    setDeadline(id, it->second, false);
    slicing_.erase(id);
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
    reply(it->second, answer.status, 0, 0, answer.out, answer.pieces);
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

void Server::reply(Connection &connection, int64_t value, uint64_t arg, int64_t extra, const std::string &payload,
                   const std::vector<std::shared_ptr<const std::string>> &pieces)
{
    boardsim_msg msg = boardsim_message(BOARDSIM_DONE);
    msg.value = value;
    msg.arg = arg;
    msg.extra = extra;
    size_t length = payload.size();
    for (const auto &piece : pieces)
        length += piece->size();
    boardsim_msg wire;
    boardsim_encode(&wire, &msg, static_cast<uint32_t>(length));
    std::string head(reinterpret_cast<const char *>(&wire), sizeof wire);
    head += payload;
    connection.out.push_back(std::make_shared<const std::string>(std::move(head)));
    for (const auto &piece : pieces)
        if (!piece->empty())
            connection.out.push_back(piece);
}

// Sends what the connection's client has not yet taken, without waiting for it; false
// when the connection was closed.
bool Server::flush(uint64_t id, Connection &connection)
{
    while (!connection.out.empty()) {
        iovec iov[32];
        size_t count = 0;
        size_t skip = connection.outSent;
        for (const auto &piece : connection.out) {
            if (count == 32)
                break;
            iov[count++] = {const_cast<char *>(piece->data()) + skip, piece->size() - skip};
            skip = 0;
        }
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = count;
        ssize_t n = ::sendmsg(connection.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        // What went out is let go at once: a long answer does not stay until the last byte.
        for (size_t sent = static_cast<size_t>(n); sent > 0;) {
            const size_t left = connection.out.front()->size() - connection.outSent;
            if (sent < left) {
                connection.outSent += sent;
                break;
            }
            sent -= left;
            connection.out.pop_front();
            connection.outSent = 0;
        }
    }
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
        if (connection.waitingToWrite || connection.slicing)
            return true;  // the next request waits until this one is answered and taken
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
        if (!consume(id, connection, buf, static_cast<size_t>(n)))
            return false;
    }
    return true;
}

// Feeds received bytes to the connection's reader and runs each complete message.
bool Server::consume(uint64_t id, Connection &connection, const char *data, size_t size)
{
    for (size_t at = 0; at < size;) {
        if (connection.waitingToWrite || connection.slicing) {
            // A request sent before the last answer was taken: a client of ours never
            // does that, and one that does would pile up answers it does not read.
            closeConnection(id);
            return false;
        }
        size_t used = 0;
        const boardsim_feed state = boardsim_reader_feed(&connection.reader, data + at, size - at, &used);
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
            if (!connection.slicing && connection.reader.capacity > kKeptRequestCapacity)
                boardsim_reader_free(&connection.reader);
        }
    }
    setDeadline(id, connection, boardsim_reader_partial(&connection.reader) || connection.waitingToWrite);
    return true;
}

// One round of the long writes in progress, each for its time budget, between two rounds
// of other clients' requests.
void Server::runSlices()
{
    const std::vector<uint64_t> ids(slicing_.begin(), slicing_.end());
    for (const uint64_t id : ids) {
        const auto it = connections_.find(id);
        if (it != connections_.end() && it->second.slicing)
            continueWrite(id, it->second, kSliceBudgetUs);
    }
}

}  // namespace boardsim
