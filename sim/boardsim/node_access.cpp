// SPDX-License-Identifier: MIT
#include "node_access.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace boardsim {

namespace {

// A whole unsigned decimal number that fits the id type and is not (id)-1, which the
// system calls take for "no change".
template <typename Id>
bool parseId(const std::string &text, Id &id)
{
    // At most ten digits keeps the value at or below 9999999999, which fits unsigned long long, so
    // stoull cannot overflow; empty text and signs are refused.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::stoull(text);
    // Refuses (id)-1 and anything above it: with a 32-bit uid_t, "4294967295" is refused and
    // "4294967294" accepted.
    if (value >= std::numeric_limits<Id>::max())
        return false;
    id = static_cast<Id>(value);
    return true;
}

std::string userName(uid_t uid)
{
    passwd entry{}, *found = nullptr;
    // A fixed 16 KiB buffer; an entry that needs more, or a missing entry, falls back to the bare
    // number.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
    return std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    group entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return std::string(found->gr_name) + " (" + std::to_string(gid) + ")";
    return std::to_string(gid);
}

}  // namespace

NodeAccess NodeAccess::ofThisProcess()
{
    // Effective ids, so a set-user-ID run gives the nodes to the effective user.
    return {::geteuid(), ::getegid(), 0600};
}

bool NodeAccess::admitsOthersThan(uid_t self) const
{
    // Owner 1000 with mode 0600 and self 1000 gives false; owner 1001 with mode 0600 gives true;
    // mode 0640 gives true for any owner, through its group read bit.
    return (owner != self && (mode & 0600)) || (mode & 0066);
}

std::string NodeAccess::describe() const
{
    char octal[8];
    // %04o turns 0660 into "0660"; a mode of at most 0777 needs four digits and a NUL, which fit
    // in the 8-byte buffer.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    return "owner " + userName(owner) + ", group " + groupName(group) + ", mode " + octal;
}

bool PeerCredentials::read(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // A short answer is refused. On success every field is reset and the cached groups are
    // cleared, so an object that is read again never keeps an earlier peer's groups.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    fd_ = fd;
    pid_ = cred.pid;
    uid_ = cred.uid;
    gid_ = cred.gid;
    groupsRead_ = false;
    groups_.clear();
    return true;
}

bool PeerCredentials::inGroup(gid_t group)
{
    // The effective group needs no lookup.
    if (gid_ == group)
        return true;
    // The lookup runs once per read(); after a failure groupsRead_ stays false, so the next call
    // tries again, with groups_ empty in the meantime.
    if (!groupsRead_)
        groupsRead_ = readGroups();
    return std::find(groups_.begin(), groups_.end(), group) != groups_.end();
}

// The supplementary groups the peer had when it connected (SO_PEERGROUPS, Linux 4.13).
// An older kernel has only the process's groups of now in /proc: a process that gave up a
// group after it connected may still be counted in it there, and a pid that was reused
// names another process, so that is the fallback only.
bool PeerCredentials::readGroups()
{
    groups_.assign(64, 0);
    for (;;) {
        socklen_t len = static_cast<socklen_t>(groups_.size() * sizeof(gid_t));
        if (::getsockopt(fd_, SOL_SOCKET, SO_PEERGROUPS, groups_.data(), &len) == 0) {
            groups_.resize(len / sizeof(gid_t));
            return true;
        }
        // On ERANGE the kernel reports the size it needs: 100 groups regrow the vector to 101
        // entries and retry. Requiring a larger len stops the loop when no growth is reported.
        if (errno == ERANGE && len > groups_.size() * sizeof(gid_t)) {
            groups_.assign(len / sizeof(gid_t) + 1, 0);  // the kernel said how many
            continue;
        }
        break;
    }
    groups_.clear();
    // Only ENOPROTOOPT, a kernel without SO_PEERGROUPS, falls back to /proc, and only with a known
    // pid.
    if (errno != ENOPROTOOPT || pid_ <= 0)
        return false;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Groups:", 0) != 0)
            continue;
        // Skips the seven characters of "Groups:" and reads whitespace-separated decimal ids; an
        // empty list is still a success.
        std::istringstream ids(line.substr(7));
        for (unsigned long id; ids >> id;)
            groups_.push_back(static_cast<gid_t>(id));
        return true;
    }
    return false;
}

int accessWanted(int openFlags)
{
    // Indexed by the O_ACCMODE bits: 0 is read, 1 write, 2 and 3 both. O_RDONLY | O_TRUNC gives 4
    // | 2 = 6.
    static const int byAccessMode[4] = {4, 2, 6, 6};
    return byAccessMode[openFlags & O_ACCMODE] | ((openFlags & O_TRUNC) ? 2 : 0);
}

bool mayOpen(const NodeAccess &node, PeerCredentials &peer, int openFlags)
{
    // Root passes whatever the mode, even 0000.
    if (peer.uid() == 0)
        return true;
    mode_t bits = node.mode;
    // Only one class of bits applies: the owner is judged by the owner bits alone, so mode 0060
    // refuses the owner. Only non-owners go on to the group check, which may read the
    // supplementary groups.
    if (peer.uid() == node.owner)
        bits >>= 6;
    else if (peer.inGroup(node.group))
        bits >>= 3;
    const int wanted = accessWanted(openFlags);
    // Every wanted bit must be granted: O_RDWR (6) against bits 4 gives 4, not 6, so it is
    // refused.
    return (wanted & static_cast<int>(bits) & 7) == wanted;
}

uid_t parseNodeOwner(const std::string &text)
{
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    // The name lookup runs first, so a user whose name is all digits wins over the numeric
    // reading; empty text skips the lookup and then fails in parseId.
    if (!text.empty() && ::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_uid;
    uid_t uid = 0;
    if (!parseId(text, uid))
        throw std::invalid_argument("unknown user '" + text + "' (a user name or a numeric uid)");
    return uid;
}

gid_t parseNodeGroup(const std::string &text)
{
    group entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (!text.empty() && ::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_gid;
    gid_t gid = 0;
    if (!parseId(text, gid))
        throw std::invalid_argument("unknown group '" + text + "' (a group name or a numeric gid)");
    return gid;
}

mode_t parseNodeMode(const std::string &text)
{
    // Leading zeros aside, at most three digits, so the conversion cannot overflow.
    const size_t firstNonZero = std::min(text.find_first_not_of('0'), text.size());
    // "0644" gives 0644, "00777" passes with three significant digits, "1000" is refused as too
    // long and "8" fails the digit check, so the result never exceeds 0777.
    if (text.empty() || text.find_first_not_of("01234567") != std::string::npos || text.size() - firstNonZero > 3)
        throw std::invalid_argument("bad node mode '" + text + "' (octal, 0-0777)");
    return static_cast<mode_t>(std::stoul(text, nullptr, 8));
}

}  // namespace boardsim
