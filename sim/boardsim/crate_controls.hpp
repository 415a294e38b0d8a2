// SPDX-License-Identifier: MIT
// The crate behind the FPGA's SPI bridge, reached from boardsim's command line: slot
// register presets and inspection, a bridge held busy, the slot registers at the end.
// Slots and register numbers are decimal ("slot:3:0"), values hexadecimal like every
// other register value of boardsim.
#pragma once

#include "server.hpp"
#include "virtual_board.hpp"

#include <board.hpp>
#include <design_crate.hpp>

#include <boost/program_options.hpp>

#include <cstdint>
#include <string>

namespace boardsim {

// --slot-set SLOT:REG=VALUE, --spi-busy-polls N, --slot-dump FILE on `run` and `start`.
void addCrateOptions(boost::program_options::options_description &options);
// Throws std::invalid_argument with a message for the user.
void addCrateSetup(const boost::program_options::variables_map &options, BoardSetup &setup);

struct SlotAssignment {
    unsigned slot;
    unsigned reg;
    uint16_t value;
};

// "SLOT:REG=VALUE". Throws std::invalid_argument with a message for the user.
SlotAssignment parseSlotAssignment(const std::string &text);

// The inspection forms "slot:SLOT:REG" (peek) and "slot:SLOT:REG=VALUE" (poke).
bool isSlotRegister(const std::string &text);
uint16_t peekSlotRegister(board::Board &board, const std::string &text);
SlotAssignment parseSlotPoke(const std::string &text);

// The board's crate controller; throws std::invalid_argument when the FPGA holds
// another design (or none).
board::CrateDesign &crateDesign(board::Board &board);

// "slot 3 reg 0 0x0004" lines, or nothing when the FPGA holds no crate controller.
std::string slotDump(board::Board &board);
void writeSlotDump(board::Board &board, const std::string &path);

// Verbs of a running board: `slots` (the dump) and `spi-busy N`.
void addCrateControls(Server &server, board::Board &board);

}  // namespace boardsim
