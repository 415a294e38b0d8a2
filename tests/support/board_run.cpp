// SPDX-License-Identifier: MIT
#include "board_run.hpp"

#include <cstdio>
#include <sstream>

#include <unistd.h>

namespace boardrun {

namespace {

// rfind(prefix, 0) is a prefix test. The lines are kept in trace order.
std::vector<std::string> startingWith(const std::vector<std::string> &lines,
                                      std::initializer_list<const char *> prefixes)
{
    std::vector<std::string> out;
    for (const auto &line : lines)
        for (const char *prefix : prefixes)
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
    return out;
}

}  // namespace

std::string program(const std::string &name) { return testsupport::binDir() + "/" + name; }

std::vector<std::string> BoardRun::busCycles() const { return startingWith(trace, {"rd ", "wr "}); }

std::vector<std::string> BoardRun::spiTransfers() const { return startingWith(trace, {"spi "}); }

// Lines that do not parse as "slot S reg R 0xV" are skipped. Only register 0 with a non-zero value
// is kept, and a later line for the same slot overwrites an earlier one.
std::map<unsigned, unsigned> BoardRun::powerRegisters() const
{
    std::map<unsigned, unsigned> power;
    for (const auto &line : testsupport::splitLines(slotDump)) {
        unsigned slot = 0, reg = 0, value = 0;
        if (std::sscanf(line.c_str(), "slot %u reg %u 0x%x", &slot, &reg, &value) == 3 && reg == 0 &&
            value != 0)
            power[slot] = value;
    }
    return power;
}

BoardRun runOnBoard(const std::vector<std::string> &command,
                    const std::vector<std::string> &boardOptions, bool withSlotDump)
{
    testsupport::TempDir dir;
    std::vector<std::string> argv{program("boardsim"), "run"};
    argv.insert(argv.end(), boardOptions.begin(), boardOptions.end());
    // The board options come before the trace option, and "--" separates everything for boardsim
    // from the command it runs.
    argv.insert(argv.end(), {"--trace", dir.file("trace")});
    if (withSlotDump)
        argv.insert(argv.end(), {"--slot-dump", dir.file("slots")});
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());

    BoardRun run;
    // The files are read only after runProcess returns, while `dir` still exists.
    run.process = testsupport::runProcess(argv);
    run.trace = testsupport::splitLines(testsupport::readFile(dir.file("trace")));
    run.slotDump = testsupport::readFile(dir.file("slots"));
    return run;
}

// F_OK checks only that the node exists, not that it can be opened.
bool machineHasBusDevice() { return ::access("/dev/smcbus0", F_OK) == 0; }

testsupport::ProcessResult runWithoutBoard(const std::vector<std::string> &command)
{
    return testsupport::runProcess(command);
}

// Keeps only lines that start with "export " and contain '='. The name is the text between the 7
// characters of "export " and the '='. One pair of surrounding single quotes is stripped, and no
// inner quoting is undone, e.g. "export A='b c'" gives "A=b c".
std::vector<std::string> environmentOf(const std::string &envOutput)
{
    std::vector<std::string> words;
    std::istringstream lines(envOutput);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (line.rfind("export ", 0) != 0 || equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        words.push_back(line.substr(7, equals - 7) + "=" + value);
    }
    return words;
}


}  // namespace boardrun
