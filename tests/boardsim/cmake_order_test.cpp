// SPDX-License-Identifier: MIT
// The board's place in the top CMakeLists: wherever `sim` stands beside `driver`, the
// daemon hosts both modules, and a tree without the modules does not configure at all
// (instead of yielding a board that serves no devices). Each case configures a copy of
// the source tree whose top CMakeLists is rewritten.
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

using testsupport::readFile;
using testsupport::runProcess;
using testsupport::sourceDir;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

namespace fs = std::filesystem;

struct OrderCase {
    std::string name;
    std::string (*rewrite)(const std::string &top);
    bool configures;
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

std::string simBeforeDriver(const std::string &top)
{
    const std::string withoutSim = std::regex_replace(top, std::regex("\n *add_subdirectory\\(sim\\)"), "\n");
    return std::regex_replace(withoutSim, std::regex("\nadd_subdirectory\\(driver\\)"),
                              "\nadd_subdirectory(sim)\nadd_subdirectory(driver)");
}

// Without the modules, nothing that needs them can stay: the programs and their tests go too.
std::string noDriver(const std::string &top)
{
    return std::regex_replace(top, std::regex("\nadd_subdirectory\\((driver|regpoke|crateswitch|bitload|regwatch|tests|bench)\\)"),
                              "\n");
}

class CmakeOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CmakeOrder, BoardHasItsModulesOrDoesNotConfigure)
{
    const auto &c = GetParam();
    TempDir tree;
    for (const auto &entry : fs::directory_iterator(sourceDir())) {
        const std::string name = entry.path().filename().string();
        if (name != "CMakeLists.txt" && name.rfind("build", 0) != 0 && name != ".git")
            fs::create_directory_symlink(entry.path(), tree.file(name));
    }
    const std::string top = readFile(sourceDir() + "/CMakeLists.txt");
    const std::string rewritten = c.rewrite(top);
    ASSERT_NE(rewritten, top) << "the top CMakeLists no longer looks as this test expects";
    writeFile(tree.file("CMakeLists.txt"), rewritten);

    testsupport::ProcessOptions options;
    options.timeoutMs = 240000;
    const auto configure =
        runProcess({CMAKE_COMMAND, "-S", tree.path(), "-B", tree.file("build"), "-DBUILD_EPOCH=1"}, options);
    if (!c.configures) {
        EXPECT_NE(configure.exitStatus, 0);
        EXPECT_NE(configure.err.find("boardsim needs the kernel modules"), std::string::npos) << configure.err;
        return;
    }
    ASSERT_EQ(configure.exitStatus, 0) << configure.err;
    const std::string link = readFile(tree.file("build/sim/boardsim/CMakeFiles/boardsim.dir/link.txt"));
    EXPECT_NE(link.find("libsimk_membridge.a"), std::string::npos) << link;
    EXPECT_NE(link.find("libsimk_cfgbang.a"), std::string::npos) << link;
}

INSTANTIATE_TEST_SUITE_P(Boardsim, CmakeOrder,
                         ::testing::Values(OrderCase{"sim_before_driver", simBeforeDriver, true},
                                           OrderCase{"no_driver", noDriver, false}),
                         [](const auto &info) { return info.param.name; });

}  // namespace
