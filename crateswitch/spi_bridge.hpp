// SPDX-License-Identifier: MIT
// The FPGA's SPI bridge to the crate's slot devices, as crateswitch drives it: one transfer
// at a time through four bus registers, and the lock that keeps other runs (and a firmware
// reload) off the bridge meanwhile.
#pragma once

#include <chrono>
#include <cstdint>

// How long a bridge may stay busy before the run gives up (--spilimit): long beside a
// transfer's few microseconds, short beside an operator's patience.
constexpr int DEFAULT_SPI_LIMIT_MS = 3000;

struct SpiTiming {
    int pollMicroseconds = 1000;  // between two looks at the busy bit (--spitimeout)
    std::chrono::milliseconds giveUpAfter{DEFAULT_SPI_LIMIT_MS};
};

// Writes `_value` to register `_register` of the device in `_slot` (or reads it) and returns
// the word the bridge received. A bridge that stays busy beyond the timing's limit, or a bus
// with no design behind it, ends the process with status 1.
uint16_t transferSpi(uint16_t _slot, uint16_t _register, bool _write, uint16_t _value, const SpiTiming &_timing);

// Runs of this tool take turns on the SPI bridge: it has one receive register, so two
// transfers in flight at once hand each other's words back, and a read-modify-write of one
// slot can write another slot's word into it. The lock is an advisory lock on the bus
// device node, held from the first transfer to the end of the run; the kernel drops it
// when the process ends, however it ends. The firmware library takes the same lock
// (shared) for a reload, which would otherwise swap the bridge away mid-transfer. A run
// that has to wait says so once.
void lockSpiBridge();
