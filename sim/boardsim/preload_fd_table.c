// SPDX-License-Identifier: MIT
/* The descriptor table: which descriptors are connections to the daemon, and which process
 * may speak on each. */
#include "preload_internal.h"

static struct fd_entry fd_table[MAX_TRACKED_FDS];
/* Above this no descriptor was ever taken as ours. */
static int highest_fd = -1;

/* The process we are, asked of the kernel each time: a pid kept in memory goes wrong in a
 * child of fork, and in a child of vfork, which shares the parent's memory. */
pid_t self(void)
{
	return (pid_t)syscall(SYS_getpid);
}

int lookup(int fd, struct fd_entry *out)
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
		remember(fd, &entry);
	} else if (get_fstat()(fd, &st) != 0 || st.st_ino != entry.inode) {
		fd_table[fd].kind = FD_PLAIN;
		return 0;
	}
	*out = entry;
	return 1;
}

void remember(int fd, const struct fd_entry *entry)
{
	if (fd < 0 || fd >= MAX_TRACKED_FDS)
		return;
	fd_table[fd] = *entry;
	if (entry->kind == FD_EMULATED && fd > __atomic_load_n(&highest_fd, __ATOMIC_RELAXED))
		__atomic_store_n(&highest_fd, fd, __ATOMIC_RELAXED);
}

void forget(int fd)
{
	if (fd >= 0 && fd < MAX_TRACKED_FDS)
		fd_table[fd].kind = FD_UNKNOWN;
}

int mark_plain(int fd)
{
	if (fd >= 0 && fd < MAX_TRACKED_FDS)
		fd_table[fd].kind = FD_PLAIN;
	return fd;
}

int still_held(uint64_t inode, int except)
{
	int highest = __atomic_load_n(&highest_fd, __ATOMIC_RELAXED);

	for (int fd = 0; fd <= highest; fd++) {
		if (fd != except && fd_table[fd].kind == FD_EMULATED && fd_table[fd].inode == inode)
			return 1;
	}
	return 0;
}
