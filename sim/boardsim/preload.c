/*
 * The preload that puts the virtual board's device nodes into unmodified programs.
 *
 * An open of /dev/<name> that the board serves becomes a stream connection to the daemon,
 * and the connection's socket is the descriptor the program gets. Because the descriptor
 * is real, dup, fork, exec and exit share and drop it exactly as the kernel shares and
 * drops an open file; the daemon runs the driver's release when the last reference goes
 * (EOF). Every other path and descriptor goes straight to the C library.
 *
 * The client reads the caller's buffers itself (own_memory.h), so a
 * bad pointer is an EFAULT and not a crash, and sends the bytes along with the request:
 * copy_from_user needs no round trip. Memory shown to be writable lets copy_to_user ride
 * back with the result.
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
#include <poll.h>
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

REAL_FN(int, open, const char *, int, ...)
REAL_FN(int, open64, const char *, int, ...)
REAL_FN(int, openat, int, const char *, int, ...)
REAL_FN(int, openat64, int, const char *, int, ...)
REAL_FN(int, __open_2, const char *, int)
REAL_FN(int, __open64_2, const char *, int)
REAL_FN(int, __openat_2, int, const char *, int)
REAL_FN(int, __openat64_2, int, const char *, int)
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

static int connect_daemon(int cloexec)
{
	const char *path = socket_path();
	struct sockaddr_un addr;
	int fd;

	if (!path || strlen(path) >= sizeof(addr.sun_path))
		return -1;
	fd = socket(AF_UNIX, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
	if (fd < 0)
		return -1;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, path);
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		int saved = errno;
		get_close()(fd);
		errno = saved;
		return -1;
	}
	return fd;
}

/*
 * Whether to try a transfer again: interrupted, or the program made the descriptor
 * non-blocking (fcntl O_NONBLOCK reaches the socket); the request still waits for its
 * answer, as the driver's operation would.
 */
static int again(int fd, short events)
{
	struct pollfd p = { fd, events, 0 };

	if (errno == EINTR)
		return 1;
	if (errno != EAGAIN && errno != EWOULDBLOCK)
		return 0;
	while (poll(&p, 1, -1) < 0 && errno == EINTR)
		;
	return 1;
}

static int send_all(int fd, const void *data, size_t size)
{
	const char *p = data;
	while (size > 0) {
		ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
		if (n < 0 && again(fd, POLLOUT))
			continue;
		if (n <= 0)
			return -1;
		p += n;
		size -= (size_t)n;
	}
	return 0;
}

static int recv_all(int fd, void *data, size_t size)
{
	char *p = data;
	while (size > 0) {
		ssize_t n = recv(fd, p, size, MSG_WAITALL);
		if (n < 0 && again(fd, POLLIN))
			continue;
		if (n <= 0)
			return -1;
		p += n;
		size -= (size_t)n;
	}
	return 0;
}

