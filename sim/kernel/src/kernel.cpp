// The stand-in kernel's core: log and rate limit, clock and delays, fault injection, kernel
// and user memory, I/O memory regions and mappings, and the way to the board.
#include "kernel_state.hpp"

#include "own_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace simk::detail {

Kernel &kernel()
{
    static Kernel instance;
    return instance;
}

std::string format(const char *fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

void oops(const std::string &what)
{
    std::string line = "<1>BUG: " + what;
    kernel().log.push_back(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::abort();
}

void objectEvent(const char *what, const std::string &object)
{
    Kernel &k = kernel();
    if (k.objectListener)
        k.objectListener(std::string(what) + " " + object);
}

namespace {

std::string iomemText(const IomemRegion &r)
{
    return format("iomem %08llx-%08llx %s", static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.start + r.length - 1), r.name.c_str());
}

std::string mappingText(const Mapping &m)
{
    return format("ioremap %08llx+%llx", static_cast<unsigned long long>(m.phys),
                  static_cast<unsigned long long>(m.size));
}

constexpr uintptr_t cookiePage = 0x1000;

// The physical address behind `size` bytes at a cookie address.
uint64_t physicalAddress(const volatile void *address, unsigned size)
{
    Kernel &k = kernel();
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    for (const Mapping &m : k.mappings) {
        if (a >= m.cookie && a - m.cookie + size <= m.size)
            return m.phys + (a - m.cookie);
    }
    oops(format("unable to handle kernel paging request at %016llx",
                static_cast<unsigned long long>(a)));
}

}  // namespace

size_t ProcessUserMemory::copyFrom(void *to, uintptr_t from, size_t n)
{
    return n - own_memory_copy(from, to, n, 0);
}

size_t ProcessUserMemory::copyTo(uintptr_t to, const void *from, size_t n)
{
    return n - own_memory_copy(to, const_cast<void *>(from), n, 1);
}

void resetMemory(Kernel &k)
{
    for (auto &[pointer, size] : k.allocations)
        std::free(const_cast<void *>(pointer));
    k.allocations.clear();
    for (IomemRegion &r : k.iomem)
        std::free(r.resource);
    k.iomem.clear();
    k.mappings.clear();
    k.nextCookie = cookieBase;
}

}  // namespace simk::detail

using namespace simk::detail;

// ---------------------------------------------------------------------------------------
// The C entry points behind the kernel-API headers.

extern "C" {

int simk_fault_due(enum simk_fault fault)
{
    Guard guard(kernel().lock);
    FaultPlan &plan = kernel().faults.at(fault);
    if (!plan.armed)
        return 0;
    if (plan.after > 0) {
        --plan.after;
        return 0;
    }
    if (plan.times > 0 && --plan.times == 0)
        plan.armed = false;
    return plan.error;
}

void simk_log_text(const char *text)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto completeLine = [&k] {
        k.log.push_back(k.openLine);
        k.openLine.clear();
        if (k.logListener)
            k.logListener(k.log.back());
    };
    bool marker = text[0] == '<' && text[1] != '\0' && text[2] == '>';
    if (marker && text[1] == 'c') {
        text += 3;  // continues the open line
    } else if (marker && (text[1] == 'd' || (text[1] >= '0' && text[1] <= '7'))) {
        if (text[1] == 'd')
            text += 3;  // the default level: written without a marker
        if (!k.openLine.empty())
            completeLine();
    }
    for (const char *p = text; *p; ++p) {
        if (*p == '\n')
            completeLine();
        else
            k.openLine += *p;
    }
}

int simk_ratelimit(struct simk_ratelimit_state *state, int interval_jiffies, int burst,
                   const char *func)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    unsigned long now = simk_jiffies();
    if (state->generation != k.rateGeneration) {
        *state = simk_ratelimit_state{};
        state->generation = k.rateGeneration;
        state->begin = now;
    }
    if (interval_jiffies <= 0)
        return 1;
    if (now > state->begin + static_cast<uint64_t>(interval_jiffies)) {
        if (state->missed) {
            char notice[160];
            snprintf(notice, sizeof(notice), "<4>%s: %d callbacks suppressed\n", func,
                     state->missed);
            simk_log_text(notice);
        }
        state->begin = now;
        state->printed = 0;
        state->missed = 0;
    }
    if (burst > state->printed) {
        ++state->printed;
        return 1;
    }
    ++state->missed;
    ++k.suppressed;
    return 0;
}

int simk_printk_ratelimit(const char *func)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    return simk_ratelimit(&k.printkLimit, k.rateIntervalJiffies, k.rateBurst, func);
}

uint64_t simk_clock_ns(void)
{
    Guard guard(kernel().lock);
    return kernel().clockNs;
}

unsigned long simk_jiffies(void)
{
    return static_cast<unsigned long>(simk_clock_ns() / 10000000u);  // HZ = 100
}

void simk_delay_ns(uint64_t nanoseconds, int sleeping)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    k.clockNs += nanoseconds;
    k.platform->delay(nanoseconds, sleeping != 0);
}

