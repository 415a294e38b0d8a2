/* SPDX-License-Identifier: MIT */
/*
 * The preload that puts the virtual board's device nodes into unmodified programs.
 *
 * An open of /dev/<name> that the board serves becomes a stream connection to the daemon,
 * and the connection's socket is the descriptor the program gets. Because the descriptor
 * is real, dup, fork, exec and exit share and drop it exactly as the kernel shares and
 * drops an open file; the daemon runs the driver's release when the last reference goes
 * (EOF). Every other path and descriptor goes straight to the C library.
 *
 * The client reads the caller's buffers itself (own_memory.h), so a bad pointer is an
 * EFAULT and not a crash, and sends the bytes along with the request; the driver's copies
 * into the caller's memory come back with the result. Those copies are the only writes the
 * daemon can ask for, and only into the memory of the call in progress that we showed to
 * be writable: an answer that names anything else fails the call with EIO and changes
 * nothing. The daemon itself must run as our user or as root, behind a socket and a
 * directory that no one else can write.
 */
#pragma once

/* What the three parts of the preload share: the descriptor table (preload_fd_table.c),
 * the daemon client (preload_daemon_client.c) and the wrapped entry points
 * (preload_entry_points.c). The library is built with hidden visibility: only EXPORT
 * functions leave it. */
#define _GNU_SOURCE
#include "own_memory.h"
#include "protocol.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* ---------------------------------------------------------------------------------- */
/* The C library's own functions, looked up on first use                                */

#define REAL_FN_DECL(ret, name, ...)                                                   \
	typedef ret (*name##_fn)(__VA_ARGS__);                                          \
	name##_fn get_##name(void);

REAL_FN_DECL(FILE *, fopen, const char *, const char *)
REAL_FN_DECL(FILE *, fopen64, const char *, const char *)
REAL_FN_DECL(int, fclose, FILE *)
REAL_FN_DECL(int, close, int)
REAL_FN_DECL(int, ioctl, int, unsigned long, ...)
REAL_FN_DECL(ssize_t, read, int, void *, size_t)
REAL_FN_DECL(ssize_t, write, int, const void *, size_t)
REAL_FN_DECL(ssize_t, writev, int, const struct iovec *, int)
REAL_FN_DECL(off_t, lseek, int, off_t, int)
REAL_FN_DECL(off64_t, lseek64, int, off64_t, int)
REAL_FN_DECL(int, dup, int)
REAL_FN_DECL(int, dup2, int, int)
REAL_FN_DECL(int, dup3, int, int, int)
REAL_FN_DECL(int, fcntl, int, int, ...)
REAL_FN_DECL(int, fcntl64, int, int, ...)
REAL_FN_DECL(int, fstat, int, struct stat *)
REAL_FN_DECL(int, fstat64, int, struct stat64 *)
REAL_FN_DECL(int, flock, int, int)
REAL_FN_DECL(int, fsync, int)
REAL_FN_DECL(int, fdatasync, int)

/* ---------------------------------------------------------------------------------- */
/* Which descriptors are ours                                                           */

/*
 * Per descriptor: unknown (never looked at: it may have come through exec), plain, or
 * a connection to the daemon with the socket's inode and its autobound address, which
 * names the open file. The inode is checked on every use, because the C library closes
 * descriptors internally (fclose of an fdopen stream, posix_spawn) without passing through
 * close() here, and the number may since belong to something else.
 *
 * Only the process that opened the file speaks on that connection (its owner), one request
 * at a time. Everyone else (a process that inherited the descriptor, and the owner's
 * threads and signal handlers while the connection is busy) attaches a connection of its
 * own to the open file, named by that address, without ever speaking on the shared one:
 * so no request mixes with another's and no one waits on another's request.
 */
enum fd_kind { FD_UNKNOWN = 0, FD_PLAIN, FD_EMULATED };

/* An autobound abstract address is a NUL and five hex digits; room for a little more. */
#define FILE_NAME_BYTES 15

struct file_name {
	unsigned char length;
	char bytes[FILE_NAME_BYTES];
};

struct fd_entry {
	int kind;
	pid_t owner;  /* the process that opened it; 0: one that came through exec */
	uint64_t id;  /* the daemon's id of the open file; 0 until known */
	uint64_t inode;
	struct file_name name;
};

#define MAX_TRACKED_FDS 65536

/*
 * What the answer to a request may do: copy into [base, base + writable) (the ioctl
 * record, the read buffer, as far as we found it writable) and return at most max_result.
 */
struct call_memory {
	uint64_t base;
	uint64_t writable;
	int64_t max_result;
};

#define NO_COPIES(max) ((struct call_memory){ 0, 0, (max) })
#define ANY_RESULT INT64_MAX
/* The kernel's error numbers end here: a result below is no result. */
#define MAX_ERRNO 4095

/* The descriptor table (preload_fd_table.c) */
pid_t self(void);
int lookup(int fd, struct fd_entry *out);
void remember(int fd, const struct fd_entry *entry);
void forget(int fd);
int mark_plain(int fd);
/* Whether a descriptor other than `except` still holds the open file with this inode. */
int still_held(uint64_t inode, int except);

/* The daemon client (preload_daemon_client.c) */
const char *socket_path(void);
/* A trusted connection to the daemon; `named`: bound to an autobound abstract address first
 * (an open file's own connection, which others attach to by that name). */
int connect_daemon(int cloexec, int named);
/* The autobound address of our end of a connection: 0 when it has one. */
int own_name(int fd, struct file_name *name);
long exchange(int fd, const struct boardsim_msg *msg, const void *payload, uint32_t length,
	      const struct call_memory *memory, struct boardsim_msg *done);
/* One request on an emulated descriptor; may learn the open file's id into entry->id. */
long request(struct fd_entry *entry, int fd, const struct boardsim_msg *msg, const void *payload,
	     uint32_t length, const struct call_memory *memory);
/* Is `fd` a connection to the daemon? Fills in the entry when it is (asks nothing). */
int identify(int fd, struct fd_entry *entry);
/* After the close of descriptor `fd` of `entry`: drops this process's attached connections to the
 * file when none of its descriptors holds it any more, and waits until the daemon has run
 * the release when that was the last reference. */
void closed_file(const struct fd_entry *entry, int fd);

/* The wrapped entry points (preload_entry_points.c) */
int real_open_path(const char *path, int flags, mode_t mode);
