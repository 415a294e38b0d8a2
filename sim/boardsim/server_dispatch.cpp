// SPDX-License-Identifier: MIT
// Request dispatch: a connection's first message (open, sync, a lock wait, an inspection
// command) and the file operations it then runs on the kernel stand-in.
#include "server.hpp"

#include <simk/host.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace boardsim {

namespace {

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

// The address a client's socket is bound to (its autobound abstract name), as bytes.
std::string peerAddress(int fd)
{
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || len <= offsetof(sockaddr_un, sun_path) ||
        len > sizeof addr)
        return {};
    return std::string(addr.sun_path, len - offsetof(sockaddr_un, sun_path));
}

bool peerUid(int fd, uid_t &uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    uid = cred.uid;
    return true;
}

// Installs a client's memory for the duration of one file operation.
class UserMemoryScope {
public:
    explicit UserMemoryScope(simk::UserMemory &memory) { simk::setUserMemory(&memory); }
    ~UserMemoryScope() { simk::setUserMemory(nullptr); }
};

// Devices whose write is a byte stream, where one write of N bytes does what consecutive
// writes of its pieces do (the configuration port shifts every byte out as it comes): a
// long write to one runs in slices between other clients' requests, to the same end.
bool streamsWrites(const std::string &device)
{
    return device == "fpga0";
}

// A slice: about a millisecond of bit-banging, so that the time budget is checked often.
// A multiple of the configuration driver's 128-byte bounce buffer, so that its blocks, and
// the block a fault drops, are those of one call.
constexpr uint64_t kWriteSlice = 4096;

}  // namespace

bool Server::handle(uint64_t id, Connection &connection)
{
    if (connection.waitingForLock) {
        closeConnection(id);  // one message, one answer: more breaks the protocol
        return false;
    }
    if (connection.file) {
        handleRequest(id, connection, id, connection);
    } else if (connection.attachedTo) {
        const auto file = connections_.find(connection.attachedTo);
        if (file == connections_.end() || !file->second.file)
            reply(connection, -EBADF);  // the file was released: its last descriptor went
        else
            handleRequest(connection.attachedTo, file->second, id, connection);
    } else {
        handleFirst(id, connection);
    }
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
        // As the kernel's open checks the inode before the driver sees anything: a refused
        // open leaves no trace and no line in the kernel log.
        PeerCredentials peer;
        if (!peer.read(connection.fd) || !mayOpen(nodes_, peer, static_cast<int>(msg.value))) {
            reply(connection, -EACCES);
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
        connection.peer = peerAddress(connection.fd);
        connection.uid = peer.uid();
        if (!connection.peer.empty())
            openByPeer_[connection.peer] = id;  // a name left by a closed file goes to the new one
        reply(connection, 0, id);
        return;
    }
    case BOARDSIM_ATTACH:
        attach(connection, payload);
        return;
    case BOARDSIM_SYNC:
        sync(payload);
        reply(connection, 0);
        return;
    case BOARDSIM_FLOCK: {
        // A blocking flock for the open file `arg`, waited for here so that neither the
        // loop nor the file's own connection is held up meanwhile. Ids are easy to guess:
        // only the user who opened the file may lock for it, as only they may attach.
        const auto file = connections_.find(msg.arg);
        uid_t uid = 0;
        if (file == connections_.end() || !file->second.file || !peerUid(connection.fd, uid) ||
            uid != file->second.uid) {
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
            else if (!mayControl(connection.fd))
                answer = {2, "boardsim " + words[0] +
                                 ": permission denied: only root and the user who started the board give it commands\n"};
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
        reply(connection, answer.status, 0, 0, answer.out, answer.pieces);
        return;
    }
    default:
        return;  // not a first message: closed with nothing said
    }
}

// The board's own user and root stop it, set its registers and clear its logs; on a
// shared board, the others have the nodes alone, as a kernel's users have the device nodes
// and not its modules.
bool Server::mayControl(int fd) const
{
    uid_t uid = 0;
    return peerUid(fd, uid) && (uid == 0 || uid == ::geteuid());
}

