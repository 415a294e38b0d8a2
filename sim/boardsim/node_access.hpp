// SPDX-License-Identifier: MIT
// Who may open the board's device nodes: each served node has an owner, a group and
// permission bits, checked at every open against the credentials of the process that
// connected, as the kernel checks a node's inode at open(2). The check is the daemon's:
// the preload runs in the client and proves nothing.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace boardsim {

struct NodeAccess {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0600;  // permission bits only (0-0777)

    // What a board has when it is given nothing: its own user's and group's nodes, mode
    // 0600 (as a node devtmpfs makes before any rule gives it to a group), so that the
    // board serves the user who started it, and root, alone.
    static NodeAccess ofThisProcess();

    // Whether anyone but root and `self` could open a node (read or write).
    bool admitsOthersThan(uid_t self) const;
    // "owner root (0), group users (100), mode 0660"; a number alone when it has no name.
    std::string describe() const;
};

// The credentials a client had when it connected (SO_PEERCRED: its effective user and
// group), its supplementary groups looked up only when the check needs them.
class PeerCredentials {
public:
    // False when the socket has no peer credentials (then the peer may open nothing).
    bool read(int fd);
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    bool inGroup(gid_t group);

private:
    bool readGroups();

    int fd_ = -1;
    pid_t pid_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool groupsRead_ = false;
    std::vector<gid_t> groups_;
};

// The kernel's ACC_MODE: read for O_RDONLY, write for O_WRONLY, both for O_RDWR (and for
// the access mode 3), write too for O_TRUNC. As r and w bits (4, 2).
int accessWanted(int openFlags);

// The owner's bits when the peer is the owner, else the group's when it is in the group
// (its effective group or a supplementary one), else the others'; root may always.
bool mayOpen(const NodeAccess &node, PeerCredentials &peer, int openFlags);

// Command-line forms. Throw std::invalid_argument with a message for the user.
uid_t parseNodeOwner(const std::string &text);  // a user name, or a number as chown takes it
gid_t parseNodeGroup(const std::string &text);  // a group name, or a number
mode_t parseNodeMode(const std::string &text);  // octal, 0-0777

}  // namespace boardsim
