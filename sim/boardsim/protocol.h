/* SPDX-License-Identifier: MIT */
/*
 * The wire format between the virtual board's daemon and its clients (the preload library
 * in the programs it serves, and `boardsim` itself for the inspection verbs), and the one
 * codec both sides use. C, so that the preload stays free of the C++ runtime.
 *
 * Every emulated open file is one AF_UNIX stream connection to the daemon, made by the
 * process that opened it from a socket with an autobound abstract address: that address
 * names the open file. Its first message is OPEN; after that the client sends one request
 * at a time (IOCTL, READ, WRITE, LSEEK, IDENTIFY, FSYNC, FLOCK) and waits for DONE. A
 * request carries everything the driver may read of the caller's memory, and DONE carries
 * everything the driver wrote into it, so the daemon never waits on a client in the middle
 * of a request. Fresh connections that open no file start with ATTACH (serve this
 * connection's requests on the open file that address names: another process, thread or
 * signal handler that holds the file but may not speak on its connection), SYNC (wait
 * until a closed file's release has run), CONTROL (an inspection command) or FLOCK (wait
 * for a lock on behalf of an open file, so that the file's own connection stays free for
 * the process's other threads).
 *
 * The layout is fixed: explicit-width fields, little-endian on the wire, no pointers or
 * sizes of the host, so a 32-bit client talks to a 64-bit daemon.
 */
#ifndef BOARDSIM_PROTOCOL_H
#define BOARDSIM_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARDSIM_MAGIC 0x314d5342u /* "BSM1" */

/* The variable that names the daemon's socket in a client's environment. */
#define BOARDSIM_SOCKET_ENV "BOARDSIM_SOCKET"

/* The most of a caller's buffer one request carries (a longer write is a short write). */
#define BOARDSIM_MAX_PAYLOAD (64u << 20)

enum boardsim_op {
	BOARDSIM_OPEN = 1,  /* value: open flags; payload: device name */
	BOARDSIM_IOCTL,     /* value: cmd; arg: argument; count: argument size;
			     * payload: the readable prefix of [arg, arg+count);
			     * extra: how much of that prefix is writable */
	BOARDSIM_READ,      /* arg: buffer; count: bytes; extra: writable prefix of the buffer */
	BOARDSIM_WRITE,     /* arg: buffer; count: bytes; payload: readable prefix */
	BOARDSIM_LSEEK,     /* value: offset; extra: whence */
	BOARDSIM_IDENTIFY,  /* which open file is this connection? (its id in arg) */
	BOARDSIM_SYNC,      /* payload: address of the open file whose descriptor the client
			     * just closed */
	BOARDSIM_CONTROL,   /* payload: NUL-separated words of an inspection command */
	BOARDSIM_DONE,      /* daemon -> client: value: result (>= 0 or -errno);
			     * arg: open file id (OPEN, IDENTIFY, ATTACH); extra: see below;
			     * payload: the driver's copies into the caller's memory (IOCTL,
			     * READ: struct boardsim_copy records) or the text of CONTROL */
	BOARDSIM_FSYNC,     /* value: 1 for fdatasync */
	BOARDSIM_FLOCK,     /* value: flock(2) operation. On an open file's connection the
			     * daemon answers at once (a lock taken elsewhere: -EWOULDBLOCK);
			     * as the first message of a fresh connection, arg names the open
			     * file (its connection id) and the answer comes once the lock is
			     * granted, or -EBADF when that file is gone */
	BOARDSIM_ATTACH,    /* payload: the address of an open file's connection (the peer
			     * address the daemon saw at its OPEN); answered 0 when the open
			     * file exists and was opened by the same user, else -EBADF. Later
			     * requests on this connection act on that open file; when the
			     * file is released they get -EBADF */
	BOARDSIM_OP_END
};

/* DONE of an OPEN whose name the board does not serve: the client opens the real path. */
#define BOARDSIM_NOT_OURS 1
/* DONE (value -ENFILE) in place of any answer on a fresh connection the board cannot
 * take: it is out of descriptors. Sent before the request is read, then the board closes. */
#define BOARDSIM_REFUSED 2

