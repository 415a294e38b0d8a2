// SPDX-License-Identifier: MIT
// regpoke: read, write, compare and iterate over 16-bit FPGA registers on the bus window.
#include <numericoptions.hpp>
#include <smc.h>

#include <boost/program_options.hpp>

#include <cstdint>
#include <iostream>
#include <string>

namespace po = boost::program_options;

namespace {

void printHelp(const po::options_description &options)
{
    std::cout << "*** regpoke - simple read/write tool for the smc interface " << __DATE__ << " "
              << __TIME__ << " ***" << std::endl;
    std::cout << options << "\n" << std::flush;
}

void readPass(int32_t addr, int iterate, int times, bool decimal)
{
    for (int i = 0; i < iterate; ++i) {
        for (int t = 0; t < times; ++t) {
            const int32_t value = IORD_16DIRECT(static_cast<uint32_t>(addr), 0);
            // fixed text that operators' scripts match: keep the spelling
            std::cout << "read form [0x" << std::hex << addr << "]: ";
            if (decimal)
                std::cout << std::dec << value;
            else
                std::cout << "0x" << value << std::dec;
            std::cout << std::endl;
        }
        addr += 2;
    }
}

void writePass(int32_t addr, int32_t value, int iterate, int times, bool decimal, bool compare)
{
    for (int i = 0; i < iterate; ++i) {
        for (int t = 0; t < times; ++t) {
            IOWR_16DIRECT(static_cast<uint32_t>(addr), 0, static_cast<uint16_t>(value));
            std::cout << "write to [0x" << std::hex << addr << "]: ";
            if (decimal)
                std::cout << std::dec << value;
            else
                std::cout << "0x" << value << std::dec;
            if (compare) {
                // The full converted value is compared, so a value wider than the
                // register is reported as failed although its low half was written.
                const int32_t valueRead = IORD_16DIRECT(static_cast<uint32_t>(addr), 0);
                if (valueRead == value)
                    std::cout << " ok";
                else
                    std::cout << " failed: 0x" << std::hex << value << " != 0x" << valueRead
                              << std::dec;
            }
            std::cout << std::endl;
        }
        addr += 2;
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    // A missing device is not fatal here: the help still works, and the first register
    // access stops the tool with the library's own message.
    smc_open(nullptr);

    int iterate = 1;
    int times = 1;
    po::options_description options("Allowed options");
    options.add_options()
        ("help,h", "show help message")
        ("read,r", po::value<std::string>(), "read from address [hex]")
        ("write,w", po::value<std::string>(), "write to address [hex]")
        ("value,v", po::value<std::string>(), "value to write [hex]")
        ("compare,c", "read back the written value and compare")
        ("iterate,i", po::value<int>(&iterate)->default_value(1),
         "increments i times the address by 2 and reads/writes the selected value")
        ("times,t", po::value<int>(&times)->default_value(1), "number of read cycles per address")
        ("decimal,d", "all values for read and write are [dec]");

    po::variables_map vm;
    try {
        // No positional arguments: a stray word is refused rather than silently dropped.
        const po::positional_options_description noPositionals;
        po::store(po::command_line_parser(argc, argv).options(options).positional(noPositionals).run(),
                  vm);
        po::notify(vm);
    } catch (const po::error &e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 2;
    }

    if (vm.count("help") || (!vm.count("read") && !vm.count("write"))) {
        printHelp(options);
        return 255;
    }

    const bool decimal = vm.count("decimal") > 0;
    // All converted before the read pass: a refused word must not follow any bus access.
    int32_t readAddr = 0;
    int32_t writeAddr = 0;
    int32_t value = 0;
    if (!readNumberOptions(vm, {{"read", NumberBase::hexadecimal, &readAddr},
                                {"write", NumberBase::hexadecimal, &writeAddr},
                                {"value", decimal ? NumberBase::decimal : NumberBase::hexadecimal, &value}}))
        return 2;

    if (vm.count("read"))
        readPass(readAddr, iterate, times, decimal);

    if (vm.count("write")) {
        if (!vm.count("value")) {
            std::cout << "no --value selected" << std::endl;
            return 0;
        }
        writePass(writeAddr, value, iterate, times, decimal, vm.count("compare") > 0);
    }
    return 0;
}
