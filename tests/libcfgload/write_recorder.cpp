#include "write_recorder.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace writerecorder {
namespace {

std::string watchedPath;
std::vector<std::size_t> sizes;
int refuseAfter = -1;
int refused = 0;

bool isWatched(int fd)
{
    if (watchedPath.empty())
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 && watchedPath.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0;
}

}  // namespace

void watch(const std::string &path)
{
    sizes.clear();
    refuseAfter = -1;
    refused = 0;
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
    if (refuseAfter < 0 || !isWatched(fd) || static_cast<int>(sizes.size()) < refuseAfter)
        return false;
    ++refused;
    errno = EIO;
    return true;
}

void stop()
{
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
    static const auto realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    if (writerecorder::refuse(fd))
        return -1;
    const ssize_t result = realWrite(fd, buf, count);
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
