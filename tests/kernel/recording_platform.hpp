// A board for the module tests: a sparse bus window, the system registers and the pins,
// with every access written to one ordered trace.
#pragma once

#include "simk/host.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Each hook updates a map or a counter and, except for delay, appends one line to trace; no access
// ever fails, and every pin call returns 0.
class RecordingPlatform : public simk::Platform {
public:
    // 16-bit words of the bus window, keyed by physical address; entries set before a run give
    // reads their values, and writes land here too.
    std::map<uint64_t, uint16_t> bus;  // by physical address
    std::map<uint64_t, uint32_t> sys;
    std::vector<std::string> trace;
    // Delay totals in nanoseconds, split by the sleeping flag; delays add no line to trace.
    uint64_t busyNs = 0;
    uint64_t sleptNs = 0;

    // "PB20" for kernel pin 84: pin base 32, 32 lines a port.
    static std::string pinName(unsigned pin)
    {
        return std::string("P") + static_cast<char>('A' + (pin - 32) / 32) +
               std::to_string((pin - 32) % 32);
    }

    uint16_t iomemRead16(uint64_t phys) override
    {
        // count comes before operator[], so an address never written reads 0 without adding a key
        // to bus.
        uint16_t value = bus.count(phys) ? bus[phys] : 0;
        // Lines read like "rd16 00001000 1234": the address is padded to eight hex digits and the
        // value to four.
        record("rd16 %08llx %04x", phys, value);
        return value;
    }
    void iomemWrite16(uint64_t phys, uint16_t value) override
    {
        bus[phys] = value;
        record("wr16 %08llx %04x", phys, value);
    }
    uint32_t sysRead32(uint64_t phys) override
    {
        uint32_t value = sys.count(phys) ? sys[phys] : 0;
        record("sysrd %08llx %08x", phys, value);
        return value;
    }
    void sysWrite32(uint64_t phys, uint32_t value) override
    {
        sys[phys] = value;
        record("syswr %08llx %08x", phys, value);
    }
    int pinSetPeriph(unsigned pin, int periph, int pullup) override
    {
        // Any nonzero periph is shown as peripheral B and zero as A; pins are logged by port name,
        // not by number.
        trace.push_back("pin " + pinName(pin) + " periph " + (periph ? "B" : "A") +
                        (pullup ? " pullup" : ""));
        return 0;
    }
    int pinSetGpioOutput(unsigned pin, int value) override
    {
        trace.push_back("pin " + pinName(pin) + " gpio out " + std::to_string(value));
        return 0;
    }
    int pinSetGpioInput(unsigned pin, int pullup) override
    {
        trace.push_back("pin " + pinName(pin) + " gpio in" + (pullup ? " pullup" : ""));
        return 0;
    }
    int pinSetValue(unsigned pin, int value) override
    {
        trace.push_back("pin " + pinName(pin) + " = " + std::to_string(value));
        return 0;
    }
    int pinGetValue(unsigned pin) override
    {
        trace.push_back("pin " + pinName(pin) + " read");
        // Every input pin reads low, and the read is only logged.
        return 0;
    }
    void delay(uint64_t nanoseconds, bool sleeping) override
    {
        (sleeping ? sleptNs : busyNs) += nanoseconds;
    }

    // The trace so far, and a fresh one from here on.
    std::vector<std::string> take()
    {
        std::vector<std::string> taken;
        // swap hands back the lines so far and leaves trace empty for the next step's checks.
        taken.swap(trace);
        return taken;
    }

private:
    // Both arguments are cast to the types that %llx and %x expect, so one template serves the 16-
    // and 32-bit accessors.
    template <typename A, typename B>
    void record(const char *fmt, A a, B b)
    {
        // The longest line, "sysrd " with a 16-digit address and an 8-digit value, is 31
        // characters; snprintf cuts anything longer.
        char line[64];
        std::snprintf(line, sizeof(line), fmt, static_cast<unsigned long long>(a),
                      static_cast<unsigned>(b));
        trace.push_back(line);
    }
};