struct boardsim_msg {
	uint32_t magic;
	uint32_t op;
	uint64_t arg;
	uint64_t count;
	int64_t value;
	int64_t extra;
	uint32_t length; /* payload bytes following this header */
	uint32_t reserved;
};

/* A copy in the payload of DONE: this header, then `length` bytes for `address`. */
struct boardsim_copy {
	uint64_t address;
	uint64_t length;
};

#if defined(__cplusplus)
static_assert(sizeof(struct boardsim_msg) == 48, "the wire header is 48 bytes on every architecture");
static_assert(sizeof(struct boardsim_copy) == 16, "a copy record is 16 bytes on every architecture");
#else
_Static_assert(sizeof(struct boardsim_msg) == 48, "the wire header is 48 bytes on every architecture");
_Static_assert(sizeof(struct boardsim_copy) == 16, "a copy record is 16 bytes on every architecture");
#endif

/* A message with only `op` set (magic and length are filled in when it is framed). */
struct boardsim_msg boardsim_message(uint32_t op);

/* The header as it goes on the wire: magic and length set, fields in wire byte order. */
void boardsim_encode(struct boardsim_msg *wire, const struct boardsim_msg *msg, uint32_t length);

/* Appends a copy record for DONE at `out` (room for sizeof(struct boardsim_copy) + length);
 * returns the bytes written. */
size_t boardsim_put_copy(void *out, uint64_t address, const void *data, uint32_t length);

/*
 * The next copy record of a DONE payload from offset *at: fills in the address, length
 * and data and advances *at. Returns 1 for a record, 0 at the end, -1 when the payload is
 * malformed.
 */
int boardsim_next_copy(const char *payload, uint32_t length, uint32_t *at, struct boardsim_copy *copy,
		       const char **data);

/*
 * Whether every copy record of a DONE payload lies in [base, base + size): the memory of
 * the call in progress that the client showed to be writable. 1: all of them do.
 */
int boardsim_copies_within(const char *payload, uint32_t length, uint64_t base, uint64_t size);

/*
 * Assembles messages from a byte stream fed in pieces of any size, so that a peer that
 * sends half a message holds up no one but itself. The payload is heap memory owned by
 * the reader; a zeroed reader is ready (set max_payload first).
 */
struct boardsim_reader {
	struct boardsim_msg msg; /* in host order once the header is complete */
	uint32_t max_payload;
	uint32_t have;           /* bytes of the current message so far, header included */
	char *payload;
	uint32_t capacity;
	/* payload is the caller's buffer, not heap memory: a longer payload gets heap memory
	 * of its own and the buffer is never freed (a signal handler's requests stay off the
	 * heap as long as their answers fit) */
	int borrowed;
};

enum boardsim_feed {
	BOARDSIM_NEED_MORE = 0,
	BOARDSIM_COMPLETE,       /* msg and payload hold a whole message */
	BOARDSIM_MALFORMED,      /* not our protocol: bad magic, unknown op, payload too long */
};

/*
 * Takes bytes from `data`; stops after a complete message. *used: how many it took.
 * After COMPLETE, boardsim_reader_next() starts the next message.
 */
enum boardsim_feed boardsim_reader_feed(struct boardsim_reader *reader, const void *data, size_t size,
					size_t *used);
void boardsim_reader_next(struct boardsim_reader *reader);
/* Part of a message has arrived and the rest has not. */
int boardsim_reader_partial(const struct boardsim_reader *reader);
void boardsim_reader_free(struct boardsim_reader *reader);

/*
 * Blocking framing on a stream socket for the clients: a whole message out, a whole
 * message in (with nothing after it: a client has one request outstanding). A descriptor
 * the program made non-blocking still waits. `receive` reads with recv_fn (NULL: recv).
 * Return 0, or -1 on an error, the end of the stream or bytes that are not our protocol.
 */
int boardsim_send(int fd, const struct boardsim_msg *msg, const void *payload, uint32_t length);
int boardsim_receive(int fd, struct boardsim_reader *reader, ssize_t (*recv_fn)(int, void *, size_t));

#ifdef __cplusplus
}
#endif

#endif /* BOARDSIM_PROTOCOL_H */
