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
#define _GNU_SOURCE
#include "own_memory.h"
#include "protocol.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* ---------------------------------------------------------------------------------- */
/* The C library's own functions, looked up on first use                                */

#define REAL(name) real_##name
#define REAL_FN(ret, name, ...)                                                        \
	typedef ret (*name##_fn)(__VA_ARGS__);                                          \
	static name##_fn REAL(name);                                                    \
	static name##_fn get_##name(void)                                               \
	{                                                                               \
		name##_fn fn = __atomic_load_n(&REAL(name), __ATOMIC_ACQUIRE);         \
		if (!fn) {                                                              \
			fn = (name##_fn)dlsym(RTLD_NEXT, #name);                        \
			__atomic_store_n(&REAL(name), fn, __ATOMIC_RELEASE);            \
		}                                                                       \
		return fn;                                                              \
	}

REAL_FN(FILE *, fopen, const char *, const char *)
REAL_FN(FILE *, fopen64, const char *, const char *)
REAL_FN(int, fclose, FILE *)
REAL_FN(int, close, int)
REAL_FN(int, ioctl, int, unsigned long, ...)
REAL_FN(ssize_t, read, int, void *, size_t)
REAL_FN(ssize_t, write, int, const void *, size_t)
REAL_FN(ssize_t, writev, int, const struct iovec *, int)
REAL_FN(off_t, lseek, int, off_t, int)
REAL_FN(off64_t, lseek64, int, off64_t, int)
REAL_FN(int, dup, int)
REAL_FN(int, dup2, int, int)
REAL_FN(int, dup3, int, int, int)
REAL_FN(int, fcntl, int, int, ...)
REAL_FN(int, fcntl64, int, int, ...)
REAL_FN(int, fstat, int, struct stat *)
REAL_FN(int, fstat64, int, struct stat64 *)
REAL_FN(int, flock, int, int)
REAL_FN(int, fsync, int)
REAL_FN(int, fdatasync, int)

/* ---------------------------------------------------------------------------------- */
/* Which descriptors are ours                                                           */

/*
 * Per descriptor: unknown (never looked at: it may have come through exec), plain, or
 * a connection to the daemon with its id and the socket's inode. The inode is checked on
 * every use, because the C library closes descriptors internally (fclose of an fdopen
 * stream, posix_spawn) without passing through close() here, and the number may since
 * belong to something else.
 */
enum fd_kind { FD_UNKNOWN = 0, FD_PLAIN, FD_EMULATED };

struct fd_entry {
	int kind;
	int shared; /* came through exec: another process may use it at the same time */
	uint64_t id;
	uint64_t inode;
};

#define MAX_TRACKED_FDS 65536
static struct fd_entry fd_table[MAX_TRACKED_FDS];

/* One request at a time per process; across processes sharing a descriptor, an OFD lock
 * on the board's lock file, one byte per connection. */
static pthread_mutex_t request_lock = PTHREAD_MUTEX_INITIALIZER;
static int lock_fd = -1;
static pid_t lock_pid;
/* Set once this process has forked: its descriptors may now be shared with another. */
static int forked;
static pid_t own_pid;

static pid_t self(void)
{
	if (!own_pid)
		own_pid = getpid();
	return own_pid;
}

static const char *socket_path(void)
{
	const char *path = getenv(BOARDSIM_SOCKET_ENV);
	return path && *path ? path : NULL;
}

/* ---------------------------------------------------------------------------------- */
/* Whom we talk to                                                                      */

/* Only our own user (the effective one: a set-user-ID program trusts root) or root. */
static int trusted_owner(uid_t uid)
{
	return uid == geteuid() || uid == 0;
}

/* Why the socket at `path` is not to be used, or NULL when it may be. */
static const char *untrusted_socket(const char *path)
{
	char dir[PATH_MAX];
	const char *slash = strrchr(path, '/');
	struct stat st;

	if (!slash)
		strcpy(dir, ".");
	else if (slash == path)
		strcpy(dir, "/");
	else if ((size_t)(slash - path) < sizeof(dir))
		snprintf(dir, sizeof(dir), "%.*s", (int)(slash - path), path);
	else
		return "its directory name is too long";
	if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
		return NULL; /* nothing there to connect to: no board */
	if (!trusted_owner(st.st_uid))
		return "its directory belongs to another user";
	if (st.st_mode & (S_IWGRP | S_IWOTH))
		return "its directory is writable by others";
	if (lstat(path, &st) != 0)
		return NULL;
	if (!S_ISSOCK(st.st_mode))
		return "it is not a socket";
	if (!trusted_owner(st.st_uid))
		return "it belongs to another user";
	if (st.st_mode & (S_IWGRP | S_IWOTH))
		return "it is writable by others";
	return NULL;
}

static int trusted_peer(int fd)
{
	struct ucred cred;
	socklen_t len = sizeof(cred);

	return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && trusted_owner(cred.uid);
}

/* A refused board is said once per process: the program itself goes on without it. */
static void refuse_board(const char *path, const char *why)
{
	static int said;

	if (!__atomic_exchange_n(&said, 1, __ATOMIC_RELAXED))
		dprintf(STDERR_FILENO, "boardsim: not using the board at %s: %s\n", path, why);
}

static int connect_daemon(int cloexec)
{
	const char *path = socket_path();
	const char *why;
	struct sockaddr_un addr;
	int fd;

	if (!path || strlen(path) >= sizeof(addr.sun_path))
		return -1;
	why = untrusted_socket(path);
	if (why) {
		refuse_board(path, why);
		return -1;
	}
	fd = socket(AF_UNIX, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
	if (fd < 0)
		return -1;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, path);
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		get_close()(fd);
		return -1;
	}
	if (!trusted_peer(fd)) {
		get_close()(fd);
		refuse_board(path, "the daemon runs as another user");
		return -1;
	}
	return fd;
}

/* Is `fd` a connection to the daemon? Fills in the entry when it is. */
static int identify(int fd, struct fd_entry *entry);

static int lookup(int fd, struct fd_entry *out)
{
	struct fd_entry entry;
	struct stat st;

	if (fd < 0 || fd >= MAX_TRACKED_FDS)
		return 0;
	entry = fd_table[fd];
	if (entry.kind == FD_PLAIN)
		return 0;
	if (entry.kind == FD_UNKNOWN) {
		if (!socket_path() || !identify(fd, &entry)) {
			fd_table[fd].kind = FD_PLAIN;
			return 0;
		}
		fd_table[fd] = entry;
	} else if (get_fstat()(fd, &st) != 0 || st.st_ino != entry.inode) {
		fd_table[fd].kind = FD_PLAIN;
		return 0;
	}
	*out = entry;
	return 1;
}

static void remember(int fd, const struct fd_entry *entry)
{
	if (fd >= 0 && fd < MAX_TRACKED_FDS)
		fd_table[fd] = *entry;
}

static void forget(int fd)
{
	if (fd >= 0 && fd < MAX_TRACKED_FDS)
		fd_table[fd].kind = FD_UNKNOWN;
}

/* ---------------------------------------------------------------------------------- */
/* Requests                                                                             */

static int real_open_path(const char *path, int flags, mode_t mode);

static void lock_connection(uint64_t id, int lock)
{
	struct flock fl;
	const char *path = socket_path();

	if (lock && (lock_fd < 0 || lock_pid != self())) {
		/* a forked child shares the parent's lock description, which would not
		 * exclude the parent: every process takes its own */
		char name[PATH_MAX];
		if (lock_fd >= 0)
			get_close()(lock_fd);
		lock_fd = -1;
		if (path && snprintf(name, sizeof(name), "%s.lock", path) < (int)sizeof(name))
			lock_fd = real_open_path(name, O_RDWR | O_CLOEXEC, 0);
		lock_pid = self();
	}
	if (lock_fd < 0)
		return;
	memset(&fl, 0, sizeof(fl));
	fl.l_type = lock ? F_WRLCK : F_UNLCK;
	fl.l_whence = SEEK_SET;
	fl.l_start = (off_t)id;
	fl.l_len = 1;
	while (get_fcntl()(lock_fd, F_OFD_SETLKW, &fl) != 0 && errno == EINTR)
		;
}

/*
 * The daemon answers a register access within a few tens of microseconds. Waiting for that
 * answer awake, for a bounded time, saves going to sleep and being woken again: on a virtual
 * machine those two context switches cost more than the access itself. After the bound the
 * wait blocks as usual, so an idle or slow daemon costs no CPU.
 */
#define REPLY_SPIN_NS 50000L

static ssize_t recv_reply(int fd, void *buf, size_t len)
{
	struct timespec start, now;
	ssize_t n;

	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		n = recv(fd, buf, len, MSG_DONTWAIT);
		if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
			return n;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > REPLY_SPIN_NS)
			return recv(fd, buf, len, 0);
	}
}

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

