#include "board_options.hpp"

#include <string>
#include <vector>

namespace po = boost::program_options;

namespace boardsim {

po::options_description boardOptions()
{
    po::options_description options("Board options");
    options.add_options()
        ("set", po::value<std::vector<std::string>>()->composing(),
         "ADDR=VALUE: preset the register at bus address ADDR (hex) to VALUE (hex, 16-bit); repeatable")
        ("trace", po::value<std::string>(), "FILE: write the hardware trace to FILE")
        ("dmesg", po::value<std::string>(), "FILE: write the kernel log to FILE");
    return options;
}

BoardSetup boardSetup(const po::variables_map &options)
{
    BoardSetup setup;
    if (options.count("set")) {
        for (const auto &assignment : options["set"].as<std::vector<std::string>>()) {
            const auto [address, value] = parseAssignment(assignment);
            setup.presets.push_back([address, value](board::Board &b) { b.poke16(address, value); });
        }
    }
    if (options.count("trace"))
        setup.traceFile = options["trace"].as<std::string>();
    if (options.count("dmesg"))
        setup.dmesgFile = options["dmesg"].as<std::string>();
    return setup;
}

}  // namespace boardsim
