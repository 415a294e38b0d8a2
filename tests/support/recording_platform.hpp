// SPDX-License-Identifier: MIT
// A board for the module tests on the kernel stand-in: a sparse bus window, the system
// registers and the pins, with every call written to one ordered trace, and the bits
// clocked out on a serial clock and data pin pair reassembled the way the receiving side
// reads them (data at each rising clock edge).
#pragma once

#include <simk/host.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class RecordingPlatform : public simk::Platform {
public:
    // Every call as one line: "rd16 30000104 abcd", "syswr fffff800 00000004",
    // "pin PB20 gpio out 0", "pin PC13 periph A pullup", "pin PD25 gpio in",
    // "pin PB2 = 1", "pin PB3 read", "delay 1000 busy" / "delay 10000000 sleep".
    std::vector<std::string> trace;
    std::map<uint64_t, uint16_t> bus;  // by physical address
    std::map<uint64_t, uint32_t> sys;
    uint64_t busyNs = 0;
    uint64_t sleptNs = 0;
    // Levels the other side drives on pins; any other pin reads back what was driven on it.
    std::map<unsigned, int> inputs;

    // The serial pair whose bits are reassembled; their level sets stay out of the trace
    // (they go to `bits`) unless `traceSerialLevels`.
    static constexpr unsigned noPin = ~0U;
    unsigned serialClock = noPin;
    unsigned serialData = noPin;
    bool traceSerialLevels = false;
    std::vector<int> bits;

    // "PB20" for kernel pin 84: pin base 32, 32 lines a port.
    static std::string pinName(unsigned pin);

    std::vector<uint8_t> bytes() const;  // `bits` taken eight at a time, first bit highest
    // The trace so far, and a fresh one from here on.
    std::vector<std::string> take();
    // Forgets the trace, the bits and the delays.
    void clearRecording();

    uint16_t iomemRead16(uint64_t phys) override;
    void iomemWrite16(uint64_t phys, uint16_t value) override;
    uint32_t sysRead32(uint64_t phys) override;
    void sysWrite32(uint64_t phys, uint32_t value) override;
    int pinSetPeriph(unsigned pin, int periph, int pullup) override;
    int pinSetGpioOutput(unsigned pin, int value) override;
    int pinSetGpioInput(unsigned pin, int pullup) override;
    int pinSetValue(unsigned pin, int value) override;
    int pinGetValue(unsigned pin) override;
    void delay(uint64_t nanoseconds, bool sleeping) override;

private:
    void record(const char *format, uint64_t address, unsigned value);
    void drive(unsigned pin, int level);
    std::map<unsigned, int> driven_;
};

}  // namespace testsupport