/*
 * Sends a request and takes its answer. The answer is checked whole before any of its
 * copies is made, so an answer that breaks the rules changes nothing: -EIO.
 */
static long exchange(int fd, const struct boardsim_msg *msg, const void *payload, uint32_t length,
		     const struct call_memory *memory, struct boardsim_msg *done)
{
	struct boardsim_reader reader;
	struct boardsim_copy copy;
	const char *data;
	uint32_t at = 0;
	long result = -EIO;
	int answered = 0;

	memset(&reader, 0, sizeof(reader));
	reader.max_payload = BOARDSIM_MAX_PAYLOAD + 64;
	if (boardsim_send(fd, msg, payload, length) != 0 || boardsim_receive(fd, &reader, recv_reply) != 0)
		goto out;
	if (reader.msg.op != BOARDSIM_DONE || reader.msg.value < -MAX_ERRNO || reader.msg.value > memory->max_result ||
	    !boardsim_copies_within(reader.payload, reader.msg.length, memory->base, memory->writable))
		goto out;
	while (boardsim_next_copy(reader.payload, reader.msg.length, &at, &copy, &data) == 1)
		own_memory_copy((uintptr_t)copy.address, (char *)data, copy.length, 1);
	if (done)
		*done = reader.msg;
	result = (long)reader.msg.value;
	answered = 1;
out:
	/* After a broken answer nothing more on this connection can be trusted: every later
	 * call on it fails alike, and a genuine daemon releases the file. */
	if (!answered)
		shutdown(fd, SHUT_RDWR);
	boardsim_reader_free(&reader);
	return result;
}

