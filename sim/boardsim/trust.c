// SPDX-License-Identifier: MIT
/* The trust check of the board's socket (see trust.h). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#define _FILE_OFFSET_BITS 64 /* a 32-bit client on a file system with large inode numbers */
#include "trust.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

/* The longest path the walk takes on: the working directory of a relative socket name with
 * the name, or what the links on the way expand to. Kept well below PATH_MAX, as the check
 * runs on the stacks of the preloaded program's threads. */
#define WALK_MAX 1024

/* The preload wraps open, openat and close: the check goes to the kernel directly. */
static int sys_openat(int dirfd, const char *name, int flags)
{
	return (int)syscall(SYS_openat, dirfd, name, flags | O_CLOEXEC, 0);
}

static void sys_close(int fd)
{
	int saved = errno;

	syscall(SYS_close, fd);
	errno = saved;
}

/*
 * The root the walk starts from. Through the process's own root link rather than by the
 * name "/": an emulator that serves a foreign architecture's programs over a library root
 * (qemu-user with -L) answers "/" with that library root, where the socket's directories
 * are not, but leaves /proc alone. Without /proc, "/" is all there is.
 */
static int open_root(void)
{
	int fd = sys_openat(AT_FDCWD, "/proc/self/root", O_PATH | O_DIRECTORY);

	return fd >= 0 ? fd : sys_openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
}

/* Only our own user (the effective one: a set-user-ID program trusts root) or root. */
static int trusted_owner(uid_t uid)
{
	return uid == geteuid() || uid == 0;
}

static void say(char *why, size_t why_len, const char *format, ...) __attribute__((format(printf, 3, 4)));

static void say(char *why, size_t why_len, const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	vsnprintf(why, why_len, format, ap);
	va_end(ap);
}

/* Whether the path to come still has a component. */
static int more_to_come(const char *p)
{
	while (*p == '/')
		++p;
	return *p != '\0';
}

/* `at` with its last component dropped ("" is the root). */
static void drop_last(char *at)
{
	char *slash = strrchr(at, '/');

	if (slash)
		*slash = '\0';
}

/*
 * Gives a directory we have just created its mode (0700: private; 0755 for a shared board,
 * whose users pass through), through the directory itself: the name is never looked up
 * again for a change of mode.
 */
static int make_ours(int parent, const char *name, const struct stat *made, mode_t mode)
{
	struct stat st;
	int fd = sys_openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
	int ok;

	if (fd < 0)
		return 0;
	ok = fstat(fd, &st) == 0 && st.st_dev == made->st_dev && st.st_ino == made->st_ino && st.st_uid == geteuid() &&
	     fchmod(fd, mode) == 0;
	sys_close(fd);
	return ok;
}

