// SPDX-License-Identifier: MIT
// Runs one of our programs against a fresh virtual board and collects what the hardware
// saw: the program tests assert on the bus cycles and SPI transfers, not on our own logs.
#pragma once

#include <run_process.hpp>

#include <map>
#include <string>
#include <vector>

namespace boardrun {

struct BoardRun {
    testsupport::ProcessResult process;
    std::vector<std::string> trace;    // every line the hardware model recorded
    std::string slotDump;              // slot registers after the run, when asked for
                                       // ("slot S reg R 0xVVVV" lines)

    std::vector<std::string> busCycles() const;     // "rd ..." / "wr ..." lines
    std::vector<std::string> spiTransfers() const;  // "spi ..." lines
    // Power registers (register 0) of the populated slots that are not zero.
    std::map<unsigned, unsigned> powerRegisters() const;
};

// `boardsim run [boardOptions] -- command`.
BoardRun runOnBoard(const std::vector<std::string> &command,
                    const std::vector<std::string> &boardOptions = {}, bool withSlotDump = false);

// A program of the build by name.
std::string program(const std::string &name);

// A program without any virtual board: the bus device does not exist.
testsupport::ProcessResult runWithoutBoard(const std::vector<std::string> &command);

// Whether this machine has a bus device node of its own (a real board, or something left
// behind): the cases without a board then cannot run.
bool machineHasBusDevice();

// `boardsim env`'s output ("export NAME='value'" lines) as NAME=value words, for env(1) or a
// child's environment.
std::vector<std::string> environmentOf(const std::string &envOutput);

}  // namespace boardrun
