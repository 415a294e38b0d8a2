// SPDX-License-Identifier: MIT
// A stand-in for regwatch.socket with its regwatch.service, where no systemd runs: binds the
// unix socket, gives it the unit's owner and mode, and on every connection that finds no
// program running starts PROGRAM with the listening socket as descriptor 0 (StandardInput=
// socket). systemd-socket-activate passes sockets as LISTEN_FDS from descriptor 3 instead,
// which a FastCGI responder does not look at.
//
//   socket_unit [-m MODE] [-u USER] [-g GROUP] [-b BURST] [-i SECONDS] PATH PROGRAM [ARGUMENT]...
//
// As systemd does, it starts the program again on the next connection after it ended,
// whatever its exit status, and gives up (closes the socket, exit status 1) when a start would
// be the BURST + 1st within SECONDS (StartLimitBurst=, StartLimitIntervalSec=; systemd's
// defaults 5 and 10). SIGTERM stops the program and then the stand-in (exit status 0). The program's standard output and error are
// the stand-in's; a line for each start and end goes to standard error, as the journal has them.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxStartLimitBurst = 1000 };

static volatile sig_atomic_t stopRequested = 0;

static void requestStop(int signalNumber)
{
    (void)signalNumber;
    stopRequested = 1;
}

static void usage(void)
{
    fputs("usage: socket_unit [-m MODE] [-u USER] [-g GROUP] [-b BURST] [-i SECONDS] PATH PROGRAM [ARGUMENT]...\n",
          stderr);
    exit(2);
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The listening socket, owned and moded as the unit says before anyone may connect.
static int listenOn(const char *path, mode_t mode, uid_t user, gid_t group)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof address.sun_path) {
        fprintf(stderr, "socket_unit: socket path too long: %s\n", path);
        exit(1);
    }
    strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // umask 0777 while binding: no one connects before the mode below is set
    const mode_t oldMask = umask(0777);
    const int bound = bind(fd, (struct sockaddr *)&address, sizeof address);
    umask(oldMask);
    if (fd < 0 || bound != 0 || chown(path, user, group) != 0 || chmod(path, mode) != 0 || listen(fd, SOMAXCONN) != 0) {
        fprintf(stderr, "socket_unit: %s: %s\n", path, strerror(errno));
        exit(1);
    }
    return fd;
}

static pid_t start(int listener, char **argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        signal(SIGTERM, SIG_DFL);
        if (dup2(listener, 0) != 0)
            _exit(127);
        execvp(argv[0], argv);
        fprintf(stderr, "socket_unit: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        fprintf(stderr, "socket_unit: fork: %s\n", strerror(errno));
        exit(1);
    }
    fprintf(stderr, "socket_unit: started %s (pid %d)\n", argv[0], (int)pid);
    return pid;
}

// Waits for the program to end, or for a stop request (then ends the program first).
static void waitFor(pid_t pid, const sigset_t *waitMask)
{
    int status;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (stopRequested) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            break;
        }
        // SIGCHLD and SIGTERM are blocked outside this wait, so neither can slip in before it
        sigsuspend(waitMask);
    }
    if (WIFEXITED(status))
        fprintf(stderr, "socket_unit: pid %d exited with status %d\n", (int)pid, WEXITSTATUS(status));
    else
        fprintf(stderr, "socket_unit: pid %d ended by signal %d\n", (int)pid, WTERMSIG(status));
}

static void noteChild(int signalNumber)
{
    (void)signalNumber;
}

int main(int argc, char **argv)
{
    mode_t mode = 0666;
    uid_t user = (uid_t)-1;
    gid_t group = (gid_t)-1;
    int burst = 5;
    double interval = 10;
    int option;
    while ((option = getopt(argc, argv, "+m:u:g:b:i:")) != -1) {
        switch (option) {
        case 'm':
            mode = (mode_t)strtoul(optarg, NULL, 8);
            break;
        case 'u': {
            const struct passwd *entry = getpwnam(optarg);
            if (!entry) {
                fprintf(stderr, "socket_unit: no user %s\n", optarg);
                return 1;
            }
            user = entry->pw_uid;
            break;
        }
        case 'g': {
            const struct group *entry = getgrnam(optarg);
            if (!entry) {
                fprintf(stderr, "socket_unit: no group %s\n", optarg);
                return 1;
            }
            group = entry->gr_gid;
            break;
        }
        case 'b':
            burst = atoi(optarg);
            if (burst < 1 || burst > kMaxStartLimitBurst)
                usage();
            break;
        case 'i':
            interval = atof(optarg);
            break;
        default:
            usage();
        }
    }
    if (argc - optind < 2)
        usage();
    const char *path = argv[optind];
    char **program = argv + optind + 1;

    struct sigaction action = {.sa_handler = requestStop};
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    action.sa_handler = noteChild;
    sigaction(SIGCHLD, &action, NULL);
    sigset_t blocked, waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);

    const int listener = listenOn(path, mode, user, group);
    double starts[kMaxStartLimitBurst] = {0};
    int startCount = 0;
    struct pollfd pending = {.fd = listener, .events = POLLIN};
    while (!stopRequested) {
        const int ready = ppoll(&pending, 1, NULL, &waitMask);
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "socket_unit: poll: %s\n", strerror(errno));
            return 1;
        }
        if (ready <= 0 || stopRequested)
            continue;
        // the oldest of the last `burst` starts, if that many were made
        const double oldest = starts[startCount % burst];
        if (startCount >= burst && now() - oldest < interval) {
            fprintf(stderr, "socket_unit: start request repeated too quickly, refusing to start %s\n", program[0]);
            close(listener);
            return 1;
        }
        starts[startCount++ % burst] = now();
        waitFor(start(listener, program), &waitMask);
    }
    close(listener);
    return 0;
}
