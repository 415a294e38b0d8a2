// SPDX-License-Identifier: MIT
// The FPGA's configuration side of the board model, driven over the pins the way the
// configuration module drives them, and the acquisition design it can load.
#include "board.hpp"
#include "design_acquisition.hpp"
#include "fpga_config.hpp"
#include "run_process.hpp"
#include "sha256_hex.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using board::Board;
using board::FpgaConfig;
namespace pins = board::fpgapins;
using Bytes = std::vector<uint8_t>;
using testsupport::sha256Hex;

// Reads a bitstream file shipped in the source tree's sim/board/designs directory, byte for byte.
Bytes readBitstream(const std::string &name)
{
    const std::string text = testsupport::readFile(testsupport::sourceDir() + "/sim/board/designs/" + name);
    return Bytes(text.begin(), text.end());
}

// A bitstream in the board's format, made here so a test can vary every field.
Bytes makeBitstream(const std::string &design, const Bytes &payload)
{
    // The layout is: eight 0xFF bytes, then a body of "DAQB", a version byte of 1, the design
    // name's length in one byte, the name, the payload length as four big-endian bytes and the
    // payload. The SHA-256 of the body alone follows.
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string body = "DAQB";
    body += '\x01';
    body += static_cast<char>(design.size());
    body += design;
    // Shifts 24, 16, 8, 0 write the length most significant byte first: 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        body += static_cast<char>(n >> shift & 0xFF);
    body.append(payload.begin(), payload.end());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr);
    // The 0xFF lead-in is outside the digest. It starts the image ahead of the "DAQB" sync word.
    std::string out(8, '\xff');
    out += body;
    out.append(reinterpret_cast<const char *>(digest), length);
    return Bytes(out.begin(), out.end());
}

// The processor's side of the port, in the configuration module's order of pin calls.
class ConfigPort {
public:
    explicit ConfigPort(Board &b) : board_(b) {}

