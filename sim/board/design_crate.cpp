// SPDX-License-Identifier: MIT
#include "design_crate.hpp"

#include "board.hpp"

#include <cstdio>

namespace board {

namespace {

// Formats a 16-bit value as "0x" and four lower-case hex digits, e.g. 4 gives "0x0004"; the six
// characters and the terminator fit in the 8-byte buffer.
std::string hex4(uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Builds the trace line for one finished transfer, e.g. a write of 4 to register 0 of populated
// slot 3 gives "spi slot=3 reg=0 write 0x0004".
std::string spiLine(unsigned slot, unsigned reg, bool write, uint16_t value, bool populated)
{
    return "spi slot=" + std::to_string(slot) + " reg=" + std::to_string(reg) +
           (write ? " write " : " read ") + hex4(value) + (populated ? "" : " (no device)");
}

}  // namespace

bool CrateDesign::slotPopulated(unsigned slot)
{
    // Slot 0, slots 10 to 12 and anything above 21 count as empty, which deviceRegister turns into
    // 0xFFFF.
    return (slot >= 1 && slot <= 9) || (slot >= 13 && slot <= 21);
}

uint16_t CrateDesign::read16(uint32_t address)
{
    switch (address) {
    case kStatusReg: {
        // Busy is taken before the held count drops, so holdBusy(2) makes the next two status
        // reads report busy and the third report only a running transfer.
        const uint16_t status = busy() ? kBusyBit : 0;
        if (heldBusyPolls_ > 0)
            --heldBusyPolls_;
        return status;
    }
    case kCommandReg:
        return command_;
    case kTxDataReg:
        return txData_;
    case kRxDataReg:
        return rxData_;
    default:
        return PlainRegisters::read16(address);
    }
}

void CrateDesign::write16(uint32_t address, uint16_t value)
{
    switch (address) {
    case kStatusReg:
        return;  // read-only
    case kCommandReg:
        return startTransfer(value);
    case kTxDataReg:
        txData_ = value;
        return;
    case kRxDataReg:
        return;  // read-only
    default:
        PlainRegisters::write16(address, value);
    }
}

uint16_t CrateDesign::peek16(uint32_t address)
{
    // Looking must not use up a held busy poll.
    if (address == kStatusReg)
        return busy() ? kBusyBit : 0;
    return read16(address);
}

void CrateDesign::poke16(uint32_t address, uint16_t value)
{
    // Presetting a bridge register sets it; it starts no transfer.
    switch (address) {
    case kCommandReg:
        command_ = value;
        return;
    case kTxDataReg:
        txData_ = value;
        return;
    case kRxDataReg:
        rxData_ = value;
        return;
    default:
        write16(address, value);
    }
}

void CrateDesign::advance(uint64_t nowNs)
{
    // Only advance moves the bridge's clock; startTransfer measures the due time from it and
    // finishDueTransfer compares against it.
    lastNowNs_ = nowNs;
    finishDueTransfer();
}

void CrateDesign::attached(Board &board)
{
    Design::attached(board);
    // From here on the devices are the board's and outlast this design; ownSlots_ serves only
    // before attachment.
    slots_ = &board.crateSlots();
}

void CrateDesign::startTransfer(uint16_t command)
{
    if (transferPending_) {
        // The bridge's shift register is in use: the command is dropped, as the logic
        // does. Software that waits for the busy bit never gets here.
        if (board_)
            board_->trace("spi command " + hex4(command) + " dropped (busy)");
        return;
    }
    command_ = command;
    // The data word is latched at start, so a TxData write during the transfer affects the next
    // transfer, not this one.
    shiftData_ = txData_;
    transferPending_ = true;
    // The due time counts from the last advance: with lastNowNs_ at 1000 and the default 20000,
    // advance(21000) or later finishes it.
    transferDoneNs_ = lastNowNs_ + transferNs_;
    finishDueTransfer();  // a transfer time of 0 completes at once
}

void CrateDesign::finishDueTransfer()
{
    if (transferPending_ && lastNowNs_ >= transferDoneNs_)
        finishTransfer();
}

void CrateDesign::finishTransfer()
{
    transferPending_ = false;
    // Example: command 0x8305 is a write to slot 3, register 5; bits 13 and 14 play no part.
    const unsigned slot = (command_ >> 8) & 0x1F;
    const unsigned reg = command_ & 0xFF;
    const bool write = (command_ & kWriteFlag) != 0;
    const bool populated = slotPopulated(slot);

    // Full duplex: while the word goes out, the device shifts out what the register held.
    rxData_ = deviceRegister(slot, reg);
    if (write && populated)
        slots_->registers[slot][reg] = shiftData_;
    if (board_)
        board_->trace(spiLine(slot, reg, write, write ? shiftData_ : rxData_, populated));
}

void CrateDesign::catchUp()
{
    if (board_)
        advance(board_->now());
}

uint16_t CrateDesign::slotRegister(unsigned slot, unsigned reg)
{
    catchUp();
    return deviceRegister(slot, reg);
}

uint16_t CrateDesign::deviceRegister(unsigned slot, unsigned reg) const
{
    if (slot >= kSlots || !slotPopulated(slot) || reg >= kRegisters)
        return kNoDevice;
    const auto &registers = slots_->registers[slot];
    const auto it = registers.find(reg);
    return it == registers.end() ? 0 : it->second;
}

void CrateDesign::setSlotRegister(unsigned slot, unsigned reg, uint16_t value)
{
    // Lets a due transfer land first, so that it cannot afterwards overwrite the value set here
    // with an older word.
    catchUp();
    if (slot >= kSlots || !slotPopulated(slot) || reg >= kRegisters)
        return;
    slots_->registers[slot][reg] = value;
}

std::string CrateDesign::slotDump()
{
    catchUp();
    std::string out;
    char line[64];
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        if (!slotPopulated(slot))
            continue;
        // A copy, so adding register 0 for the listing leaves the device's map untouched;
        // try_emplace keeps a stored register 0, and the ordered map lists registers in rising
        // order.
        auto registers = slots_->registers[slot];
        registers.try_emplace(0, 0);
        for (const auto &[reg, value] : registers) {
            if (reg != 0 && value == 0)
                continue;
            std::snprintf(line, sizeof line, "slot %u reg %u 0x%04x\n", slot, reg, value);
            out += line;
        }
    }
    return out;
}

}  // namespace board
