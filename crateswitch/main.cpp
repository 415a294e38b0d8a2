// SPDX-License-Identifier: MIT
// crateswitch: switch the power channels of crate slots through the FPGA's SPI bridge.
#include "spi_bridge.hpp"

#include <bits.h>
#include <numericoptions.hpp>
#include <smc.h>

#include <boost/program_options.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

namespace po = boost::program_options;

namespace {

constexpr uint16_t SLOT_POWER_REG = 0;
constexpr int ALL_CHANNELS_ON = 0xFFFE;  // bit 0 belongs to no channel
constexpr int ALL_CHANNELS_OFF = 0x0000;

int validateSettings(int _slot, int _channel, int _action)
{
    if (_slot > 21 || _slot <= 0 || (_slot >= 10 && _slot <= 12)) {
        std::cout << "error: 'slot' outside of valid range: [1-9,13-21]" << std::endl;
        return -1;
    }
    if (_channel > 15 || _channel <= 0) {
        std::cout << "error: 'channel' outside of valid range: [1-15]" << std::endl;
        return -1;
    }
    if (_action > 1 || _action < 0) {
        std::cout << "error: 'action' outside of valid range: [0-1]" << std::endl;
        return -1;
    }
    return 0;
}

int changeSettings(int _slot, int _channel, int _action, const SpiTiming &_timing)
{
    const uint16_t valid = static_cast<uint16_t>(validateSettings(_slot, _channel, _action));
    if (valid != 0)
        return valid;
    uint16_t powerStatus = transferSpi(_slot, SLOT_POWER_REG, false, 0, _timing);
    powerStatus = changeBitVal16(powerStatus, _channel, _action);
    transferSpi(_slot, SLOT_POWER_REG, true, powerStatus, _timing);
    return 0;
}

int changeSettingsMask(int _slot, int _channelMask, const SpiTiming &_timing)
{
    // Channel and action are fixed valid values: only the slot can fail here.
    const uint16_t valid = static_cast<uint16_t>(validateSettings(_slot, 1, 0));
    if (valid != 0)
        return valid;
    transferSpi(_slot, SLOT_POWER_REG, false, 0, _timing);
    transferSpi(_slot, SLOT_POWER_REG, true, static_cast<uint16_t>(_channelMask), _timing);
    return 0;
}

int readSettings(int _slot, int _channel, uint16_t *_status, const SpiTiming &_timing)
{
    const uint16_t valid = static_cast<uint16_t>(validateSettings(_slot, _channel, 0));
    if (valid != 0)
        return valid;
    *_status = transferSpi(_slot, SLOT_POWER_REG, false, 0, _timing);
    return 0;
}

const int crateSlots[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18, 19, 20, 21};

}  // namespace

