// SPDX-License-Identifier: MIT
#include "board_options.hpp"

#include "crate_controls.hpp"

#include <string>
#include <vector>

namespace po = boost::program_options;

namespace boardsim {

// The one table that option parsing and the help text both use; addCrateOptions appends the
// crate's own options last.
po::options_description boardOptions()
{
    po::options_description options("Board options");
    // Because --set is composing, every --set given lands in one vector in the order written,
    // rather than the last one winning.
    options.add_options()
        ("set", po::value<std::vector<std::string>>()->composing(),
         "ADDR=VALUE: preset the register at bus address ADDR (hex) to VALUE (hex, 16-bit); repeatable")
        ("trace", po::value<std::string>(), "FILE: write the hardware trace to FILE")
        ("dmesg", po::value<std::string>(), "FILE: write the kernel log to FILE")
        ("design", po::value<std::string>(), "NAME: power up with this FPGA design configured (default: crate)")
        ("unconfigured", "power up with the FPGA unconfigured (every bus read answers 0xffff)")
        ("nstatus-delay", po::value<unsigned>(), "US: the FPGA raises nSTATUS this long after nCONFIG (default 40)")
        ("nstatus-low", "the FPGA holds nSTATUS low: it never accepts configuration data")
        ("fpga-edges", "a trace line per DCLK and DATA0 level change while configuring")
        ("node-owner", po::value<std::string>(),
         "USER|UID: the owner of /dev/smcbus0 and /dev/fpga0 (default: the user who starts the board)")
        ("node-group", po::value<std::string>(), "GROUP|GID: their group (default: the group of the user who starts it)")
        ("node-mode", po::value<std::string>(),
         "OCTAL: their permission bits (default 0600), checked at every open as the kernel checks a node's; "
         "a board root starts whose nodes admit other users is shared with them");
    addCrateOptions(options);
    return options;
}

BoardSetup boardSetup(const po::variables_map &options)
{
    // Only collects actions on the board and the FPGA for later; nothing touches hardware here, so
    // a bad option throws before any action runs.
    BoardSetup setup;
    if (options.count("set")) {
        for (const auto &assignment : options["set"].as<std::vector<std::string>>()) {
            const auto [address, value] = parseAssignment(assignment);
            // The address and value are captured by value, so each preset outlives the parsed
            // words, and presets keep the order given.
            setup.presets.push_back([address, value](board::Board &b) { b.poke16(address, value); });
        }
    }
    // Checked before either option becomes an action, so a conflicting pair never half-applies.
    if (options.count("design") && options.count("unconfigured"))
        throw std::invalid_argument("--design and --unconfigured exclude each other");
    if (options.count("design")) {
        const std::string name = options["design"].as<std::string>();
        // The name is tried here so that a misspelt design fails at parse time with every known
        // name listed, e.g. "unknown design 'x' (known: a, b)"; the action builds a fresh design
        // again when it runs.
        if (!board::makeDesign(name)) {
            std::string known;
            for (const auto &n : board::designNames())
                known += (known.empty() ? "" : ", ") + n;
            throw std::invalid_argument("unknown design '" + name + "' (known: " + known + ")");
        }
        setup.setup.push_back([name](board::Board &b) { b.setDesign(board::makeDesign(name)); });
    }
    if (options.count("unconfigured"))
        setup.setup.push_back([](board::Board &b) { b.setDesign(nullptr); });
    if (options.count("nstatus-delay")) {
        // Microseconds to nanoseconds, widened before the multiply so large values cannot wrap:
        // 5000000 us gives 5000000000 ns, past the 32-bit range.
        const uint64_t ns = uint64_t{options["nstatus-delay"].as<unsigned>()} * 1000;
        setup.fpga.push_back([ns](board::FpgaConfig &f) { f.setNStatusDelay(ns); });
    }
    // Each FPGA action is added only with its flag; otherwise FpgaConfig keeps its defaults of
    // nSTATUS free, a 40 us delay and no edge lines.
    if (options.count("nstatus-low"))
        setup.fpga.push_back([](board::FpgaConfig &f) { f.holdNStatusLow(true); });
    if (options.count("fpga-edges"))
        setup.fpga.push_back([](board::FpgaConfig &f) { f.setEdgeTrace(true); });
    if (options.count("trace"))
        setup.traceFile = options["trace"].as<std::string>();
    if (options.count("dmesg"))
        setup.dmesgFile = options["dmesg"].as<std::string>();
    if (options.count("node-owner"))
        setup.nodes.owner = parseNodeOwner(options["node-owner"].as<std::string>());
    if (options.count("node-group"))
        setup.nodes.group = parseNodeGroup(options["node-group"].as<std::string>());
    if (options.count("node-mode"))
        setup.nodes.mode = parseNodeMode(options["node-mode"].as<std::string>());
    // The crate options are converted last, into the same setup.
    addCrateSetup(options, setup);
    return setup;
}

}  // namespace boardsim
