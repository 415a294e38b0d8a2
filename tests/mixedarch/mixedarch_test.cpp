// SPDX-License-Identifier: MIT
// An armel tool with the armel preload against the host's (x86-64) board daemon: the daemon's
// wire records are laid out the same for 32- and 64-bit clients, so the tool must print the
// same, end the same and leave the same hardware trace as the host's own build of it.
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using testsupport::runProcess;
using testsupport::TempDir;

struct MixedCase {
    const char *name;
    std::vector<std::string> board;  // boardsim run options
    std::vector<std::string> tool;   // program name, then its arguments
};

void PrintTo(const MixedCase &c, std::ostream *os) { *os << c.name; }

struct Outcome {
    testsupport::ProcessResult result;
    std::string trace;
};

// One run of the tool from build folder binDir on a fresh board of the host's daemon.
Outcome runOnHostBoard(const MixedCase &c, const std::string &binDir, const TempDir &dir, const std::string &tag)
{
    const std::string trace = dir.file(tag + ".trace");
    std::vector<std::string> argv{std::string(HOST_BUILD_DIR) + "/bin/boardsim", "run", "--trace", trace};
    argv.insert(argv.end(), c.board.begin(), c.board.end());
    argv.push_back("--");
    std::vector<std::string> tool{binDir + "/" + c.tool.front()};
    tool.insert(tool.end(), c.tool.begin() + 1, c.tool.end());
    tool = testsupport::targetCommand(tool);
    argv.insert(argv.end(), tool.begin(), tool.end());
    testsupport::ProcessOptions options;
    options.extraEnv = {"BOARDSIM_SOCKET=" + dir.file(tag + ".sock"),
                        // each architecture's loader picks its own preload out of $LIB
                        "BOARDSIM_PRELOAD=" + testsupport::libDir() + "/preload/$LIB/libboardsim_preload.so"};
    options.workingDirectory = dir.path();
    Outcome outcome{runProcess(argv, options), {}};
    outcome.trace = testsupport::readFile(trace);
    return outcome;
}

class MixedArchitectures : public testing::TestWithParam<MixedCase> {};

TEST_P(MixedArchitectures, ArmelToolAnswersAsTheHostOne)
{
    TempDir dir;
    const auto host = runOnHostBoard(GetParam(), std::string(HOST_BUILD_DIR) + "/bin", dir, "host");
    const auto armel = runOnHostBoard(GetParam(), testsupport::binDir(), dir, "armel");
    ASSERT_EQ(host.result.exitStatus, 0) << host.result.err;
    EXPECT_FALSE(host.trace.empty());
    EXPECT_EQ(armel.result.exitStatus, host.result.exitStatus) << armel.result.err;
    EXPECT_EQ(armel.result.out, host.result.out);
    EXPECT_EQ(armel.result.err, host.result.err);
    EXPECT_EQ(armel.trace, host.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, MixedArchitectures,
    testing::Values(
        MixedCase{"regpoke_read", {"--set", "10=beef"}, {"regpoke", "--read", "10", "--times", "2"}},
        MixedCase{"regpoke_write_compare", {}, {"regpoke", "--write", "20", "--value", "1f", "--compare"}},
        MixedCase{"regpoke_iterate_decimal", {}, {"regpoke", "-d", "-r", "64", "-i", "3"}},
        MixedCase{"crateswitch_on_and_status", {"--design", "crate"},
                  {"crateswitch", "--slot", "3", "--channel", "2", "--on", "--status", "1"}},
        MixedCase{"crateswitch_action", {"--design", "crate"},
                  {"crateswitch", "--slot", "5", "--channel", "7", "--action", "1"}},
        MixedCase{"bitload_acquisition", {},
                  {"bitload", "-f", testsupport::sourceDir() + "/sim/board/designs/acquisition.rbf"}}),
    [](const testing::TestParamInfo<MixedCase> &info) { return std::string(info.param.name); });

}  // namespace
