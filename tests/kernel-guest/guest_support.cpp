// SPDX-License-Identifier: MIT
#include "guest_support.hpp"

#include <run_process.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace guest {

namespace {

// Names given to platformFile and setInputLevel are appended straight to this path, so the
// trailing slash is needed.
const std::string platformDir = "/sys/kernel/debug/at91sim/";
const std::string tableDir = "/test/";

}  // namespace

// Read from /dev/kmsg, one record at a time, so that a record of several lines keeps its
// level on the first line only. The modules were written for a kernel that kept a "<6>"
// given in the text in the line, and the lines are compared in that form: a record whose
// level the kernel took from a KERN_* prefix gets its "<level>" back in front.
std::vector<std::string> kernelLog()
{
    constexpr int defaultLevel = 4;  // a printk that names no level
    // A line printed without a line end stays open for continuation, unreadable, until
    // another record follows: one of our own (debug level, off the console) closes it.
    testsupport::writeFile("/dev/kmsg", "<7>kernel-guest: reading the log\n");
    // O_NONBLOCK makes a read with no record left fail at once instead of waiting, which ends the
    // loop below. Each fresh open starts at the oldest record still kept, so every call returns
    // the whole buffer.
    const int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("cannot open /dev/kmsg");
    std::vector<std::string> lines;
    // One read returns one whole record, so the buffer is sized for a single record.
    std::vector<char> record(8192);
    for (;;) {
        const ssize_t length = read(fd, record.data(), record.size());
        if (length < 0 && errno == EPIPE)
            continue;  // overwritten records: go on with the oldest left
        if (length <= 0)
            break;
        // "<prefix>,<seq>,<time>,<flags>[,...];<text with \xNN escapes>\n"
        const std::string entry(record.data(), static_cast<std::size_t>(length));
        const auto textStart = entry.find(';');
        if (textStart == std::string::npos)
            continue;
        // std::stoi reads the leading digits up to the first comma. The prefix packs the facility
        // above the level, and the low three bits are the level; for example, 14 & 7 gives 6.
        const int level = std::stoi(entry) & 7;
        std::string text;
        // Escapes are undone as "\xNN". The check i + 3 < size makes sure both hex digits come
        // before the record's final newline, and i += 3 plus the loop's ++i steps past all four
        // characters. An escaped newline becomes a real one here and is split below.
        for (std::size_t i = textStart + 1; i < entry.size() && entry[i] != '\n'; ++i) {
            if (entry.compare(i, 2, "\\x") == 0 && i + 3 < entry.size()) {
                text += static_cast<char>(std::stoi(entry.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                text += entry[i];
            }
        }
        // Only positions 0 and 2 are checked, so text such as "<6> FPGA_DRIVER: ..." keeps its own
        // marker and gets no second one.
        const bool markerInText = text.size() >= 3 && text[0] == '<' && text[2] == '>';
        if (level != defaultLevel && !markerInText)
            text = "<" + std::to_string(level) + ">" + text;
        // A record holding several lines yields several entries, and only the first carries the
        // level marker.
        std::istringstream split(text);
        for (std::string line; std::getline(split, line);)
            lines.push_back(line);
    }
    close(fd);
    return lines;
}

std::string missingInOrder(const std::vector<std::string> &wanted)
{
    const auto log = kernelLog();
    auto at = log.begin();
    // Each search resumes just after the previous match, so one log line cannot satisfy two equal
    // entries of wanted.
    for (const auto &line : wanted) {
        at = std::find(at, log.end(), line);
        if (at == log.end())
            return line;
        ++at;
    }
    return "";
}

// Reads the whole log, as logCount does.
bool logHas(const std::string &line) { return logCount(line) > 0; }

std::size_t logCount(const std::string &line)
{
    const auto log = kernelLog();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

std::string buildDate() { return __DATE__; }
std::string buildTime() { return __TIME__; }

std::string platformFile(const std::string &name) { return testsupport::readFile(platformDir + name); }

std::vector<std::string> platformLines(const std::string &name)
{
    return testsupport::splitLines(platformFile(name));
}

// Writes a line such as "PD25 0" into the platform's input file.
void setInputLevel(const std::string &pin, int level)
{
    testsupport::writeFile(platformDir + "input", pin + " " + std::to_string(level));
}

ConfigStatus configStatus()
{
    ConfigStatus status;
    const std::string text = platformFile("config_status");
    // The fields must appear in exactly this order. %*u skips the overflow count, and anything
    // other than five conversions throws with the text read.
    if (std::sscanf(text.c_str(),
                    "bytes=%lu overflow=%*u pending_bits=%u pending_value=0x%x clocks=%lu "
                    "nconfig_pulses=%lu",
                    &status.bytes, &status.pendingBits, &status.pendingValue, &status.clocks,
                    &status.nconfigPulses) != 5)
        throw std::runtime_error("unexpected config_status: " + text);
    return status;
}

std::string configBytes() { return platformFile("config"); }

std::string byteDifference(const std::string &expected, const std::string &actual)
{
    if (expected == actual)
        return "";
    // The two-range mismatch stops at the shorter string's end. If one string is a prefix of the
    // other, at equals the shorter length and only the side that has a byte there is printed. For
    // example, expected "ab" against actual "a" gives byte 1, expected 0x62.
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    const auto at = static_cast<std::size_t>(mismatch.first - expected.begin());
    std::ostringstream text;
    text << "expected " << expected.size() << " bytes, got " << actual.size() << "; first difference at byte "
         << at << std::hex;
    if (at < expected.size())
        text << ": expected 0x" << (static_cast<unsigned>(expected[at]) & 0xff);
    if (at < actual.size())
        text << ", got 0x" << (static_cast<unsigned>(actual[at]) & 0xff);
    return text.str();
}

std::vector<WindowWord> windowTable(const std::string &name)
{
    std::ifstream in(tableDir + name);
    if (!in)
        throw std::runtime_error("missing window table " + name);
    std::vector<WindowWord> words;
    for (std::string line; std::getline(in, line);) {
        // Text after '#' is dropped, and lines without two fields are skipped. Base 16 accepts
        // values with or without a 0x prefix.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address;
        std::string value;
        if (fields >> address >> value)
            words.push_back({static_cast<uint32_t>(std::stoul(address, nullptr, 16)),
                             static_cast<uint16_t>(std::stoul(value, nullptr, 16))});
    }
    return words;
}

int smcIoctl(int fd, unsigned long cmd, void *arg)
{
    return ioctl(fd, cmd, arg) == 0 ? 0 : errno;
}

uint16_t read16(int fd, uint32_t address)
{
    // The value sent is zero; the ioctl fills record.value with the word read.
    ioctl_smc_rdwr_t record{address, 0};
    if (smcIoctl(fd, IOCTL_SMC_RD16, &record) != 0)
        throw std::runtime_error("RD16 failed at " + std::to_string(address));
    return static_cast<uint16_t>(record.value);
}

std::string busExport(const std::string &command)
{
    const int fd = open("/proc/smcbus_client", O_RDWR);
    if (fd < 0)
        throw std::runtime_error("smcbus_client is not loaded");
    std::string answer;
    // The answer is read back from offset 0 only when the whole command was written, and it is cut
    // at 64 bytes.
    if (write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
        char buffer[64];
        const ssize_t length = pread(fd, buffer, sizeof buffer, 0);
        if (length > 0)
            answer.assign(buffer, static_cast<std::size_t>(length));
    }
    close(fd);
    return answer;
}

int unloadModule(const std::string &name)
{
    return syscall(SYS_delete_module, name.c_str(), O_NONBLOCK) == 0 ? 0 : errno;
}

bool moduleLoaded(const std::string &name)
{
    std::istringstream modules(testsupport::readFile("/proc/modules"));
    for (std::string line; std::getline(modules, line);)
        if (line.compare(0, name.size() + 1, name + " ") == 0)
            return true;
    return false;
}

int registeredMajor(const std::string &region)
{
    std::istringstream devices(testsupport::readFile("/proc/devices"));
    int major = 0;
    std::string name;
    for (std::string line; std::getline(devices, line);) {
        std::istringstream fields(line);
        // Heading lines such as "Character devices:" fail the integer read and are skipped. The
        // first line whose name matches wins.
        if (fields >> major >> name && name == region)
            return major;
    }
    return -1;
}

}  // namespace guest
