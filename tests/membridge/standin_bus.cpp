// SPDX-License-Identifier: MIT
// The bus contract's target on the kernel stand-in: the module loaded on a recording board,
// so every bus cycle of a case is seen, and the window's words are set and read beside it.
#include "bus_contract.hpp"

#include "recording_platform.hpp"
#include "simk/host.hpp"

#include <stdexcept>

extern "C" struct module simk_module_membridge;

namespace buscontract {
namespace {

// A negative result becomes its positive error code (-22 gives 22); zero or a positive byte count
// gives 0.
int errorOf(long result) { return result < 0 ? static_cast<int>(-result) : 0; }

class StandInBus : public BusTarget {
public:
    StandInBus()
    {
        simk::reset();
        simk::setPlatform(&board_);
        if (simk::loadModule(&simk_module_membridge) != 0)
            throw std::runtime_error("the bus module did not load");
        board_.take();
        simk::clearLog();
    }

    ~StandInBus() override
    {
        for (simk::File *file : files_)
            simk::release(file);
        simk::unloadModule(&simk_module_membridge);
        simk::reset();
    }

    int open(int flags) override
    {
        simk::File *file = nullptr;
        if (simk::openDevice("smcbus0", flags, &file) != 0)
            return -1;
        files_.push_back(file);
        // The handle is the file's index in files_, so files_.at throws on any number open never
        // returned.
        return static_cast<int>(files_.size() - 1);
    }

    int ioctl(int file, unsigned long cmd, void *arg) override
    {
        return errorOf(simk::ioctl(files_.at(file), static_cast<unsigned>(cmd), reinterpret_cast<unsigned long>(arg)));
    }

    int read(int file, void *buffer, std::size_t size) override
    {
        return errorOf(simk::read(files_.at(file), reinterpret_cast<uintptr_t>(buffer), size));
    }

    int write(int file, const void *buffer, std::size_t size) override
    {
        return errorOf(simk::write(files_.at(file), reinterpret_cast<uintptr_t>(buffer), size));
    }

    uint16_t peek(uint32_t address) override
    {
        const auto word = board_.bus.find(windowBase + address);
        // A word that was never poked or written by the module reads as 0.
        return word == board_.bus.end() ? 0 : word->second;
    }

    void poke(uint32_t address, uint16_t value) override { board_.bus[windowBase + address] = value; }

    std::optional<std::vector<std::string>> busCycles() override { return board_.take(); }

    std::vector<std::string> driverLog() override
    {
        std::vector<std::string> lines = simk::logLines();
        // Clearing after each call means the next call returns only lines logged since this one.
        simk::clearLog();
        return lines;
    }

private:
    testsupport::RecordingPlatform board_;
    std::vector<simk::File *> files_;
};

}  // namespace

std::unique_ptr<BusTarget> makeBusTarget() { return std::make_unique<StandInBus>(); }

}  // namespace buscontract
