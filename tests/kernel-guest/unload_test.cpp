// SPDX-License-Identifier: MIT
// Runs last (the guest's init filters it out of the first pass): the modules go away.
#include "guest_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A module that uses the bus accessors holds the bus module: it has to go first.
TEST(UnloadClient, GoesBeforeTheBusModule)
{
    EXPECT_EQ(guest::unloadModule("membridge"), EWOULDBLOCK);
    EXPECT_EQ(guest::unloadModule("smcbus_client"), 0);
    EXPECT_FALSE(guest::moduleLoaded("smcbus_client"));
    EXPECT_TRUE(guest::moduleLoaded("membridge"));
}

struct ModuleCase {
    const char *module;
    const char *node;
    std::string unloadLine;
};

class UnloadModule : public testing::TestWithParam<ModuleCase> {};

// The open file holds a reference on the module through its character device.
TEST_P(UnloadModule, RefusedWhileTheNodeIsOpenThenSucceeds)
{
    const auto &c = GetParam();
    const int fd = open(c.node, O_RDWR);
    ASSERT_GE(fd, 0) << c.node;

    EXPECT_EQ(guest::unloadModule(c.module), EWOULDBLOCK);
    EXPECT_TRUE(guest::moduleLoaded(c.module));
    close(fd);

    EXPECT_EQ(guest::unloadModule(c.module), 0);
    EXPECT_FALSE(guest::moduleLoaded(c.module));
    EXPECT_TRUE(guest::logHas(c.unloadLine)) << c.unloadLine;
    struct stat node {};
    EXPECT_NE(stat(c.node, &node), 0) << c.node << " must go with the module";
}

INSTANTIATE_TEST_SUITE_P(
    Unload, UnloadModule,
    testing::Values(
        ModuleCase{"membridge", "/dev/smcbus0",
                   "<6> SMC_DRIVER: *** smc driver - version 'Release 0.1 compiled at " +
                       guest::buildDate() + " Time:" + guest::buildTime() + "' unloaded ***"},
        ModuleCase{"cfgbang", "/dev/fpga0",
                   "<6> FPGA_DRIVER: *** fpga driver - version 'release 0.2 compiled at " +
                       guest::buildDate() + ", " + guest::buildTime() + "' unloaded ***"}),
    [](const testing::TestParamInfo<ModuleCase> &info) { return std::string(info.param.module); });

TEST(UnloadPlatform, GoesLastAndLeavesACleanLog)
{
    EXPECT_EQ(guest::unloadModule("at91sim"), 0);
    // "Hardware name:" heads every stack dump, on ARM too, where there is no "Call Trace".
    for (const auto &line : guest::kernelLog())
        for (const char *sign :
             {"Oops", "BUG:", "WARNING:", "Call Trace", "general protection", "Hardware name:"})
            EXPECT_EQ(line.find(sign), std::string::npos) << line;
}

}  // namespace
