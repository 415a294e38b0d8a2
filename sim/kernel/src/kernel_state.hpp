// SPDX-License-Identifier: MIT
// The state of the stand-in kernel, shared by its C++ files (one for each subsystem). One instance per process,
// guarded by one recursive lock: module code runs inside host calls that hold it and calls
// back into the stand-in on the same thread.
#pragma once

#include "simk/host.hpp"
#include "simk/kapi.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace simk::detail {

// Reads nothing but zeros and accepts everything: the board when none is installed.
class NullPlatform : public Platform {
public:
    uint16_t iomemRead16(uint64_t) override { return 0; }
    void iomemWrite16(uint64_t, uint16_t) override {}
    uint32_t sysRead32(uint64_t) override { return 0; }
    void sysWrite32(uint64_t, uint32_t) override {}
    int pinSetPeriph(unsigned, int, int) override { return 0; }
    int pinSetGpioOutput(unsigned, int) override { return 0; }
    int pinSetGpioInput(unsigned, int) override { return 0; }
    int pinSetValue(unsigned, int) override { return 0; }
    int pinGetValue(unsigned) override { return 0; }
    void delay(uint64_t, bool) override {}
};

// The host process's own memory (own_memory.h): an unmapped or read-only page ends the copy
// instead of the process.
class ProcessUserMemory : public UserMemory {
public:
    size_t copyFrom(void *to, uintptr_t from, size_t n) override;
    size_t copyTo(uintptr_t to, const void *from, size_t n) override;
};

struct FaultPlan {
    bool armed = false;
    int error = 0;
    int after = 0;
    int times = 0;  // < 0: every call
};

struct IomemRegion {
    uint64_t start;
    uint64_t length;
    std::string name;
    void *resource;
};

struct Mapping {
    uintptr_t cookie;
    uint64_t phys;
    uint64_t size;
};

struct ChrdevRegion {
    unsigned major;
    unsigned baseminor;
    unsigned count;
    std::string name;
};

struct ClassEntry {
    const void *cls;
    std::string name;
};

struct DeviceEntry {
    void *device;
    const void *cls;
    uint32_t devt;
    std::string name;
};

struct CdevEntry {
    cdev *device;
    uint32_t first;
    unsigned count;
};

struct ModuleState {
    bool loaded = false;
    bool live = false;  // loaded or loading, not unloading: references may be taken
    int refcount = 0;
};

// Cookies from ioremap live in the kernel half of the address space, which a user process
// can never map: a module that dereferences one crashes at once instead of touching host
// memory. (A 32-bit process's kernel half starts at 3 GiB, at most.)
constexpr uintptr_t cookieBase =
    sizeof(uintptr_t) == 8 ? static_cast<uintptr_t>(0xffffc90000000000ull) : 0xe0000000u;

// A device number: the major above the 20 bits of the minor, as dev_t inside the kernel.
constexpr unsigned minorBits = 20;
constexpr uint32_t minorMask = (1u << minorBits) - 1;

struct Kernel {
    std::recursive_mutex lock;

    NullPlatform nullPlatform;
    Platform *platform = &nullPlatform;
    ProcessUserMemory processMemory;
    UserMemory *userMemory = &processMemory;

    uint64_t clockNs = 0;

    std::vector<std::string> log;
    std::string openLine;
    std::function<void(const std::string &)> logListener;

    int rateIntervalJiffies = 500;
    int rateBurst = 10;
    simk_ratelimit_state printkLimit{};
    unsigned rateGeneration = 1;
    int suppressed = 0;

    std::array<FaultPlan, 9> faults{};

    std::vector<IomemRegion> iomem;
    std::vector<Mapping> mappings;
    uintptr_t nextCookie = cookieBase;
    std::vector<ChrdevRegion> chrdevs;
    std::vector<CdevEntry> cdevs;
    std::vector<ClassEntry> classes;
    std::vector<DeviceEntry> devices;
    std::vector<std::pair<const void *, size_t>> allocations;
    std::function<void(const std::string &)> objectListener;

    std::map<const module *, ModuleState> modules;
    std::set<File *> files;
};

Kernel &kernel();
using Guard = std::lock_guard<std::recursive_mutex>;

// The line of kernelObjects() for each kind of object (kernel_objects.cpp).
std::string objectText(const IomemRegion &r);
std::string objectText(const Mapping &m);
std::string objectText(const ChrdevRegion &c);
std::string objectText(const CdevEntry &c);
std::string objectText(const ClassEntry &c);
std::string objectText(const DeviceEntry &d);
std::string allocationText(size_t size);

// Tells the listener that a line of kernelObjects() was added or dropped.
void objectEvent(const char *what, const std::string &object);

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A kernel bug in module code (a bad mapping address, a bad kfree): logged, then the process
// stops, as an Oops would stop the driver.
[[noreturn]] void oops(const std::string &what);

// The parts of reset() that belong to the other files.
void resetDevices(Kernel &k);
void resetMemory(Kernel &k);
void resetIomem(Kernel &k);

}  // namespace simk::detail
