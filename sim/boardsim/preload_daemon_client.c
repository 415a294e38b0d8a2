// SPDX-License-Identifier: MIT
/* The daemon client: where the board is, whether to trust it, and one request and its
 * answer on a connection. */
#include "preload_internal.h"
#include "trust.h"

const char *socket_path(void)
{
	const char *path = getenv(BOARDSIM_SOCKET_ENV);
	return path && *path ? path : NULL;
}

/* ---------------------------------------------------------------------------------- */
/* Whom we talk to                                                                      */

/* Whom we trust is one check, made alike by the daemon and every boardsim verb (trust.h). */
static int trusted_peer(int fd)
{
	return boardsim_trusted_peer(fd);
}

/* A refused board is said once per process: the program itself goes on without it. */
static void refuse_board(const char *path, const char *why)
{
	static int said;

	char line[BOARDSIM_WHY_MAX + 160]; /* and a socket's name */

	if (!__atomic_exchange_n(&said, 1, __ATOMIC_RELAXED)) {
		boardsim_refusal(line, sizeof(line), path, why);
		dprintf(STDERR_FILENO, "%s\n", line);
	}
}

int connect_daemon(int cloexec, int named)
{
	const char *path = socket_path();
	char why[BOARDSIM_WHY_MAX];
	int fd;

	if (!path)
		return -1;
	fd = boardsim_connect_trusted(path, cloexec, named, why, sizeof(why));
	if (fd < 0 && why[0])
		refuse_board(path, why);
	return fd;
}

/* ---------------------------------------------------------------------------------- */
/* Requests                                                                             */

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
 * copies is made, so an answer that breaks the rules changes nothing: -EIO, and *broken.
 */
static long exchange_on(int fd, const struct boardsim_msg *msg, const void *payload, uint32_t length,
			const struct call_memory *memory, struct boardsim_msg *done, int *broken)
{
	struct boardsim_reader reader;
	struct boardsim_copy copy;
	const char *data;
	uint32_t at = 0;
	long result = -EIO;
	int answered = 0;
	char small[512]; /* most answers: no heap, so that a signal handler may ask too */
	int sent;

	memset(&reader, 0, sizeof(reader));
	reader.max_payload = BOARDSIM_MAX_PAYLOAD + 64;
	reader.payload = small;
	reader.capacity = sizeof(small);
	reader.borrowed = 1;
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
	*broken = !answered;
	boardsim_reader_free(&reader);
	return result;
}

long exchange(int fd, const struct boardsim_msg *msg, const void *payload, uint32_t length,
	      const struct call_memory *memory, struct boardsim_msg *done)
{
	int broken;

	return exchange_on(fd, msg, payload, length, memory, done, &broken);
}


int own_name(int fd, struct file_name *name)
{
	struct sockaddr_un addr;
	socklen_t len = sizeof(addr);
	const socklen_t path_at = offsetof(struct sockaddr_un, sun_path);

	if (getsockname(fd, (struct sockaddr *)&addr, &len) != 0 || len <= path_at || len > sizeof(addr) ||
	    len - path_at > FILE_NAME_BYTES || addr.sun_path[0] != '\0')
		return -1;
	name->length = (unsigned char)(len - path_at);
	memcpy(name->bytes, addr.sun_path, name->length);
	return 0;
}

/* ---------------------------------------------------------------------------------- */
/* Connections of our own to open files                                                */

/*
 * Attached connections are kept for reuse, per process. A slot is free, idle or busy and
 * changes hands by compare-and-swap only, so that a signal handler that interrupted a
 * thread in the middle of a request takes another (or makes a new one) without waiting:
 * nothing here blocks, takes a lock or allocates.
 */
enum { SLOT_FREE, SLOT_IDLE, SLOT_BUSY };

struct attached {
	int state;
	pid_t pid;      /* the process whose connection it is */
	int fd;
	uint64_t file;  /* the inode of the open file's own connection */
	uint64_t inode; /* this connection's socket, to see whether the program closed it */
	uint64_t id;
};

