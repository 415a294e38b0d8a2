// SPDX-License-Identifier: MIT
// The crate's slot devices are hardware of their own, beside the board: they keep their
// registers whatever happens to the FPGA. Only the SPI bridge that reaches them is FPGA
// logic (the crate design), so a reload resets the bridge and leaves the slots as they were.
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace board {

struct CrateSlots {
    static constexpr unsigned kSlots = 32;  // five slot-select bits on the SPI bus
    // Per slot: register number -> value, absent = 0.
    std::array<std::map<unsigned, uint16_t>, kSlots> registers{};
};

}  // namespace board
