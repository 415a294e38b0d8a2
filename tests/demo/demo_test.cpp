// SPDX-License-Identifier: MIT
// scripts/install-deps against a stand-in package manager, and the demo's data-path step run as
// `make test` runs it.
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

using namespace testsupport;

namespace {

int countLines(const std::string &text)
{
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// A directory put first on PATH: no package is installed, apt-get chatters and ends with the
// status in FAKE_APT_STATUS, sudo just runs the command.
class FakePackageManager {
public:
    FakePackageManager()
    {
        script("dpkg-query", "exit 1\n");
        script("sudo", "exec \"$@\"\n");
        script("apt-get",
               "for i in $(seq 40); do echo \"Unpacking package-$i ...\"; done\n"
               "echo 'W: some warning' >&2\n"
               "exit \"${FAKE_APT_STATUS:-0}\"\n");
    }

    ProcessResult run(int aptStatus) const
    {
        ProcessOptions options;
        options.extraEnv = {"PATH=" + dir_.path() + ":" + std::string(getenv("PATH")), "TMPDIR=" + dir_.path(),
                            "FAKE_APT_STATUS=" + std::to_string(aptStatus)};
        return runProcess({sourceDir() + "/scripts/install-deps"}, options);
    }

    std::string log() const { return readFile(dir_.file("install-deps.log")); }

private:
    void script(const std::string &name, const std::string &body) const
    {
        writeFile(dir_.file(name), "#!/bin/sh\n" + body);
        chmod(dir_.file(name).c_str(), 0755);
    }

    TempDir dir_;
};

}  // namespace

TEST(InstallDeps, SaysInOneLineWhatItInstallsAndKeepsTheRestInALog)
{
    FakePackageManager apt;
    const ProcessResult result = apt.run(0);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(countLines(result.out), 1) << result.out;
    EXPECT_EQ(result.out.rfind("install-deps: installing ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find(" lighttpd "), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(apt.log().find("Unpacking package-40"), std::string::npos);
}

TEST(InstallDeps, ShowsThePackageManagersOutputWhenItFails)
{
    FakePackageManager apt;
    const ProcessResult result = apt.run(100);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(countLines(result.out), 1) << result.out;
    EXPECT_NE(result.err.find("Unpacking package-1 ...\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("W: some warning"), std::string::npos) << result.err;
}

// The data-path step as `make test` runs it (scripts/demo --test-mode runs every step alike).
TEST(DemoDataPath, CleanStreamIntoRotatingFilesThenTheValidatorAndPacketCheckSpeakOnFaults)
{
    ProcessOptions options;
    options.extraEnv = {"BUILD_DIR=" + binDir() + "/..", "DEMO_TEST_MODE=1"};
    options.timeoutMs = 100000;
    const ProcessResult result = runProcess({"bash", sourceDir() + "/scripts/demo.d/40-datapath.sh"}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    const std::string &out = result.out;

    EXPECT_NE(out.find("messages received: 880\n"), std::string::npos) << out;
    EXPECT_NE(out.find("the validator said nothing"), std::string::npos) << out;
    // Rotation every second over 2.2 s: at least two finished files, each with its marker.
    int dataFiles = 0, markers = 0;
    const size_t listing = out.find("--- the data files and their markers");
    ASSERT_NE(listing, std::string::npos) << out;
    const size_t listingEnd = out.find("---", listing + 3);
    for (size_t at = out.find("eventData_", listing); at < listingEnd; at = out.find("eventData_", at + 1)) {
        const std::string name = out.substr(at, out.find('\n', at) - at);
        dataFiles += name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
        markers += name.size() > 5 && name.compare(name.size() - 5, 5, ".done") == 0;
    }
    EXPECT_GE(dataFiles, 2) << out;
    EXPECT_EQ(markers, dataFiles) << out;

    const size_t faulty = out.find("--- the validator (standard error):\n");
    const size_t events = out.find("through the packet check");
    ASSERT_NE(faulty, std::string::npos) << out;
    ASSERT_NE(events, std::string::npos) << out;
    const std::string validator = out.substr(faulty, events - faulty);
    EXPECT_NE(validator.find("header: eventcounter mismatch, expected 4 but got 5\n"), std::string::npos) << out;
    EXPECT_NE(validator.find("testdata mismatch: "), std::string::npos) << out;
    // The skipped counter and nothing else: whole packets in every block.
    // 8 blocks of 454 whole 9-word packets (4086 bytes each).
    EXPECT_EQ(out.substr(out.find('\n', events) + 1),
              "$ RDOUT_PATTERN=events RDOUT_SKIP_EVENTS=5 feedpub ...; feedsink ... --printdebugdata\n"
              "  eventCounter mismatch: 5+1 != 7\n"
              "  summary: 8 messages, 32688 bytes, 0 files, 0 validator lines, 1 bad packets\n");
}
