// SPDX-License-Identifier: MIT
#include "design_acquisition.hpp"

namespace board {

using namespace acquisition;

AcquisitionDesign::AcquisitionDesign()
{
    // Powers up running, at 100 Hz on channel mask 0xF, with a threshold of 0x200.
    PlainRegisters::write16(regCtrl, ctrlRun);
    PlainRegisters::write16(regDthr, powerOnDthr);
    PlainRegisters::write16(regTrgrtCtrl, powerOnTrgrtCtrl);
    PlainRegisters::write16(regTrgCh, powerOnTrgCh);
}

void AcquisitionDesign::advance(uint64_t nowNs)
{
    // The first call only records the time, and time that does not move forward adds nothing. At
    // 100 Hz, 25 ms adds 2.5e9 trigger-nanoseconds: 2 triggers are counted and 0.5e9 carries over.
    if (started_ && nowNs > lastNs_ && running()) {
        partialTrigger_ += (nowNs - lastNs_) * PlainRegisters::read16(regTrgrtCtrl);
        triggers_ += partialTrigger_ / 1'000'000'000;
        partialTrigger_ %= 1'000'000'000;
    }
    started_ = true;
    lastNs_ = nowNs;
}

uint16_t AcquisitionDesign::read16(uint32_t address)
{
    const uint64_t count = triggers();
    switch (address) {
    case regPhvrb:
        // A reading that moves by a count or two every 100 ms.
        return static_cast<uint16_t>(phvrbNominal - 2 + (lastNs_ / 100'000'000) % 5);
    case regTstmp0Addr:
    case regTstmp1Addr:
    case regTstmp2Addr: {
        // Register 0x0C maps to buffer 1, 0x0E to 2 and 0x10 to 3. With 1030 triggers, buffer 2
        // reads 0x2000 + (1030 % 1024) * 4 = 0x2018.
        const uint32_t buffer = (address - regTstmp0Addr) / 2 + 1;
        return static_cast<uint16_t>(buffer * 0x1000 + count % timestampBufferEntries * 4);
    }
    case regTrgrt:
        // Reports the configured rate while running, and 0 when stopped.
        return running() ? PlainRegisters::read16(regTrgrtCtrl) : 0;
    case regSerdesPtrAddr:
        return static_cast<uint16_t>(serdesBase + count * serdesWordsPerEvent);
    case regSerdesAddr:
        return serdesBase;
    default:
        return PlainRegisters::read16(address);
    }
}

void AcquisitionDesign::write16(uint32_t address, uint16_t value)
{
    switch (address) {
    case regPhvrb:
    case regTstmp0Addr:
    case regTstmp1Addr:
    case regTstmp2Addr:
    case regTrgrt:
    case regSerdesPtrAddr:
    case regSerdesAddr:
        return;  // status registers: the logic drives them
    default:
        PlainRegisters::write16(address, value);
    }
}

}  // namespace board