/* One request on an emulated descriptor; the result is the driver's (>= 0 or -errno). */
static long request(const struct fd_entry *entry, int fd, const struct boardsim_msg *msg, const void *payload,
		    uint32_t length, const struct call_memory *memory)
{
	long result;

	/* Descriptors that no other process can hold need no lock beyond our own mutex.
	 * (A child started with posix_spawn inherits descriptors without our knowing; two
	 * processes using one such descriptor at the very same time are not covered.) */
	int shared = entry->shared || forked;

	pthread_mutex_lock(&request_lock);
	if (shared)
		lock_connection(entry->id, 1);
	result = exchange(fd, msg, payload, length, memory, NULL);
	if (shared)
		lock_connection(entry->id, 0);
	pthread_mutex_unlock(&request_lock);
	return result;
}

static long set_errno(long result)
{
	if (result < 0) {
		errno = (int)-result;
		return -1;
	}
	return result;
}

static int identify(int fd, struct fd_entry *entry)
{
	struct sockaddr_un peer;
	socklen_t len = sizeof(peer);
	struct stat st;
	struct boardsim_msg msg = boardsim_message(BOARDSIM_IDENTIFY), done;
	const struct call_memory memory = NO_COPIES(ANY_RESULT);
	const char *path = socket_path();
	int ok = 0;

	if (get_fstat()(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
		return 0;
	memset(&peer, 0, sizeof(peer));
	if (getpeername(fd, (struct sockaddr *)&peer, &len) != 0 || peer.sun_family != AF_UNIX ||
	    strncmp(peer.sun_path, path, sizeof(peer.sun_path)) != 0 || !trusted_peer(fd))
		return 0;
	/* An inherited connection: ask the daemon which open file it is. It may be shared
	 * with the parent, so take the connection's lock (its id is not known yet: 0). */
	pthread_mutex_lock(&request_lock);
	lock_connection(0, 1);
	if (exchange(fd, &msg, NULL, 0, &memory, &done) == 0) {
		entry->kind = FD_EMULATED;
		entry->shared = 1;
		entry->id = done.arg;
		entry->inode = st.st_ino;
		ok = 1;
	}
	lock_connection(0, 0);
	pthread_mutex_unlock(&request_lock);
	return ok;
}

/* After the last close of a connection, wait until the daemon has run the release. */
static void sync_release(uint64_t id)
{
	struct boardsim_msg msg = boardsim_message(BOARDSIM_SYNC);
	const struct call_memory memory = NO_COPIES(0);
	int saved = errno;
	int fd = connect_daemon(1);

	if (fd >= 0) {
		msg.value = (int64_t)id;
		exchange(fd, &msg, NULL, 0, &memory, NULL);
		get_close()(fd);
	}
	errno = saved;
}

/* A fork while another thread is inside a request must not leave the child's copy of
 * the request lock taken. */
static void before_fork(void) { pthread_mutex_lock(&request_lock); }
static void after_fork_parent(void)
{
	forked = 1;
	pthread_mutex_unlock(&request_lock);
}
static void after_fork_child(void)
{
	forked = 1;
	own_pid = 0;
	pthread_mutex_unlock(&request_lock);
}

__attribute__((constructor)) static void preload_init(void)
{
	pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

/* ---------------------------------------------------------------------------------- */
/* open                                                                                 */

/* "/dev/<name>" with a plain name: the only paths the board may serve. */
static const char *device_name(const char *path)
{
	if (!path || strncmp(path, "/dev/", 5) != 0)
		return NULL;
	path += 5;
	if (!*path || strchr(path, '/') || strlen(path) > 255)
		return NULL;
	return path;
}

/* Returns 1 when the board served the open (result in *fd, -1 with errno on failure),
 * 0 when the path is to be opened for real. */
static int try_open(const char *path, int flags, int *result)
{
	const char *name = device_name(path);
	struct boardsim_msg msg = boardsim_message(BOARDSIM_OPEN), done;
	const struct call_memory memory = NO_COPIES(0);
	struct fd_entry entry;
	struct stat st;
	long rc;
	int fd;

	if (!name || !socket_path())
		return 0;
	fd = connect_daemon(flags & O_CLOEXEC);
	if (fd < 0)
		return 0; /* no board running (or none we trust): the real node, if any */
	msg.value = flags;
	rc = exchange(fd, &msg, name, (uint32_t)strlen(name), &memory, &done);
	if (rc == 0 && done.extra == BOARDSIM_NOT_OURS) {
		get_close()(fd);
		return 0;
	}
	if (rc == 0 && (fd >= MAX_TRACKED_FDS || get_fstat()(fd, &st) != 0))
		rc = -EMFILE;
	if (rc < 0) {
		get_close()(fd);
		errno = (int)-rc;
		*result = -1;
		return 1;
	}
	entry.kind = FD_EMULATED;
	entry.shared = 0;
	entry.id = done.arg;
	entry.inode = st.st_ino;
	remember(fd, &entry);
	*result = fd;
	return 1;
}

static int mark_plain(int fd)
{
	if (fd >= 0 && fd < MAX_TRACKED_FDS)
		fd_table[fd].kind = FD_PLAIN;
	return fd;
}

/*
 * The C library's open family: with or without a directory descriptor, variadic (a mode
 * follows O_CREAT and O_TMPFILE) or fortified (no mode). Every member first asks the board.
 */
enum open_call { OPEN, OPEN64, OPENAT, OPENAT64, OPEN_2, OPEN64_2, OPENAT_2, OPENAT64_2, OPEN_CALLS };

static const struct {
	const char *name;
	int at;        /* takes a directory descriptor first */
	int fortified; /* takes no mode */
} open_calls[OPEN_CALLS] = {
	[OPEN] = { "open", 0, 0 },
	[OPEN64] = { "open64", 0, 0 },
	[OPENAT] = { "openat", 1, 0 },
	[OPENAT64] = { "openat64", 1, 0 },
	[OPEN_2] = { "__open_2", 0, 1 },
	[OPEN64_2] = { "__open64_2", 0, 1 },
	[OPENAT_2] = { "__openat_2", 1, 1 },
	[OPENAT64_2] = { "__openat64_2", 1, 1 },
};

static void *open_real[OPEN_CALLS];

static int real_open_call(enum open_call call, int dirfd, const char *path, int flags, mode_t mode)
{
	void *fn = __atomic_load_n(&open_real[call], __ATOMIC_ACQUIRE);

	if (!fn) {
		fn = dlsym(RTLD_NEXT, open_calls[call].name);
		__atomic_store_n(&open_real[call], fn, __ATOMIC_RELEASE);
	}
	if (open_calls[call].at && open_calls[call].fortified)
		return ((int (*)(int, const char *, int))fn)(dirfd, path, flags);
	if (open_calls[call].at)
		return ((int (*)(int, const char *, int, ...))fn)(dirfd, path, flags, mode);
	if (open_calls[call].fortified)
		return ((int (*)(const char *, int))fn)(path, flags);
	return ((int (*)(const char *, int, ...))fn)(path, flags, mode);
}

static int real_open_path(const char *path, int flags, mode_t mode)
{
	return real_open_call(OPEN, AT_FDCWD, path, flags, mode);
}

/* Relative paths are never ours: the board's nodes are named absolutely. */
static int open_common(enum open_call call, int dirfd, const char *path, int flags, mode_t mode)
{
	int fd;

	if (try_open(path, flags, &fd))
		return fd;
	return mark_plain(real_open_call(call, dirfd, path, flags, mode));
}

static mode_t mode_arg(int flags, va_list ap)
{
	return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

#define VARIADIC_OPEN(call, dirfd, path, flags)                                         \
	do {                                                                            \
		va_list ap;                                                             \
		mode_t mode;                                                            \
		va_start(ap, flags);                                                    \
		mode = mode_arg(flags, ap);                                             \
		va_end(ap);                                                             \
		return open_common(call, dirfd, path, flags, mode);                     \
	} while (0)

EXPORT int open(const char *path, int flags, ...) { VARIADIC_OPEN(OPEN, AT_FDCWD, path, flags); }
EXPORT int open64(const char *path, int flags, ...) { VARIADIC_OPEN(OPEN64, AT_FDCWD, path, flags); }
EXPORT int openat(int dirfd, const char *path, int flags, ...) { VARIADIC_OPEN(OPENAT, dirfd, path, flags); }
EXPORT int openat64(int dirfd, const char *path, int flags, ...) { VARIADIC_OPEN(OPENAT64, dirfd, path, flags); }
EXPORT int __open_2(const char *path, int flags) { return open_common(OPEN_2, AT_FDCWD, path, flags, 0); }
EXPORT int __open64_2(const char *path, int flags) { return open_common(OPEN64_2, AT_FDCWD, path, flags, 0); }
EXPORT int __openat_2(int dirfd, const char *path, int flags) { return open_common(OPENAT_2, dirfd, path, flags, 0); }
EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
	return open_common(OPENAT64_2, dirfd, path, flags, 0);
}

/* fopen's mode string as open flags. */
static int fopen_flags(const char *mode)
{
	int flags;

	switch (mode[0]) {
	case 'r': flags = O_RDONLY; break;
	case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
	case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
	default: return -1;
	}
	for (const char *m = mode + 1; *m && *m != ','; m++) {
		if (*m == '+')
			flags = (flags & ~O_ACCMODE) | O_RDWR;
		else if (*m == 'e')
			flags |= O_CLOEXEC;
		else if (*m == 'x')
			flags |= O_EXCL;
	}
	return flags;
}

/*
 * The stream wraps the real descriptor (libstdc++'s filebuf writes with write/writev on
 * fileno(), which come back here). The C library's own buffered stdio writes bypass these
 * functions, so fwrite/fprintf on such a stream do not reach the driver.
 */
static FILE *fopen_common(const char *path, const char *mode, FILE *(*real)(const char *, const char *))
{
	int flags = mode ? fopen_flags(mode) : -1;
	int fd;
	FILE *fp;

	if (flags < 0 || !try_open(path, flags, &fd))
		return real(path, mode);
	if (fd < 0)
		return NULL;
	fp = fdopen(fd, mode);
	if (!fp) {
		int saved = errno;
		close(fd);
		errno = saved;
	}
	return fp;
}

EXPORT FILE *fopen(const char *path, const char *mode)
{
	return fopen_common(path, mode, get_fopen());
}

EXPORT FILE *fopen64(const char *path, const char *mode)
{
	return fopen_common(path, mode, get_fopen64());
}

/* ---------------------------------------------------------------------------------- */
/* close and the descriptor copies                                                      */

EXPORT int fclose(FILE *fp)
{
	struct fd_entry entry;
	int fd = fp ? fileno(fp) : -1;
	int emulated = lookup(fd, &entry);
	int rc;

	if (emulated)
		forget(fd);
	rc = get_fclose()(fp);
	if (emulated)
		sync_release(entry.id);
	return rc;
}

EXPORT int close(int fd)
{
	struct fd_entry entry;
	int rc;

	if (!lookup(fd, &entry)) {
		forget(fd);
		return get_close()(fd);
	}
	forget(fd);
	rc = get_close()(fd);
	sync_release(entry.id);
	return rc;
}

/* After a copy to `newfd`: it shares what `oldfd` is; a file it held before is dropped. */
static int copied(int oldfd, int newfd, int had_previous, const struct fd_entry *previous)
{
	struct fd_entry entry;

	if (newfd < 0)
		return newfd;
	if (lookup(oldfd, &entry))
		remember(newfd, &entry);
	else
		mark_plain(newfd);
	if (had_previous && (!lookup(newfd, &entry) || entry.id != previous->id))
		sync_release(previous->id);
	return newfd;
}

EXPORT int dup(int oldfd)
{
	return copied(oldfd, get_dup()(oldfd), 0, NULL);
}

EXPORT int dup2(int oldfd, int newfd)
{
	struct fd_entry previous;
	int had = oldfd != newfd && lookup(newfd, &previous);
	return copied(oldfd, get_dup2()(oldfd, newfd), had, &previous);
}

EXPORT int dup3(int oldfd, int newfd, int flags)
{
	struct fd_entry previous;
	int had = oldfd != newfd && lookup(newfd, &previous);
	return copied(oldfd, get_dup3()(oldfd, newfd, flags), had, &previous);
}

static int fcntl_common(int fd, int cmd, void *arg, fcntl_fn real)
{
	int rc = real(fd, cmd, arg);
	if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && rc >= 0)
		return copied(fd, rc, 0, NULL);
	return rc;
}

EXPORT int fcntl(int fd, int cmd, ...)
{
	va_list ap;
	void *arg;

	va_start(ap, cmd);
	arg = va_arg(ap, void *);
	va_end(ap);
	return fcntl_common(fd, cmd, arg, get_fcntl());
}

EXPORT int fcntl64(int fd, int cmd, ...)
{
	va_list ap;
	void *arg;

	va_start(ap, cmd);
	arg = va_arg(ap, void *);
	va_end(ap);
	return fcntl_common(fd, cmd, arg, (fcntl_fn)get_fcntl64());
}

/* ---------------------------------------------------------------------------------- */
/* The file operations                                                                  */

EXPORT int ioctl(int fd, unsigned long cmd, ...)
{
	struct fd_entry entry;
	struct boardsim_msg msg = boardsim_message(BOARDSIM_IOCTL);
	struct call_memory memory = NO_COPIES(INT_MAX);
	va_list ap;
	void *arg;
	size_t size, readable;
	unsigned char buf[1u << 14]; /* _IOC_SIZE is at most 16383 */

	va_start(ap, cmd);
	arg = va_arg(ap, void *);
	va_end(ap);
	if (!lookup(fd, &entry))
		return get_ioctl()(fd, cmd, arg);

	/* Close-on-exec and the file flags are the descriptor's business, not the driver's:
	 * the kernel's VFS answers these itself as well. */
	if (cmd == FIOCLEX || cmd == FIONCLEX || cmd == FIONBIO || cmd == FIOASYNC)
		return get_ioctl()(fd, cmd, arg);

	size = _IOC_SIZE(cmd);
	readable = size ? own_memory_copy((uintptr_t)arg, buf, size, 0) : 0;
	memory.base = (uintptr_t)arg;
	if (_IOC_DIR(cmd) & _IOC_READ)
		memory.writable = own_memory_copy((uintptr_t)arg, buf, readable, 1); /* same bytes back */
	msg.value = (int64_t)(unsigned int)cmd;
	msg.arg = (uintptr_t)arg;
	msg.count = size;
	msg.extra = (int64_t)memory.writable;
	return (int)set_errno(request(&entry, fd, &msg, buf, (uint32_t)readable, &memory));
}

/* One request carries at most this much of a caller's buffer: more is a short transfer. */
static size_t carried(size_t count)
{
	return count < BOARDSIM_MAX_PAYLOAD ? count : BOARDSIM_MAX_PAYLOAD;
}

static long emulated_write(const struct fd_entry *entry, int fd, const void *data, size_t count)
{
	struct boardsim_msg msg = boardsim_message(BOARDSIM_WRITE);
	size_t want = carried(count);
	const struct call_memory memory = NO_COPIES((int64_t)want);
	void *buf = malloc(want ? want : 1);
	size_t readable;
	long rc;

	if (!buf)
		return -ENOMEM;
	readable = own_memory_copy((uintptr_t)data, buf, want, 0);
	msg.arg = (uintptr_t)data;
	msg.count = want;
	rc = request(entry, fd, &msg, buf, (uint32_t)readable, &memory);
	free(buf);
	return rc;
}

EXPORT ssize_t write(int fd, const void *data, size_t count)
{
	struct fd_entry entry;

	if (!lookup(fd, &entry))
		return get_write()(fd, data, count);
	return set_errno(emulated_write(&entry, fd, data, count));
}

/* The kernel's writev on a device without a vector operation: one write per segment,
 * stopping at the first short or failed one. */
EXPORT ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
	struct fd_entry entry;
	ssize_t total = 0;

	if (!lookup(fd, &entry))
		return get_writev()(fd, iov, iovcnt);
	if (iovcnt < 0 || iovcnt > IOV_MAX) {
		errno = EINVAL;
		return -1;
	}
	for (int i = 0; i < iovcnt; i++) {
		long rc;
		if (iov[i].iov_len == 0)
			continue;
		rc = emulated_write(&entry, fd, iov[i].iov_base, iov[i].iov_len);
		if (rc < 0)
			return total ? total : set_errno(rc);
		total += rc;
		if ((size_t)rc < iov[i].iov_len)
			break;
	}
	return total;
}

/* The driver's copies into the buffer come back with the result: we say how much of it
 * can be written (found by writing its own bytes back). */
EXPORT ssize_t read(int fd, void *data, size_t count)
{
	struct fd_entry entry;
	struct boardsim_msg msg = boardsim_message(BOARDSIM_READ);
	struct call_memory memory = NO_COPIES((int64_t)carried(count));
	void *probe;

	if (!lookup(fd, &entry))
		return get_read()(fd, data, count);
	probe = malloc(carried(count) ? carried(count) : 1);
	if (!probe)
		return set_errno(-ENOMEM);
	memory.base = (uintptr_t)data;
	memory.writable = own_memory_copy((uintptr_t)data, probe,
					  own_memory_copy((uintptr_t)data, probe, carried(count), 0), 1);
	free(probe);
	msg.arg = (uintptr_t)data;
	msg.count = carried(count);
	msg.extra = (int64_t)memory.writable;
	return set_errno(request(&entry, fd, &msg, NULL, 0, &memory));
}

static long emulated_lseek(const struct fd_entry *entry, int fd, long long offset, int whence)
{
	struct boardsim_msg msg = boardsim_message(BOARDSIM_LSEEK);
	const struct call_memory memory = NO_COPIES(ANY_RESULT);

	msg.value = offset;
	msg.extra = whence;
	return request(entry, fd, &msg, NULL, 0, &memory);
}

EXPORT off_t lseek(int fd, off_t offset, int whence)
{
	struct fd_entry entry;

	if (!lookup(fd, &entry))
		return get_lseek()(fd, offset, whence);
	return set_errno(emulated_lseek(&entry, fd, offset, whence));
}

EXPORT off64_t lseek64(int fd, off64_t offset, int whence)
{
	struct fd_entry entry;

	if (!lookup(fd, &entry))
		return get_lseek64()(fd, offset, whence);
	return set_errno(emulated_lseek(&entry, fd, offset, whence));
}

/* ---------------------------------------------------------------------------------- */
/* What a device node answers besides its driver's data path                           */

/* A served node is a character device to its user, whatever carries it here. */
#define EMULATED_NODE_MODE (S_IFCHR | 0660)

EXPORT int fstat(int fd, struct stat *st)
{
	struct fd_entry entry;
	int emulated = lookup(fd, &entry);
	int rc = get_fstat()(fd, st);

	if (rc == 0 && emulated) {
		st->st_mode = EMULATED_NODE_MODE;
		st->st_size = 0;
	}
	return rc;
}

EXPORT int fstat64(int fd, struct stat64 *st)
{
	struct fd_entry entry;
	int emulated = lookup(fd, &entry);
	int rc = get_fstat64()(fd, st);

	if (rc == 0 && emulated) {
		st->st_mode = EMULATED_NODE_MODE;
		st->st_size = 0;
	}
	return rc;
}

static long emulated_sync(const struct fd_entry *entry, int fd, int data_only)
{
	struct boardsim_msg msg = boardsim_message(BOARDSIM_FSYNC);
	const struct call_memory memory = NO_COPIES(0);

	msg.value = data_only;
	return request(entry, fd, &msg, NULL, 0, &memory);
}

EXPORT int fsync(int fd)
{
	struct fd_entry entry;

	if (!lookup(fd, &entry))
		return get_fsync()(fd);
	return (int)set_errno(emulated_sync(&entry, fd, 0));
}

EXPORT int fdatasync(int fd)
{
	struct fd_entry entry;

	if (!lookup(fd, &entry))
		return get_fdatasync()(fd);
	return (int)set_errno(emulated_sync(&entry, fd, 1));
}

/*
 * The daemon keeps the node's locks. It answers on the file's own connection at once; a
 * blocking request that finds the lock taken waits on a connection of its own, which the
 * daemon answers when the lock is granted. Meanwhile the file's connection and our request
 * lock stay free for the program's other threads, and a waiter whose process ends simply
 * goes from the daemon's queue with its connection.
 */
static long wait_for_lock(uint64_t id, int operation)
{
	struct boardsim_msg msg = boardsim_message(BOARDSIM_FLOCK);
	const struct call_memory memory = NO_COPIES(0);
	int fd = connect_daemon(1);
	long rc;

	if (fd < 0)
		return -ENOLCK;
	msg.arg = id;
	msg.value = operation;
	rc = exchange(fd, &msg, NULL, 0, &memory, NULL);
	get_close()(fd);
	return rc;
}

EXPORT int flock(int fd, int operation)
{
	struct fd_entry entry;
	struct boardsim_msg msg = boardsim_message(BOARDSIM_FLOCK);
	const struct call_memory memory = NO_COPIES(0);
	long rc;

	if (!lookup(fd, &entry))
		return get_flock()(fd, operation);
	msg.value = operation;
	rc = request(&entry, fd, &msg, NULL, 0, &memory);
	if (rc == -EWOULDBLOCK && !(operation & LOCK_NB))
		rc = wait_for_lock(entry.id, operation);
	return (int)set_errno(rc);
}
