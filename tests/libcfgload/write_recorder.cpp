// SPDX-License-Identifier: MIT
#include "write_recorder.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace writerecorder {
namespace {

// Empty means nothing is watched, and every hook passes straight through to the real call.
std::string watchedPath;
std::vector<std::size_t> sizes;
// Number of watched writes let through before refusing; -1 never refuses.
int refuseAfter = -1;
int refused = 0;
int openCount = 0;
int fsyncCount = 0;
// Defaults that watch restores: the file passes for a character device, and fsync succeeds.
bool characterDevice = true;
bool confDone = true;

bool isWatched(int fd)
{
    if (watchedPath.empty())
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    // readlink does not terminate target, so the comparison uses its returned length; the watched
    // path must match the descriptor's link text exactly.
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 && watchedPath.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0;
}

}  // namespace

void watch(const std::string &path)
{
    // Every setting goes back to its default before the new path takes effect, so nothing leaks
    // from one test into the next.
    sizes.clear();
    refuseAfter = -1;
    refused = 0;
    openCount = 0;
    fsyncCount = 0;
    characterDevice = true;
    confDone = true;
    watchedPath = path;
}

void refuseWritesAfter(int n)
{
    refuseAfter = n;
}

int refusedWrites()
{
    return refused;
}

// True when this write must fail instead of reaching the file.
bool refuse(int fd)
{
    // Refused writes are not added to sizes, so once refuseAfter writes have gone through, every
    // later one fails: with n=1 the first write is kept (0 < 1), and the second and all after it
    // get EIO.
    if (refuseAfter < 0 || !isWatched(fd) || static_cast<int>(sizes.size()) < refuseAfter)
        return false;
    ++refused;
    errno = EIO;
    return true;
}

int opens()
{
    return openCount;
}

int fsyncs()
{
    return fsyncCount;
}

void setCharacterDevice(bool isCharacterDevice)
{
    characterDevice = isCharacterDevice;
}

void setConfDone(bool high)
{
    confDone = high;
}

void stop()
{
    // Clearing the path makes every hook pass straight through; the counters keep their last
    // values.
    watchedPath.clear();
}

std::vector<std::size_t> writeSizes()
{
    return sizes;
}

}  // namespace writerecorder

// The test executable's definitions come before libc's in symbol lookup, so the
// library's stream writes land here first and go on to the real calls.
extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    using WriteFn = ssize_t (*)(int, const void *, size_t);
    // Resolved once, on the first call; RTLD_NEXT skips this definition and finds the next write
    // in lookup order.
    static const auto realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    // A refused write never reaches the file, so its bytes never show up in the device contents.
    if (writerecorder::refuse(fd))
        return -1;
    const ssize_t result = realWrite(fd, buf, count);
    // Each call adds one entry holding the count actually written, so a short or zero-length write
    // shows as it was.
    if (result >= 0 && writerecorder::isWatched(fd))
        writerecorder::sizes.push_back(static_cast<std::size_t>(result));
    return result;
}

extern "C" ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    using WritevFn = ssize_t (*)(int, const struct iovec *, int);
    static const auto realWritev = reinterpret_cast<WritevFn>(dlsym(RTLD_NEXT, "writev"));
    if (writerecorder::refuse(fd))
        return -1;
    const ssize_t result = realWritev(fd, iov, iovcnt);
    if (result >= 0 && writerecorder::isWatched(fd))
        writerecorder::sizes.push_back(static_cast<std::size_t>(result));
    return result;
}

extern "C" int open(const char *path, int flags, ...)
{
    using OpenFn = int (*)(const char *, int, ...);
    static const auto realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    // The mode argument is passed only with O_CREAT or O_TMPFILE; reading it in any other case
    // would read an argument that is not there.
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    // Counted by comparing the path string as given, before the open and whether or not it
    // succeeds.
    if (!writerecorder::watchedPath.empty() && writerecorder::watchedPath == path)
        ++writerecorder::openCount;
    return realOpen(path, flags, mode);
}

extern "C" int fstat(int fd, struct stat *status)
{
    using FstatFn = int (*)(int, struct stat *);
    static const auto realFstat = reinterpret_cast<FstatFn>(dlsym(RTLD_NEXT, "fstat"));
    const int result = realFstat(fd, status);
    // Only the file-type bits become S_IFCHR and the permission bits stay, so a plain file passes
    // a character-device check.
    if (result == 0 && writerecorder::characterDevice && writerecorder::isWatched(fd))
        status->st_mode = S_IFCHR | (status->st_mode & 07777);
    return result;
}

extern "C" int fsync(int fd)
{
    using FsyncFn = int (*)(int);
    static const auto realFsync = reinterpret_cast<FsyncFn>(dlsym(RTLD_NEXT, "fsync"));
    // The watched file never reaches the real fsync: the answer stands for CONF_DONE, 0 when high
    // and -1 with EIO when low.
    if (!writerecorder::isWatched(fd))
        return realFsync(fd);
    ++writerecorder::fsyncCount;
    if (writerecorder::confDone)
        return 0;
    errno = EIO;
    return -1;
}
