// SPDX-License-Identifier: MIT
// The stand-in kernel's core: its one state, the clock and delays, fault injection, the way
// to the board's system registers and pins, and reset(). The other subsystems have a file
// each (printk, memory, iomem, devices; kernel_objects for the host's view of them all).
#include "kernel_state.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace simk::detail {

// One state for the whole process, built on first use, which reset() clears instead of replacing.
Kernel &kernel()
{
    static Kernel instance;
    return instance;
}

// Output longer than 511 characters is cut.
std::string format(const char *fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

// The line is logged and printed before abort, so it is the last thing the run records. Callers
// rely on this never returning.
void oops(const std::string &what)
{
    std::string line = "<1>BUG: " + what;
    kernel().log.push_back(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::abort();
}

}  // namespace simk::detail

using namespace simk::detail;

extern "C" {

// Calls are let through while after is above zero. Then each call fails, and the plan disarms when
// times reaches zero. With after 2 and times 1, calls one and two pass, call three fails and the
// plan disarms. A negative times is never counted down, so the plan fails every call from then on.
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

uint64_t simk_clock_ns(void)
{
    Guard guard(kernel().lock);
    return kernel().clockNs;
}

unsigned long simk_jiffies(void)
{
    // Ten milliseconds per jiffy: 25,000,000 ns gives 2.
    return static_cast<unsigned long>(simk_clock_ns() / 10000000u);  // HZ = 100
}

void simk_delay_ns(uint64_t nanoseconds, int sleeping)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    // The clock moves before the platform hears of the delay, so the platform sees the new time.
    k.clockNs += nanoseconds;
    k.platform->delay(nanoseconds, sleeping != 0);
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

namespace simk {

// Checks three entries, so that injectFault's cast indexes the same plan that simk_fault_due
// reads.
static_assert(static_cast<int>(Fault::Kmalloc) == SIMK_FAULT_KMALLOC &&
                  static_cast<int>(Fault::RequestMemRegion) == SIMK_FAULT_REQUEST_MEM_REGION &&
                  static_cast<int>(Fault::CopyToUser) == SIMK_FAULT_COPY_TO_USER,
              "simk::Fault and enum simk_fault list the calls in the same order");

void setPlatform(Platform *platform)
{
    Guard guard(kernel().lock);
    // A null platform selects the built-in nullPlatform instead of storing null.
    kernel().platform = platform ? platform : &kernel().nullPlatform;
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

// A times of 0 stores a disarmed plan, which is one way to clear a single fault.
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

void reset()
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    // Devices are reset first, discarding open files before the memory and I/O regions they may
    // use are cleared.
    resetDevices(k);
    resetMemory(k);
    resetIomem(k);
    k.platform = &k.nullPlatform;
    k.userMemory = &k.processMemory;
    k.clockNs = 0;
    k.log.clear();
    k.openLine.clear();
    k.logListener = nullptr;
    k.objectListener = nullptr;
    k.rateIntervalJiffies = 500;
    k.rateBurst = 10;
    // Incremented rather than zeroed, so it differs from every value it held before the reset.
    ++k.rateGeneration;
    k.suppressed = 0;
    k.faults = {};
}

}  // namespace simk