#define ATTACHED_SLOTS 64
static struct attached attached_pool[ATTACHED_SLOTS];
static pid_t forking;

/* The owner's connection carries one request at a time: a busy flag per inode hash (two
 * files that share one only send a request of one of them the longer way). */
#define OWNER_FLAGS 1024
static int owner_busy[OWNER_FLAGS];

static int take_slot(struct attached *slot, int from)
{
	return __atomic_compare_exchange_n(&slot->state, &from, SLOT_BUSY, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static void put_slot(struct attached *slot, int state)
{
	__atomic_store_n(&slot->state, state, __ATOMIC_RELEASE);
}

/* One of our idle connections to the open file `file`, taken; NULL when there is none. */
static struct attached *idle_connection(uint64_t file, pid_t me)
{
	pid_t parent = 0;
	struct stat st;

	for (int i = 0; i < ATTACHED_SLOTS; i++) {
		struct attached *slot = &attached_pool[i];

		if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != SLOT_IDLE)
			continue;
		if (slot->pid != me) {
			/* A child of vfork shares our memory: what one left here is not ours. What
			 * our own vfork parent keeps here is not ours to touch either. */
			if (!parent)
				parent = getppid();
			if (slot->pid != parent && take_slot(slot, SLOT_IDLE))
				put_slot(slot, slot->pid != me && slot->pid != parent ? SLOT_FREE : SLOT_IDLE);
			continue;
		}
		if (slot->file != file || !take_slot(slot, SLOT_IDLE))
			continue;
		if (slot->pid != me || slot->file != file) {
			put_slot(slot, SLOT_IDLE);
			continue;
		}
		if (get_fstat()(slot->fd, &st) != 0 || st.st_ino != slot->inode) {
			put_slot(slot, SLOT_FREE); /* the program closed it: the number is not ours */
			continue;
		}
		return slot;
	}
	return NULL;
}

/* A new connection attached to the open file `entry` names, or -errno. */
static int attach_to(const struct fd_entry *entry, uint64_t *id)
{
	struct boardsim_msg msg = boardsim_message(BOARDSIM_ATTACH), done;
	const struct call_memory memory = NO_COPIES(0);
	struct rlimit limit;
	int fd = connect_daemon(1, 0);
	long rc;

	if (fd < 0)
		return -EIO;
	/* Out of the way of the program's own numbers: it may count on getting the lowest free
	 * one from its next open. */
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 64) {
		int lowest = limit.rlim_cur / 2 < 512 ? (int)(limit.rlim_cur / 2) : 512;
		int high = get_fcntl()(fd, F_DUPFD_CLOEXEC, lowest);
		if (high >= 0) {
			get_close()(fd);
			fd = high;
		}
	}
	rc = exchange(fd, &msg, entry->name.bytes, entry->name.length, &memory, &done);
	if (rc < 0) {
		get_close()(fd);
		return (int)rc;
	}
	*id = done.arg;
	return fd;
}

static long attached_request(struct fd_entry *entry, pid_t me, const struct boardsim_msg *msg,
			     const void *payload, uint32_t length, const struct call_memory *memory)
{
	struct attached *slot = idle_connection(entry->inode, me);
	struct stat st;
	int broken = 0;
	long rc;

	if (!slot) {
		uint64_t id = 0;
		int fd = attach_to(entry, &id);

		if (fd < 0)
			return fd;
		entry->id = id;
		for (int i = 0; i < ATTACHED_SLOTS && !slot; i++) {
			if (take_slot(&attached_pool[i], SLOT_FREE))
				slot = &attached_pool[i];
		}
		if (!slot) { /* all in use: this one serves once */
			rc = exchange_on(fd, msg, payload, length, memory, NULL, &broken);
			get_close()(fd);
			return rc;
		}
		slot->pid = me;
		slot->fd = fd;
		slot->file = entry->inode;
		slot->inode = get_fstat()(fd, &st) == 0 ? st.st_ino : 0;
		slot->id = id;
	}
	entry->id = slot->id;
	rc = exchange_on(slot->fd, msg, payload, length, memory, NULL, &broken);
	if (broken) {
		get_close()(slot->fd);
		put_slot(slot, SLOT_FREE);
	} else {
		put_slot(slot, SLOT_IDLE);
	}
	return rc;
}