    // Pulses nCONFIG low for 1 µs, releases it, waits 240 µs, then samples nSTATUS and waits 5 µs
    // more. It returns the sampled nSTATUS, so 1 means the FPGA is ready to take data.
    int open()
    {
        board_.pinSetGpioOutput(pins::nConfig, 0);
        board_.pinSetGpioInput(pins::nStatus, 0);
        board_.pinSetGpioOutput(pins::dclk, 0);
        board_.pinSetGpioOutput(pins::data0, 0);
        board_.pinSetGpioInput(pins::confDone, 0);
        board_.pinSetValue(pins::nConfig, 0);
        board_.delay(1'000, false);
        board_.pinSetValue(pins::nConfig, 1);
        board_.delay(240'000, false);
        const int nStatus = board_.pinGetValue(pins::nStatus);
        board_.delay(5'000, false);
        return nStatus;
    }

    // Sends each byte most significant bit first, one DCLK cycle per bit.
    void write(const Bytes &data)
    {
        for (uint8_t byte : data)
            for (int bit = 7; bit >= 0; --bit)
                send(byte >> bit & 1);
    }

    // Three extra zero clocks follow the data, both lines are set low as outputs again, and 200
    // busy delays of 1 ms each follow.
    void release()
    {
        for (int i = 0; i < 3; ++i)
            send(0);
        board_.pinSetGpioOutput(pins::data0, 0);
        board_.pinSetGpioOutput(pins::dclk, 0);
        for (int i = 0; i < 200; ++i)
            board_.delay(1'000'000, false);
    }

    void load(const Bytes &data)
    {
        open();
        write(data);
        release();
    }

private:
    // DATA0 changes while DCLK is low, before the rising edge. Each bit therefore makes two DCLK
    // set calls.
    void send(int bit)
    {
        board_.pinSetValue(pins::dclk, 0);
        board_.pinSetValue(pins::data0, bit);
        board_.pinSetValue(pins::dclk, 1);
    }

    Board &board_;
};

// Members are initialised in declaration order, so board must stay above fpga and port, which both
// hold it.
class FpgaConfigTest : public ::testing::Test {
protected:
    std::vector<std::string> fpgaLines()
    {
        std::vector<std::string> out;
        for (const auto &line : board.traceLog().lines())
            if (line.rfind("fpga ", 0) == 0)
                out.push_back(line);
        return out;
    }

    Board board;
    FpgaConfig fpga{board};
    ConfigPort port{board};
};

TEST_F(FpgaConfigTest, PowersUpConfiguredWithTheBoardsDesign)
{
    ASSERT_NE(board.design(), nullptr);
    EXPECT_EQ(board.pinGetValue(pins::confDone), 1);
    EXPECT_EQ(board.pinGetValue(pins::nStatus), 1);
}

struct ShippedCase {
    const char *file;
    const char *design;
};

class ShippedBitstream : public FpgaConfigTest, public ::testing::WithParamInterface<ShippedCase> {};

// The trace is cleared first, so the filtered lines start at "fpga config start". The end line
// reports the count and SHA-256 of the bytes actually clocked in.
TEST_P(ShippedBitstream, ConfiguresItsDesignAndReportsTheBytesReceived)
{
    const Bytes image = readBitstream(GetParam().file);
    ASSERT_FALSE(image.empty());
    board.traceLog().clear();

    EXPECT_EQ(port.open(), 1) << "nSTATUS must be up within the driver's 240 us";
    EXPECT_EQ(board.pinGetValue(pins::confDone), 0);
    port.write(image);
    EXPECT_EQ(board.pinGetValue(pins::confDone), 1) << "CONF_DONE rises with the last byte";
    port.release();

    EXPECT_EQ(fpgaLines(), (std::vector<std::string>{
                               "fpga config start",
                               "fpga config end bytes=" + std::to_string(image.size()) + " sha256=" + sha256Hex(image),
                               std::string("fpga configured design=") + GetParam().design}));
    EXPECT_EQ(board.designName(), GetParam().design);
}

INSTANTIATE_TEST_SUITE_P(Designs, ShippedBitstream, ::testing::Values(
    ShippedCase{"crate.rbf", "crate"},
    ShippedCase{"acquisition.rbf", "acquisition"}),
    [](const auto &info) { return std::string(info.param.design); });

struct RejectedCase {
    const char *name;
    Bytes data;
    std::string reason;
};

// Flips bit 4 of one byte. at() throws if the offset is past the end.
Bytes damaged(Bytes data, std::size_t at)
{
    data.at(at) ^= 0x10;
    return data;
}

Bytes truncated(Bytes data, std::size_t drop)
{
    data.resize(data.size() - drop);
    return data;
}

// 300 bytes with the "crate" name make a 15-byte header after the 8-byte lead-in. The payload then
// spans offsets 23 to 322, and the digest starts at 323.
const Bytes goodPayload(300, 0x5A);

class RejectedBitstream : public FpgaConfigTest, public ::testing::WithParamInterface<RejectedCase> {};

// A rejected image leaves no design. CONF_DONE stays low, and bus reads answer all ones.
TEST_P(RejectedBitstream, LeavesTheFpgaUnconfiguredWithTheReason)
{
    board.traceLog().clear();
    port.load(GetParam().data);

    EXPECT_EQ(fpgaLines(), (std::vector<std::string>{
                               "fpga config start",
                               "fpga config end bytes=" + std::to_string(GetParam().data.size()) +
                                   " sha256=" + sha256Hex(GetParam().data),
                               "fpga not configured: " + GetParam().reason}));
    EXPECT_EQ(board.design(), nullptr);
    EXPECT_EQ(board.pinGetValue(pins::confDone), 0);
    EXPECT_EQ(board.busRead16(0x0000), 0xFFFF);
    EXPECT_EQ(board.busRead16(0x007E), 0xFFFF);
}

// Offset 100 lies inside the payload. Offset 8 + 15 + 300 + 3 is the fourth digest byte. Sixteen
// 0xFF bytes alone count as no bitstream at all.
INSTANTIATE_TEST_SUITE_P(Streams, RejectedBitstream, ::testing::Values(
    RejectedCase{"Nothing", {}, "no bitstream"},
    RejectedCase{"UnconfigurePattern", Bytes(16, 0xFF), "no bitstream"},
    RejectedCase{"NoSyncWord", Bytes{0xFF, 0x12, 0x34}, "no sync word"},
    RejectedCase{"Truncated", truncated(makeBitstream("crate", goodPayload), 1), "incomplete bitstream"},
    RejectedCase{"PayloadBitFlipped", damaged(makeBitstream("crate", goodPayload), 100), "checksum mismatch"},
    RejectedCase{"DigestBitFlipped", damaged(makeBitstream("crate", goodPayload), 8 + 15 + 300 + 3), "checksum mismatch"},
    RejectedCase{"UnknownDesign", makeBitstream("bogus", goodPayload), "unknown design 'bogus'"}),
    [](const auto &info) { return std::string(info.param.name); });

// The three trailing bytes appear in the bytes= count but leave the loaded design as it is.
TEST_F(FpgaConfigTest, BytesAfterACompleteBitstreamAreCountedButChangeNothing)
{
    Bytes data = makeBitstream("acquisition", goodPayload);
    for (uint8_t extra : {0x00, 0x12, 0xFF})
        data.push_back(extra);
    port.load(data);
    EXPECT_EQ(board.designName(), "acquisition");
    EXPECT_EQ(fpgaLines().at(1).rfind("fpga config end bytes=" + std::to_string(data.size()) + " ", 0), 0u);
}

// Making nCONFIG a low output clears the design at once, with no delay, and pulls both CONF_DONE
// and nSTATUS low.
TEST_F(FpgaConfigTest, NConfigLowClearsTheFpgaAtOnce)
{
    board.pinSetGpioOutput(pins::nConfig, 0);
    EXPECT_EQ(board.design(), nullptr);
    EXPECT_EQ(board.busRead16(0x0004), 0xFFFF);
    EXPECT_EQ(board.pinGetValue(pins::confDone), 0);
    EXPECT_EQ(board.pinGetValue(pins::nStatus), 0);
}

// With nSTATUS held low, open() samples 0 and no clocked byte is counted, so the end line reports
// bytes=0.
TEST_F(FpgaConfigTest, NStatusHeldLowMakesTheFpgaIgnoreTheClock)
{
    fpga.holdNStatusLow(true);
    board.traceLog().clear();
    EXPECT_EQ(port.open(), 0);
    port.write(readBitstream("crate.rbf"));
    port.release();
    EXPECT_EQ(board.design(), nullptr);
    EXPECT_EQ(fpgaLines().at(1).rfind("fpga config end bytes=0 ", 0), 0u);
}

TEST_F(FpgaConfigTest, NStatusLaterThanTheDriversWaitReadsLowAtItsSample)
{
    // 60 us between the driver's sample and nSTATUS: only the driver's delays may pass.
    board.setRealTimeClock(false);
    // nSTATUS rises 300 µs after nCONFIG is released. open() samples at 240 µs and returns at 245
    // µs, and the extra 100 µs brings the time to 345 µs, past the rise.
    fpga.setNStatusDelay(300'000);
    EXPECT_EQ(port.open(), 0);
    board.delay(100'000, false);
    EXPECT_EQ(board.pinGetValue(pins::nStatus), 1);
}

// The second load's nCONFIG pulse closes the 100-byte cycle as incomplete before a new cycle
// starts. This gives six fpga lines: start, end, not configured, start, end, configured.
TEST_F(FpgaConfigTest, ANewPulseEndsTheUnfinishedCycleAndStartsAnother)
{
    const Bytes image = readBitstream("crate.rbf");
    board.traceLog().clear();
    port.open();
    port.write(Bytes(image.begin(), image.begin() + 100));
    port.load(image);
    const auto lines = fpgaLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1].rfind("fpga config end bytes=100 ", 0), 0u);
    EXPECT_EQ(lines[2], "fpga not configured: incomplete bitstream");
    EXPECT_EQ(lines[3], "fpga config start");
    EXPECT_EQ(board.designName(), "crate");
}

TEST_F(FpgaConfigTest, ClockEdgesReachTheTraceOnlyWhenAskedFor)
{
    auto clockLines = [&] {
        const auto lines = board.traceLog().lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string &l) { return l.rfind("pin PB2 set", 0) == 0; });
    };
    board.traceLog().clear();
    port.load(Bytes{0x42});
    EXPECT_EQ(clockLines(), 0);

    fpga.setEdgeTrace(true);
    board.traceLog().clear();
    port.load(Bytes{0x42});
    // One byte sends 8 bits and release sends 3 more. Each bit makes two DCLK (PB2) set calls,
    // giving 22 lines.
    EXPECT_EQ(clockLines(), 2 * (8 + 3));
}

// --- the acquisition design -----------------------------------------------------------

namespace acq = board::acquisition;

TEST(AcquisitionDesign, PowersUpRunningWithItsControlValues)
{
    board::AcquisitionDesign design;
    // advance(0) sets the design's clock origin, so later advance calls give absolute times, not
    // increments.
    design.advance(0);
    EXPECT_EQ(design.read16(acq::regCtrl), acq::ctrlRun);
    EXPECT_EQ(design.read16(acq::regDthr), acq::powerOnDthr);
    EXPECT_EQ(design.read16(acq::regTrgrtCtrl), acq::powerOnTrgrtCtrl);
    EXPECT_EQ(design.read16(acq::regTrgrt), acq::powerOnTrgrtCtrl);
    EXPECT_EQ(design.read16(acq::regTrgCh), acq::powerOnTrgCh);
    EXPECT_EQ(design.read16(acq::regSerdesAddr), acq::serdesBase);
    EXPECT_EQ(design.read16(acq::regSerdesPtrAddr), acq::serdesBase);
    EXPECT_EQ(design.read16(acq::regTstmp0Addr), 0x1000);
    EXPECT_EQ(design.read16(acq::regTstmp1Addr), 0x2000);
    EXPECT_EQ(design.read16(acq::regTstmp2Addr), 0x3000);
    EXPECT_NEAR(design.read16(acq::regPhvrb), acq::phvrbNominal, 2);
}

// At 1000 triggers per second, 1.5 s gives 1500. 0x1000 + 476·4 = 0x1770. 1500·9 = 13500 = 0x34BC,
// so the serdes pointer counts words: 0x4000 + 0x34BC = 0x74BC.
TEST(AcquisitionDesign, TriggerPointersRunWithTheClockAtTheSetRate)
{
    board::AcquisitionDesign design;
    design.advance(0);
    design.write16(acq::regTrgrtCtrl, 1000);
    design.advance(1'500'000'000);  // 1.5 s at 1 kHz
    EXPECT_EQ(design.triggers(), 1500u);
    // 1500 triggers: the 1024-entry timestamp ring has wrapped to entry 476 (4 bytes each),
    // and the serdes pointer is 1500 nine-word events past its base 0x4000.
    EXPECT_EQ(design.read16(acq::regTstmp0Addr), 0x1770);
    EXPECT_EQ(design.read16(acq::regSerdesPtrAddr), 0x74BC);
    EXPECT_EQ(design.read16(acq::regTrgrt), 1000);

    // A rate change bends the count from here on.
    design.write16(acq::regTrgrtCtrl, 10);
    // From 1.5 s to 2.5 s at 10 per second adds 10 triggers to the 1500 already counted.
    design.advance(2'500'000'000);
    EXPECT_EQ(design.triggers(), 1510u);
}

TEST(AcquisitionDesign, ClearingTheRunBitFreezesTheTrigger)
{
    board::AcquisitionDesign design;
    design.advance(0);
    design.advance(1'000'000'000);
    const uint64_t before = design.triggers();
    // Clearing the run bit stops the trigger count, and the rate register then reads 0.
    design.write16(acq::regCtrl, 0);
    design.advance(5'000'000'000);
    EXPECT_EQ(design.triggers(), before);
    EXPECT_EQ(design.read16(acq::regTrgrt), 0);
}

TEST(AcquisitionDesign, StatusRegistersIgnoreWritesOthersHoldThem)
{
    board::AcquisitionDesign design;
    design.advance(0);
    for (uint32_t reg : {acq::regTstmp0Addr, acq::regTrgrt, acq::regSerdesPtrAddr, acq::regSerdesAddr}) {
        const uint16_t before = design.read16(reg);
        design.write16(reg, 0x1234);
        EXPECT_EQ(design.read16(reg), before) << "register 0x" << std::hex << reg;
    }
    // 0x200 is not one of the named registers, yet it keeps a written value like plain storage.
    for (uint32_t reg : {acq::regDthr, acq::regTrgCh, uint32_t{0x200}}) {
        design.write16(reg, 0x1234);
        EXPECT_EQ(design.read16(reg), 0x1234) << "register 0x" << std::hex << reg;
    }
}

}  // namespace
