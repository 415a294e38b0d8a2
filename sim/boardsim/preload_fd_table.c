/* The descriptor table: which descriptors are connections to the daemon, and what a fork
 * changes about them. */
#include "preload_internal.h"

static struct fd_entry fd_table[MAX_TRACKED_FDS];

/* Set once this process has forked: its descriptors may now be shared with another. */
int forked;
static pid_t own_pid;

pid_t self(void)
{
	if (!own_pid)
		own_pid = getpid();
	return own_pid;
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
		fd_table[fd] = entry;
	} else if (get_fstat()(fd, &st) != 0 || st.st_ino != entry.inode) {
		fd_table[fd].kind = FD_PLAIN;
		return 0;
	}
	*out = entry;
	return 1;
}

void remember(int fd, const struct fd_entry *entry)
{
	if (fd >= 0 && fd < MAX_TRACKED_FDS)
		fd_table[fd] = *entry;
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