int main(int argc, char *argv[])
{
    if (smc_open(nullptr) != ERROR_NONE) {
        std::cerr << "cannot open bus driver!" << std::endl;
        return 1;
    }

    int32_t slot = 0;
    int32_t channel = 0;
    int action = 0;
    int spiTimeout = 1000;
    int spiLimit = DEFAULT_SPI_LIMIT_MS;

    po::options_description options("Allowed options");
    options.add_options()
        ("help,h", "show help message")
        ("slot,s", po::value<std::string>(), "slot [1-9,13-21] in crate; left is 1, right is 21")
        ("channel,c", po::value<std::string>(),
         "channel [1-15] at slot; top channel is 1, bottom channel is 15")
        ("action,a", po::value<std::string>(), "[0-1] 0=off, 1=on")
        ("status,t", po::value<std::string>(), "read back the actual status")
        ("read,r", po::value<std::string>(), "debug")
        ("spitimeout,p", po::value<int>(&spiTimeout)->default_value(1000), "debug in [us]")
        ("spilimit", po::value<int>(&spiLimit)->default_value(DEFAULT_SPI_LIMIT_MS),
         "give up when the spi bridge stays busy this long [ms]")
        ("mask,m", po::value<std::string>(), "provide the bit value (in hex) for a whole slot")
        ("all", "use with or without slot and/or channel")
        ("on", "same as --action 1")
        ("off", "same as --action 0");

    po::variables_map vm;
    try {
        // No positional arguments: a stray word is refused rather than silently dropped.
        const po::positional_options_description noPositionals;
        po::store(po::command_line_parser(argc, argv).options(options).positional(noPositionals).run(),
                  vm);
        po::notify(vm);
        // A negative interval would reach the sleep as a huge unsigned wait on some
        // platforms; refuse it with the other command-line errors.
        if (spiTimeout < 0)
            throw po::error("the argument ('" + std::to_string(spiTimeout) +
                            "') for option '--spitimeout' must not be negative");
        if (spiLimit < 0)
            throw po::error("the argument ('" + std::to_string(spiLimit) +
                            "') for option '--spilimit' must not be negative");
    } catch (const po::error &e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 2;
    }

    if (vm.count("help")) {
        std::cout << "*** crate_switch | " << __DATE__ << " " << __TIME__ << " ***" << std::endl;
        std::cout << options << std::endl;
        return 255;
    }

    // Refused requests end with a status that is not 0: 2 for a request that is incomplete
    // or contradictory (as for the option library's errors), 255 for a slot, channel or
    // action out of range (as the channel write's result gives it).
    constexpr int REFUSED_REQUEST = 2;
    constexpr int OUT_OF_RANGE = 255;

    // --mask is only checked: there is no mask mode, the option counts in the refusals alone.
    int32_t actionNumber = 0;
    int32_t debugAddress = 0;
    int32_t unusedMask = 0;
    if (!readNumberOptions(vm, {{"slot", NumberBase::decimal, &slot},
                                {"channel", NumberBase::decimal, &channel},
                                {"action", NumberBase::decimal, &actionNumber},
                                {"read", NumberBase::hexadecimal, &debugAddress},
                                {"mask", NumberBase::hexadecimal, &unusedMask}}))
        return REFUSED_REQUEST;
    const SpiTiming timing{spiTimeout, std::chrono::milliseconds(spiLimit)};

    const bool hasAction = vm.count("action") || vm.count("on") || vm.count("off");
    if (hasAction) {
        if (vm.count("action")) {
            action = actionNumber != 0 ? 1 : 0;
            if (vm.count("on") || vm.count("off")) {
                std::cout << "use --mask or --on/--off or --action" << std::endl;
                return REFUSED_REQUEST;
            }
        }
        if (vm.count("on"))
            action = 1;
        if (vm.count("off"))
            action = 0;
        if (vm.count("mask") || (vm.count("on") && vm.count("off"))) {
            std::cout << "use [--mask | --on | --off | --action]" << std::endl;
            return REFUSED_REQUEST;
        }
    }

    const bool hasSlot = vm.count("slot") > 0;
    const bool hasChannel = vm.count("channel") > 0;
    const bool all = vm.count("all") > 0;

    // Every refusal comes before the lock: a run that will be refused must not first wait
    // for another one to finish.
    if (hasSlot && hasChannel && hasAction) {
        if (validateSettings(slot, channel, action) != 0)
            return OUT_OF_RANGE;
        lockSpiBridge();
        const int result = changeSettings(slot, channel, action, timing);
        // A refused write has nothing to read back.
        if (result == 0 && vm.count("status")) {
            uint16_t status = 0;
            readSettings(slot, channel, &status, timing);
            std::cout << "readback after write: 0x" << std::hex << status << std::dec << std::endl;
        }
        return result;
    }

    int exitStatus = 0;
    if (vm.count("status") && hasSlot && hasChannel) {
        if (validateSettings(slot, channel, 0) != 0) {
            exitStatus = OUT_OF_RANGE;
        } else {
            lockSpiBridge();
            uint16_t status = 0;
            readSettings(slot, channel, &status, timing);
            std::cout << "status: 0x" << std::hex << status << std::dec << std::endl;
        }
    } else if (all && hasSlot && hasAction) {
        if (validateSettings(slot, 1, 0) != 0) {
            exitStatus = OUT_OF_RANGE;
        } else {
            lockSpiBridge();
            changeSettingsMask(slot, action ? ALL_CHANNELS_ON : ALL_CHANNELS_OFF, timing);
        }
    } else if (all && hasAction) {
        lockSpiBridge();
        for (const int crateSlot : crateSlots)
            changeSettingsMask(crateSlot, action ? ALL_CHANNELS_ON : ALL_CHANNELS_OFF, timing);
    } else {
        if (!hasSlot)
            std::cout << "no value selected for slot" << std::endl;
        else if (!hasChannel)
            std::cout << "no value selected for channel" << std::endl;
        else
            std::cout << "no value selected for action" << std::endl;
        // A debug read on its own is a request of its own, carried out below; anything else
        // that gets here, a bare run included, asked for nothing that can be done.
        const bool powerRequest = hasSlot || hasChannel || hasAction || all || vm.count("status") ||
                                  vm.count("mask");
        if (powerRequest || !vm.count("read"))
            exitStatus = REFUSED_REQUEST;
    }

    if (vm.count("read")) {
        std::cout << "debug r:" << debugAddress << std::endl;
        const uint16_t x = IORD_16DIRECT(static_cast<uint32_t>(debugAddress), 0);
        std::cout << "x: " << x << "\ndebug end" << std::endl;
    }
    return exitStatus;
}
