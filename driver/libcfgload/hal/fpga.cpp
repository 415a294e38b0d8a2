#include "fpga.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

const char *const defaultDevice = "/dev/fpga0";
const char *const defaultFirmware = "/etc/firmware/default.rbf";

// Closes `fd` without disturbing the errno that explains an earlier failure.
void closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// Opens `path` and keeps it only when it is of the file type `type` (S_IFREG, S_IFCHR);
// otherwise -1 with errno set to `wrongTypeErrno`. O_NONBLOCK keeps the open itself from
// waiting on a FIFO for its other end; it is cleared again before any data moves. Nothing
// is ever created: a mistyped device path must fail, not fill a regular file.
int openOfType(const char *path, int accessMode, mode_t type, int wrongTypeErrno)
{
    const int fd = ::open(path, accessMode | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    if ((status.st_mode & S_IFMT) != type) {
        ::close(fd);
        errno = wrongTypeErrno;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
}

int openDevice(const char *device)
{
    return openOfType(device, O_WRONLY, S_IFCHR, ENODEV);
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Up to `size` bytes; fewer only at the end of the file. -1 on a read error.
ssize_t readChunk(int fd, char *buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The device's close ends the configuration cycle; a failure there counts like a
// failed write.
bool closeDevice(int fd)
{
    return ::close(fd) == 0;
}

}  // namespace

extern "C" int fpga_unconfigureFirmware(const char *_device)
{
    const char *device = _device ? _device : defaultDevice;
    // 128 clocks with DATA0 high: no bitstream starts with a run of ones, so the
    // cycle the open started ends with nothing configured.
    const std::size_t bufsize = 16;
    const char pattern[bufsize] = {
        '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
        '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
    };
    const int fd = openDevice(device);
    if (fd < 0)
        return 1;
    const bool written = writeAll(fd, pattern, bufsize);
    // The settling wait runs with the device still open: the driver refuses every other
    // opener meanwhile, so a second loader started now is told the device is busy instead
    // of unconfiguring the FPGA under this one's load that follows.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int writeErrno = errno;
    const bool closed = closeDevice(fd);
    if (!written)
        errno = writeErrno;
    return written && closed ? 0 : 1;
}

extern "C" int fpga_loadFirmware(const char *_firmware, const char *_device)
{
    const char *firmware = _firmware ? _firmware : defaultFirmware;
    const char *device = _device ? _device : defaultDevice;

    // Only a regular file is a bitstream: a directory or a FIFO is refused before the
    // device, whose open wipes the FPGA, is touched.
    const int in = openOfType(firmware, O_RDONLY, S_IFREG, EINVAL);
    if (in < 0)
        return 1;
    const int out = openDevice(device);
    if (out < 0) {
        closeKeepingErrno(in);
        return 1;
    }

    const std::size_t bufsize = 0x10000;
    std::vector<char> buffer(bufsize);
    // A refused write or a read error ends the copy: the FPGA then holds a torn
    // bitstream, and the caller must hear of it rather than be told it loaded.
    bool copied = true;
    for (;;) {
        const ssize_t bytesRead = readChunk(in, buffer.data(), bufsize);
        if (bytesRead < 0 || (bytesRead > 0 && !writeAll(out, buffer.data(), static_cast<std::size_t>(bytesRead)))) {
            copied = false;
            break;
        }
        if (static_cast<std::size_t>(bytesRead) < bufsize)
            break;
    }
    // The driver answers fsync with CONF_DONE: whether the FPGA took the bitstream.
    const bool taken = copied && ::fsync(out) == 0;
    const int loadErrno = errno;
    closeKeepingErrno(in);
    const bool closed = closeDevice(out);
    if (!taken)
        errno = loadErrno;
    return taken && closed ? 0 : 1;
}
