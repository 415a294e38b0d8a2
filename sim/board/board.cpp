// SPDX-License-Identifier: MIT
#include "board.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <thread>

namespace board {

namespace {

// The AT91SAM9G45 SMC's reset values of a chip select's registers.
constexpr std::array<uint32_t, 4> kSmcResetValues = {0x01010101, 0x01010101, 0x00030003, 0x10001003};
// Indexed by the register number decoded from an SMC address, in the same order as
// Board::SmcRegister.
constexpr const char *kSmcRegisterNames[] = {"setup", "pulse", "cycle", "mode"};
// Each chip select has four 32-bit registers, 0x10 bytes, so the eight of them span 0xFFFFE800 to
// 0xFFFFE87F.
constexpr uint64_t kSmcBlockSize = 0x10 * kSmcChipSelects;

// Formats into a 128-byte buffer: snprintf cuts longer output to 127 characters.
std::string format(const char *fmt, auto... args)
{
    char line[128];
    std::snprintf(line, sizeof line, fmt, args...);
    return line;
}

}  // namespace

std::string pinName(unsigned pin)
{
    if (!Board::validPin(pin))
        return format("pin %u", pin);
    // Pin 84: index 52, port 52 / 32 = 1 ('B'), bit 52 % 32 = 20, giving "PB20".
    const unsigned index = pin - kPinBase;
    return format("P%c%u", 'A' + static_cast<int>(index / kPinsPerPort), index % kPinsPerPort);
}

namespace {

// A full block: big enough that a snapshot holds few pieces, small enough that the copy
// of the block still growing costs little per snapshot.
constexpr std::size_t kTraceBlock = 16 * 1024;

}  // namespace

// The line goes into the open block with its newline. The block is sealed once it reaches
// kTraceBlock, so a block can exceed that size by its last line. trim then enforces the capacity,
// and only after that does the listener get the line, without the newline.
void Trace::add(const std::string &line)
{
    open_ += line;
    open_ += '\n';
    ++openLines_;
    if (open_.size() >= kTraceBlock)
        seal();
    trim();
    if (listener_)
        listener_(line);
}

// Moves the open text into a shared immutable string that snapshots can share without copying. The
// explicit clear is needed because a moved-from string has an unspecified state.
void Trace::seal()
{
    sealedBytes_ += open_.size();
    blocks_.push_back({std::make_shared<const std::string>(std::move(open_)), openLines_});
    open_.clear();
    openLines_ = 0;
}

// The oldest blocks go whole: the kept text may fall short of the capacity by a block.
void Trace::trim()
{
    // Whole sealed blocks go, oldest first, until the total fits. Their line counts feed the
    // "dropped" header.
    while (!blocks_.empty() && sealedBytes_ + open_.size() > capacity_) {
        sealedBytes_ -= blocks_.front().text->size();
        dropped_ += blocks_.front().lines;
        blocks_.pop_front();
    }
    // Only when no sealed block is left and the open block alone is over capacity (a capacity
    // below one block) is the open text dropped too.
    if (blocks_.empty() && open_.size() > capacity_) {
        dropped_ += openLines_;
        open_.clear();
        openLines_ = 0;
    }
}

// Resets the dropped count as well, so text() loses its header until lines are dropped again.
void Trace::clear()
{
    blocks_.clear();
    sealedBytes_ = 0;
    open_.clear();
    openLines_ = 0;
    dropped_ = 0;
}

void Trace::setCapacity(std::size_t bytes)
{
    capacity_ = bytes;
    // Shrinking the capacity drops the excess at once, not at the next add.
    trim();
}

std::vector<Trace::Piece> Trace::snapshot() const
{
    std::vector<Piece> pieces;
    // The header and the open block are fresh copies, since the open block keeps changing; sealed
    // blocks are only referenced.
    if (dropped_)
        pieces.push_back(std::make_shared<const std::string>(std::to_string(dropped_) + " trace lines dropped\n"));
    for (const Block &block : blocks_)
        pieces.push_back(block.text);
    if (!open_.empty())
        pieces.push_back(std::make_shared<const std::string>(open_));
    return pieces;
}

std::string Trace::text() const
{
    std::string out;
    for (const Piece &piece : snapshot())
        out += *piece;
    return out;
}

std::vector<std::string> Trace::lines() const
{
    const std::string all = text();
    std::vector<std::string> out;
    std::size_t start = 0;
    // Every piece (header, blocks and open text) ends in '\n', so find always finds one and start
    // lands just past it. The header comes out as the first line.
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

Board::Board() : poweredUp_(std::chrono::steady_clock::now())
{
    // Each chip select starts at the SMC's reset values, and -1 in drivenInput_ means no fixed
    // level. makeDesign yields nullptr for an unknown name, which would leave the FPGA
    // unconfigured.
    for (auto &cs : smc_)
        cs = kSmcResetValues;
    drivenInput_.fill(-1);
    setDesign(makeDesign(defaultDesignName()));
}

// --- FPGA ----------------------------------------------------------------------------

void Board::setDesign(std::unique_ptr<Design> design)
{
    // The previous design is destroyed here. Only a non-null design is told which board it sits
    // in.
    design_ = std::move(design);
    if (design_)
        design_->attached(*this);
}

uint16_t Board::busRead16(uint32_t address)
{
    uint16_t value = kUnconfiguredValue;
    if (design_) {
        // The design catches up to the current time before answering, so time-driven registers are
        // current. The read is traced after the cycle so the line carries the value.
        design_->advance(now());
        value = design_->read16(address);
    }
    trace_.add(format("rd 0x%08" PRIx32 " 0x%04x", address, value));
    return value;
}

void Board::busWrite16(uint32_t address, uint16_t value)
{
    // Traced before the design handles the write, so the write line precedes anything the design
    // traces in response.
    trace_.add(format("wr 0x%08" PRIx32 " 0x%04x", address, value));
    if (design_) {
        design_->advance(now());
        design_->write16(address, value);
    }
}

uint16_t Board::peek16(uint32_t address)
{
    if (!design_)
        return kUnconfiguredValue;
    // Inspection still advances the design's time, but it leaves no trace line.
    design_->advance(now());
    return design_->peek16(address);
}

void Board::poke16(uint32_t address, uint16_t value)
{
    if (!design_)
        return;
    design_->advance(now());
    design_->poke16(address, value);
}

uint16_t Board::iomemRead16(uint64_t phys)
{
    // The bus address is the offset into the window: phys 0x30000010 becomes bus address 0x10.
    if (inWindow(phys))
        return busRead16(static_cast<uint32_t>(phys - kWindowBase));
    // Nothing else is wired up: an open bus reads all ones.
    trace_.add(format("iomem rd 0x%08" PRIx64 " 0xffff (nothing there)", phys));
    return 0xFFFF;
}

void Board::iomemWrite16(uint64_t phys, uint16_t value)
{
    if (inWindow(phys))
        return busWrite16(static_cast<uint32_t>(phys - kWindowBase), value);
    trace_.add(format("iomem wr 0x%08" PRIx64 " 0x%04x (nothing there)", phys, value));
}

// --- SMC and the other system peripherals --------------------------------------------

uint32_t Board::sysRead32(uint64_t phys)
{
    // Only aligned words inside the SMC block are decoded. For example, 0xFFFFE818 gives offset
    // 0x18, so cs 1 and register (0x18 % 0x10) / 4 = 2, the cycle register. Unaligned addresses
    // fall through to otherSys_.
    if (phys >= kSmcBase && phys < kSmcBase + kSmcBlockSize && phys % 4 == 0) {
        const unsigned cs = static_cast<unsigned>((phys - kSmcBase) / 0x10);
        const unsigned reg = static_cast<unsigned>((phys - kSmcBase) % 0x10 / 4);
        trace_.add(format("smc cs%u %s read 0x%08" PRIx32, cs, kSmcRegisterNames[reg], smc_[cs][reg]));
        return smc_[cs][reg];
    }
    // Any other system register reads back its last written value, or 0 if it was never written.
    const auto it = otherSys_.find(phys);
    const uint32_t value = it == otherSys_.end() ? 0 : it->second;
    trace_.add(format("sys rd 0x%08" PRIx64 " 0x%08" PRIx32, phys, value));
    return value;
}

void Board::sysWrite32(uint64_t phys, uint32_t value)
{
    if (phys >= kSmcBase && phys < kSmcBase + kSmcBlockSize && phys % 4 == 0) {
        const unsigned cs = static_cast<unsigned>((phys - kSmcBase) / 0x10);
        const unsigned reg = static_cast<unsigned>((phys - kSmcBase) % 0x10 / 4);
        smc_[cs][reg] = value;
        trace_.add(format("smc cs%u %s 0x%08" PRIx32, cs, kSmcRegisterNames[reg], value));
        return;
    }
    otherSys_[phys] = value;
    trace_.add(format("sys wr 0x%08" PRIx64 " 0x%08" PRIx32, phys, value));
}

uint32_t Board::smcRegister(unsigned chipSelect, SmcRegister reg) const
{
    // at() throws std::out_of_range for a chip select of 8 or more.
    return smc_.at(chipSelect).at(reg);
}

// --- PIO -----------------------------------------------------------------------------

PinState Board::pinState(unsigned pin) const
{
    // An invalid pin yields a default PinState: a GPIO input with pull-up, at level 0.
    return validPin(pin) ? pins_[pinIndex(pin)] : PinState{};
}

void Board::attachPinDevice(PinDevice *device)
{
    // Attaching a device twice makes it hear every change twice, while detach removes all of its
    // copies.
    pinDevices_.push_back(device);
}

void Board::detachPinDevice(PinDevice *device)
{
    std::erase(pinDevices_, device);
}

void Board::driveInput(unsigned pin, int level)
{
    // Any negative level means "not driven", and any other nonzero level is stored as 1.
    if (validPin(pin))
        drivenInput_[pinIndex(pin)] = level < 0 ? -1 : (level ? 1 : 0);
}

void Board::setPinLevelsQuiet(unsigned pin, bool quiet)
{
    if (validPin(pin))
        quietPins_[pinIndex(pin)] = quiet;
}

// Callers must have checked the pin. The level is always recorded, even for a non-output, but
// devices hear of it only when notify is set.
void Board::setOutputLevel(unsigned pin, int level, bool notify)
{
    PinState &state = pins_[pinIndex(pin)];
    state.level = level;
    if (notify)
        for (PinDevice *device : pinDevices_)
            device->outputChanged(pin, level);
}

int Board::pinSetPeriph(unsigned pin, int periph, int pullup)
{
    // periph 0 selects function A and 1 selects B; any other value is rejected with -EINVAL and
    // leaves the pin unchanged.
    if (!validPin(pin) || (periph != 0 && periph != 1))
        return -EINVAL;
    PinState &state = pins_[pinIndex(pin)];
    state.function = periph ? PinFunction::PeriphB : PinFunction::PeriphA;
    state.output = false;
    state.pullup = pullup != 0;
    trace_.add("pin " + pinName(pin) + (periph ? " periph B" : " periph A") + (pullup ? " pullup" : ""));
    return 0;
}

int Board::pinSetGpioOutput(unsigned pin, int value)
{
    if (!validPin(pin))
        return -EINVAL;
    PinState &state = pins_[pinIndex(pin)];
    const int level = value ? 1 : 0;
    // Devices are skipped only when the pin already was a GPIO output at this level. Turning an
    // input into an output notifies them even if the stored level matches.
    const bool changed = !(state.function == PinFunction::Gpio && state.output && state.level == level);
    state.function = PinFunction::Gpio;
    state.output = true;
    state.pullup = false;
    trace_.add("pin " + pinName(pin) + " gpio out " + std::to_string(level));
    setOutputLevel(pin, level, changed);
    return 0;
}

int Board::pinSetGpioInput(unsigned pin, int pullup)
{
    if (!validPin(pin))
        return -EINVAL;
    PinState &state = pins_[pinIndex(pin)];
    state.function = PinFunction::Gpio;
    state.output = false;
    state.pullup = pullup != 0;
    trace_.add("pin " + pinName(pin) + " gpio in" + (pullup ? " pullup" : ""));
    return 0;
}

int Board::pinSetValue(unsigned pin, int value)
{
    if (!validPin(pin))
        return -EINVAL;
    const PinState &state = pins_[pinIndex(pin)];
    const int level = value ? 1 : 0;
    // The output data register takes the level in any case; the line only follows it
    // while the pin is a GPIO output.
    const bool driving = state.function == PinFunction::Gpio && state.output;
    const bool changed = driving && state.level != level;
    // Quiet pins only skip the trace line; devices are still notified.
    if (!quietPins_[pinIndex(pin)])
        trace_.add("pin " + pinName(pin) + " set " + std::to_string(level));
    setOutputLevel(pin, level, changed);
    return 0;
}

int Board::pinGetValue(unsigned pin)
{
    if (!validPin(pin))
        return -EINVAL;
    const PinState &state = pins_[pinIndex(pin)];
    int level;
    // An output reads its own level. Otherwise the first source that drives the pin wins: a fixed
    // level from driveInput, then the attached devices in attach order, then the pull-up.
    // Peripheral pins take this path too.
    if (state.function == PinFunction::Gpio && state.output) {
        level = state.level;
    } else {
        level = drivenInput_[pinIndex(pin)];
        for (PinDevice *device : pinDevices_) {
            if (level >= 0)
                break;
            level = device->inputLevel(pin);
        }
        if (level < 0)
            level = state.pullup ? 1 : 0;  // nobody drives it: the pull-up decides
    }
    if (!quietPins_[pinIndex(pin)])
        trace_.add("pin " + pinName(pin) + " get " + std::to_string(level));
    return level;
}

// --- clock -----------------------------------------------------------------------------

void Board::delay(uint64_t nanoseconds, bool /*sleeping*/)
{
    // The sleeping flag is ignored. delayedNs_ moves now() forward in both clock modes.
    delayedNs_ += nanoseconds;
    for (PinDevice *device : pinDevices_)
        device->delayed(nanoseconds);
    if (realTimeDelays_)
        std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
}

uint64_t Board::now() const
{
    // With the real-time clock off, time is purely the sum of the delays, so it is deterministic
    // whatever the host speed.
    if (!realTimeClock_)
        return delayedNs_;
    const auto real = std::chrono::steady_clock::now() - poweredUp_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count()) + delayedNs_;
}

}  // namespace board
