// SPDX-License-Identifier: MIT
#include "virtual_board.hpp"

#include "crate_controls.hpp"

#include <simk/host.hpp>

#include <cinttypes>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

// The modules the board hosts.
extern "C" struct module simk_module_membridge;
extern "C" struct module simk_module_cfgbang;

namespace boardsim {

namespace {

// Pairs the name used in load failures and in the status verb's module list with the module record
// handed to simk::loadModule.
struct HostedModule {
    const char *name;
    struct module *module;
};

// Built once, on first use. The constructor loads the modules in this order, powerDown unloads
// them in reverse, and status lists them in this order.
const std::vector<HostedModule> &hostedModules()
{
    static const std::vector<HostedModule> modules = {
        {"membridge", &simk_module_membridge},
        {"cfgbang", &simk_module_cfgbang},
    };
    return modules;
}

// The "0x"/"0X" prefix is stripped only when something follows it, so a bare "0x" fails the digit
// check. At most 8 digits are accepted, so the stoull cannot throw or exceed 32 bits; "0x1A"
// becomes "1A" and gives 26.
uint64_t parseHex(const std::string &text, const char *what)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument(std::string("bad ") + what + " '" + text + "' (hexadecimal expected)");
    return std::stoull(digits, nullptr, 16);
}

// snprintf truncates anything beyond the 31 characters the buffer holds; "0x%04x" with 0x2a gives
// "0x002a".
std::string hex(const char *fmt, unsigned value)
{
    char text[32];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// "--clear" after printing: what `trace` and `dmesg` take.
bool wantsClear(const std::vector<std::string> &args, ControlReply &reply, const char *verb)
{
    if (args.empty())
        return false;
    if (args.size() == 1 && args[0] == "--clear")
        return true;
    // Callers tell this usage error from a plain "no --clear" by a nonzero reply.status, so they
    // must pass a reply whose status starts at 0.
    reply = {2, std::string("usage: boardsim ") + verb + " [--clear]\n"};
    return false;
}

}  // namespace

uint32_t parseBusAddress(const std::string &text)
{
    const uint64_t address = parseHex(text, "bus address");
    // Registers are 16 bits wide, so an odd address such as "0x1001" is refused, as is any address
    // at or past board::kWindowSize.
    if (address >= board::kWindowSize || address % 2)
        throw std::invalid_argument("bus address '" + text + "' is not a 16-bit register of the window (even, below 0x4000000)");
    return static_cast<uint32_t>(address);
}

uint16_t parseRegisterValue(const std::string &text)
{
    const uint64_t value = parseHex(text, "register value");
    // parseHex allows up to 0xFFFFFFFF, so 16 bits need this extra bound: "10000" is rejected.
    if (value > 0xFFFF)
        throw std::invalid_argument("register value '" + text + "' does not fit 16 bits");
    return static_cast<uint16_t>(value);
}

std::pair<uint32_t, uint16_t> parseAssignment(const std::string &text)
{
    // Splits at the first '='. "0x10=0x5" gives (0x10, 5). "=5" fails as an empty bus address, and
    // "1=2=3" fails because "2=3" is not hexadecimal.
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        throw std::invalid_argument("'" + text + "' is not ADDR=VALUE");
    return {parseBusAddress(text.substr(0, eq)), parseRegisterValue(text.substr(eq + 1))};
}

OutputFile::OutputFile(const std::string &path) : path_(path)
{
    // With no path, file_ stays null, so isOpen is false and writeLine and flush do nothing.
    if (path.empty())
        return;
    file_ = std::fopen(path.c_str(), "we");
    if (!file_)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

OutputFile::~OutputFile()
{
    if (file_)
        std::fclose(file_);
}

void OutputFile::noteFailure(bool failed)
{
    // Only the first failure is kept. An errno of 0 is recorded as EIO so that error_ stays
    // nonzero, and error() reports it.
    if (failed && !error_)
        error_ = errno ? errno : EIO;
}

void OutputFile::writeLine(const std::string &line)
{
    if (!file_)
        return;
    // The newline is skipped when fputs already failed, by short-circuit.
    noteFailure(std::fputs(line.c_str(), file_) == EOF || std::fputc('\n', file_) == EOF);
}

void OutputFile::flush()
{
    if (file_)
        noteFailure(std::fflush(file_) != 0);
}

std::string OutputFile::error() const
{
    return error_ ? "cannot write " + path_ + ": " + std::strerror(error_) : std::string();
}

VirtualBoard::VirtualBoard(const BoardSetup &setup) : traceFile_(setup.traceFile), dmesgFile_(setup.dmesgFile)
{
    // The trace listener is installed only for an open file. The log listener is always set, since
    // writeLine ignores a closed file. Both capture this, and the destructor removes them.
    if (traceFile_.isOpen())
        hardware_.traceLog().setListener([this](const std::string &line) { traceFile_.writeLine(line); });
    simk::setLogListener([this](const std::string &line) { dmesgFile_.writeLine(line); });

    // Order: design steps, then FPGA settings, then the platform is set so module initialisation
    // runs against this hardware, then the modules load, then the register presets. A module that
    // fails to load does not stop the rest; its negative errno rc is turned into a message in
    // problems_.
    for (const auto &step : setup.setup)
        step(hardware_);
    for (const auto &step : setup.fpga)
        step(fpga_);
    simk::setPlatform(&hardware_);
    for (const HostedModule &hosted : hostedModules()) {
        const int rc = simk::loadModule(hosted.module);
        if (rc == 0)
            loaded_.push_back(hosted.module);
        else
            problems_.push_back(std::string("module ") + hosted.name + " did not load: " + std::strerror(-rc));
    }
    for (const auto &preset : setup.presets)
        preset(hardware_);
    atPowerDown_ = setup.atPowerDown;
}

VirtualBoard::~VirtualBoard()
{
    // powerDown runs first (a no-op if already done), then the listeners are detached so nothing
    // calls into the members being destroyed.
    powerDown();
    simk::setLogListener(nullptr);
    simk::setPlatform(nullptr);
    hardware_.traceLog().setListener(nullptr);
}

void VirtualBoard::powerDown()
{
    if (poweredDown_)
        return;
    // Set before anything else, so a second call, including the destructor's, returns at once.
    poweredDown_ = true;
    // Modules are unloaded in reverse order of loading; only the ones that did load are in
    // loaded_.
    for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it)
        simk::unloadModule(*it);
    loaded_.clear();
    for (const auto &step : atPowerDown_)
        step(hardware_);
    // Flushed last, so lines produced by the atPowerDown steps reach the files too.
    flushFiles();
}

void VirtualBoard::flushFiles()
{
    traceFile_.flush();
    dmesgFile_.flush();
}

std::vector<std::string> VirtualBoard::outputErrors() const
{
    std::vector<std::string> errors;
    for (const OutputFile *file : {&traceFile_, &dmesgFile_})
        if (!file->error().empty())
            errors.push_back(file->error());
    return errors;
}

void VirtualBoard::addControls(Server &server)
{
    server.addControl("peek", [this](const std::vector<std::string> &args) {
        if (args.empty())
            return ControlReply{2, "usage: boardsim peek ADDR...\n"};
        ControlReply reply;
        for (const auto &arg : args) {
            try {
                // An argument is either a slot register name or a bus address. One bad argument
                // replaces the whole reply with status 2, dropping the values already read.
                reply.out += hex("0x%04x\n", isSlotRegister(arg) ? peekSlotRegister(hardware_, arg)
                                                                 : hardware_.peek16(parseBusAddress(arg)));
            } catch (const std::invalid_argument &e) {
                return ControlReply{2, std::string("boardsim: ") + e.what() + "\n"};
            }
        }
        return reply;
    });
    server.addControl("poke", [this](const std::vector<std::string> &args) {
        if (args.empty())
            return ControlReply{2, "usage: boardsim poke ADDR=VALUE...\n"};
        std::vector<std::pair<uint32_t, uint16_t>> writes;
        std::vector<SlotAssignment> slotWrites;
        try {
            // Every argument is parsed before anything is written, so one bad argument leaves the
            // board unchanged. Bus writes are made before slot writes, whatever their order on the
            // command line.
            for (const auto &arg : args) {
                if (isSlotRegister(arg))
                    slotWrites.push_back(parseSlotPoke(arg));
                else
                    writes.push_back(parseAssignment(arg));
            }
            if (!slotWrites.empty())
                crateDesign(hardware_);  // refuse them all when there is no crate
        } catch (const std::invalid_argument &e) {
            return ControlReply{2, std::string("boardsim: ") + e.what() + "\n"};
        }
        for (const auto &[address, value] : writes)
            hardware_.poke16(address, value);
        for (const auto &slotWrite : slotWrites)
            crateDesign(hardware_).setSlotRegister(slotWrite.slot, slotWrite.reg, slotWrite.value);
        return ControlReply{};
    });
    server.addControl("trace", [this](const std::vector<std::string> &args) {
        ControlReply reply;
        const bool clear = wantsClear(args, reply, "trace");
        if (reply.status)
            return reply;
        // Flushed before the snapshot, so the trace file already holds every line the reply shows.
        flushFiles();
        reply.pieces = hardware_.traceLog().snapshot();
        // Cleared only after the snapshot, so the lines cleared are still in this reply.
        if (clear)
            hardware_.traceLog().clear();
        return reply;
    });
    server.addControl("dmesg", [this](const std::vector<std::string> &args) {
        ControlReply reply;
        const bool clear = wantsClear(args, reply, "dmesg");
        if (reply.status)
            return reply;
        flushFiles();
        // The kernel log is taken after the flush and before the optional clear, as with trace.
        for (const auto &line : simk::logLines())
            reply.out += line + "\n";
        if (clear)
            simk::clearLog();
        return reply;
    });
    addCrateControls(server, hardware_);
    // What a test needs to see that a close or an exit released its file: the files
    // open and the modules' reference counts.
    server.addControl("status", [this, &server](const std::vector<std::string> &) {
        ControlReply reply;
        reply.out = "pid: " + std::to_string(::getpid()) + "\ndesign: " + hardware_.designName() + "\ndevices:";
        for (const auto &name : simk::deviceNames())
            reply.out += " /dev/" + name;
        reply.out += "\nnodes: " + server.nodeAccess().describe() + (server.shared() ? ", shared" : "");
        reply.out += "\nopen files: " + std::to_string(server.openFiles()) + "\nmodules:";
        for (const HostedModule &hosted : hostedModules())
            if (simk::isLoaded(hosted.module))
                reply.out += std::string(" ") + hosted.name + "(" + std::to_string(simk::moduleRefcount(hosted.module)) + ")";
        reply.out += "\n";
        return reply;
    });
}

}  // namespace boardsim
