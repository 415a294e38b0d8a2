// A platform for the configuration module that writes down every pin call and delay in
// order, and reassembles the bits the module clocks out (DATA0 at each rising DCLK edge),
// the way the FPGA's configuration port reads them.
#pragma once

#include <simk/host.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace cfgbangtest {

constexpr unsigned pinNConfig = 156;   // PD28
constexpr unsigned pinNStatus = 153;   // PD25
constexpr unsigned pinDclk = 66;       // PB2
constexpr unsigned pinData0 = 65;      // PB1
constexpr unsigned pinConfDone = 67;   // PB3

class RecordingPlatform : public simk::Platform {
public:
    // Every call as one word list: "out 156 1", "in 153 nopull", "set 66 0", "get 153",
    // "periph ...", "delay 1000 busy" / "delay 10000000 sleep". Level sets on DCLK and
    // DATA0 are kept out of `calls` unless `recordClockCalls`, they go to `bits` instead.
    std::vector<std::string> calls;
    bool recordClockCalls = false;
    std::vector<int> bits;         // DATA0 at every rising DCLK edge
    uint64_t busyNs = 0;
    uint64_t sleptNs = 0;
    int nStatusLevel = 1;          // what the FPGA drives on nSTATUS
    int confDoneLevel = 0;         // what the FPGA drives on CONF_DONE

    std::vector<uint8_t> bytes() const;  // `bits` taken eight at a time, first bit highest
    void clearRecording();

    uint16_t iomemRead16(uint64_t) override { return 0xFFFF; }
    void iomemWrite16(uint64_t, uint16_t) override {}
    uint32_t sysRead32(uint64_t) override { return 0; }
    void sysWrite32(uint64_t, uint32_t) override {}
    int pinSetPeriph(unsigned pin, int periph, int pullup) override;
    int pinSetGpioOutput(unsigned pin, int value) override;
    int pinSetGpioInput(unsigned pin, int pullup) override;
    int pinSetValue(unsigned pin, int value) override;
    int pinGetValue(unsigned pin) override;
    void delay(uint64_t nanoseconds, bool sleeping) override;

private:
    void drive(unsigned pin, int level);
    int level_[256] = {};
};

}  // namespace cfgbangtest
