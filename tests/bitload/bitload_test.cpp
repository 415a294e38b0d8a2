// SPDX-License-Identifier: MIT
// bitload as the operator runs it on the virtual board: its output and exit status, and
// what the FPGA received (the configuration cycles in the hardware trace).
#include <board_run.hpp>
#include <sha256_hex.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using boardrun::program;
using testsupport::sha256Hex;
using Lines = std::vector<std::string>;

const std::string kBanner = std::string("***** fpga firmware loader ") + __DATE__ + " " + __TIME__ + "\n";
const std::string kOptions =
    "Allowed options:\n"
    "  -h [ --help ] \n"
    "  -v [ --view ]                         view current settings\n"
    "  -f [ --filename ] arg (=/opt/firmware/defaultFirmware.bit)\n"
    "                                        set image file to load\n"
    "  -d [ --device ] arg (=/dev/fpga0)     set device to use for fpga \n"
    "                                        configuration\n"
    "\n";

std::string designFile(const std::string &name)
{
    return testsupport::sourceDir() + "/sim/board/designs/" + name;
}

// What the FPGA reports for one cycle that received `data`.
Lines cycle(const std::string &data, const std::string &outcome)
{
    return {"fpga config start",
            "fpga config end bytes=" + std::to_string(data.size()) + " sha256=" + sha256Hex(data), outcome};
}

Lines unconfigureCycle()
{
    return cycle(std::string(16, '\xff'), "fpga not configured: no bitstream");
}

Lines fpgaLines(const Lines &trace)
{
    Lines out;
    for (const auto &line : trace)
        if (line.rfind("fpga ", 0) == 0)
            out.push_back(line);
    return out;
}

