#include "server.hpp"

#include "protocol.h"

#include <simk/host.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace boardsim {

namespace {

// A client that stops talking in the middle of a message must not hang the board.
constexpr int kMessageTimeoutSeconds = 10;
constexpr uint32_t kMaxPayload = 64u << 20;

bool sendAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool recvAll(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, MSG_WAITALL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendMessage(int fd, boardsim_msg msg, const void *payload, size_t length)
{
    msg.magic = BOARDSIM_MAGIC;
    msg.length = static_cast<uint32_t>(length);
    iovec iov[2] = {{&msg, sizeof msg}, {const_cast<void *>(payload), length}};
    msghdr hdr{};
    hdr.msg_iov = iov;
    hdr.msg_iovlen = length ? 2 : 1;
    ssize_t n;
    do
        n = ::sendmsg(fd, &hdr, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    const size_t sent = static_cast<size_t>(n);
    if (sent == sizeof msg + length)
        return true;
    if (sent < sizeof msg && !sendAll(fd, reinterpret_cast<char *>(&msg) + sent, sizeof msg - sent))
        return false;
    const size_t payloadSent = sent > sizeof msg ? sent - sizeof msg : 0;
    return sendAll(fd, static_cast<const char *>(payload) + payloadSent, length - payloadSent);
}

bool recvPayload(int fd, uint32_t length, std::string &payload)
{
    if (length > kMaxPayload)
        return false;
    payload.resize(length);
    return length == 0 || recvAll(fd, payload.data(), length);
}

bool sendDone(int fd, int64_t value, uint64_t arg = 0, int64_t extra = 0, const std::string &payload = {})
{
    boardsim_msg msg{};
    msg.op = BOARDSIM_DONE;
    msg.value = value;
    msg.arg = arg;
    msg.extra = extra;
    return sendMessage(fd, msg, payload.data(), payload.size());
}

enum class Incoming { Message, Nothing, Closed };

// One message from a client, in as few reads as the kernel allows: the first read takes
// whatever is there (usually the whole request), without waiting.
Incoming readMessage(int fd, boardsim_msg &msg, std::string &payload)
{
    char buf[4096];
    ssize_t n;
    do
        n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Incoming::Nothing;
    if (n <= 0)
        return Incoming::Closed;
    size_t have = static_cast<size_t>(n);
    if (have < sizeof msg) {
        std::memcpy(&msg, buf, have);
        if (!recvAll(fd, reinterpret_cast<char *>(&msg) + have, sizeof msg - have))
            return Incoming::Closed;
        have = 0;
    } else {
        std::memcpy(&msg, buf, sizeof msg);
        have -= sizeof msg;
    }
    if (msg.magic != BOARDSIM_MAGIC || msg.length > kMaxPayload || have > msg.length)
        return Incoming::Closed;
    payload.assign(buf + (static_cast<size_t>(n) >= sizeof msg ? sizeof msg : 0), have);
    if (have < msg.length) {
        payload.resize(msg.length);
        if (!recvAll(fd, payload.data() + have, msg.length - have))
            return Incoming::Closed;
    }
    return Incoming::Message;
}

// The memory of the process a request comes from. What the client sent with the request
// (the bytes at the argument, and how much of them may be written) answers most copies;
// anything else is a round trip to the client, which copies on itself.
class ClientMemory : public simk::UserMemory {
public:
    // [base, base + probed) is what the client looked at: `readable` is its readable
    // prefix (a shorter prefix means the byte after it faulted), `writable` how much of
    // that prefix may be written.
    ClientMemory(int fd, uint64_t base, uint64_t probed, std::string readable, uint64_t writable)
        : fd_(fd), base_(base), probed_(probed), bytes_(std::move(readable)), writable_(writable)
    {
    }

    size_t copyFrom(void *to, uintptr_t from, size_t n) override
    {
        if (n == 0)
            return 0;
        if (within(from, n)) {
            const uint64_t offset = from - base_;
            const size_t available = offset < bytes_.size() ? bytes_.size() - offset : 0;
            const size_t copied = std::min(n, available);
            std::memcpy(to, bytes_.data() + offset, copied);
            return n - copied;
        }
        if (!flushDeferred())
            return n;
        boardsim_msg msg{};
        msg.op = BOARDSIM_COPY_FROM_USER;
        msg.arg = from;
        msg.count = n;
        std::string data;
        boardsim_msg reply{};
        if (!sendMessage(fd_, msg, nullptr, 0) || !recvReply(reply, data))
            return n;
        const size_t copied = std::min(n, data.size());
        std::memcpy(to, data.data(), copied);
        return n - copied;
    }

    size_t copyTo(uintptr_t to, const void *from, size_t n) override
    {
        if (n == 0)
            return 0;
        if (within(to, n) && to - base_ + n <= writable_) {
            // Known to be writable: keep it for the result, and keep our view of the
            // client's bytes current for a later copy from the same place.
            std::memcpy(bytes_.data() + (to - base_), from, n);
            boardsim_copy copy{to, n};
            deferred_.append(reinterpret_cast<const char *>(&copy), sizeof copy);
            deferred_.append(static_cast<const char *>(from), n);
            return 0;
        }
        if (!flushDeferred())
            return n;
        return sendCopy(to, from, n);
    }

    // The copies that travel with the request's result.
    const std::string &deferred() const { return deferred_; }

private:
    bool within(uint64_t address, uint64_t n) const
    {
        return address >= base_ && n <= probed_ && address - base_ <= probed_ - n;
    }

    size_t sendCopy(uintptr_t to, const void *from, size_t n)
    {
        boardsim_msg msg{};
        msg.op = BOARDSIM_COPY_TO_USER;
        msg.arg = to;
        msg.count = n;
        boardsim_msg reply{};
        std::string data;
        if (!sendMessage(fd_, msg, from, n) || !recvReply(reply, data))
            return n;
        return static_cast<size_t>(std::clamp<int64_t>(reply.value, 0, static_cast<int64_t>(n)));
    }

    // A round trip must not overtake copies the driver made earlier.
    bool flushDeferred()
    {
        size_t at = 0;
        while (at < deferred_.size()) {
            boardsim_copy copy;
            std::memcpy(&copy, deferred_.data() + at, sizeof copy);
            at += sizeof copy;
            if (sendCopy(copy.address, deferred_.data() + at, copy.length) != 0)
                return false;
            at += copy.length;
        }
        deferred_.clear();
        return true;
    }

    bool recvReply(boardsim_msg &reply, std::string &data)
    {
        return recvAll(fd_, &reply, sizeof reply) && reply.magic == BOARDSIM_MAGIC &&
               reply.op == BOARDSIM_REPLY && recvPayload(fd_, reply.length, data);
    }

    int fd_;
    uint64_t base_, probed_;
    std::string bytes_;
    uint64_t writable_;
    std::string deferred_;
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

Server::Server(std::string socketPath) : socketPath_(std::move(socketPath))
{
    sockaddr_un addr{};
    if (socketPath_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + socketPath_);
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPath_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 128) != 0) {
        const std::string why = std::strerror(errno);
        if (listenFd_ >= 0)
            ::close(listenFd_);
        throw std::runtime_error("cannot listen on " + socketPath_ + ": " + why);
    }
    lockFd_ = ::open(lockPath(socketPath_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    lastClockNs_ = monotonicNs();
}

Server::~Server()
{
    for (auto &[id, connection] : connections_)
        ::close(connection.fd);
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
        if (pollOnce(-1, watchFd))
            return;
    }
}

void Server::stopFromSignal(int)
{
    g_stopSignal = 1;
}

void Server::drain()
{
    while (!stopping_ && pollOnce(0, -1))
        ;
}

// One round of the loop. Returns true when `watchFd` fired or, with a zero timeout,
// when something was handled (so that drain() goes on).
bool Server::pollOnce(int timeoutMs, int watchFd)
{
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    fds.push_back({listenFd_, POLLIN, 0});
    if (watchFd >= 0)
        fds.push_back({watchFd, POLLIN, 0});
    const size_t first = fds.size();
    for (const auto &[id, connection] : connections_) {
        fds.push_back({connection.fd, POLLIN, 0});
        ids.push_back(id);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready <= 0)
        return false;
    feedClock();
    for (size_t i = first; i < fds.size() && !stopping_; ++i) {
        if (!fds[i].revents)
            continue;
        const auto it = connections_.find(ids[i - first]);
        if (it != connections_.end())
            handle(it->second);
    }
    if (fds[0].revents && !stopping_)
        accept();
    if (watchFd >= 0 && fds[1].revents)
        return true;
    return timeoutMs == 0;
}

void Server::accept()
{
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    const timeval timeout{kMessageTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const uint64_t id = nextId_++;
    connections_[id] = Connection{fd, id, nullptr, {}, 0};
}

void Server::closeConnection(uint64_t id)
{
    const auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    if (it->second.file)
        simk::release(it->second.file);  // the last reference is gone: the driver's release
    ::close(it->second.fd);
    connections_.erase(it);
}

size_t Server::openFiles() const
{
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                              [](const auto &entry) { return entry.second.file != nullptr; }));
}

void Server::releaseAll()
{
    while (!connections_.empty())
        closeConnection(connections_.begin()->first);
}

void Server::handle(Connection &connection)
{
    boardsim_msg msg{};
    std::string payload;
    switch (readMessage(connection.fd, msg, payload)) {
    case Incoming::Nothing:
        return;  // handling another connection (sync) already took what poll saw
    case Incoming::Closed:
        // EOF: the last descriptor of this file was closed (or its process ended).
        // A client that broke the protocol loses its file alike.
        closeConnection(connection.id);
        return;
    case Incoming::Message:
        break;
    }
    if (connection.file)
        handleRequest(connection, msg, payload);
    else
        handleFirst(connection, msg, payload);
}

void Server::handleFirst(Connection &connection, const boardsim_msg &msg, std::string &payload)
{
    const uint64_t id = connection.id;
    const int fd = connection.fd;
    switch (msg.op) {
    case BOARDSIM_OPEN: {
        const auto names = simk::deviceNames();
        if (std::find(names.begin(), names.end(), payload) == names.end()) {
            sendDone(fd, 0, 0, BOARDSIM_NOT_OURS);
            closeConnection(id);
            return;
        }
        simk::File *file = nullptr;
        const int rc = simk::openDevice(payload, static_cast<int>(msg.value), &file);
        if (rc < 0 || !file) {
            sendDone(fd, rc < 0 ? rc : -ENODEV);
            closeConnection(id);
            return;
        }
        connection.file = file;
        connection.device = payload;
        if (!sendDone(fd, 0, id))
            closeConnection(id);
        return;
    }
    case BOARDSIM_SYNC:
        sync(static_cast<uint64_t>(msg.value));
        sendDone(fd, 0);
        closeConnection(id);
        return;
    case BOARDSIM_CONTROL: {
        std::vector<std::string> words;
        for (size_t start = 0; start < payload.size();) {
            const size_t end = std::min(payload.find('\0', start), payload.size());
            words.push_back(payload.substr(start, end - start));
            start = end + 1;
        }
        ControlReply reply{2, "boardsim: no command given\n"};
        if (!words.empty()) {
            const auto it = controls_.find(words[0]);
            if (it == controls_.end())
                reply = {2, "boardsim: unknown command '" + words[0] + "'\n"};
            else
                reply = it->second(std::vector<std::string>(words.begin() + 1, words.end()));
        }
        sendDone(fd, reply.status, 0, 0, reply.out);
        closeConnection(id);
        return;
    }
    default:
        closeConnection(id);
        return;
    }
}

// A client closed a descriptor of connection `id` and waits until that close has done
// what the kernel's would: if it was the last reference, the release has run.
void Server::sync(uint64_t id)
{
    for (;;) {
        const auto it = connections_.find(id);
        if (it == connections_.end())
            return;  // released already
        char byte;
        const ssize_t n = ::recv(it->second.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;  // another descriptor (a dup, a child) still holds the file
        // Requests another holder sent before its own close come first, as they would
        // in the kernel; then the EOF releases.
        handle(it->second);
    }
}

// flock(2) on a device node: the lock belongs to the open file (this connection, shared by
// dup and fork alike) and covers every open of the same node; it goes with the connection.
// The daemon never waits for a lock: the client retries a blocking request.
int Server::flock(Connection &connection, int operation)
{
    const int type = operation & ~LOCK_NB;
    if (type == LOCK_UN) {
        connection.flockType = 0;
        return 0;
    }
    if (type != LOCK_SH && type != LOCK_EX)
        return -EINVAL;
    for (const auto &[otherId, other] : connections_) {
        if (otherId == connection.id || other.device != connection.device || !other.flockType)
            continue;
        if (type == LOCK_EX || other.flockType == LOCK_EX)
            return -EWOULDBLOCK;
    }
    connection.flockType = type;
    return 0;
}

void Server::handleRequest(Connection &connection, const boardsim_msg &msg, std::string &payload)
{
    const uint64_t id = connection.id;
    const int fd = connection.fd;
    int64_t result;
    std::string deferred;
    switch (msg.op) {
    case BOARDSIM_IOCTL: {
        ClientMemory memory(fd, msg.arg, msg.count, std::move(payload), static_cast<uint64_t>(msg.extra));
        {
            UserMemoryScope scope(memory);
            result = simk::ioctl(connection.file, static_cast<unsigned int>(msg.value), msg.arg);
        }
        deferred = memory.deferred();
        break;
    }
    case BOARDSIM_WRITE: {
        const uint64_t probed = std::min<uint64_t>(msg.count, BOARDSIM_MAX_PREFETCH);
        ClientMemory memory(fd, msg.arg, probed, std::move(payload), 0);
        UserMemoryScope scope(memory);
        result = simk::write(connection.file, msg.arg, msg.count);
        break;
    }
    case BOARDSIM_READ: {
        ClientMemory memory(fd, msg.arg, 0, {}, 0);
        UserMemoryScope scope(memory);
        result = simk::read(connection.file, msg.arg, msg.count);
        break;
    }
    case BOARDSIM_LSEEK:
        result = simk::llseek(connection.file, msg.value, static_cast<int>(msg.extra));
        break;
    case BOARDSIM_FSYNC:
        result = simk::fsync(connection.file, msg.value != 0);
        break;
    case BOARDSIM_FLOCK:
        result = flock(connection, static_cast<int>(msg.value));
        break;
    case BOARDSIM_IDENTIFY:
        if (!sendDone(fd, 0, id))
            closeConnection(id);
        return;
    default:
        closeConnection(id);
        return;
    }
    if (!sendDone(fd, result, 0, 0, deferred))
        closeConnection(id);
}

}  // namespace boardsim
