// SPDX-License-Identifier: MIT
#include "spi_bridge.hpp"

#include <bits.h>
#include <smc.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

// SPI bridge registers in the bus window (base 0).
constexpr uint32_t SPI_STATUS_REG = 0x0002;
constexpr uint32_t SPI_COMMAND_REG = 0x0004;
constexpr uint32_t SPI_TX_DATA_REG = 0x0006;
constexpr uint32_t SPI_RX_DATA_REG = 0x0008;
constexpr uint16_t SPI_BUSY_BIT = 1;
constexpr uint16_t SPI_WRITE_FLAG = 0x8000;

// How many busy polls pass between two warnings about a bridge that does not finish.
constexpr int BUSY_WARNING_INTERVAL = 100;

// A bus that answers every read with all ones has no design behind it.
constexpr uint16_t NO_DESIGN_STATUS = 0xFFFF;

void sleepMicroseconds(int microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// A bridge that never finishes ends the run, and so does a status of all ones at once: an
// FPGA without the crate design (unconfigured, or another design loaded), which no wait
// will change. The process ends before any further transfer; the kernel drops the bridge
// lock with it.
[[noreturn]] void giveUpOnSpi(uint16_t status, std::chrono::milliseconds giveUpAfter)
{
    if (status == NO_DESIGN_STATUS)
        std::cerr << "error: spi bridge not answering (status 0xffff): is the fpga configured "
                     "with the crate design?"
                  << std::endl;
    else
        std::cerr << "error: spi bridge still busy after " << giveUpAfter.count()
                  << " ms (status 0x" << std::hex << status << std::dec << "), giving up" << std::endl;
    std::exit(1);
}

void waitForSpi(const SpiTiming &_timing)
{
    int timeout = 0;
    const auto giveUpAt = std::chrono::steady_clock::now() + _timing.giveUpAfter;
    sleepMicroseconds(_timing.pollMicroseconds);
    // A bridge that is slow for a while is waited for, with a warning every 100 polls.
    for (uint16_t status; testBitVal16(status = IORD_16DIRECT(0, SPI_STATUS_REG), SPI_BUSY_BIT);) {
        // All ones is no design at all, not a busy bridge: the FPGA lost its configuration
        // (or never had one), and whatever the receive register holds now is not a slot's
        // word. The transfer is cut there, before anything can be written back.
        if (status == NO_DESIGN_STATUS || std::chrono::steady_clock::now() >= giveUpAt)
            giveUpOnSpi(status, _timing.giveUpAfter);
        sleepMicroseconds(_timing.pollMicroseconds);
        ++timeout;
        if (timeout > BUSY_WARNING_INTERVAL && timeout % BUSY_WARNING_INTERVAL == 1)
            std::cout << "error: spi bus is busy" << std::endl;
    }
}

}  // namespace

uint16_t transferSpi(uint16_t _slot, uint16_t _register, bool _write, uint16_t _value, const SpiTiming &_timing)
{
    waitForSpi(_timing);
    uint16_t config = static_cast<uint16_t>((_register & 0xFF) | ((_slot & 0x1F) << 8));
    if (_write)
        config |= SPI_WRITE_FLAG;
    // The bridge takes the data word when the command word arrives, so data goes first.
    IOWR_16DIRECT(0, SPI_TX_DATA_REG, _value);
    IOWR_16DIRECT(0, SPI_COMMAND_REG, config);
    waitForSpi(_timing);
    return IORD_16DIRECT(0, SPI_RX_DATA_REG);
}

void lockSpiBridge()
{
    const char *const busDevice = "/dev/smcbus0";
    const int fd = ::open(busDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::cerr << "error: cannot lock the spi bridge: " << busDevice << ": " << std::strerror(errno) << std::endl;
        std::exit(1);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return;
    std::cerr << "waiting for another crateswitch or a firmware load to finish with the spi bridge" << std::endl;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            std::cerr << "error: cannot lock the spi bridge: " << std::strerror(errno) << std::endl;
            std::exit(1);
        }
    }
}

