// SPDX-License-Identifier: MIT
// The file-lock table: flock(2) on the board's nodes and the queue of blocking requests.
#include "server.hpp"

#include <cerrno>

#include <sys/file.h>

namespace boardsim {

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

}  // namespace boardsim
