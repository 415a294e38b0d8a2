// SPDX-License-Identifier: MIT
// The FPGA's configuration side: the passive-serial port the cfgbang module bit-bangs.
//
// Lines (kernel pin numbers): nCONFIG PD28 (processor output), nSTATUS PD25 and
// CONF_DONE PB3 (FPGA outputs, processor inputs), DCLK PB2 and DATA0 PB1 (processor
// outputs). The auxiliary lines PB24..PB27 are not driven by the FPGA: the processor's
// pull-ups hold them high.
//
// A low pulse on nCONFIG clears the FPGA (every bus read then answers 0xFFFF) and starts
// a cycle; nSTATUS follows nCONFIG high after a settable time; from then on DATA0 is
// sampled on each rising DCLK edge, bits assembled most significant first. When a
// complete bitstream of a known design has arrived CONF_DONE goes high, and once the
// clock has rested for a while the FPGA starts the design and the board's register map
// is that design's. The trace gets each cycle as a few lines of its own:
//
//     fpga config start
//     fpga config end bytes=<n> sha256=<64 hex digits>
//     fpga configured design=<name>          or   fpga not configured: <reason>
//
// The bitstream format is our own (see sim/board/designs/README.md): optional 0xFF
// padding, the sync word "DAQB", a version byte (1), the design name (length byte and
// text), the payload length (32 bits, big-endian), the payload, and the SHA-256 of
// everything from the sync word to the end of the payload.
#pragma once

#include "board.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace board {

namespace fpgapins {
constexpr unsigned nConfig = 156;   // PD28
constexpr unsigned nStatus = 153;   // PD25
constexpr unsigned dclk = 66;       // PB2
constexpr unsigned data0 = 65;      // PB1
constexpr unsigned confDone = 67;   // PB3
constexpr unsigned auxiliary[] = {88, 89, 90, 91};  // PB24..PB27
}  // namespace fpgapins

class FpgaConfig : public PinDevice {
public:
    // Rests on the board's lines from now on. Outside a cycle the FPGA counts as
    // configured whenever the board holds a design (powered up with one, or set by hand).
    explicit FpgaConfig(Board &board);
    ~FpgaConfig() override;
    FpgaConfig(const FpgaConfig &) = delete;
    FpgaConfig &operator=(const FpgaConfig &) = delete;

    // Time from nCONFIG high to nSTATUS high. The FPGA's data sheet promises far less
    // than the 240 us the driver waits.
    static constexpr uint64_t kDefaultNStatusDelayNs = 40'000;
    void setNStatusDelay(uint64_t nanoseconds)
    {
        nStatusDelayNs_ = nanoseconds;
        nStatusRose_ = false;
    }
    // Holds nSTATUS low (an FPGA that never gets ready); false releases it.
    void holdNStatusLow(bool hold) { nStatusHeldLow_ = hold; }
    // A line per DCLK and DATA0 level change in the trace (off: only the cycle lines).
    void setEdgeTrace(bool on);

    // How long the clock must rest after the last DCLK edge before the cycle counts as
    // finished (the driver's release waits 200 ms).
    static constexpr uint64_t kSettleNs = 1'000'000;

    bool confDone() const;
    bool cycleInProgress() const { return cycle_ != nullptr; }

    // --- PinDevice ------------------------------------------------------------------
    void outputChanged(unsigned pin, int level) override;
    int inputLevel(unsigned pin) override;
    void delayed(uint64_t nanoseconds) override;

private:
    struct Cycle;

    void startCycle();
    void finishCycle();
    void clockRisingEdge();
    bool nStatusHigh() const;

    Board &board_;
    std::unique_ptr<Cycle> cycle_;
    bool nConfigLow_ = false;
    uint64_t nConfigRoseAt_ = 0;
    // The board's clock never goes back, so once nSTATUS has risen after nCONFIG it stays
    // high until nCONFIG falls again: a bitstream's clock edges need not read the clock.
    mutable bool nStatusRose_ = false;
    uint64_t nStatusDelayNs_ = kDefaultNStatusDelayNs;
    bool nStatusHeldLow_ = false;
};

}  // namespace board
