// SPDX-License-Identifier: MIT
// The acquisition design: the FPGA logic the status service reports on. Eleven status
// and control registers; a trigger generator runs while the run bit is set, so the
// trigger rate, the timestamp buffer pointers and the serialiser pointer move on their
// own, and the high-voltage readback wanders a little like a real ADC reading.
#pragma once

#include "design.hpp"

#include <cstdint>

namespace board {

namespace acquisition {
constexpr uint32_t regCtrl = 0x00;           // bit 0: run
constexpr uint32_t regDthr = 0x04;           // discriminator threshold
constexpr uint32_t regPhvrb = 0x0A;          // high-voltage readback (read-only)
constexpr uint32_t regTstmp0Addr = 0x0C;     // timestamp buffer write pointers (read-only)
constexpr uint32_t regTstmp1Addr = 0x0E;
constexpr uint32_t regTstmp2Addr = 0x10;
constexpr uint32_t regTrgrtCtrl = 0x12;      // trigger generator rate, Hz
constexpr uint32_t regTrgrt = 0x14;          // measured trigger rate, Hz (read-only)
constexpr uint32_t regTrgCh = 0x16;          // trigger channel mask
constexpr uint32_t regSerdesPtrAddr = 0x28;  // serialiser write pointer (read-only)
constexpr uint32_t regSerdesAddr = 0x7E;     // serialiser buffer base (read-only)

constexpr uint16_t ctrlRun = 0x0001;
constexpr uint16_t powerOnDthr = 0x0200;
constexpr uint16_t powerOnTrgrtCtrl = 100;
constexpr uint16_t powerOnTrgCh = 0x000F;
constexpr uint16_t phvrbNominal = 1500;
constexpr uint16_t serdesBase = 0x4000;
constexpr uint16_t timestampBufferEntries = 1024;
constexpr uint16_t serdesWordsPerEvent = 9;
}  // namespace acquisition

class AcquisitionDesign : public PlainRegisters {
public:
    AcquisitionDesign();
    std::string name() const override { return "acquisition"; }
    uint16_t read16(uint32_t address) override;
    void write16(uint32_t address, uint16_t value) override;
    void advance(uint64_t nowNs) override;

    uint64_t triggers() const { return triggers_; }

private:
    bool running() { return PlainRegisters::read16(acquisition::regCtrl) & acquisition::ctrlRun; }

    bool started_ = false;
    uint64_t lastNs_ = 0;
    // The rate (Hz) integrated over nanoseconds, so a rate change bends the count
    // instead of rescaling it; the part short of a whole trigger carries over.
    uint64_t triggers_ = 0;
    uint64_t partialTrigger_ = 0;  // in trigger-nanoseconds, below 1e9
};

}  // namespace board
