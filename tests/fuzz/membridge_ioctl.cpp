// SPDX-License-Identifier: MIT
// The bus driver's ioctl handler on the kernel stand-in, with any command and any record:
// it must answer every one with a result and never touch memory it was not given. The
// hardware behind it reads zero and takes any write.
#include <simk/host.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" struct module simk_module_membridge;

namespace {

simk::File *openBus()
{
    simk::setPlatform(nullptr);  // the stand-in's own board: zeros read, every write taken
    if (simk::loadModule(&simk_module_membridge) != 0)
        std::abort();
    simk::File *file = nullptr;
    if (simk::openDevice("smcbus0", 2 /* O_RDWR */, &file) != 0)
        std::abort();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static simk::File *const bus = openBus();
    if (size < 4)
        return 0;
    unsigned int cmd;
    std::memcpy(&cmd, data, sizeof cmd);
    // The record as the caller holds it: exactly the bytes given, nothing after them.
    std::vector<unsigned char> record(data + 4, data + size);
    const long rc = simk::ioctl(bus, cmd, reinterpret_cast<uintptr_t>(record.data()));
    if (rc > 0)
        std::abort();  // the bus ioctls answer 0 or -errno
    simk::clearLog();
    return 0;
}
