/*
 * The wire format between the virtual board's daemon and the preload library in the
 * programs it serves (C, so that the preload stays free of the C++ runtime).
 *
 * Every emulated open file is one AF_UNIX stream connection to the daemon. Its first
 * message is OPEN; after that the client sends one request at a time (IOCTL, READ, WRITE,
 * LSEEK, IDENTIFY, FSYNC, FLOCK) and waits. While a request runs, the daemon may ask the client to copy
 * to or from its own memory (COPY_TO_USER, COPY_FROM_USER; the client answers with
 * REPLY); the request ends with DONE. Fresh connections that open no file start with
 * SYNC (wait until a closed file's release has run) or CONTROL (an inspection command).
 */
#ifndef BOARDSIM_PROTOCOL_H
#define BOARDSIM_PROTOCOL_H

#include <stdint.h>

#define BOARDSIM_MAGIC 0x314d5342u /* "BSM1" */

/* The variable that names the daemon's socket in a client's environment. */
#define BOARDSIM_SOCKET_ENV "BOARDSIM_SOCKET"

/* Requests carry at most this much of the caller's buffer; the rest is fetched on demand. */
#define BOARDSIM_MAX_PREFETCH (1u << 20)

enum boardsim_op {
	BOARDSIM_OPEN = 1,      /* value: open flags; payload: device name */
	BOARDSIM_IOCTL,         /* value: cmd; arg: argument; count: argument size;
				 * payload: the readable prefix of [arg, arg+count);
				 * extra: how much of that prefix is writable */
	BOARDSIM_READ,          /* arg: buffer; count: bytes */
	BOARDSIM_WRITE,         /* arg: buffer; count: bytes; payload: readable prefix */
	BOARDSIM_LSEEK,         /* value: offset; extra: whence */
	BOARDSIM_IDENTIFY,      /* which open file is this connection? (inherited descriptors) */
	BOARDSIM_SYNC,          /* value: id of a connection the client just closed */
	BOARDSIM_CONTROL,       /* payload: NUL-separated words of an inspection command */
	BOARDSIM_COPY_TO_USER,  /* daemon -> client: arg: address; payload: the bytes */
	BOARDSIM_COPY_FROM_USER,/* daemon -> client: arg: address; count: bytes wanted */
	BOARDSIM_REPLY,         /* client -> daemon: value: bytes not copied; payload: data read */
	BOARDSIM_DONE,          /* daemon -> client: value: result (>= 0 or -errno);
				 * arg: connection id (OPEN, IDENTIFY); extra: see below;
				 * payload: deferred copies to user memory */
	BOARDSIM_FSYNC,         /* value: 1 for fdatasync */
	BOARDSIM_FLOCK,         /* value: flock(2) operation; the daemon never waits: a lock
				 * that is taken elsewhere answers -EWOULDBLOCK */
};

/* DONE of an OPEN whose name the board does not serve: the client opens the real path. */
#define BOARDSIM_NOT_OURS 1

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

/*
 * A deferred copy in the payload of DONE: this header, then `length` bytes for `address`.
 * Copies into memory the client showed to be writable are sent with the result, so that
 * a read ioctl costs one round trip.
 */
struct boardsim_copy {
	uint64_t address;
	uint64_t length;
};

#endif /* BOARDSIM_PROTOCOL_H */
