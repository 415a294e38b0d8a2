// SPDX-License-Identifier: MIT
// What the FPGA holds: the logic behind the bus window. The board routes every bus cycle
// through the design that is configured; loading another bitstream swaps the design.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace board {

class Board;

class Design {
public:
    virtual ~Design() = default;

    // The name `--design` and the trace use ("plain", "crate", ...).
    virtual std::string name() const = 0;

    // One 16-bit bus cycle at a bus address (byte offset in the window).
    virtual uint16_t read16(uint32_t address) = 0;
    virtual void write16(uint32_t address, uint16_t value) = 0;

    // Inspection (peek/poke, presets): by default the same as a bus cycle. A design whose
    // registers react to being read (busy counters, FIFOs) overrides these so that looking
    // at the board does not change it.
    virtual uint16_t peek16(uint32_t address) { return read16(address); }
    virtual void poke16(uint32_t address, uint16_t value) { write16(address, value); }

    // Called before every bus cycle with the board's clock, for logic that runs on its
    // own (a transfer finishing, a counter running).
    virtual void advance(uint64_t /*nowNs*/) {}

    // The board the design sits in (trace, clock), set by Board::setDesign.
    virtual void attached(Board &board) { board_ = &board; }

protected:
    Board *board_ = nullptr;
};

// Registers that hold what was written and read zero until then: the design the board
// falls back on when no other is asked for, and the base of designs that only add a few
// registers with behaviour of their own.
class PlainRegisters : public Design {
public:
    std::string name() const override { return "plain"; }
    uint16_t read16(uint32_t address) override;
    void write16(uint32_t address, uint16_t value) override;

private:
    // Sparse: a 64 MiB window of which a run touches a handful of words.
    std::unordered_map<uint32_t, uint16_t> words_;
};

// Designs by name, for `--design NAME` and for the FPGA's configuration side (which
// design a bitstream holds). A new design is one more line in the table of design.cpp.
std::unique_ptr<Design> makeDesign(const std::string &name);  // nullptr: unknown name
std::vector<std::string> designNames();
// The design the board powers up with.
std::string defaultDesignName();

}  // namespace board
