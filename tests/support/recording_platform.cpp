#include "recording_platform.hpp"

namespace cfgbangtest {

std::vector<uint8_t> RecordingPlatform::bytes() const
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) {
        uint8_t byte = 0;
        for (std::size_t b = 0; b < 8; ++b)
            byte = static_cast<uint8_t>(byte << 1 | bits[i + b]);
        out.push_back(byte);
    }
    return out;
}

void RecordingPlatform::clearRecording()
{
    calls.clear();
    bits.clear();
    busyNs = 0;
    sleptNs = 0;
}

int RecordingPlatform::pinSetPeriph(unsigned pin, int periph, int pullup)
{
    calls.push_back("periph " + std::to_string(pin) + " " + std::to_string(periph) + " " + std::to_string(pullup));
    return 0;
}

int RecordingPlatform::pinSetGpioOutput(unsigned pin, int value)
{
    calls.push_back("out " + std::to_string(pin) + " " + std::to_string(value));
    drive(pin, value ? 1 : 0);
    return 0;
}

int RecordingPlatform::pinSetGpioInput(unsigned pin, int pullup)
{
    calls.push_back("in " + std::to_string(pin) + (pullup ? " pullup" : " nopull"));
    return 0;
}

int RecordingPlatform::pinSetValue(unsigned pin, int value)
{
    if (recordClockCalls || (pin != pinDclk && pin != pinData0))
        calls.push_back("set " + std::to_string(pin) + " " + std::to_string(value));
    drive(pin, value ? 1 : 0);
    return 0;
}

int RecordingPlatform::pinGetValue(unsigned pin)
{
    calls.push_back("get " + std::to_string(pin));
    if (pin == pinNStatus)
        return nStatusLevel;
    return pin == pinConfDone ? confDoneLevel : level_[pin % 256];
}

void RecordingPlatform::delay(uint64_t nanoseconds, bool sleeping)
{
    calls.push_back("delay " + std::to_string(nanoseconds) + (sleeping ? " sleep" : " busy"));
    (sleeping ? sleptNs : busyNs) += nanoseconds;
}

void RecordingPlatform::drive(unsigned pin, int level)
{
    if (pin == pinDclk && level == 1 && level_[pinDclk] == 0)
        bits.push_back(level_[pinData0]);
    level_[pin % 256] = level;
}

}  // namespace cfgbangtest