void *simk_kmalloc(size_t size, int zeroed)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (simk_fault_due(SIMK_FAULT_KMALLOC))
        return nullptr;
    void *pointer = zeroed ? std::calloc(1, std::max<size_t>(size, 1))
                           : std::malloc(std::max<size_t>(size, 1));
    k.allocations.emplace_back(pointer, size);
    objectEvent("add", format("kmalloc %zu", size));
    return pointer;
}

void simk_kfree(const void *pointer)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (!pointer)
        return;
    auto it = std::find_if(k.allocations.begin(), k.allocations.end(),
                           [pointer](const auto &a) { return a.first == pointer; });
    if (it == k.allocations.end())
        oops(format("kfree of %p, which kmalloc did not return (or was freed)", pointer));
    objectEvent("remove", format("kmalloc %zu", it->second));
    k.allocations.erase(it);
    std::free(const_cast<void *>(pointer));
}

void *simk_object_alloc(size_t size)
{
    void *pointer = std::calloc(1, size);
    if (!pointer)
        std::abort();
    return pointer;
}

void simk_object_free(void *pointer)
{
    std::free(pointer);
}

unsigned long simk_copy_from_user(void *to, const void *from, unsigned long n)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    size_t missed = simk_fault_due(SIMK_FAULT_COPY_FROM_USER)
                        ? n
                        : k.userMemory->copyFrom(to, reinterpret_cast<uintptr_t>(from), n);
    if (missed)
        std::memset(static_cast<char *>(to) + (n - missed), 0, missed);
    return missed;
}

unsigned long simk_copy_to_user(void *to, const void *from, unsigned long n)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (simk_fault_due(SIMK_FAULT_COPY_TO_USER))
        return n;
    return k.userMemory->copyTo(reinterpret_cast<uintptr_t>(to), from, n);
}

int simk_claim_iomem(uint64_t start, uint64_t length, const char *name, void *resource)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (length == 0 || start + length - 1 < start)
        return -EINVAL;
    for (const IomemRegion &r : k.iomem) {
        if (start < r.start + r.length && r.start < start + length)
            return -EBUSY;
    }
    k.iomem.push_back({start, length, name ? name : "", resource});
    objectEvent("add", iomemText(k.iomem.back()));
    return 0;
}

void *simk_release_iomem(uint64_t start, uint64_t length)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto it = std::find_if(k.iomem.begin(), k.iomem.end(), [&](const IomemRegion &r) {
        return r.start == start && r.length == length;
    });
    if (it == k.iomem.end())
        return nullptr;
    void *resource = it->resource;
    objectEvent("remove", iomemText(*it));
    k.iomem.erase(it);
    return resource;
}

void *simk_ioremap(uint64_t phys, uint64_t size)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (simk_fault_due(SIMK_FAULT_IOREMAP) || size == 0)
        return nullptr;
    uint64_t offsetInPage = phys % cookiePage;
    uintptr_t cookie = k.nextCookie + offsetInPage;
    // A free page between mappings, so that running off the end of one is caught.
    uint64_t span = (offsetInPage + size + cookiePage - 1) / cookiePage * cookiePage;
    k.nextCookie += span + cookiePage;
    k.mappings.push_back({cookie, phys, size});
    objectEvent("add", mappingText(k.mappings.back()));
    return reinterpret_cast<void *>(cookie);
}

void simk_iounmap(const volatile void *cookie)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    uintptr_t address = reinterpret_cast<uintptr_t>(cookie);
    auto it = std::find_if(k.mappings.begin(), k.mappings.end(),
                           [address](const Mapping &m) { return m.cookie == address; });
    if (it == k.mappings.end()) {
        simk_log_text(format("<4>iounmap: bad address %016llx\n",
                             static_cast<unsigned long long>(address)).c_str());
        return;
    }
    objectEvent("remove", mappingText(*it));
    k.mappings.erase(it);
}

uint16_t simk_ioread16(const volatile void *address)
{
    Guard guard(kernel().lock);
    return kernel().platform->iomemRead16(physicalAddress(address, 2));
}

void simk_iowrite16(uint16_t value, volatile void *address)
{
    Guard guard(kernel().lock);
    kernel().platform->iomemWrite16(physicalAddress(address, 2), value);
}

uint32_t simk_ioread32(const volatile void *address)
{
    Guard guard(kernel().lock);
    uint64_t phys = physicalAddress(address, 4);
    uint32_t low = kernel().platform->iomemRead16(phys);
    uint32_t high = kernel().platform->iomemRead16(phys + 2);
    return low | (high << 16);
}