int boardsim_open_socket_directory(const char *socket_path, mode_t create, char *why, size_t why_len)
{
	char rest[WALK_MAX + 2]; /* what is left to walk */
	char at[WALK_MAX];       /* where the walk is, for the reasons */
	char link[WALK_MAX];
	char name[NAME_MAX + 1];
	const char *slash = strrchr(socket_path, '/');
	const char *p;
	size_t dir_len = slash ? (size_t)(slash - socket_path) : 0;
	size_t n;
	int dir, fd, links = 0;
	struct stat st;

	why[0] = '\0';
	rest[0] = '\0';
	if (socket_path[0] != '/' && !getcwd(rest, WALK_MAX)) {
		say(why, why_len, "cannot tell the working directory: %s", strerror(errno));
		return -1;
	}
	n = strlen(rest);
	if (n + 1 + dir_len >= sizeof(rest)) {
		say(why, why_len, "its name is too long");
		return -1;
	}
	rest[n] = '/';
	memcpy(rest + n + 1, socket_path, dir_len);
	rest[n + 1 + dir_len] = '\0';

	at[0] = '\0';
	dir = open_root();
	if (dir < 0 || fstat(dir, &st) != 0) {
		say(why, why_len, "/: %s", strerror(errno));
		goto refused;
	}
	p = rest;
	for (;;) {
		int created = 0, last;

		/* the root is the first directory checked, then one component at a time */
		last = !more_to_come(p);
		if (!trusted_owner(st.st_uid)) {
			say(why, why_len, "directory %s belongs to another user", at[0] ? at : "/");
			goto refused;
		}
		/* Others may add to a sticky directory but not take away or rename what is
		 * ours; the socket's own directory is written by us alone. */
		if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !(st.st_mode & S_ISVTX))) {
			say(why, why_len, "directory %s is writable by others", at[0] ? at : "/");
			goto refused;
		}
		if (last)
			return dir;

		while (*p == '/')
			++p;
		n = strcspn(p, "/");
		if (n > NAME_MAX) {
			say(why, why_len, "a name on its path is too long");
			goto refused;
		}
		memcpy(name, p, n);
		name[n] = '\0';
		p += n;
		if (strcmp(name, ".") == 0)
			continue;
		if (strcmp(name, "..") == 0) {
			drop_last(at);
		} else if (strlen(at) + 1 + n < sizeof(at)) {
			strcat(at, "/");
			strcat(at, name);
		}

		fd = sys_openat(dir, name, O_PATH | O_NOFOLLOW);
		if (fd < 0 && errno == ENOENT && create && strcmp(name, "..") != 0) {
			if (mkdirat(dir, name, 0700) == 0)
				created = 1;
			else if (errno != EEXIST) {
				say(why, why_len, "cannot create %s: %s", at, strerror(errno));
				goto refused;
			}
			fd = sys_openat(dir, name, O_PATH | O_NOFOLLOW);
		}
		if (fd < 0) {
			if (errno != ENOENT)
				say(why, why_len, "%s: %s", at, strerror(errno));
			goto refused;
		}
		if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) {
			say(why, why_len, "%s: %s", at, strerror(errno));
			sys_close(fd);
			goto refused;
		}
		if (S_ISLNK(st.st_mode)) {
			/* A link says where to go on: from the root, or from where it is. */
			ssize_t len;

			if (!trusted_owner(st.st_uid)) {
				say(why, why_len, "%s is a link of another user", at);
				sys_close(fd);
				goto refused;
			}
			len = ++links > 40 ? -1 : readlinkat(fd, "", link, sizeof(link) - 1);
			sys_close(fd);
			if (len <= 0 || (size_t)len + 1 + strlen(p) >= sizeof(rest)) {
				say(why, why_len, "%s: too many links or too long a name", at);
				goto refused;
			}
			link[len] = '\0';
			memmove(rest + len + 1, p, strlen(p) + 1);
			memcpy(rest, link, (size_t)len);
			rest[len] = '/';
			p = rest;
			drop_last(at);
			if (link[0] == '/') {
				sys_close(dir);
				at[0] = '\0';
				dir = open_root();
				if (dir < 0 || fstat(dir, &st) != 0) {
					say(why, why_len, "/: %s", strerror(errno));
					goto refused;
				}
			} else if (fstat(dir, &st) != 0) {
				goto refused;
			}
			continue;
		}
		if (!S_ISDIR(st.st_mode)) {
			say(why, why_len, "%s is not a directory", at);
			sys_close(fd);
			goto refused;
		}
		/* Its mode whatever the umask, through the directory we made. */
		if (created && (!make_ours(dir, name, &st, create) || fstat(fd, &st) != 0)) {
			say(why, why_len, "cannot give %s its mode", at);
			sys_close(fd);
			goto refused;
		}
		sys_close(dir);
		dir = fd;
	}

refused:
	if (dir >= 0)
		sys_close(dir);
	return -1;
}

int boardsim_untrusted_socket(const char *socket_path, char *why, size_t why_len)
{
	const char *slash = strrchr(socket_path, '/');
	struct stat st;
	int dir = boardsim_open_socket_directory(socket_path, 0, why, why_len);
	int found;

	if (dir < 0)
		return why[0] != '\0';
	found = fstatat(dir, slash ? slash + 1 : socket_path, &st, AT_SYMLINK_NOFOLLOW) == 0;
	sys_close(dir);
	if (!found)
		return 0; /* nothing there to connect to: no board */
	if (!S_ISSOCK(st.st_mode))
		say(why, why_len, "it is not a socket");
	else if (!trusted_owner(st.st_uid))
		say(why, why_len, "it belongs to another user");
	else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_uid == 0 && (st.st_mode & S_ISVTX)))
		/* Others may connect to root's board when root made the socket sticky as well as
		 * open, which no mistaken chmod 666 does: root shares it on purpose and the board
		 * checks their opens itself (its nodes' owner, group and mode). */
		say(why, why_len, "it is writable by others");
	return why[0] != '\0';
}

int boardsim_trusted_peer(int fd)
{
	struct ucred cred;
	socklen_t len = sizeof(cred);

	return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && trusted_owner(cred.uid);
}

int boardsim_connect_trusted(const char *socket_path, int cloexec, int named, char *why, size_t why_len)
{
	struct sockaddr_un addr;
	int fd;

	why[0] = '\0';
	if (strlen(socket_path) >= sizeof(addr.sun_path)) {
		say(why, why_len, "its name is too long for a socket");
		return -1;
	}
	if (boardsim_untrusted_socket(socket_path, why, why_len))
		return -1;
	fd = socket(AF_UNIX, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
	if (fd < 0)
		return -1;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, socket_path);
	/* a bare family asks the kernel for a unique abstract name */
	if ((named && bind(fd, (struct sockaddr *)&addr, sizeof(sa_family_t)) != 0) ||
	    connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		sys_close(fd);
		return -1;
	}
	if (!boardsim_trusted_peer(fd)) {
		sys_close(fd);
		say(why, why_len, "the daemon runs as another user");
		return -1;
	}
	return fd;
}

void boardsim_refusal(char *line, size_t line_len, const char *socket_path, const char *why)
{
	say(line, line_len, "boardsim: not using the board at %s: %s", socket_path, why);
}