// Another process, or a thread or signal handler of the opener whose connection is busy,
// holds the open file that `peer` names (a descriptor of its connection) and uses it
// through a connection of its own. The name is only known to whoever holds a descriptor of
// that connection, and only the user who opened the file may attach.
void Server::attach(Connection &connection, const std::string &peer)
{
    const auto named = peer.empty() ? openByPeer_.end() : openByPeer_.find(peer);
    const auto file = named == openByPeer_.end() ? connections_.end() : connections_.find(named->second);
    uid_t uid = 0;
    if (file == connections_.end() || !file->second.file || !peerUid(connection.fd, uid) || uid != file->second.uid) {
        reply(connection, -EBADF);
        return;
    }
    connection.attachedTo = named->second;
    connection.closeWhenSent = false;
    reply(connection, 0, named->second);
}

// A client closed a descriptor of the open file `peer` names and waits until that close
// has done what the kernel's would: if it was the last reference, the release has run.
// Requests another holder sent before its own close come first, as they would in the
// kernel; then the end of the stream releases. A connection that is still open is still
// held.
void Server::sync(const std::string &peer)
{
    const auto named = peer.empty() ? openByPeer_.end() : openByPeer_.find(peer);
    if (named == openByPeer_.end())
        return;
    const uint64_t id = named->second;
    const auto it = connections_.find(id);
    if (it != connections_.end() && it->second.file)
        receiveFrom(id, SIZE_MAX);
}

void Server::handleRequest(uint64_t fileId, Connection &file, uint64_t id, Connection &connection)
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
            result = simk::ioctl(file.file, static_cast<unsigned int>(msg.value), msg.arg);
        }
        copies = memory.copies();
        break;
    }
    case BOARDSIM_WRITE: {
        if (msg.count > kWriteSlice && streamsWrites(file.device)) {
            connection.slicing = true;  // answered by continueWrite(), the loop's next turns
            connection.written = 0;
            slicing_.insert(id);
            return;
        }
        ClientMemory memory(msg.arg, connection.reader.payload, carried, 0);
        UserMemoryScope scope(memory);
        result = simk::write(file.file, msg.arg, msg.count);
        break;
    }
    case BOARDSIM_READ: {
        ClientMemory memory(msg.arg, nullptr, 0, writable);
        {
            UserMemoryScope scope(memory);
            result = simk::read(file.file, msg.arg, msg.count);
        }
        copies = memory.copies();
        break;
    }
    case BOARDSIM_LSEEK:
        result = simk::llseek(file.file, msg.value, static_cast<int>(msg.extra));
        break;
    case BOARDSIM_FSYNC:
        result = simk::fsync(file.file, msg.value != 0);
        break;
    case BOARDSIM_FLOCK:
        // Never waits here: a blocking request that cannot be granted comes back on a
        // connection of its own.
        result = flock(file, static_cast<int>(msg.value));
        break;
    case BOARDSIM_IDENTIFY:
        reply(connection, 0, fileId);
        return;
    default:
        connection.closeWhenSent = true;  // not a request: the file goes with nothing said
        return;
    }
    reply(connection, result, 0, 0, copies);
}

bool Server::continueWrite(uint64_t id, Connection &connection, int budgetUs)
{
    const boardsim_msg &msg = connection.reader.msg;
    const uint64_t carried = std::min<uint64_t>(msg.length, msg.count);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(budgetUs);
    int64_t result = 0;
    bool done = false;
    // Looked up at every turn: the file of an attached connection may be released between
    // two slices (its last descriptor went), and the rest of the write then fails as a
    // write on a closed file would.
    simk::File *file = connection.file;
    if (!file && connection.attachedTo) {
        const auto owner = connections_.find(connection.attachedTo);
        file = owner != connections_.end() ? owner->second.file : nullptr;
    }
    if (!file) {
        result = -EBADF;
        done = true;
    }
    if (!done) {
        ClientMemory memory(msg.arg, connection.reader.payload, carried, 0);
        UserMemoryScope scope(memory);
        while (!done) {
            const uint64_t slice = std::min(kWriteSlice, msg.count - connection.written);
            const long rc = simk::write(file, msg.arg + connection.written, slice);
            if (rc >= 0)
                connection.written += static_cast<uint64_t>(rc);
            // The driver fails a write that faults as a whole, whatever it shifted before.
            if (rc < 0)
                result = rc;
            else
                result = static_cast<int64_t>(connection.written);
            done = rc < 0 || static_cast<uint64_t>(rc) < slice || connection.written == msg.count;
            if (!done && std::chrono::steady_clock::now() >= until)
                return true;
        }
    }
    connection.slicing = false;
    slicing_.erase(id);
    if (connection.reader.capacity > kKeptRequestCapacity)
        boardsim_reader_free(&connection.reader);
    reply(connection, result);
    return flush(id, connection);
}

}  // namespace boardsim
