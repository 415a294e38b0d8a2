// SPDX-License-Identifier: MIT
// One SPI transfer through the tool's own bridge code, with arguments the command line
// never lets through (slot numbers above 31, register numbers above 255, any rw flag):
//   spi_probe SLOT REGISTER RW VALUE POLL_US
// Prints the word the transfer returned.
#include "spi_bridge.hpp"

#include <smc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: spi_probe SLOT REGISTER RW VALUE POLL_US\n");
        return 64;
    }
    if (smc_open(nullptr) != ERROR_NONE)
        return 1;
    const auto arg = [&](int i) { return static_cast<int>(std::strtol(argv[i], nullptr, 0)); };
    const uint16_t received = transferSpi(static_cast<uint16_t>(arg(1)), static_cast<uint16_t>(arg(2)),
                                          arg(3) != 0, static_cast<uint16_t>(arg(4)), SpiTiming{.pollMicroseconds = arg(5)});
    std::printf("received 0x%04x\n", received);
    return 0;
}
