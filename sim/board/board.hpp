// SPDX-License-Identifier: MIT
// The hardware model behind the kernel stand-in: the FPGA's 16-bit bus window on chip
// select 2, the static memory controller's chip-select registers, the PIO lines, a clock,
// and one ordered trace of everything the hardware sees.
#pragma once

#include "crate_slots.hpp"
#include "design.hpp"

#include <simk/host.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace board {

constexpr uint64_t kWindowBase = 0x30000000;
constexpr uint64_t kWindowSize = 0x4000000;
constexpr uint64_t kSmcBase = 0xFFFFE800;
constexpr unsigned kSmcChipSelects = 8;
constexpr unsigned kPinBase = 32;
constexpr unsigned kPinsPerPort = 32;
constexpr unsigned kPorts = 5;  // PA .. PE
constexpr uint16_t kUnconfiguredValue = 0xFFFF;

// "PB20" for 84; "pin 7" for numbers outside the PIO ports.
std::string pinName(unsigned pin);

// The trace: one line per event, in the order the hardware saw them. Kept as text in
// blocks (lines ending in '\n') because a register loop produces a line per cycle and a
// string per line would cost an allocation each. Only the newest `capacity` bytes are
// kept (a board that runs for days must not grow without end); the lines that went are
// counted. A full block never changes again, so a snapshot shares it instead of copying.
class Trace {
public:
    using Piece = std::shared_ptr<const std::string>;
    static constexpr std::size_t kDefaultCapacity = 4u << 20;

    explicit Trace(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    void add(const std::string &line);
    // What is kept, led by "N trace lines dropped" when older lines went.
    std::string text() const;
    std::vector<std::string> lines() const;
    // text() in pieces that share the full blocks (cheap to hold many of).
    std::vector<Piece> snapshot() const;
    void clear();
    void setCapacity(std::size_t bytes);
    std::uint64_t dropped() const { return dropped_; }
    // Called with each line as it is added (e.g. a file written live); may be empty.
    void setListener(std::function<void(const std::string &line)> listener) { listener_ = std::move(listener); }

private:
    struct Block {
        Piece text;
        std::size_t lines;
    };
    void seal();
    void trim();

    std::size_t capacity_;
    std::deque<Block> blocks_;
    std::size_t sealedBytes_ = 0;
    std::string open_;
    std::size_t openLines_ = 0;
    std::uint64_t dropped_ = 0;
    std::function<void(const std::string &)> listener_;
};

enum class PinFunction { Gpio, PeriphA, PeriphB };

struct PinState {
    PinFunction function = PinFunction::Gpio;
    bool output = false;
    bool pullup = true;  // the PIO controller's reset state: inputs with pull-up
    int level = 0;       // the level the processor drives (outputs)
};

// A device on the PIO lines (the FPGA's configuration side, test fixtures). It is told of
// every change of a level the processor drives, and may drive input lines itself.
class PinDevice {
public:
    virtual ~PinDevice() = default;
    virtual void outputChanged(unsigned /*pin*/, int /*level*/) {}
    // The level this device puts on `pin`, or -1 when it does not drive it.
    virtual int inputLevel(unsigned /*pin*/) { return -1; }
    // The processor spent this long in a delay (busy or sleeping): time that passes
    // with the lines held still.
    virtual void delayed(uint64_t /*nanoseconds*/) {}
};

class Board : public simk::Platform {
public:
    Board();  // powers up: registers zero, the default design configured, pins at reset

    // --- simk::Platform -----------------------------------------------------------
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

    // --- the FPGA -----------------------------------------------------------------
    // Swaps the design behind the window; nullptr leaves the FPGA unconfigured (every
    // read answers 0xFFFF, writes go nowhere).
    void setDesign(std::unique_ptr<Design> design);
    Design *design() { return design_.get(); }
    std::string designName() const { return design_ ? design_->name() : "unconfigured"; }
    // The crate's slot devices, which outlive every design.
    CrateSlots &crateSlots() { return crateSlots_; }

    // Bus cycles by bus address, traced, as the driver makes them.
    uint16_t busRead16(uint32_t address);
    void busWrite16(uint32_t address, uint16_t value);
    // Looking at and presetting registers from outside: not bus cycles, not traced.
    uint16_t peek16(uint32_t address);
    void poke16(uint32_t address, uint16_t value);

    // --- SMC ----------------------------------------------------------------------
    enum SmcRegister { Setup = 0, Pulse = 1, Cycle = 2, Mode = 3 };
    uint32_t smcRegister(unsigned chipSelect, SmcRegister reg) const;

    // --- PIO ----------------------------------------------------------------------
    static bool validPin(unsigned pin) { return pin >= kPinBase && pin < kPinBase + kPorts * kPinsPerPort; }
    PinState pinState(unsigned pin) const;
    void attachPinDevice(PinDevice *device);  // not owned
    void detachPinDevice(PinDevice *device);
    // A fixed level on an input line (a jumper, a test); -1 removes it.
    void driveInput(unsigned pin, int level);
    // Level writes on these pins stay out of the trace (a bit-banged clock would
    // otherwise write a line per edge); their configuration is still traced.
    void setPinLevelsQuiet(unsigned pin, bool quiet);

    // --- clock and trace ----------------------------------------------------------
    // Nanoseconds since power-up: real time plus the time the modules' delays added.
    uint64_t now() const;
    // Off: the clock moves only by the delays, so a test owns the time whatever the speed of
    // the machine (an emulated CPU takes many times as long between two pin calls).
    void setRealTimeClock(bool on) { realTimeClock_ = on; }
    // When set, delays also pass in real time (msleep and udelay really wait).
    void setRealTimeDelays(bool on) { realTimeDelays_ = on; }
    Trace &traceLog() { return trace_; }
    void trace(const std::string &line) { trace_.add(line); }

private:
    static std::size_t pinIndex(unsigned pin) { return pin - kPinBase; }
    void setOutputLevel(unsigned pin, int level, bool notify);
    bool inWindow(uint64_t phys) const { return phys >= kWindowBase && phys < kWindowBase + kWindowSize; }

    std::unique_ptr<Design> design_;
    CrateSlots crateSlots_;
    std::array<std::array<uint32_t, 4>, kSmcChipSelects> smc_{};
    std::map<uint64_t, uint32_t> otherSys_;  // system peripherals we do not model
    std::array<PinState, kPorts * kPinsPerPort> pins_{};
    std::array<int, kPorts * kPinsPerPort> drivenInput_{};
    std::array<bool, kPorts * kPinsPerPort> quietPins_{};
    std::vector<PinDevice *> pinDevices_;
    std::chrono::steady_clock::time_point poweredUp_;
    uint64_t delayedNs_ = 0;
    bool realTimeDelays_ = false;
    bool realTimeClock_ = true;
    Trace trace_;
};

}  // namespace board