static int send_msg(int fd, struct boardsim_msg *msg, const void *payload, uint32_t length)
{
	struct iovec iov[2] = { { msg, sizeof(*msg) }, { (void *)payload, length } };
	struct msghdr hdr;
	size_t total = sizeof(*msg) + length, sent = 0;

	msg->magic = BOARDSIM_MAGIC;
	msg->length = length;
	memset(&hdr, 0, sizeof(hdr));
	hdr.msg_iov = iov;
	hdr.msg_iovlen = length ? 2 : 1;
	while (sent < total) {
		ssize_t n = sendmsg(fd, &hdr, MSG_NOSIGNAL);
		if (n < 0 && again(fd, POLLOUT))
			continue;
		if (n <= 0)
			return -1;
		sent += (size_t)n;
		/* a short send: finish the rest by hand */
		if (sent < total) {
			if (sent < sizeof(*msg)) {
				if (send_all(fd, (char *)msg + sent, sizeof(*msg) - sent))
					return -1;
				sent = sizeof(*msg);
			}
			return send_all(fd, (const char *)payload + (sent - sizeof(*msg)), total - sent);
		}
	}
	return 0;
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
			lock_fd = get_open()(name, O_RDWR | O_CLOEXEC);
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
 * One message from the daemon with its payload, in one read when it fits (the daemon
 * sends each message whole and then waits for us, so nothing follows it). The payload is
 * in `inline_buf` or, when large, in `heap` (freed by the caller).
 */
struct incoming {
	struct boardsim_msg msg;
	char *payload;
	char *heap;
	char inline_buf[4096];
};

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

static int receive(int fd, struct incoming *in)
{
	char *buf = in->inline_buf;
	size_t have = 0;

	in->heap = NULL;
	while (have < sizeof(in->msg)) {
		ssize_t n = recv_reply(fd, buf + have, sizeof(in->inline_buf) - have);
		if (n < 0 && again(fd, POLLIN))
			continue;
		if (n <= 0)
			return -1;
		have += (size_t)n;
	}
	memcpy(&in->msg, buf, sizeof(in->msg));
	if (in->msg.magic != BOARDSIM_MAGIC || have - sizeof(in->msg) > in->msg.length)
		return -1;
	have -= sizeof(in->msg);
	in->payload = buf + sizeof(in->msg);
	if (have == in->msg.length)
		return 0;
	if (sizeof(in->msg) + in->msg.length > sizeof(in->inline_buf)) {
		in->heap = malloc(in->msg.length);
		if (!in->heap)
			return -1;
		memcpy(in->heap, in->payload, have);
		in->payload = in->heap;
	}
	return recv_all(fd, in->payload + have, in->msg.length - have);
}

static void apply_deferred_copies(const char *payload, uint32_t length)
{
	uint32_t at = 0;

	while (at + sizeof(struct boardsim_copy) <= length) {
		struct boardsim_copy copy;
		memcpy(&copy, payload + at, sizeof(copy));
		at += sizeof(copy);
		if (copy.length > length - at)
			break;
		own_memory_copy((uintptr_t)copy.address, (char *)payload + at, copy.length, 1);
		at += (uint32_t)copy.length;
	}
}

/* Serves the daemon's copies until the request's result arrives. */
static long await_result(int fd, struct boardsim_msg *done)
{
	for (;;) {
		struct incoming in;
		struct boardsim_msg reply;
		char *buf;
		size_t moved;
		int failed = 0;

		if (receive(fd, &in)) {
			free(in.heap);
			return -EIO;
		}
		memset(&reply, 0, sizeof(reply));
		reply.op = BOARDSIM_REPLY;
		switch (in.msg.op) {
		case BOARDSIM_DONE:
			apply_deferred_copies(in.payload, in.msg.length);
			free(in.heap);
			if (done)
				*done = in.msg;
			return (long)in.msg.value;
		case BOARDSIM_COPY_TO_USER:
			moved = own_memory_copy((uintptr_t)in.msg.arg, in.payload, in.msg.length, 1);
			reply.value = (int64_t)(in.msg.length - moved);
			failed = send_msg(fd, &reply, NULL, 0);
			break;
		case BOARDSIM_COPY_FROM_USER:
			if (in.msg.count > BOARDSIM_MAX_PREFETCH * 64ull)
				in.msg.count = BOARDSIM_MAX_PREFETCH * 64ull;
			buf = malloc(in.msg.count ? in.msg.count : 1);
			if (!buf) {
				failed = 1;
				break;
			}
			moved = own_memory_copy((uintptr_t)in.msg.arg, buf, in.msg.count, 0);
			reply.value = (int64_t)(in.msg.count - moved);
			failed = send_msg(fd, &reply, buf, (uint32_t)moved);
			free(buf);
			break;
		default:
			failed = 1;
			break;
		}
		free(in.heap);
		if (failed)
			return -EIO;
	}
}

/* One request on an emulated descriptor; the result is the driver's (>= 0 or -errno). */
static long request(const struct fd_entry *entry, int fd, struct boardsim_msg *msg,
		    const void *payload, uint32_t length)
{
	long result;

	/* Descriptors that no other process can hold need no lock beyond our own mutex.
	 * (A child started with posix_spawn inherits descriptors without our knowing; two
	 * processes using one such descriptor at the very same time are not covered.) */
	int shared = entry->shared || forked;

	pthread_mutex_lock(&request_lock);
	if (shared)
		lock_connection(entry->id, 1);
	if (send_msg(fd, msg, payload, length))
		result = -EIO;
	else
		result = await_result(fd, NULL);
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
	struct boardsim_msg msg, done;
	const char *path = socket_path();
	int ok = 0;

	if (get_fstat()(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
		return 0;
	memset(&peer, 0, sizeof(peer));
	if (getpeername(fd, (struct sockaddr *)&peer, &len) != 0 || peer.sun_family != AF_UNIX ||
	    strncmp(peer.sun_path, path, sizeof(peer.sun_path)) != 0)
		return 0;
	/* An inherited connection: ask the daemon which open file it is. It may be shared
	 * with the parent, so take the connection's lock (its id is not known yet: 0). */
	pthread_mutex_lock(&request_lock);
	lock_connection(0, 1);
	memset(&msg, 0, sizeof(msg));
	msg.op = BOARDSIM_IDENTIFY;
	if (send_msg(fd, &msg, NULL, 0) == 0 && await_result(fd, &done) == 0) {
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
	struct boardsim_msg msg;
	int saved = errno;
	int fd = connect_daemon(1);

	if (fd >= 0) {
		memset(&msg, 0, sizeof(msg));
		msg.op = BOARDSIM_SYNC;
		msg.value = (int64_t)id;
		if (send_msg(fd, &msg, NULL, 0) == 0)
			await_result(fd, NULL);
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
	struct boardsim_msg msg, done;
	struct fd_entry entry;
	struct stat st;
	long rc;
	int fd;

	if (!name || !socket_path())
		return 0;
	fd = connect_daemon(flags & O_CLOEXEC);
	if (fd < 0)
		return 0; /* no board running: the real node, if any */
	memset(&msg, 0, sizeof(msg));
	msg.op = BOARDSIM_OPEN;
	msg.value = flags;
	if (send_msg(fd, &msg, name, (uint32_t)strlen(name)) != 0)
		rc = -EIO;
	else
		rc = await_result(fd, &done);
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

static mode_t mode_arg(int flags, va_list ap)
{
	return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

EXPORT int open(const char *path, int flags, ...)
{
	va_list ap;
	mode_t mode;
	int fd;

	if (try_open(path, flags, &fd))
		return fd;
	va_start(ap, flags);
	mode = mode_arg(flags, ap);
	va_end(ap);
	return mark_plain(get_open()(path, flags, mode));
}

EXPORT int open64(const char *path, int flags, ...)
{
	va_list ap;
	mode_t mode;
	int fd;

	if (try_open(path, flags, &fd))
		return fd;
	va_start(ap, flags);
	mode = mode_arg(flags, ap);
	va_end(ap);
	return mark_plain(get_open64()(path, flags, mode));
}

/* Relative paths are never ours: the board's nodes are named absolutely. */
EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	mode_t mode;
	int fd;

	if (try_open(path, flags, &fd))
		return fd;
	va_start(ap, flags);
	mode = mode_arg(flags, ap);
	va_end(ap);
	return mark_plain(get_openat()(dirfd, path, flags, mode));
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	mode_t mode;
	int fd;

	if (try_open(path, flags, &fd))
		return fd;
	va_start(ap, flags);
	mode = mode_arg(flags, ap);
	va_end(ap);
	return mark_plain(get_openat64()(dirfd, path, flags, mode));
}

EXPORT int __open_2(const char *path, int flags)
{
	int fd;
	return try_open(path, flags, &fd) ? fd : mark_plain(get___open_2()(path, flags));
}

EXPORT int __open64_2(const char *path, int flags)
{
	int fd;
	return try_open(path, flags, &fd) ? fd : mark_plain(get___open64_2()(path, flags));
}

EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
	int fd;
	return try_open(path, flags, &fd) ? fd : mark_plain(get___openat_2()(dirfd, path, flags));
}

EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
	int fd;
	return try_open(path, flags, &fd) ? fd : mark_plain(get___openat64_2()(dirfd, path, flags));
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
	struct boardsim_msg msg;
	va_list ap;
	void *arg;
	size_t size, readable, writable = 0;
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
	if (_IOC_DIR(cmd) & _IOC_READ)
		writable = own_memory_copy((uintptr_t)arg, buf, readable, 1); /* same bytes back */
	memset(&msg, 0, sizeof(msg));
	msg.op = BOARDSIM_IOCTL;
	msg.value = (int64_t)(unsigned int)cmd;
	msg.arg = (uintptr_t)arg;
	msg.count = size;
	msg.extra = (int64_t)writable;
	return (int)set_errno(request(&entry, fd, &msg, buf, (uint32_t)readable));
}

static long emulated_write(const struct fd_entry *entry, int fd, const void *data, size_t count)
{
	struct boardsim_msg msg;
	size_t want = count < BOARDSIM_MAX_PREFETCH ? count : BOARDSIM_MAX_PREFETCH;
	void *buf = malloc(want ? want : 1);
	size_t readable;
	long rc;

	if (!buf)
		return -ENOMEM;
	readable = own_memory_copy((uintptr_t)data, buf, want, 0);
	memset(&msg, 0, sizeof(msg));
	msg.op = BOARDSIM_WRITE;
	msg.arg = (uintptr_t)data;
	msg.count = count;
	rc = request(entry, fd, &msg, buf, (uint32_t)readable);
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

EXPORT ssize_t read(int fd, void *data, size_t count)
{
	struct fd_entry entry;
	struct boardsim_msg msg;

	if (!lookup(fd, &entry))
		return get_read()(fd, data, count);
	memset(&msg, 0, sizeof(msg));
	msg.op = BOARDSIM_READ;
	msg.arg = (uintptr_t)data;
	msg.count = count;
	return set_errno(request(&entry, fd, &msg, NULL, 0));
}

static long emulated_lseek(const struct fd_entry *entry, int fd, long long offset, int whence)
{
	struct boardsim_msg msg;

	memset(&msg, 0, sizeof(msg));
	msg.op = BOARDSIM_LSEEK;
	msg.value = offset;
	msg.extra = whence;
	return request(entry, fd, &msg, NULL, 0);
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

static long emulated_sync(const struct fd_entry *entry, int fd, int dataOnly)
{
	struct boardsim_msg msg;

	memset(&msg, 0, sizeof(msg));
	msg.op = BOARDSIM_FSYNC;
	msg.value = dataOnly;
	return request(entry, fd, &msg, NULL, 0);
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

/* The daemon answers a lock request at once; a blocking one is retried here until the
 * holder lets go (or its process ends and the daemon drops its connection). */
#define FLOCK_RETRY_NS 1000000L

EXPORT int flock(int fd, int operation)
{
	const struct timespec pause = {0, FLOCK_RETRY_NS};
	struct fd_entry entry;
	struct boardsim_msg msg;
	long rc;

	if (!lookup(fd, &entry))
		return get_flock()(fd, operation);
	memset(&msg, 0, sizeof(msg));
	msg.op = BOARDSIM_FLOCK;
	msg.value = operation;
	while ((rc = request(&entry, fd, &msg, NULL, 0)) == -EWOULDBLOCK && !(operation & LOCK_NB))
		nanosleep(&pause, NULL);
	return (int)set_errno(rc);
}
