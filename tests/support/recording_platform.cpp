// SPDX-License-Identifier: MIT
#include "recording_platform.hpp"

#include <cstdio>

namespace testsupport {

// Worked example: pin 109 gives (109 - 32) / 32 = 2, so port letter 'C', and (109 - 32) % 32 = 13,
// so "PC13".
std::string RecordingPlatform::pinName(unsigned pin)
{
    return std::string("P") + static_cast<char>('A' + (pin - 32) / 32) + std::to_string((pin - 32) % 32);
}

std::vector<uint8_t> RecordingPlatform::bytes() const
{
    std::vector<uint8_t> out;
    // Only whole groups of eight become bytes; a trailing group of fewer bits is left out, so 11
    // recorded bits give one byte.
    for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) {
        uint8_t byte = 0;
        for (std::size_t b = 0; b < 8; ++b)
            byte = static_cast<uint8_t>(byte << 1 | bits[i + b]);
        out.push_back(byte);
    }
    return out;
}

std::vector<std::string> RecordingPlatform::take()
{
    std::vector<std::string> taken;
    // Swapping hands back the contents and leaves `trace` empty, so the next call starts a fresh
    // trace without copying.
    taken.swap(trace);
    return taken;
}

void RecordingPlatform::clearRecording()
{
    // Only the recording is reset; `bus`, `sys`, `inputs` and the driven pin levels keep the
    // board's state.
    trace.clear();
    bits.clear();
    busyNs = 0;
    sleptNs = 0;
}

uint16_t RecordingPlatform::iomemRead16(uint64_t phys)
{
    // An address never written reads as 0, and the count check keeps the read from inserting an
    // entry into `bus`.
    const uint16_t value = bus.count(phys) ? bus[phys] : 0;
    record("rd16 %08llx %04x", phys, value);
    return value;
}

void RecordingPlatform::iomemWrite16(uint64_t phys, uint16_t value)
{
    bus[phys] = value;
    record("wr16 %08llx %04x", phys, value);
}

uint32_t RecordingPlatform::sysRead32(uint64_t phys)
{
    const uint32_t value = sys.count(phys) ? sys[phys] : 0;
    record("sysrd %08llx %08x", phys, value);
    return value;
}

void RecordingPlatform::sysWrite32(uint64_t phys, uint32_t value)
{
    sys[phys] = value;
    record("syswr %08llx %08x", phys, value);
}

int RecordingPlatform::pinSetPeriph(unsigned pin, int periph, int pullup)
{
    // A nonzero `periph` is traced as "B", zero as "A".
    trace.push_back("pin " + pinName(pin) + " periph " + (periph ? "B" : "A") + (pullup ? " pullup" : ""));
    return 0;
}

int RecordingPlatform::pinSetGpioOutput(unsigned pin, int value)
{
    trace.push_back("pin " + pinName(pin) + " gpio out " + std::to_string(value));
    // Setting a pin as output also drives its level, so it counts for clock-edge detection and
    // later reads.
    drive(pin, value ? 1 : 0);
    return 0;
}

int RecordingPlatform::pinSetGpioInput(unsigned pin, int pullup)
{
    trace.push_back("pin " + pinName(pin) + " gpio in" + (pullup ? " pullup" : ""));
    return 0;
}

int RecordingPlatform::pinSetValue(unsigned pin, int value)
{
    // Level changes on the serial pair stay out of the trace unless `traceSerialLevels`, but are
    // still driven below so their bits are collected.
    if (traceSerialLevels || (pin != serialClock && pin != serialData))
        trace.push_back("pin " + pinName(pin) + " = " + std::to_string(value));
    drive(pin, value ? 1 : 0);
    return 0;
}

int RecordingPlatform::pinGetValue(unsigned pin)
{
    trace.push_back("pin " + pinName(pin) + " read");
    // A level the other side drives in `inputs` wins over whatever was driven on the pin; a pin
    // neither driven nor in `inputs` reads 0.
    if (const auto input = inputs.find(pin); input != inputs.end())
        return input->second;
    const auto level = driven_.find(pin);
    return level == driven_.end() ? 0 : level->second;
}

void RecordingPlatform::delay(uint64_t nanoseconds, bool sleeping)
{
    trace.push_back("delay " + std::to_string(nanoseconds) + (sleeping ? " sleep" : " busy"));
    (sleeping ? sleptNs : busyNs) += nanoseconds;
}

void RecordingPlatform::record(const char *format, uint64_t address, unsigned value)
{
    char line[64];
    // The address is widened to unsigned long long to match the %llx in the formats; output longer
    // than 63 characters is cut short.
    std::snprintf(line, sizeof line, format, static_cast<unsigned long long>(address), value);
    trace.push_back(line);
}

void RecordingPlatform::drive(unsigned pin, int level)
{
    // A bit is taken only on a 0 to 1 change of the clock, using the data level driven before this
    // call; operator[] makes a never-driven clock or data pin count as 0, so the first high clock
    // level is a rising edge.
    if (pin == serialClock && level == 1 && driven_[serialClock] == 0)
        bits.push_back(driven_[serialData]);
    // Stored after the edge check, so that check still sees the previous clock level.
    driven_[pin] = level;
}

}  // namespace testsupport
