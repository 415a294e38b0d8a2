/* SPDX-License-Identifier: MIT */
/*
 * Whom the board's processes trust: the one check of the board's socket that the preload,
 * the daemon and every `boardsim` verb make alike, and the one line that refuses it.
 *
 * The socket is trusted when every directory on its path is owned by root or our
 * (effective) user and writable by no one else (a directory others may write is allowed
 * only when it is sticky, such as /tmp, where they cannot rename or remove what we put
 * there), its own directory is writable by no one else at all, the socket itself is ours
 * or root's and writable by no one else (but for a socket of root's that is sticky as
 * well: a board root shares with other users on purpose), and the process listening on it
 * runs as our user or root. Links on the path are followed only when root or we own them. No other user can
 * then change what the path names between the check and its use.
 *
 * C without dependencies, so that the preload can carry it; its system calls bypass the
 * preload's own wrappers.
 */
#ifndef BOARDSIM_TRUST_H
#define BOARDSIM_TRUST_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for a reason: a path and a few words. */
#define BOARDSIM_WHY_MAX 1200

/*
 * Opens the directory of the socket at `socket_path` after checking every directory on its
 * way, creating the missing ones when `create` is a mode: 0700, private to us, or 0755 for a
 * board shared with other users (given that mode through the opened directory, whatever the
 * umask); 0 creates nothing. Returns the directory (close-on-exec); or -1 with `why` empty
 * when part of the path does not exist (no board there), or -1 with the reason in `why`
 * when it is not to be trusted.
 */
int boardsim_open_socket_directory(const char *socket_path, mode_t create, char *why, size_t why_len);

/* 1 with the reason in `why` when the socket at `socket_path` (or what is on its path) is
 * not to be used; 0 when it may be, or when nothing is there. */
int boardsim_untrusted_socket(const char *socket_path, char *why, size_t why_len);

/* Whether the process at the other end of a connected socket runs as our user or root. */
int boardsim_trusted_peer(int fd);

/*
 * Connects to the board at `socket_path` when it may be trusted (the socket, its path and
 * the daemon's credentials). Returns the connection, or -1 with `why` empty when no board
 * answers there, or -1 with the reason in `why`. `cloexec`: the connection's close-on-exec.
 * `named`: the connection gets a unique abstract address of its own before it connects (the
 * name by which other processes attach to an open file).
 */
int boardsim_connect_trusted(const char *socket_path, int cloexec, int named, char *why, size_t why_len);

/* The refusal, one line with its newline: "boardsim: not using the board at PATH: WHY". */
void boardsim_refusal(char *line, size_t line_len, const char *socket_path, const char *why);

#ifdef __cplusplus
}
#endif

#endif
