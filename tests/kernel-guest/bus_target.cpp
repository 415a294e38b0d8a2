// SPDX-License-Identifier: MIT
// The bus contract's target in the real kernel: /dev/smcbus0 as any program opens it. The
// bus cycles cannot be seen here; the window's words are set and read through a descriptor
// of the target's own, and every word a case touched is put back afterwards, since the
// host's presets and the words it checks after the run share the window with the cases.
#include "bus_contract.hpp"
#include "guest_support.hpp"

#include <run_process.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace buscontract {
namespace {

const char *const busNode = "/dev/smcbus0";

class GuestBus : public BusTarget {
public:
    GuestBus() : own_(::open(busNode, O_RDWR))
    {
        if (own_ < 0)
            throw std::runtime_error("cannot open /dev/smcbus0");
        mark();
    }

    ~GuestBus() override
    {
        for (const auto &[address, value] : original_)
            write16(address, value);
        for (int fd : fds_)
            ::close(fd);
        ::close(own_);
    }

    int open(int flags) override
    {
        const int fd = ::open(busNode, flags);
        if (fd < 0)
            return -1;
        fds_.push_back(fd);
        return static_cast<int>(fds_.size() - 1);
    }

    int ioctl(int file, unsigned long cmd, void *arg) override { return guest::smcIoctl(fds_.at(file), cmd, arg); }

    int read(int file, void *buffer, std::size_t size) override
    {
        return ::read(fds_.at(file), buffer, size) < 0 ? errno : 0;
    }

    int write(int file, const void *buffer, std::size_t size) override
    {
        return ::write(fds_.at(file), buffer, size) < 0 ? errno : 0;
    }

    uint16_t peek(uint32_t address) override
    {
        const uint16_t value = guest::read16(own_, address);
        original_.emplace(address, value);
        return value;
    }

    void poke(uint32_t address, uint16_t value) override
    {
        peek(address);
        write16(address, value);
    }

    std::optional<std::vector<std::string>> busCycles() override { return std::nullopt; }

    // The lines after our last mark in the kernel log that name the driver: a kernel may
    // log lines of its own at any time.
    std::vector<std::string> driverLog() override
    {
        const auto log = guest::kernelLog();
        const auto last = std::find(log.rbegin(), log.rend(), mark_);
        std::vector<std::string> lines;
        for (auto line = last.base(); line != log.end(); ++line)
            if (line->find("SMC_DRIVER") != std::string::npos)
                lines.push_back(*line);
        mark();
        return lines;
    }

private:
    void write16(uint32_t address, uint16_t value)
    {
        ioctl_smc_rdwr_t record{address, value};
        if (guest::smcIoctl(own_, IOCTL_SMC_WR16, &record) != 0)
            throw std::runtime_error("WR16 failed at " + std::to_string(address));
    }

    void mark()
    {
        static unsigned marks = 0;
        const std::string text = "bus-contract: mark " + std::to_string(++marks);
        testsupport::writeFile("/dev/kmsg", "<7>" + text + "\n");
        mark_ = "<7>" + text;
    }

    int own_;
    std::vector<int> fds_;
    std::map<uint32_t, uint16_t> original_;  // before the case's first touch
    std::string mark_;
};

}  // namespace

std::unique_ptr<BusTarget> makeBusTarget() { return std::make_unique<GuestBus>(); }

}  // namespace buscontract
