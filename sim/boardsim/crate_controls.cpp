// SPDX-License-Identifier: MIT
#include "crate_controls.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>

namespace po = boost::program_options;

namespace boardsim {

namespace {

// Prefix of the inspection forms "slot:SLOT:REG" and "slot:SLOT:REG=VALUE"; isSlotRegister matches
// it only at the start, and peekSlotRegister and parseSlotPoke cut off exactly its length.
constexpr const char *kSlotPrefix = "slot:";

// Leading zeros aside, at most as many digits as the limit has, so the conversion cannot overflow.
unsigned parseDecimal(const std::string &text, unsigned limit, const char *what)
{
    // find_first_not_of gives npos for an all-zero or empty text, and min clamps that to the size,
    // so "000" counts no significant digits and still reaches stoul as 0.
    const size_t firstNonZero = std::min(text.find_first_not_of('0'), text.size());
    // The digit count is checked before stoul is reached: with a two-digit limit such as 15,
    // "0007" passes with one significant digit, "123" is refused unconverted, and "16" gets
    // through to the final comparison and fails there; signs, spaces and empty text are refused
    // too.
    if (text.empty() || text.size() - firstNonZero > std::to_string(limit).size() ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) > limit)
        throw std::invalid_argument(std::string("bad ") + what + " '" + text + "' (decimal, 0-" +
                                    std::to_string(limit) + ")");
    // The value is already known to be at most the limit, so the cast to unsigned keeps it whole.
    return static_cast<unsigned>(std::stoul(text));
}

// "SLOT:REG"
std::pair<unsigned, unsigned> parseSlotRegister(const std::string &text)
{
    // Splits at the first colon; a second colon lands in the register text and fails its digit
    // check.
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("'" + text + "' is not SLOT:REG");
    // The bounds are the last valid indices, kSlots - 1 and kRegisters - 1, so the crate's own
    // counts decide what is accepted.
    return {parseDecimal(text.substr(0, colon), board::CrateDesign::kSlots - 1, "slot"),
            parseDecimal(text.substr(colon + 1), board::CrateDesign::kRegisters - 1, "slot register")};
}

// One to four hex digits with an optional 0x or 0X prefix: "0x1F" and "1f" both give 0x1F. "0x"
// alone is kept whole, because its size is not above 2, and fails on the 'x'.
uint16_t parseValue(const std::string &text)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("bad register value '" + text + "' (hexadecimal, 16-bit)");
    // Four hex digits are at most 0xFFFF, so the cast to 16 bits drops nothing.
    return static_cast<uint16_t>(std::stoul(digits, nullptr, 16));
}

// A preset for the crate; a board powered up with another design says so and goes on.
std::function<void(board::Board &)> crateStep(const std::string &option,
                                              std::function<void(board::CrateDesign &)> step)
{
    // The option name and the step are captured by value because the preset runs later, on the
    // board, after addCrateSetup has returned.
    return [option, step](board::Board &board) {
        // dynamic_cast gives null both for another design and for a null design, and each case
        // only warns.
        if (auto *crate = dynamic_cast<board::CrateDesign *>(board.design()))
            step(*crate);
        else
            std::cerr << "boardsim: " << option << " ignored: the FPGA holds no crate controller\n";
    };
}

}  // namespace

void addCrateOptions(po::options_description &options)
{
    options.add_options()
        ("slot-set", po::value<std::vector<std::string>>()->composing(),
         "SLOT:REG=VALUE: preset register REG (decimal) of the device in crate slot SLOT (decimal) "
         "to VALUE (hex, 16-bit); repeatable")
        ("spi-busy-polls", po::value<std::string>(),
         "N: the crate's SPI bridge reports busy on the next N status reads")
        ("slot-dump", po::value<std::string>(),
         "FILE: when the board stops, write the crate's slot registers to FILE");
}

