// SPDX-License-Identifier: MIT
#include "fpga.h"

#include "loaded_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

// A configuration cycle swaps the logic behind the bus window: a crateswitch transfer that
// spans it reads the new design's empty receive register as a slot's power register and
// writes that back. crateswitch holds an exclusive flock on the bus device for its whole
// run; a configuration holds a shared one, so loads never wait for each other here (the
// configuration device keeps two of them apart on its own) but always for a slot switch,
// and a slot switch for them. The lock taken by an unconfigure is kept until the load that
// follows it in the same process has ended: an FPGA left unconfigured is half of a reload,
// and a slot switch slipping in between would only meet a bus of all ones. A process that
// never loads gives the lock back when it ends.
const char *const busDevice = "/dev/smcbus0";
int busLock = -1;

void takeBusLock()
{
    if (busLock >= 0)
        return;
    const int saved = errno;
    // No bus device (no bus driver loaded, not the board): no slot switch to keep out.
    const int fd = ::open(busDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // The one line this library ever prints: a load that sits still for seconds without
        // a word looks hung to the operator who started it.
        std::fputs("waiting for crateswitch to finish with the spi bridge before configuring the fpga\n",
                   stderr);
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    busLock = fd;
    errno = saved;
}

void releaseBusLock()
{
    if (busLock < 0)
        return;
    closeKeepingErrno(busLock);
    busLock = -1;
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
    takeBusLock();
    const int fd = openDevice(device);
    if (fd < 0) {
        releaseBusLock();
        return 1;
    }
    const bool written = writeAll(fd, pattern, bufsize);
    // The settling wait runs with the device still open: the driver refuses every other
    // opener meanwhile, so a second loader started now is told the device is busy instead
    // of unconfiguring the FPGA under this one's load that follows.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int writeErrno = errno;
    const bool closed = closeDevice(fd);
    // The open alone wiped the FPGA, whatever the write did.
    loadedstate::recordUnconfigured();
    if (!written)
        errno = writeErrno;
    if (!(written && closed)) {
        releaseBusLock();
        return 1;
    }
    return 0;
}

extern "C" int fpga_loadFirmware(const char *_firmware, const char *_device)
{
    const char *firmware = _firmware ? _firmware : defaultFirmware;
    const char *device = _device ? _device : defaultDevice;

    // Only a regular file is a bitstream: a directory or a FIFO is refused before the
    // device, whose open wipes the FPGA, is touched.
    const int in = openOfType(firmware, O_RDONLY, S_IFREG, EINVAL);
    if (in < 0) {
        releaseBusLock();
        return 1;
    }
    takeBusLock();
    const int out = openDevice(device);
    if (out < 0) {
        closeKeepingErrno(in);
        releaseBusLock();
        return 1;
    }
    loadedstate::Digest digest;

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
        digest.add(buffer.data(), static_cast<std::size_t>(bytesRead));
        if (static_cast<std::size_t>(bytesRead) < bufsize)
            break;
    }
    // The driver answers fsync with CONF_DONE: whether the FPGA took the bitstream.
    const bool taken = copied && ::fsync(out) == 0;
    const int loadErrno = errno;
    closeKeepingErrno(in);
    const bool closed = closeDevice(out);
    loadedstate::recordLoad(firmware, digest, taken && closed);
    releaseBusLock();
    if (!taken)
        errno = loadErrno;
    return taken && closed ? 0 : 1;
}
