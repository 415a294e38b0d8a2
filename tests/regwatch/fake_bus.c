// SPDX-License-Identifier: MIT
/*
 * A bus device whose reads fail from a chosen register on, for the status service's failure
 * tests: an LD_PRELOAD library that answers "/dev/smcbus0" with a bus window backed by the file
 * named in FAKE_BUS_WINDOW (16-bit little-endian words, byte address = file offset). A read
 * beyond the end of the file is refused with EFAULT, as the driver refuses addresses outside
 * its window; an empty file thus makes every register read fail. Everything else the tests
 * need of a bus (values, a missing device, a board gone) the virtual board shows; it cannot
 * fail a read part way through a document, since it serves its whole window.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "smc_ioctl_defines.h"

static int window_fd = -1;

static int open_window(const char *path, int flags)
{
	const char *window = getenv("FAKE_BUS_WINDOW");

	if (window == NULL || strcmp(path, "/dev/smcbus0") != 0)
		return -2;
	(void)flags;
	window_fd = ((int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open"))(window, O_RDONLY);
	return window_fd;
}

#define FORWARD_OPEN(name)                                                                 \
	int name(const char *path, int flags, ...)                                         \
	{                                                                                  \
		mode_t mode = 0;                                                           \
		int fd = open_window(path, flags);                                         \
		if (fd != -2)                                                              \
			return fd;                                                         \
		if (flags & (O_CREAT | O_TMPFILE)) {                                       \
			va_list args;                                                      \
			va_start(args, flags);                                             \
			mode = va_arg(args, mode_t);                                       \
			va_end(args);                                                      \
		}                                                                          \
		return ((int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name))(path, flags, \
										  mode);   \
	}

FORWARD_OPEN(open)
FORWARD_OPEN(open64)

int ioctl(int fd, unsigned long request, ...)
{
	va_list args;
	void *argument;

	va_start(args, request);
	argument = va_arg(args, void *);
	va_end(args);

	if (fd != window_fd || window_fd < 0)
		return ((int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl"))(fd, request,
										       argument);
	if (request == IOCTL_SMC_RD16) {
		ioctl_smc_rdwr_t *record = argument;
		uint8_t word[2];

		if (pread(fd, word, sizeof word, record->address) != (ssize_t)sizeof word) {
			errno = EFAULT;
			return -1;
		}
		record->value = word[0] | (word[1] << 8);
		return 0;
	}
	errno = EFAULT;
	return -1;
}
