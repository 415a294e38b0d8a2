// SPDX-License-Identifier: MIT
// The crate controller design: an SPI bridge in the FPGA whose bus reaches one device per
// crate slot. Each device's register 0 switches the slot's power channels, one bit a
// channel. Every other bus address is a plain register. The devices belong to the board
// (CrateSlots), not to the design: a fresh design starts with an idle bridge and finds
// the slots as the last one left them.
#pragma once

#include "crate_slots.hpp"
#include "design.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace board {

class CrateDesign : public PlainRegisters {
public:
    // Bridge registers in the bus window.
    static constexpr uint32_t kStatusReg = 0x0002;
    static constexpr uint32_t kCommandReg = 0x0004;
    static constexpr uint32_t kTxDataReg = 0x0006;
    static constexpr uint32_t kRxDataReg = 0x0008;
    static constexpr uint16_t kBusyBit = 0x0002;
    static constexpr uint16_t kWriteFlag = 0x8000;

    // The SPI bus selects slots with five bits; the crate has 21 slots, of which 1-9 and
    // 13-21 hold a device. An empty slot leaves the data line pulled up.
    static constexpr unsigned kSlots = CrateSlots::kSlots;
    static constexpr unsigned kRegisters = 256;
    static constexpr uint16_t kNoDevice = 0xFFFF;
    static constexpr uint64_t kDefaultTransferNs = 20000;

    static bool slotPopulated(unsigned slot);

    std::string name() const override { return "crate"; }
    uint16_t read16(uint32_t address) override;
    void write16(uint32_t address, uint16_t value) override;
    uint16_t peek16(uint32_t address) override;
    void poke16(uint32_t address, uint16_t value) override;
    void advance(uint64_t nowNs) override;
    void attached(Board &board) override;

    // How long one transfer keeps the bridge busy, in the board's time.
    void setTransferTime(uint64_t nanoseconds) { transferNs_ = nanoseconds; }
    // The next `polls` status reads report busy whatever the bridge does: a bridge that
    // hangs for a while, to see how software copes.
    void holdBusy(unsigned polls) { heldBusyPolls_ = polls; }
    unsigned heldBusyPolls() const { return heldBusyPolls_; }

    // The slot devices, seen from outside (not SPI transfers, not traced). An empty slot
    // reads 0xFFFF and keeps nothing.
    uint16_t slotRegister(unsigned slot, unsigned reg);
    void setSlotRegister(unsigned slot, unsigned reg, uint16_t value);
    // "slot 3 reg 0 0x0004" lines for every register a device holds that is not zero,
    // plus register 0 of every populated slot.
    std::string slotDump();

private:
    bool busy() const { return transferPending_ || heldBusyPolls_ > 0; }
    void startTransfer(uint16_t command);
    void finishTransfer();
    void finishDueTransfer();
    void catchUp();
    uint16_t deviceRegister(unsigned slot, unsigned reg) const;  // lets a transfer that is due finish before the slots are looked at

    CrateSlots ownSlots_;              // only until the design sits in a board
    CrateSlots *slots_ = &ownSlots_;
    uint16_t command_ = 0;
    uint16_t txData_ = 0;
    uint16_t shiftData_ = 0;  // the data word the running transfer sends
    uint16_t rxData_ = 0;
    bool transferPending_ = false;
    uint64_t transferDoneNs_ = 0;
    uint64_t transferNs_ = kDefaultTransferNs;
    uint64_t lastNowNs_ = 0;
    unsigned heldBusyPolls_ = 0;
};

}  // namespace board