/*
 * The owner's own connection when it is free; else, and in every other process, a
 * connection of our own. The caller's errno is left alone (the result says it all), which
 * a signal handler's caller counts on.
 */
long request(struct fd_entry *entry, int fd, const struct boardsim_msg *msg, const void *payload,
	     uint32_t length, const struct call_memory *memory)
{
	const pid_t me = self();
	const int saved = errno;
	long rc;

	if (entry->owner == me) {
		int *busy = &owner_busy[entry->inode % OWNER_FLAGS];

		if (!__atomic_exchange_n(busy, 1, __ATOMIC_ACQUIRE)) {
			rc = exchange(fd, msg, payload, length, memory, NULL);
			__atomic_store_n(busy, 0, __ATOMIC_RELEASE);
			errno = saved;
			return rc;
		}
	}
	rc = attached_request(entry, me, msg, payload, length, memory);
	errno = saved;
	return rc;
}

/* A connection to our daemon with an autobound name is an open file's own connection (the
 * others we make are unnamed). It came through exec: this process does not own it. */
int identify(int fd, struct fd_entry *entry)
{
	struct sockaddr_un peer;
	socklen_t len = sizeof(peer);
	struct stat st;
	const char *path = socket_path();

	if (get_fstat()(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
		return 0;
	memset(&peer, 0, sizeof(peer));
	if (getpeername(fd, (struct sockaddr *)&peer, &len) != 0 || peer.sun_family != AF_UNIX ||
	    strncmp(peer.sun_path, path, sizeof(peer.sun_path)) != 0 || own_name(fd, &entry->name) != 0 ||
	    !trusted_peer(fd))
		return 0;
	entry->kind = FD_EMULATED;
	entry->owner = 0;
	entry->id = 0;
	entry->inode = st.st_ino;
	return 1;
}

void closed_file(const struct fd_entry *entry, int fd)
{
	struct boardsim_msg msg = boardsim_message(BOARDSIM_SYNC);
	const struct call_memory memory = NO_COPIES(0);
	const pid_t me = self();
	const int saved = errno;
	int ours = 0, conn;

	for (int i = 0; i < ATTACHED_SLOTS && !ours; i++) {
		const struct attached *slot = &attached_pool[i];
		ours = __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != SLOT_FREE && slot->pid == me &&
		       slot->file == entry->inode;
	}
	/* The last descriptor of the file in this process: our connections to it go too. */
	if (ours && !still_held(entry->inode, fd)) {
		for (int i = 0; i < ATTACHED_SLOTS; i++) {
			struct attached *slot = &attached_pool[i];
			if (slot->pid == me && slot->file == entry->inode && take_slot(slot, SLOT_IDLE)) {
				if (slot->pid == me && slot->file == entry->inode) {
					get_close()(slot->fd);
					put_slot(slot, SLOT_FREE);
				} else {
					put_slot(slot, SLOT_IDLE);
				}
			}
		}
	}
	/* If that was the last reference anywhere, wait until the daemon has run the release. */
	conn = connect_daemon(1, 0);
	if (conn >= 0) {
		exchange(conn, &msg, entry->name.bytes, entry->name.length, &memory, NULL);
		get_close()(conn);
	}
	errno = saved;
}

/* In the child of a fork: the parent's connections are the parent's (our copies of them
 * go), and no request of ours is in progress. */
static void before_fork(void)
{
	forking = self();
}

static void after_fork_child(void)
{
	for (int i = 0; i < ATTACHED_SLOTS; i++) {
		struct attached *slot = &attached_pool[i];
		if (slot->state != SLOT_FREE && slot->pid == forking)
			get_close()(slot->fd);
		slot->state = SLOT_FREE;
	}
	memset(owner_busy, 0, sizeof(owner_busy));
}

__attribute__((constructor)) static void attached_init(void)
{
	pthread_atfork(before_fork, NULL, after_fork_child);
}
