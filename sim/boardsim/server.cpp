#include "server.hpp"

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
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace boardsim {

namespace {

// Event keys that are not connections (connection ids start at 1).
constexpr uint64_t kWatchKey = 0;
constexpr uint64_t kListenKey = UINT64_MAX;

// The memory of the process a request comes from, as far as the request showed it: the
// bytes it carried from the caller's buffer (the ioctl record, the write buffer) and how
// much of that memory may be written. The driver's copies into it travel back with the
// result; anything outside it faults, as a bad pointer would.
class ClientMemory : public simk::UserMemory {
public:
    ClientMemory(uint64_t base, char *bytes, uint64_t readable, uint64_t writable)
        : base_(base), bytes_(bytes), readable_(readable), writable_(writable)
    {
    }

    size_t copyFrom(void *to, uintptr_t from, size_t n) override
    {
        const size_t copied = inside(from, n, readable_);
        if (copied)
            std::memcpy(to, bytes_ + (from - base_), copied);
        return n - copied;
    }

    size_t copyTo(uintptr_t to, const void *from, size_t n) override
    {
        const size_t copied = inside(to, n, writable_);
        if (copied == 0)
            return n;
        // Keep our view of the caller's bytes current for a later copy from the same place.
        if (const size_t seen = inside(to, copied, readable_))
            std::memcpy(bytes_ + (to - base_), from, seen);
        const size_t at = copies_.size();
        copies_.resize(at + sizeof(boardsim_copy) + copied);
        boardsim_put_copy(copies_.data() + at, to, from, static_cast<uint32_t>(copied));
        return n - copied;
    }

    // The copies that travel with the request's result.
    const std::string &copies() const { return copies_; }

private:
    // How many bytes from `address` on lie within [base, base + size), at most n.
    size_t inside(uint64_t address, size_t n, uint64_t size) const
    {
        if (address < base_ || address - base_ >= size)
            return 0;
        return static_cast<size_t>(std::min<uint64_t>(n, size - (address - base_)));
    }

    uint64_t base_;
    char *bytes_;
    uint64_t readable_, writable_;
    std::string copies_;
};

// Installs a client's memory for the duration of one file operation.
class UserMemoryScope {
public:
    explicit UserMemoryScope(simk::UserMemory &memory) { simk::setUserMemory(&memory); }
    ~UserMemoryScope() { simk::setUserMemory(nullptr); }
};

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
    lockFd_ = ::open(lockPath(socketPath_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
    if (lockFd_ >= 0)
        ::close(lockFd_);
    unlinkSocket();
}

void Server::unlinkSocket()
{
    if (!linked_)
        return;
    ::unlink(socketPath_.c_str());
    ::unlink(lockPath(socketPath_).c_str());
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
    if (it->second.file)
        simk::release(it->second.file);  // the last reference is gone: the driver's release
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

// flock(2) on a device node: the lock belongs to the open file (its connection, shared by
// dup and fork alike) and covers every open of the same node. As in the kernel, a file that
// asks for the other type of lock lets go of the one it holds first.
int Server::flock(Connection &file, int operation)
{
    const int type = operation & ~LOCK_NB;
    if (type != LOCK_UN && type != LOCK_SH && type != LOCK_EX)
        return -EINVAL;
    if (file.flockType == type)
        return 0;
    if (file.flockType) {
        file.flockType = 0;
        grantWaiting(file.device);
    }
    return type == LOCK_UN ? 0 : takeLock(file, type);
}

int Server::takeLock(Connection &file, int type)
{
    for (const auto &entry : connections_) {
        const Connection &other = entry.second;
        if (&other == &file || !other.flockType || other.device != file.device)
            continue;
        if (type == LOCK_EX || other.flockType == LOCK_EX)
            return -EWOULDBLOCK;
    }
    file.flockType = type;
    return 0;
}

void Server::grantWaiting(const std::string &device)
{
    for (auto waiter = lockWaiters_.begin(); waiter != lockWaiters_.end();) {
        const auto file = connections_.find(waiter->file);
        if (file == connections_.end() || file->second.device != device || takeLock(file->second, waiter->type) != 0) {
            ++waiter;
            continue;
        }
        const uint64_t granted = waiter->waiter;
        waiter = lockWaiters_.erase(waiter);
        answerWaiter(granted, 0);
    }
}

void Server::answerWaiter(uint64_t waiter, int64_t result)
{
    const auto it = connections_.find(waiter);
    if (it == connections_.end())
        return;
    it->second.waitingForLock = false;
    it->second.closeWhenSent = true;
    reply(it->second, result);
    flush(waiter, it->second);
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

bool Server::handle(uint64_t id, Connection &connection)
{
    if (connection.waitingForLock) {
        closeConnection(id);  // one message, one answer: more breaks the protocol
        return false;
    }
    if (connection.file)
        handleRequest(id, connection);
    else
        handleFirst(id, connection);
    return flush(id, connection);
}

void Server::handleFirst(uint64_t id, Connection &connection)
{
    const boardsim_msg &msg = connection.reader.msg;
    const std::string payload(connection.reader.payload ? connection.reader.payload : "", msg.length);
    connection.closeWhenSent = true;
    switch (msg.op) {
    case BOARDSIM_OPEN: {
        const auto names = simk::deviceNames();
        if (std::find(names.begin(), names.end(), payload) == names.end()) {
            reply(connection, 0, 0, BOARDSIM_NOT_OURS);
            return;
        }
        simk::File *file = nullptr;
        const int rc = simk::openDevice(payload, static_cast<int>(msg.value), &file);
        if (rc < 0 || !file) {
            reply(connection, rc < 0 ? rc : -ENODEV);
            return;
        }
        connection.file = file;
        connection.device = payload;
        connection.closeWhenSent = false;
        reply(connection, 0, id);
        return;
    }
    case BOARDSIM_SYNC:
        sync(static_cast<uint64_t>(msg.value));
        reply(connection, 0);
        return;
    case BOARDSIM_FLOCK: {
        // A blocking flock for the open file `arg`, waited for here so that neither the
        // loop nor the file's own connection is held up meanwhile.
        const auto file = connections_.find(msg.arg);
        if (file == connections_.end() || !file->second.file) {
            reply(connection, -EBADF);
            return;
        }
        const int operation = static_cast<int>(msg.value);
        const int rc = flock(file->second, operation);
        if (rc == -EWOULDBLOCK && !(operation & LOCK_NB)) {
            lockWaiters_.push_back({id, msg.arg, operation & ~LOCK_NB});
            connection.waitingForLock = true;
            connection.closeWhenSent = false;  // answered by grantWaiting() or the file's close
            return;
        }
        reply(connection, rc);
        return;
    }
    case BOARDSIM_CONTROL: {
        std::vector<std::string> words;
        for (size_t start = 0; start < payload.size();) {
            const size_t end = std::min(payload.find('\0', start), payload.size());
            words.push_back(payload.substr(start, end - start));
            start = end + 1;
        }
        ControlReply answer{2, "boardsim: no command given\n"};
        if (!words.empty()) {
            const auto it = controls_.find(words[0]);
            if (it == controls_.end())
                answer = {2, "boardsim: unknown command '" + words[0] + "'\n"};
            else {
                controlling_ = id;
                answer = it->second(std::vector<std::string>(words.begin() + 1, words.end()));
                controlling_ = 0;
            }
        }
        if (id == stopAsker_) {
            connection.closeWhenSent = false;  // answered by answerStop()
            return;
        }
        reply(connection, answer.status, 0, 0, answer.out);
        return;
    }
    default:
        return;  // not a first message: closed with nothing said
    }
}

// A client closed a descriptor of connection `id` and waits until that close has done
// what the kernel's would: if it was the last reference, the release has run. Requests
// another holder sent before its own close come first, as they would in the kernel; then
// the end of the stream releases. A connection that is still open is still held.
void Server::sync(uint64_t id)
{
    const auto it = connections_.find(id);
    if (it != connections_.end() && it->second.file)
        receiveFrom(id, SIZE_MAX);
}

void Server::handleRequest(uint64_t id, Connection &connection)
{
    const boardsim_msg &msg = connection.reader.msg;
    // What the request carried of the caller's memory never exceeds what it names.
    const uint64_t carried = std::min<uint64_t>(msg.length, msg.count);
    const uint64_t writable = std::min<uint64_t>(msg.extra < 0 ? 0 : static_cast<uint64_t>(msg.extra), msg.count);
    int64_t result;
    std::string copies;
    switch (msg.op) {
    case BOARDSIM_IOCTL: {
        ClientMemory memory(msg.arg, connection.reader.payload, carried, std::min(writable, carried));
        {
            UserMemoryScope scope(memory);
            result = simk::ioctl(connection.file, static_cast<unsigned int>(msg.value), msg.arg);
        }
        copies = memory.copies();
        break;
    }
    case BOARDSIM_WRITE: {
        ClientMemory memory(msg.arg, connection.reader.payload, carried, 0);
        UserMemoryScope scope(memory);
        result = simk::write(connection.file, msg.arg, msg.count);
        break;
    }
    case BOARDSIM_READ: {
        ClientMemory memory(msg.arg, nullptr, 0, writable);
        {
            UserMemoryScope scope(memory);
            result = simk::read(connection.file, msg.arg, msg.count);
        }
        copies = memory.copies();
        break;
    }
    case BOARDSIM_LSEEK:
        result = simk::llseek(connection.file, msg.value, static_cast<int>(msg.extra));
        break;
    case BOARDSIM_FSYNC:
        result = simk::fsync(connection.file, msg.value != 0);
        break;
    case BOARDSIM_FLOCK:
        // Never waits here: a blocking request that cannot be granted comes back on a
        // connection of its own.
        result = flock(connection, static_cast<int>(msg.value));
        break;
    case BOARDSIM_IDENTIFY:
        reply(connection, 0, id);
        return;
    default:
        connection.closeWhenSent = true;  // not a request: the file goes with nothing said
        return;
    }
    reply(connection, result, 0, 0, copies);
}

}  // namespace boardsim