void simk_iowrite32(uint32_t value, volatile void *address)
{
    Guard guard(kernel().lock);
    uint64_t phys = physicalAddress(address, 4);
    kernel().platform->iomemWrite16(phys, static_cast<uint16_t>(value & 0xffff));
    kernel().platform->iomemWrite16(phys + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t simk_sys_read32(uint64_t phys)
{
    Guard guard(kernel().lock);
    return kernel().platform->sysRead32(phys);
}

void simk_sys_write32(uint64_t phys, uint32_t value)
{
    Guard guard(kernel().lock);
    kernel().platform->sysWrite32(phys, value);
}

int simk_pin_set_periph(unsigned pin, int periph, int pullup)
{
    Guard guard(kernel().lock);
    return kernel().platform->pinSetPeriph(pin, periph, pullup);
}

int simk_pin_set_gpio_output(unsigned pin, int value)
{
    Guard guard(kernel().lock);
    return kernel().platform->pinSetGpioOutput(pin, value);
}

int simk_pin_set_gpio_input(unsigned pin, int pullup)
{
    Guard guard(kernel().lock);
    return kernel().platform->pinSetGpioInput(pin, pullup);
}

int simk_pin_set_value(unsigned pin, int value)
{
    Guard guard(kernel().lock);
    return kernel().platform->pinSetValue(pin, value);
}

int simk_pin_get_value(unsigned pin)
{
    Guard guard(kernel().lock);
    return kernel().platform->pinGetValue(pin);
}

}  // extern "C"

// ---------------------------------------------------------------------------------------
// The host side.

namespace simk {

static_assert(static_cast<int>(Fault::Kmalloc) == SIMK_FAULT_KMALLOC &&
                  static_cast<int>(Fault::RequestMemRegion) == SIMK_FAULT_REQUEST_MEM_REGION &&
                  static_cast<int>(Fault::CopyToUser) == SIMK_FAULT_COPY_TO_USER,
              "simk::Fault and enum simk_fault list the calls in the same order");

void setPlatform(Platform *platform)
{
    Guard guard(kernel().lock);
    kernel().platform = platform ? platform : &kernel().nullPlatform;
}

void setUserMemory(UserMemory *memory)
{
    Guard guard(kernel().lock);
    kernel().userMemory = memory ? memory : &kernel().processMemory;
}

std::vector<std::string> logLines()
{
    Guard guard(kernel().lock);
    std::vector<std::string> lines = kernel().log;
    if (!kernel().openLine.empty())
        lines.push_back(kernel().openLine);
    return lines;
}

void clearLog()
{
    Guard guard(kernel().lock);
    kernel().log.clear();
    kernel().openLine.clear();
}

void setLogListener(std::function<void(const std::string &line)> listener)
{
    Guard guard(kernel().lock);
    kernel().logListener = std::move(listener);
}

void setRateLimit(int intervalMs, int burst)
{
    Guard guard(kernel().lock);
    kernel().rateIntervalJiffies = (intervalMs + 9) / 10;
    kernel().rateBurst = burst;
}

void resetRateLimit()
{
    Guard guard(kernel().lock);
    ++kernel().rateGeneration;
    kernel().suppressed = 0;
}

int suppressedLines()
{
    Guard guard(kernel().lock);
    return kernel().suppressed;
}

uint64_t now()
{
    return simk_clock_ns();
}

void advanceClock(uint64_t nanoseconds)
{
    Guard guard(kernel().lock);
    kernel().clockNs += nanoseconds;
}

void injectFault(Fault fault, int error, int after, int times)
{
    Guard guard(kernel().lock);
    kernel().faults.at(static_cast<size_t>(fault)) = {times != 0, error, after, times};
}

void clearFaults()
{
    Guard guard(kernel().lock);
    kernel().faults = {};
}

std::vector<std::string> kernelObjects()
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    std::vector<std::string> objects;
    for (const IomemRegion &r : k.iomem)
        objects.push_back(iomemText(r));
    for (const Mapping &m : k.mappings)
        objects.push_back(mappingText(m));
    for (const ChrdevRegion &c : k.chrdevs)
        objects.push_back(format("chrdev %u:%u-%u %s", c.major, c.baseminor,
                                 c.baseminor + c.count - 1, c.name.c_str()));
    for (const CdevEntry &c : k.cdevs)
        objects.push_back(format("cdev %u:%u+%u", c.first >> 20, c.first & 0xfffff, c.count));
    for (const ClassEntry &c : k.classes)
        objects.push_back("class " + c.name);
    for (const DeviceEntry &d : k.devices)
        objects.push_back(format("device %s %u:%u", d.name.c_str(), d.devt >> 20,
                                 d.devt & 0xfffff));
    for (const auto &[pointer, size] : k.allocations)
        objects.push_back(format("kmalloc %zu", size));
    return objects;
}

void setObjectListener(std::function<void(const std::string &event)> listener)
{
    Guard guard(kernel().lock);
    kernel().objectListener = std::move(listener);
}

void reset()
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    resetDevices(k);
    resetMemory(k);
    k.platform = &k.nullPlatform;
    k.userMemory = &k.processMemory;
    k.clockNs = 0;
    k.log.clear();
    k.openLine.clear();
    k.logListener = nullptr;
    k.objectListener = nullptr;
    k.rateIntervalJiffies = 500;
    k.rateBurst = 10;
    ++k.rateGeneration;
    k.suppressed = 0;
    k.faults = {};
}

}  // namespace simk
