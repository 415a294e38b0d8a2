// SPDX-License-Identifier: MIT
// Helpers of the tests that run inside the qemu guest, next to the real modules: the kernel
// log, the stand-in platform's debugfs files, the bus window tables the host shares with us,
// and the raw system calls whose errors the tests look at.
#pragma once

#include <smc_ioctl_defines.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace guest {

// Every line of the kernel log, without the "<level>[time] " the kernel puts in front.
std::vector<std::string> kernelLog();
// The first of `wanted` not found as a whole line after the ones before it, or "" when all
// appear in the log in this order (others may come between).
std::string missingInOrder(const std::vector<std::string> &wanted);
bool logHas(const std::string &line);
// How many lines of the log equal `line`; compare before and after an action.
std::size_t logCount(const std::string &line);

// The version lines carry the build stamp; the modules were built with our SOURCE_DATE_EPOCH.
std::string buildDate();
std::string buildTime();

// The stand-in platform's state (at91sim in debugfs).
std::string platformFile(const std::string &name);
std::vector<std::string> platformLines(const std::string &name);
void setInputLevel(const std::string &pin, int level);

struct ConfigStatus {
    unsigned long bytes = 0;
    unsigned pendingBits = 0;
    unsigned pendingValue = 0;
    unsigned long clocks = 0;
    unsigned long nconfigPulses = 0;
};
ConfigStatus configStatus();
std::string configBytes();  // the bytes of the configuration cycle recorded last

// "" when the two are equal, else where they first differ: a short line where a byte by byte
// dump of a long bitstream would cost the slow serial port minutes.
std::string byteDifference(const std::string &expected, const std::string &actual);

// "address value" lines shared with the host (tests/kernel-guest/*.txt, in /test here).
struct WindowWord {
    uint32_t address;
    uint16_t value;
};
std::vector<WindowWord> windowTable(const std::string &name);

// One ioctl on the bus device: 0 or the errno of the failure.
int smcIoctl(int fd, unsigned long cmd, void *arg);
uint16_t read16(int fd, uint32_t address);

// One command to smcbus_client, the module that calls membridge's exported accessors
// ("rd16 0x100", "wr32 0x10 0x89abcdef", "start"); its answer ("0x...\n" or "ok\n"),
// or "" when the command was refused.
std::string busExport(const std::string &command);

// delete_module(2) without waiting: 0 or the errno.
int unloadModule(const std::string &name);
bool moduleLoaded(const std::string &name);

// The major number the kernel lists in /proc/devices for a device number region, or -1.
int registeredMajor(const std::string &region);

}  // namespace guest
