/* The daemon client: where the board is, whether to trust it, and one request and its
 * answer on a connection. */
#include "preload_internal.h"

/* One request at a time per process; across processes sharing a descriptor, an OFD lock
 * on the board's lock file, one byte per connection. */
pthread_mutex_t request_lock = PTHREAD_MUTEX_INITIALIZER;
static int lock_fd = -1;
static pid_t lock_pid;

const char *socket_path(void)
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

int connect_daemon(int cloexec)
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
 * Sends a request and takes its answer. The answer is checked whole before any of its
 * copies is made, so an answer that breaks the rules changes nothing: -EIO.
 */
long exchange(int fd, const struct boardsim_msg *msg, const void *payload, uint32_t length,
		     const struct call_memory *memory, struct boardsim_msg *done)
{
	struct boardsim_reader reader;
	struct boardsim_copy copy;
	const char *data;
	uint32_t at = 0;
	long result = -EIO;
	int answered = 0;

	int sent;

	memset(&reader, 0, sizeof(reader));
	reader.max_payload = BOARDSIM_MAX_PAYLOAD + 64;
	/* A board out of descriptors answers a fresh connection without reading the request
	 * and closes it, so the send may fail where the answer is waiting. */
	sent = boardsim_send(fd, msg, payload, length) == 0;
	if (boardsim_receive(fd, &reader, recv_reply) != 0)
		goto out;
	if (reader.msg.op == BOARDSIM_DONE && reader.msg.extra == BOARDSIM_REFUSED && reader.msg.value == -ENFILE &&
	    reader.msg.length == 0) {
		static int said;

		if (!__atomic_exchange_n(&said, 1, __ATOMIC_RELAXED))
			dprintf(STDERR_FILENO, "boardsim: the board at %s is out of descriptors: no more files open on it\n",
				socket_path());
		result = -ENFILE;
		answered = 1;
		goto out;
	}
	if (!sent || reader.msg.op != BOARDSIM_DONE || reader.msg.value < -MAX_ERRNO ||
	    reader.msg.value > memory->max_result ||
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
long request(const struct fd_entry *entry, int fd, const struct boardsim_msg *msg, const void *payload,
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

int identify(int fd, struct fd_entry *entry)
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
void sync_release(uint64_t id)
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
