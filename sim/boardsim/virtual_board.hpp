// SPDX-License-Identifier: MIT
// One powered-up virtual board: the hardware model behind the kernel stand-in, with our
// kernel modules loaded, its trace and kernel log optionally written to files as they
// grow, and the inspection verbs a running board answers.
#pragma once

#include "board.hpp"
#include "fpga_config.hpp"
#include "node_access.hpp"
#include "server.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace boardsim {

// What `run` and `start` were asked for beyond a plain board. The option table fills it
// (board_options.cpp); each entry of `setup` changes the fresh board before the modules
// load (a design, a jumper), each of `presets` after (register contents).
struct BoardSetup {
    std::vector<std::function<void(board::Board &)>> setup;
    std::vector<std::function<void(board::Board &)>> presets;
    // Settings of the FPGA's configuration side (nSTATUS timing, edge tracing).
    std::vector<std::function<void(board::FpgaConfig &)>> fpga;
    std::string traceFile;
    std::string dmesgFile;
    // Who may open the nodes (--node-owner, --node-group, --node-mode).
    NodeAccess nodes = NodeAccess::ofThisProcess();
    // Run when the board powers down, after the modules are gone (a final dump).
    std::vector<std::function<void(board::Board &)>> atPowerDown;
};

// A file the board writes as it goes (the trace, the kernel log). It keeps its first write
// error, so that a full disk is reported at the end instead of leaving a silent stump.
class OutputFile {
public:
    explicit OutputFile(const std::string &path);  // empty: no file; throws when it cannot be opened
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool isOpen() const { return file_ != nullptr; }
    void writeLine(const std::string &line);
    void flush();
    // "cannot write PATH: REASON" once a write failed, else empty.
    std::string error() const;

private:
    void noteFailure(bool failed);

    std::string path_;
    FILE *file_ = nullptr;
    int error_ = 0;
};

class VirtualBoard {
public:
    explicit VirtualBoard(const BoardSetup &setup);  // powers up and loads the modules
    ~VirtualBoard();                                 // unloads them, writes the files
    VirtualBoard(const VirtualBoard &) = delete;
    VirtualBoard &operator=(const VirtualBoard &) = delete;

    board::Board &hardware() { return hardware_; }
    // Lines about the power-up that the caller should show (a module that did not load).
    const std::vector<std::string> &problems() const { return problems_; }

    // The verbs a running board answers: peek, poke, trace, dmesg, status.
    void addControls(Server &server);

    // Unloads the modules (every file must be released first). Idempotent.
    void powerDown();
    // The trace and kernel log files that could not be written whole (after powerDown:
    // all of their lines), one message each.
    std::vector<std::string> outputErrors() const;

private:
    void flushFiles();

    OutputFile traceFile_;
    OutputFile dmesgFile_;
    board::Board hardware_;
    board::FpgaConfig fpga_{hardware_};  // the configuration lines cfgbang drives
    std::vector<struct module *> loaded_;
    std::vector<std::string> problems_;
    bool poweredDown_ = false;
    std::vector<std::function<void(board::Board &)>> atPowerDown_;
};

// Bus addresses and values on the command line: hexadecimal, "0x" optional.
// Throws std::invalid_argument with a message for the user.
uint32_t parseBusAddress(const std::string &text);
uint16_t parseRegisterValue(const std::string &text);
// "ADDR=VALUE"
std::pair<uint32_t, uint16_t> parseAssignment(const std::string &text);

}  // namespace boardsim