Lines operator+(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Files a case refers to by a placeholder: "@acquisition", "@crate" (the shipped
// bitstreams), "@damaged" (acquisition with one payload byte changed), "@missing",
// "@nodevice" (a path where no device node is), "@newdevice" (no node, in a writable
// directory), "@plainfile" (a regular file), "@folder" (a directory), "@fifo" (a FIFO
// without a reader).
class Files {
public:
    Files()
    {
        std::string damaged = testsupport::readFile(designFile("acquisition.rbf"));
        damaged[damaged.size() / 2] ^= 0x01;
        testsupport::writeFile(dir_.file("damaged.rbf"), damaged);
        testsupport::writeFile(dir_.file("plain"), "keep");
        std::filesystem::create_directory(dir_.file("folder"));
        mkfifo(dir_.file("fifo").c_str(), 0600);
    }

    std::string resolve(const std::string &arg) const
    {
        if (arg == "@acquisition")
            return designFile("acquisition.rbf");
        if (arg == "@crate")
            return designFile("crate.rbf");
        if (arg == "@damaged")
            return dir_.file("damaged.rbf");
        if (arg == "@missing")
            return dir_.file("missing.rbf");
        if (arg == "@nodevice")
            return dir_.file("no-such-dir/fpga0");
        if (arg == "@newdevice")
            return dir_.file("fpga1");
        if (arg == "@plainfile")
            return dir_.file("plain");
        if (arg == "@folder")
            return dir_.file("folder");
        if (arg == "@fifo")
            return dir_.file("fifo");
        return arg;
    }

    std::string content(const std::string &arg) const { return testsupport::readFile(resolve(arg)); }

private:
    testsupport::TempDir dir_;
};

struct BitloadCase {
    std::string name;
    Lines args;
    std::string out;  // after the banner; "@..." placeholders as in Files
    std::string err;
    int exitStatus;
    // "unconfigure", "ignored" (a cycle that received nothing), or
    // "load:<file placeholder>:<outcome>"
    Lines cycles;
    Lines boardOptions = {};
};

std::ostream &operator<<(std::ostream &os, const BitloadCase &c) { return os << c.name; }

std::string resolveText(std::string text, const Files &files)
{
    for (const char *placeholder : {"@acquisition", "@crate", "@damaged", "@missing", "@nodevice", "@newdevice",
                                    "@plainfile", "@folder", "@fifo"}) {
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
            text.replace(at, std::string(placeholder).size(), files.resolve(placeholder));
    }
    return text;
}

Lines expectedFpgaLines(const BitloadCase &c, const Files &files)
{
    Lines lines;
    for (const auto &step : c.cycles) {
        if (step == "unconfigure") {
            lines = lines + unconfigureCycle();
            continue;
        }
        if (step == "ignored") {
            lines = lines + cycle("", "fpga not configured: no bitstream");
            continue;
        }
        const auto first = step.find(':'), second = step.find(':', first + 1);
        lines = lines + cycle(files.content(step.substr(first + 1, second - first - 1)), step.substr(second + 1));
    }
    return lines;
}

class Bitload : public testing::TestWithParam<BitloadCase> {};

TEST_P(Bitload, OutputExitStatusAndWhatTheFpgaReceived)
{
    const BitloadCase &c = GetParam();
    Files files;
    Lines command{program("bitload")};
    for (const auto &arg : c.args)
        command.push_back(files.resolve(arg));

    const auto run = boardrun::runOnBoard(command, c.boardOptions);

    EXPECT_EQ(run.process.out, kBanner + resolveText(c.out, files));
    EXPECT_EQ(run.process.err, resolveText(c.err, files));
    EXPECT_EQ(run.process.exitStatus, c.exitStatus);
    EXPECT_EQ(fpgaLines(run.trace), expectedFpgaLines(c, files));
    // A device path is opened, never created, and a file there is left as it was.
    EXPECT_FALSE(std::filesystem::exists(files.resolve("@newdevice")));
    EXPECT_EQ(testsupport::readFile(files.resolve("@plainfile")), "keep");
}

const std::string kLoading = "Unconfiguring fpga\nLoading firmware from '@acquisition' ...\n";
const std::string kNotTaken = "' (CONF_DONE low): fpga not configured\n";

INSTANTIATE_TEST_SUITE_P(CommandLines, Bitload, testing::Values(
    BitloadCase{"Help", {"-h"}, kOptions, "", 0, {}},
    BitloadCase{"HelpWinsOverAFile", {"--help", "-f", "@acquisition"}, kOptions, "", 0, {}},
    BitloadCase{"EmptyFileName", {"-f", ""}, "no firmware loading performed.\n", "firmware filename: \n", 0, {}},
    BitloadCase{"FileOptionWithoutValue", {"-f"},
                "error: the required argument for option '--filename' is missing\n", "", 255, {}},
    BitloadCase{"ValueOnASwitch", {"--view=yes", "-f", "@acquisition"},
                "error: option '--view' does not take any arguments\n", "", 255, {}},
    BitloadCase{"FileGivenTwice", {"-f", "@acquisition", "--filename", "@crate"},
                "error: option '--filename' cannot be specified more than once\n", "", 255, {}},
    BitloadCase{"Load", {"-f", "@acquisition"}, kLoading + "fpga configured\n", "firmware filename: @acquisition\n", 0,
                {"unconfigure", "load:@acquisition:fpga configured design=acquisition"}},
    BitloadCase{"ViewChangesNothing", {"--view", "--filename", "@acquisition"}, kLoading + "fpga configured\n",
                "firmware filename: @acquisition\n", 0,
                {"unconfigure", "load:@acquisition:fpga configured design=acquisition"}},
    BitloadCase{"UnknownOptionThenDevice", {"--colour", "-d", "/dev/fpga0", "stray", "-f", "@acquisition"},
                kLoading + "fpga configured\n", "firmware filename: @acquisition\n", 0,
                {"unconfigure", "load:@acquisition:fpga configured design=acquisition"}},
    // A device that cannot be used stops the run at the unconfigure: nothing is loaded,
    // and nothing is created where the device should be.
    BitloadCase{"UnknownOptionThenMissingDevice", {"--colour", "--device", "@nodevice", "-f", "@acquisition"},
                "Unconfiguring fpga\n",
                "firmware filename: @acquisition\n"
                "error: cannot unconfigure the fpga through '@nodevice': No such file or directory\n",
                1, {}},
    BitloadCase{"MistypedDeviceIsNotCreated", {"-f", "@acquisition", "-d", "@newdevice"}, "Unconfiguring fpga\n",
                "firmware filename: @acquisition\n"
                "error: cannot unconfigure the fpga through '@newdevice': No such file or directory\n",
                1, {}},
    BitloadCase{"RegularFileAsDevice", {"-f", "@acquisition", "-d", "@plainfile"}, "Unconfiguring fpga\n",
                "firmware filename: @acquisition\n"
                "error: cannot unconfigure the fpga through '@plainfile': '@plainfile' is not a character device\n",
                1, {}},
    BitloadCase{"FifoAsDevice", {"-f", "@acquisition", "-d", "@fifo"}, "Unconfiguring fpga\n",
                "firmware filename: @acquisition\n"
                "error: cannot unconfigure the fpga through '@fifo': No such device or address\n",
                1, {}},
    // A file that cannot be a bitstream is refused before the running design is touched.
    BitloadCase{"MissingFile", {"-f", "@missing"}, "",
                "firmware filename: @missing\n"
                "error: cannot read firmware file '@missing': No such file or directory\n",
                1, {}},
    BitloadCase{"DirectoryAsFile", {"-f", "@folder"}, "",
                "firmware filename: @folder\nerror: firmware file '@folder' is not a regular file\n", 1, {}},
    BitloadCase{"FifoAsFile", {"-f", "@fifo"}, "",
                "firmware filename: @fifo\nerror: firmware file '@fifo' is not a regular file\n", 1, {}},
    // CONF_DONE tells whether the FPGA took the bitstream: a damaged file, and an FPGA
    // that never raises nSTATUS (and so takes nothing), leave it low.
    BitloadCase{"DamagedFile", {"-f", "@damaged"}, "Unconfiguring fpga\nLoading firmware from '@damaged' ...\n",
                "firmware filename: @damaged\nerror: the fpga did not take '@damaged" + kNotTaken, 1,
                {"unconfigure", "load:@damaged:fpga not configured: checksum mismatch"}},
    BitloadCase{"FpgaNeverReady", {"-f", "@acquisition"}, kLoading,
                "firmware filename: @acquisition\nerror: the fpga did not take '@acquisition" + kNotTaken, 1,
                {"ignored", "ignored"}, {"--nstatus-low"}}),
    [](const auto &info) { return info.param.name; });

// --- the register map follows the design loaded ---------------------------------------

struct MapCase {
    std::string name;
    Lines boardOptions;
    std::string file;
    std::string status;  // the design line of `boardsim status` after the load
    std::string serdesAddr;  // `boardsim peek 7e`
};

std::ostream &operator<<(std::ostream &os, const MapCase &c) { return os << c.name; }

class RegisterMap : public testing::TestWithParam<MapCase> {};

TEST_P(RegisterMap, FollowsTheDesignLastConfigured)
{
    const MapCase &c = GetParam();
    Files files;
    const std::string script = "\"$0\" -f \"$1\" >/dev/null 2>&1; \"$2\" status; \"$2\" peek 7e";
    const auto run = boardrun::runOnBoard(
        {"/bin/sh", "-c", script, program("bitload"), files.resolve(c.file), program("boardsim")}, c.boardOptions);
    ASSERT_EQ(run.process.exitStatus, 0) << run.process.err;
    const auto design = run.process.out.find("\ndesign: ");
    ASSERT_NE(design, std::string::npos) << run.process.out;
    EXPECT_EQ(run.process.out.substr(design + 1, run.process.out.find('\n', design + 1) - design - 1), c.status);
    EXPECT_EQ(run.process.out.substr(run.process.out.rfind('\n', run.process.out.size() - 2) + 1), c.serdesAddr + "\n");
}

INSTANTIATE_TEST_SUITE_P(Loads, RegisterMap, testing::Values(
    MapCase{"AcquisitionOverCrate", {}, "@acquisition", "design: acquisition", "0x4000"},
    MapCase{"CrateBack", {"--design", "acquisition"}, "@crate", "design: crate", "0x0000"},
    MapCase{"IntoAnUnconfiguredFpga", {"--unconfigured"}, "@acquisition", "design: acquisition", "0x4000"},
    MapCase{"DamagedLeavesItBlank", {}, "@damaged", "design: unconfigured", "0xffff"}),
    [](const auto &info) { return info.param.name; });

// The FPGA takes one configuration at a time: while another process holds the device,
// bitload gets nothing through and says so. The holder opens read-only, which could never
// create a file, should the node not be served.
TEST(BitloadBusy, RefusedWhileAnotherProcessHoldsTheDevice)
{
    const std::string script = "exec 3</dev/fpga0; \"$0\" -f \"$1\"";
    const auto run = boardrun::runOnBoard({"/bin/sh", "-c", script, program("bitload"), designFile("acquisition.rbf")});

    EXPECT_EQ(run.process.exitStatus, 1);
    EXPECT_EQ(run.process.out, kBanner + "Unconfiguring fpga\n");
    EXPECT_EQ(run.process.err, "firmware filename: " + designFile("acquisition.rbf") +
                                   "\nerror: device busy: another fpga configuration is using '/dev/fpga0'\n");
    // Only the holder's own cycle, which received nothing.
    EXPECT_EQ(fpgaLines(run.trace), cycle("", "fpga not configured: no bitstream"));
}

// Two loads started 0.3 s apart: the device stays busy from the first one's unconfigure
// to the end of its load, so the later one is refused as busy and changes nothing.
// Whichever process the machine happens to start first wins; the other must say so.
TEST(BitloadBusy, SecondLoadStartedDuringTheFirstIsRefused)
{
    testsupport::TempDir dir;
    const std::string script = "\"$0\" -f \"$1\" >\"$3/a.out\" 2>\"$3/a.err\" & sleep 0.3; "
                               "\"$0\" -f \"$2\" >\"$3/b.out\" 2>\"$3/b.err\"; b=$?; wait $!; echo \"$? $b\"";
    const std::string files[] = {designFile("acquisition.rbf"), designFile("crate.rbf")};
    const auto run = boardrun::runOnBoard(
        {"/bin/sh", "-c", script, program("bitload"), files[0], files[1], dir.path()});
    ASSERT_EQ(run.process.exitStatus, 0) << run.process.err;

    const bool firstWon = run.process.out == "0 1\n";
    ASSERT_TRUE(firstWon || run.process.out == "1 0\n") << "exit statuses (first, second): " << run.process.out;
    const std::string winner = firstWon ? "a" : "b", loser = firstWon ? "b" : "a";
    const std::string &loaded = files[firstWon ? 0 : 1];
    EXPECT_EQ(testsupport::readFile(dir.file(winner + ".out")),
              kBanner + "Unconfiguring fpga\nLoading firmware from '" + loaded + "' ...\nfpga configured\n");
    EXPECT_EQ(testsupport::readFile(dir.file(loser + ".out")), kBanner + "Unconfiguring fpga\n");
    const std::string loserErr = testsupport::readFile(dir.file(loser + ".err"));
    EXPECT_EQ(loserErr.substr(loserErr.find('\n') + 1),
              "error: device busy: another fpga configuration is using '/dev/fpga0'\n");
    EXPECT_EQ(fpgaLines(run.trace),
              unconfigureCycle() + cycle(testsupport::readFile(loaded),
                                         std::string("fpga configured design=") + (firstWon ? "acquisition" : "crate")));
}

// --- the compiled-in paths ------------------------------------------------------------

// The default bitstream lives under /opt, which a test must not touch: the run gets a
// mount namespace of its own with a fresh tmpfs over /opt.
TEST(BitloadDefaults, LoadsTheDefaultFileIntoTheDefaultDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace over /opt";
    const bool realFileBefore = std::filesystem::exists("/opt/firmware/defaultFirmware.bit");
    testsupport::TempDir dir;
    const std::string trace = dir.file("trace");
    const std::string script =
        "mount -t tmpfs bitload-test /opt && mkdir -p /opt/firmware && "
        "cp \"$0\" /opt/firmware/defaultFirmware.bit && "
        "exec \"$1\" run --trace \"$2\" -- \"$3\"";
    const auto result = testsupport::runProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                                                 "-c", script, designFile("acquisition.rbf"), program("boardsim"),
                                                 trace, program("bitload")});
    if (result.exitStatus != 0 && result.out.empty())
        GTEST_SKIP() << "no private mount namespace here: " << result.err;

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out,
              kBanner + "Unconfiguring fpga\nLoading firmware from '/opt/firmware/defaultFirmware.bit' ...\n"
                        "fpga configured\n");
    EXPECT_EQ(result.err, "firmware filename: /opt/firmware/defaultFirmware.bit\n");
    const auto traceLines = testsupport::splitLines(testsupport::readFile(trace));
    EXPECT_EQ(fpgaLines(traceLines),
              unconfigureCycle() + cycle(testsupport::readFile(designFile("acquisition.rbf")),
                                         "fpga configured design=acquisition"));
    EXPECT_EQ(std::filesystem::exists("/opt/firmware/defaultFirmware.bit"), realFileBefore)
        << "the test wrote to the real /opt";
}

}  // namespace
