// SPDX-License-Identifier: MIT
// The contract of /dev/smcbus0, written once (bus_contract.cpp) and run wherever the bus
// module runs: on the kernel stand-in (membridge_test, in ctest) and in real kernels under
// qemu (kernel_guest_test, scripts/kernel-test). Each place gives the cases a BusTarget of
// its own and shows what it can see of the hardware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace buscontract {

constexpr uint32_t windowSize = 0x4000000;
// Where the board has the window; the bus cycles name it as the recording board sees them.
constexpr uint64_t windowBase = 0x30000000;

class BusTarget {
public:
    virtual ~BusTarget() = default;

    // Opens the node: a handle for the calls below (closed when the target goes).
    virtual int open(int flags) = 0;
    // 0, or the errno of the failure.
    virtual int ioctl(int file, unsigned long cmd, void *arg) = 0;
    virtual int read(int file, void *buffer, std::size_t size) = 0;
    virtual int write(int file, const void *buffer, std::size_t size) = 0;

    // A window word beside the call under test: set up before it and looked at after it.
    // Whatever a case changes in the window is as it was once the target goes.
    virtual uint16_t peek(uint32_t address) = 0;
    virtual void poke(uint32_t address, uint16_t value) = 0;

    // The bus cycles since the last call ("rd16 30000010 5678"), where they can be seen.
    virtual std::optional<std::vector<std::string>> busCycles() = 0;
    // The bus driver's log lines since the last call.
    virtual std::vector<std::string> driverLog() = 0;
};

// The place's own target, with the bus module loaded and nothing open.
std::unique_ptr<BusTarget> makeBusTarget();

}  // namespace buscontract
