// SPDX-License-Identifier: MIT
/*
 * The board's message codec, shared by the daemon, the preload and the command line.
 * Raw send/recv/poll only: the preload links it, and its own wrappers of read, write
 * and close must not see the daemon's traffic.
 */
#define _GNU_SOURCE
#include "protocol.h"

#include <endian.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

struct boardsim_msg boardsim_message(uint32_t op)
{
	struct boardsim_msg msg;

	memset(&msg, 0, sizeof(msg));
	msg.op = op;
	return msg;
}

/* Wire order and host order differ only on a big-endian host; the swap is its own inverse. */
static void swap_header(struct boardsim_msg *to, const struct boardsim_msg *from)
{
	to->magic = htole32(from->magic);
	to->op = htole32(from->op);
	to->arg = htole64(from->arg);
	to->count = htole64(from->count);
	to->value = (int64_t)htole64((uint64_t)from->value);
	to->extra = (int64_t)htole64((uint64_t)from->extra);
	to->length = htole32(from->length);
	to->reserved = 0;
}

void boardsim_encode(struct boardsim_msg *wire, const struct boardsim_msg *msg, uint32_t length)
{
	struct boardsim_msg framed = *msg;

	framed.magic = BOARDSIM_MAGIC;
	framed.length = length;
	swap_header(wire, &framed);
}

size_t boardsim_put_copy(void *out, uint64_t address, const void *data, uint32_t length)
{
	struct boardsim_copy copy = { htole64(address), htole64(length) };

	memcpy(out, &copy, sizeof(copy));
	memcpy((char *)out + sizeof(copy), data, length);
	return sizeof(copy) + length;
}

int boardsim_next_copy(const char *payload, uint32_t length, uint32_t *at, struct boardsim_copy *copy,
		       const char **data)
{
	if (*at == length)
		return 0;
	if (*at > length || length - *at < sizeof(*copy))
		return -1;
	memcpy(copy, payload + *at, sizeof(*copy));
	copy->address = le64toh(copy->address);
	copy->length = le64toh(copy->length);
	*at += sizeof(*copy);
	if (copy->length > length - *at)
		return -1;
	*data = payload + *at;
	*at += (uint32_t)copy->length;
	return 1;
}

int boardsim_copies_within(const char *payload, uint32_t length, uint64_t base, uint64_t size)
{
	struct boardsim_copy copy;
	const char *data;
	uint32_t at = 0;
	int more;

	while ((more = boardsim_next_copy(payload, length, &at, &copy, &data)) == 1) {
		if (copy.address < base || copy.length > size || copy.address - base > size - copy.length)
			return 0;
	}
	return more == 0;
}

enum boardsim_feed boardsim_reader_feed(struct boardsim_reader *reader, const void *data, size_t size,
					size_t *used)
{
	const char *bytes = data;
	size_t taken = 0;

	if (reader->have < sizeof(reader->msg)) {
		size_t want = sizeof(reader->msg) - reader->have;

		taken = size < want ? size : want;
		memcpy((char *)&reader->msg + reader->have, bytes, taken);
		reader->have += (uint32_t)taken;
		*used = taken;
		if (reader->have < sizeof(reader->msg))
			return BOARDSIM_NEED_MORE;
		swap_header(&reader->msg, &reader->msg);
		if (reader->msg.magic != BOARDSIM_MAGIC || reader->msg.op == 0 || reader->msg.op >= BOARDSIM_OP_END ||
		    reader->msg.length > reader->max_payload)
			return BOARDSIM_MALFORMED;
		if (reader->msg.length > reader->capacity) {
			/* nothing of this payload is in the buffer yet: a borrowed one is left as is */
			char *grown = reader->borrowed ? malloc(reader->msg.length)
						       : realloc(reader->payload, reader->msg.length);
			if (!grown)
				return BOARDSIM_MALFORMED;
			reader->payload = grown;
			reader->capacity = reader->msg.length;
			reader->borrowed = 0;
		}
	}
	{
		uint32_t got = reader->have - (uint32_t)sizeof(reader->msg);
		size_t want = reader->msg.length - got;
		size_t more = size - taken < want ? size - taken : want;

		if (more)
			memcpy(reader->payload + got, bytes + taken, more);
		reader->have += (uint32_t)more;
		*used = taken + more;
		return more == want ? BOARDSIM_COMPLETE : BOARDSIM_NEED_MORE;
	}
}

void boardsim_reader_next(struct boardsim_reader *reader)
{
	reader->have = 0;
}

int boardsim_reader_partial(const struct boardsim_reader *reader)
{
	return reader->have > 0;
}

void boardsim_reader_free(struct boardsim_reader *reader)
{
	if (!reader->borrowed)
		free(reader->payload);
	reader->borrowed = 0;
	reader->payload = NULL;
	reader->capacity = 0;
	reader->have = 0;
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

int boardsim_send(int fd, const struct boardsim_msg *msg, const void *payload, uint32_t length)
{
	struct boardsim_msg wire;
	struct iovec iov[2];
	struct msghdr hdr;

	boardsim_encode(&wire, msg, length);
	iov[0].iov_base = &wire;
	iov[0].iov_len = sizeof(wire);
	iov[1].iov_base = (void *)payload;
	iov[1].iov_len = length;
	memset(&hdr, 0, sizeof(hdr));
	hdr.msg_iov = iov;
	hdr.msg_iovlen = length ? 2 : 1;
	while (hdr.msg_iovlen > 0) {
		ssize_t n = sendmsg(fd, &hdr, MSG_NOSIGNAL);
		size_t sent;

		if (n < 0 && again(fd, POLLOUT))
			continue;
		if (n <= 0)
			return -1;
		/* a short send: step past what went out */
		for (sent = (size_t)n; hdr.msg_iovlen > 0 && sent >= hdr.msg_iov->iov_len; hdr.msg_iovlen--)
			sent -= (hdr.msg_iov++)->iov_len;
		if (hdr.msg_iovlen > 0) {
			hdr.msg_iov->iov_base = (char *)hdr.msg_iov->iov_base + sent;
			hdr.msg_iov->iov_len -= sent;
		}
	}
	return 0;
}

static ssize_t plain_recv(int fd, void *buf, size_t len)
{
	return recv(fd, buf, len, 0);
}

int boardsim_receive(int fd, struct boardsim_reader *reader, ssize_t (*recv_fn)(int, void *, size_t))
{
	char buf[4096];
	enum boardsim_feed state = BOARDSIM_NEED_MORE;

	if (!recv_fn)
		recv_fn = plain_recv;
	boardsim_reader_next(reader);
	while (state == BOARDSIM_NEED_MORE) {
		ssize_t n = recv_fn(fd, buf, sizeof(buf));
		size_t used;

		if (n < 0 && again(fd, POLLIN))
			continue;
		if (n <= 0)
			return -1;
		state = boardsim_reader_feed(reader, buf, (size_t)n, &used);
		/* the peer answers one request with one message: anything after it is not ours */
		if (state == BOARDSIM_COMPLETE && used < (size_t)n)
			return -1;
	}
	return state == BOARDSIM_COMPLETE ? 0 : -1;
}
