// SPDX-License-Identifier: MIT
// The crate controller model: the tool's tests lean on it, so it must behave like the
// bridge the tool was written for (data word taken at the command write, busy until the
// word is back, five slot bits and eight register bits in the command word).
#include <board.hpp>
#include <design_crate.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using board::CrateDesign;

class CrateBoard : public testing::Test {
protected:
    void SetUp() override
    {
        crate = dynamic_cast<CrateDesign *>(hw.design());
        ASSERT_NE(crate, nullptr) << "the board powers up with " << hw.designName();
    }

    // One transfer as the bridge sees it: data word, then command word.
    void transfer(uint16_t command, uint16_t data)
    {
        hw.busWrite16(CrateDesign::kTxDataReg, data);
        hw.busWrite16(CrateDesign::kCommandReg, command);
    }
    void letTransferFinish() { hw.delay(1'000'000'000, true); }
    bool busy() { return hw.busRead16(CrateDesign::kStatusReg) & CrateDesign::kBusyBit; }
    std::vector<std::string> spiLines()
    {
        std::vector<std::string> out;
        for (const auto &line : hw.traceLog().lines())
            if (line.rfind("spi ", 0) == 0)
                out.push_back(line);
        return out;
    }

    board::Board hw;
    CrateDesign *crate = nullptr;
};

struct CommandCase {
    std::string name;
    uint16_t command;
    uint16_t data;
    std::string spiLine;
    uint16_t rxData;
    unsigned slot;
    unsigned reg;
    uint16_t registerAfter;
};

std::ostream &operator<<(std::ostream &os, const CommandCase &c) { return os << c.name; }

class CrateCommands : public CrateBoard, public testing::WithParamInterface<CommandCase> {};

TEST_P(CrateCommands, TransferReachesTheAddressedDevice)
{
    const CommandCase &c = GetParam();
    crate->setSlotRegister(3, 0, 0x0004);
    crate->setSlotRegister(21, 7, 0x1234);
    transfer(c.command, c.data);
    letTransferFinish();
    EXPECT_FALSE(busy());
    EXPECT_EQ(hw.busRead16(CrateDesign::kRxDataReg), c.rxData);
    EXPECT_EQ(crate->slotRegister(c.slot, c.reg), c.registerAfter);
    EXPECT_EQ(spiLines(), std::vector<std::string>{c.spiLine});
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrateCommands,
    testing::Values(
        CommandCase{"ReadSlot3Reg0", 0x0300, 0x0000, "spi slot=3 reg=0 read 0x0004", 0x0004, 3, 0, 0x0004},
        CommandCase{"WriteSlot3Reg0", 0x8300, 0x0006, "spi slot=3 reg=0 write 0x0006", 0x0004, 3, 0, 0x0006},
        CommandCase{"ReadSlot21Reg7", 0x1507, 0x0000, "spi slot=21 reg=7 read 0x1234", 0x1234, 21, 7, 0x1234},
        CommandCase{"WriteSlot13Reg255", 0x8DFF, 0xBEEF, "spi slot=13 reg=255 write 0xbeef", 0x0000, 13, 255,
                    0xBEEF},
        // bits 13-14 are no part of the slot number
        CommandCase{"Bits13And14LeaveTheSlot", 0x6300, 0x0000, "spi slot=3 reg=0 read 0x0004", 0x0004, 3, 0,
                    0x0004},
        CommandCase{"ReadEmptySlot10", 0x0A00, 0x0000, "spi slot=10 reg=0 read 0xffff (no device)", 0xFFFF, 10, 0,
                    0xFFFF},
        CommandCase{"WriteSlot0HasNoDevice", 0x8000, 0x0005, "spi slot=0 reg=0 write 0x0005 (no device)", 0xFFFF,
                    0, 0, 0xFFFF},
        CommandCase{"WriteSlot22HasNoDevice", 0x9600, 0x0005, "spi slot=22 reg=0 write 0x0005 (no device)", 0xFFFF,
                    22, 0, 0xFFFF}),
    [](const testing::TestParamInfo<CommandCase> &info) { return info.param.name; });

TEST_F(CrateBoard, PowerRegistersStartOff)
{
    for (unsigned slot = 0; slot < CrateDesign::kSlots; ++slot)
        EXPECT_EQ(crate->slotRegister(slot, 0), CrateDesign::slotPopulated(slot) ? 0 : 0xFFFF)
            << "slot " << slot;
}

TEST_F(CrateBoard, BusyFromCommandUntilTheWordIsBack)
{
    crate->setTransferTime(10'000'000'000);  // far longer than this test takes in real time
    crate->setSlotRegister(5, 0, 0x00F0);
    transfer(0x0500, 0);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(spiLines().empty());
    hw.delay(10'000'000'000, true);
    EXPECT_FALSE(busy());
    EXPECT_EQ(hw.busRead16(CrateDesign::kRxDataReg), 0x00F0);
}

TEST_F(CrateBoard, DataWordIsTakenAtTheCommandWrite)
{
    crate->setTransferTime(10'000'000'000);
    transfer(0x8500, 0x0010);
    hw.busWrite16(CrateDesign::kTxDataReg, 0x0020);  // too late for this transfer
    hw.busWrite16(CrateDesign::kCommandReg, 0x8600); // bridge busy: dropped
    hw.delay(10'000'000'000, true);
    EXPECT_EQ(crate->slotRegister(5, 0), 0x0010);
    EXPECT_EQ(crate->slotRegister(6, 0), 0x0000);
}

TEST_F(CrateBoard, HeldBusyLastsExactlyTheGivenPolls)
{
    crate->holdBusy(3);
    EXPECT_TRUE(hw.peek16(CrateDesign::kStatusReg) & CrateDesign::kBusyBit);  // looking is free
    EXPECT_TRUE(busy());
    EXPECT_TRUE(busy());
    EXPECT_TRUE(busy());
    EXPECT_FALSE(busy());
}

TEST_F(CrateBoard, OtherAddressesArePlainRegisters)
{
    hw.busWrite16(0x0010, 0xA5A5);
    hw.busWrite16(0x3FFFFFE, 0x0102);
    EXPECT_EQ(hw.busRead16(0x0010), 0xA5A5);
    EXPECT_EQ(hw.busRead16(0x3FFFFFE), 0x0102);
    EXPECT_EQ(hw.busRead16(0x000A), 0x0000);
    EXPECT_TRUE(spiLines().empty());
}

TEST_F(CrateBoard, SlotDumpListsPowerRegistersAndWhatWasSet)
{
    crate->setSlotRegister(3, 0, 0x0004);
    crate->setSlotRegister(9, 2, 0x0001);
    crate->setSlotRegister(11, 0, 0x0001);  // empty slot: keeps nothing
    const std::string dump = crate->slotDump();
    EXPECT_NE(dump.find("slot 1 reg 0 0x0000\n"), std::string::npos);
    EXPECT_NE(dump.find("slot 3 reg 0 0x0004\n"), std::string::npos);
    EXPECT_NE(dump.find("slot 9 reg 2 0x0001\n"), std::string::npos);
    EXPECT_EQ(dump.find("slot 11 "), std::string::npos);
    EXPECT_EQ(dump.find("slot 10 "), std::string::npos);
}

// A reload swaps the FPGA's logic, not the crate: the new bridge starts idle with an empty
// receive register, a transfer caught in flight never reaches its slot, and every slot
// register keeps its value, through an unconfigured spell and another design alike.
TEST_F(CrateBoard, ReloadResetsTheBridgeAndKeepsTheSlots)
{
    crate->setSlotRegister(3, 0, 0x0FF0);
    crate->setSlotRegister(21, 7, 0xBEEF);
    transfer(0x0300, 0);
    letTransferFinish();
    ASSERT_EQ(hw.busRead16(CrateDesign::kRxDataReg), 0x0FF0);
    crate->setTransferTime(10'000'000'000);
    transfer(0x8300, 0x0001);  // in flight when the FPGA is wiped
    ASSERT_TRUE(busy());

    hw.setDesign(nullptr);
    EXPECT_EQ(hw.busRead16(CrateDesign::kStatusReg), 0xFFFF);
    hw.setDesign(board::makeDesign("acquisition"));
    hw.setDesign(board::makeDesign("crate"));
    crate = dynamic_cast<CrateDesign *>(hw.design());
    ASSERT_NE(crate, nullptr);
    letTransferFinish();

    EXPECT_FALSE(busy());
    EXPECT_EQ(hw.busRead16(CrateDesign::kRxDataReg), 0x0000);
    EXPECT_EQ(hw.busRead16(CrateDesign::kCommandReg), 0x0000);
    EXPECT_EQ(crate->slotRegister(3, 0), 0x0FF0);
    EXPECT_EQ(crate->slotRegister(21, 7), 0xBEEF);
    EXPECT_EQ(spiLines(), std::vector<std::string>{"spi slot=3 reg=0 read 0x0ff0"});
}

}  // namespace
