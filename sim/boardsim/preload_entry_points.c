// SPDX-License-Identifier: MIT
/* The wrapped entry points: the C library calls the preload exports, each of which serves
 * an emulated descriptor itself and passes every other one on. */
#include "preload_internal.h"

/* ---------------------------------------------------------------------------------- */
/* The C library's own functions, looked up on first use                                */

#define REAL(name) real_##name
#define REAL_FN(ret, name, ...)                                                        \
	static name##_fn REAL(name);                                                    \
	name##_fn get_##name(void)                                                      \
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

static long set_errno(long result)
{
	if (result < 0) {
		errno = (int)-result;
		return -1;
	}
	return result;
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
	fd = connect_daemon(flags & O_CLOEXEC, 1);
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
	if (rc == 0 && own_name(fd, &entry.name) != 0)
		rc = -EIO;
	if (rc < 0) {
		get_close()(fd);
		errno = (int)-rc;
		*result = -1;
		return 1;
	}
	entry.kind = FD_EMULATED;
	entry.owner = self();
	entry.id = done.arg;
	entry.inode = st.st_ino;
	remember(fd, &entry);
	*result = fd;
	return 1;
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

int real_open_path(const char *path, int flags, mode_t mode)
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
		closed_file(&entry, fd);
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
	closed_file(&entry, fd);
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
	if (had_previous && (!lookup(newfd, &entry) || entry.inode != previous->inode))
		closed_file(previous, newfd);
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

static long emulated_write(struct fd_entry *entry, int fd, const void *data, size_t count)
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

static long emulated_lseek(struct fd_entry *entry, int fd, long long offset, int whence)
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

static long emulated_sync(struct fd_entry *entry, int fd, int data_only)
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
 * daemon answers when the lock is granted. Meanwhile the file's connections stay free for
 * the program's other threads, and a waiter whose process ends simply goes from the
 * daemon's queue with its connection.
 */
static long wait_for_lock(uint64_t id, int operation)
{
	struct boardsim_msg msg = boardsim_message(BOARDSIM_FLOCK);
	const struct call_memory memory = NO_COPIES(0);
	int fd = connect_daemon(1, 0);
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
