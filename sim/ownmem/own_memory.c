// SPDX-License-Identifier: MIT
/*
 * process_vm_readv/writev on our own pid report a fault per call, so the copy goes a page
 * at a time: an access inside one page either fails whole or not at all, and the bytes
 * before the first bad page are still copied.
 *
 * Where those calls do not exist (ENOSYS: user-mode qemu, some seccomp profiles), the same
 * check comes from a pipe: write(2) from a bad address and read(2) into one fail with
 * EFAULT instead of a signal.
 */
#define _GNU_SOURCE
#include "own_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static size_t page_size(void)
{
	static size_t size;

	if (!size)
		size = (size_t)sysconf(_SC_PAGESIZE);
	return size;
}

static size_t page_chunk(uintptr_t at, size_t left)
{
	size_t in_page = page_size() - at % page_size();

	return left < in_page ? left : in_page;
}

/* One page or less through process_vm_*: bytes moved, or -errno. */
static long copy_vm(uintptr_t addr, void *buf, size_t len, int to_addr)
{
	struct iovec local = { buf, len };
	struct iovec remote = { (void *)addr, len };
	pid_t self = (pid_t)syscall(SYS_getpid);
	ssize_t moved = to_addr ? process_vm_writev(self, &local, 1, &remote, 1, 0)
				: process_vm_readv(self, &local, 1, &remote, 1, 0);

	return moved < 0 ? -errno : (long)moved;
}

static long full_io(long nr, int fd, void *data, size_t len)
{
	size_t done = 0;

	while (done < len) {
		long got = syscall(nr, fd, (char *)data + done, len - done);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return done ? (long)done : -1;
		done += (size_t)got;
	}
	return (long)done;
}

/* One page or less through a pipe (at most a page fits without blocking): bytes moved. */
static long copy_pipe(uintptr_t addr, void *buf, size_t len, int to_addr)
{
	int fds[2];
	long moved = 0;

	if (syscall(SYS_pipe2, fds, O_CLOEXEC) != 0)
		return 0;
	if (to_addr) {
		/* our buffer into the pipe, then the pipe into the named address */
		if (full_io(SYS_write, fds[1], buf, len) == (long)len)
			moved = full_io(SYS_read, fds[0], (void *)addr, len) == (long)len ? (long)len : 0;
	} else if (full_io(SYS_write, fds[1], (void *)addr, len) == (long)len) {
		moved = full_io(SYS_read, fds[0], buf, len) == (long)len ? (long)len : 0;
	}
	syscall(SYS_close, fds[0]);
	syscall(SYS_close, fds[1]);
	return moved;
}

size_t own_memory_copy(uintptr_t addr, void *buf, size_t n, int to_addr)
{
	static volatile int no_vm_calls;
	size_t done = 0;

	while (done < n) {
		uintptr_t at = addr + done;
		size_t chunk;
		long moved = -ENOSYS;

		if (at < addr)
			break; /* wrapped around the end of the address space */
		chunk = page_chunk(at, n - done);
		if (!no_vm_calls) {
			moved = copy_vm(at, (char *)buf + done, chunk, to_addr);
			if (moved == -ENOSYS)
				no_vm_calls = 1;
		}
		if (moved == -ENOSYS)
			moved = copy_pipe(at, (char *)buf + done, chunk, to_addr);
		if (moved <= 0)
			break;
		done += (size_t)moved;
		if ((size_t)moved < chunk)
			break;
	}
	return done;
}