void addCrateSetup(const po::variables_map &options, BoardSetup &setup)
{
    // Each assignment is parsed here, so a bad one throws from addCrateSetup before any board
    // exists, and only the parsed numbers go into the preset.
    if (options.count("slot-set")) {
        for (const auto &text : options["slot-set"].as<std::vector<std::string>>()) {
            const SlotAssignment a = parseSlotAssignment(text);
            setup.presets.push_back(crateStep("--slot-set", [a](board::CrateDesign &crate) {
                crate.setSlotRegister(a.slot, a.reg, a.value);
            }));
        }
    }
    if (options.count("spi-busy-polls")) {
        // Decimal, up to one billion, the same bound the spi-busy control verb uses.
        const unsigned polls = parseDecimal(options["spi-busy-polls"].as<std::string>(), 1'000'000'000, "poll count");
        setup.presets.push_back(
            crateStep("--spi-busy-polls", [polls](board::CrateDesign &crate) { crate.holdBusy(polls); }));
    }
    if (options.count("slot-dump")) {
        const std::string path = options["slot-dump"].as<std::string>();
        // The path is captured for the power-down step; writeSlotDump reports its own failures, so
        // power-down goes on.
        setup.atPowerDown.push_back([path](board::Board &board) { writeSlotDump(board, path); });
    }
}

SlotAssignment parseSlotAssignment(const std::string &text)
{
    // Splits at the first '=': "3:0=0x4" gives "3:0" and "0x4", and any further '=' ends up in the
    // value, where parseValue refuses it.
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        throw std::invalid_argument("'" + text + "' is not SLOT:REG=VALUE");
    const auto [slot, reg] = parseSlotRegister(text.substr(0, eq));
    return {slot, reg, parseValue(text.substr(eq + 1))};
}

// rfind from position 0 can match only at the start: true for "slot:3:0", false for "xslot:3:0".
bool isSlotRegister(const std::string &text) { return text.rfind(kSlotPrefix, 0) == 0; }

uint16_t peekSlotRegister(board::Board &board, const std::string &text)
{
    // Expects text that isSlotRegister accepted; unlike a preset, it throws through crateDesign
    // when the FPGA holds another design.
    const auto [slot, reg] = parseSlotRegister(text.substr(std::string(kSlotPrefix).size()));
    return crateDesign(board).slotRegister(slot, reg);
}

SlotAssignment parseSlotPoke(const std::string &text)
{
    // The same SLOT:REG=VALUE parse as --slot-set, applied to the text after the prefix.
    return parseSlotAssignment(text.substr(std::string(kSlotPrefix).size()));
}

board::CrateDesign &crateDesign(board::Board &board)
{
    auto *crate = dynamic_cast<board::CrateDesign *>(board.design());
    if (!crate)
        throw std::invalid_argument("the FPGA holds no crate controller (design: " + board.designName() + ")");
    return *crate;
}

std::string slotDump(board::Board &board)
{
    auto *crate = dynamic_cast<board::CrateDesign *>(board.design());
    // Another design, or none, gives an empty string rather than an exception, so the slots verb
    // and the power-down dump both work with any design.
    return crate ? crate->slotDump() : std::string();
}

void writeSlotDump(board::Board &board, const std::string &path)
{
    // Runs while the board powers down: a file that cannot be written is reported, not thrown.
    FILE *file = std::fopen(path.c_str(), "we");
    // The 'e' in "we" opens the file close-on-exec; on failure perror prints the path with the
    // errno text.
    if (!file) {
        std::perror(("boardsim: " + path).c_str());
        return;
    }
    std::fputs(slotDump(board).c_str(), file);
    std::fclose(file);
}

void addCrateControls(Server &server, board::Board &board)
{
    // The board is captured by reference, so it must outlive the server's controls; usage errors
    // answer with status 2.
    server.addControl("slots", [&board](const std::vector<std::string> &args) {
        if (!args.empty())
            return ControlReply{2, "usage: boardsim slots\n"};
        return ControlReply{0, slotDump(board)};
    });
    server.addControl("spi-busy", [&board](const std::vector<std::string> &args) {
        if (args.size() != 1)
            return ControlReply{2, "usage: boardsim spi-busy POLLS\n"};
        try {
            // Both the parse and the design lookup throw std::invalid_argument, which becomes a
            // status-2 reply carrying the message.
            crateDesign(board).holdBusy(parseDecimal(args[0], 1'000'000'000, "poll count"));
        } catch (const std::invalid_argument &e) {
            return ControlReply{2, std::string("boardsim: ") + e.what() + "\n"};
        }
        return ControlReply{};
    });
}

}  // namespace boardsim
