// SPDX-License-Identifier: MIT
// The bit helpers decide which slot power channel is switched and whether the SPI
// bridge counts as busy; a wrong bit here switches the wrong crate channel.
#include <bits.h>

#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace {

struct BitCase {
    std::string name;
    std::function<int()> call;
    int expected;
};

std::ostream &operator<<(std::ostream &os, const BitCase &c) { return os << c.name; }

class BitHelpers : public testing::TestWithParam<BitCase> {};

TEST_P(BitHelpers, GivesTheExpectedValue)
{
    EXPECT_EQ(GetParam().call(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BitHelpers,
    testing::Values(
        BitCase{"bitValue_lowest", [] { return bitValue16(0); }, 0x0001},
        BitCase{"bitValue_highest", [] { return bitValue16(15); }, 0x8000},
        BitCase{"bitValue_16_selects_nothing", [] { return bitValue16(16); }, 0},
        BitCase{"bitValue_32_does_not_wrap", [] { return bitValue16(32); }, 0},
        BitCase{"setBit_sets_only_its_bit", [] { return setBit16(0x1000, 2); }, 0x1004},
        BitCase{"setBit_already_set", [] { return setBit16(0x0004, 2); }, 0x0004},
        BitCase{"clrBit_clears_only_its_bit", [] { return clrBit16(0xFFFF, 15); }, 0x7FFF},
        BitCase{"clrBit_already_clear", [] { return clrBit16(0xFFFB, 2); }, 0xFFFB},
        BitCase{"change_flag_2_sets", [] { return changeBitVal16(0x0000, 3, 2); }, 0x0008},
        BitCase{"change_flag_minus1_sets", [] { return changeBitVal16(0x0000, 3, -1); }, 0x0008},
        BitCase{"change_flag_0_clears", [] { return changeBitVal16(0xFFFF, 3, 0); }, 0xFFF7},
        BitCase{"change_channel_15_off", [] { return changeBitVal16(0xFFFE, 15, 0); }, 0x7FFE},
        BitCase{"test_top_bit_set", [] { return testBitVal16(0x8000, 15); }, 1},
        BitCase{"test_neighbour_clear", [] { return testBitVal16(0x8000, 14); }, 0},
        BitCase{"test_busy_bit_among_others", [] { return testBitVal16(0xFFFF, 1); }, 1},
        BitCase{"test_busy_bit_clear", [] { return testBitVal16(0xFFFD, 1); }, 0}),
    [](const testing::TestParamInfo<BitCase> &info) { return info.param.name; });

// Indices past the register width come from unchecked channel numbers; they must never
// reach into the value (a shift by 16..31 would, a shift by 32 or more is undefined).
TEST(BitHelpersOutOfRange, EveryIndexFrom16Up_SelectsNothing)
{
    const uint16_t values[] = {0x0000, 0xFFFF, 0xA5A5};
    for (uint32_t index = 16; index <= 0xFFFF; ++index) {
        const auto i = static_cast<uint16_t>(index);
        ASSERT_EQ(bitValue16(i), 0) << index;
        for (const uint16_t value : values) {
            ASSERT_EQ(setBit16(value, i), value) << index;
            ASSERT_EQ(clrBit16(value, i), value) << index;
            ASSERT_EQ(changeBitVal16(value, i, 1), value) << index;
            ASSERT_EQ(changeBitVal16(value, i, 0), value) << index;
            ASSERT_EQ(testBitVal16(value, i), 0) << index;
        }
    }
}

// Callers compare the test result with 1, so it must be exactly 0 or 1 for every bit. The
// expected bit comes from std::bitset, not from a shift like the helper's own.
TEST(BitHelpersTest, ResultIsExactlyTheBit)
{
    for (uint32_t value = 0; value <= 0xFFFF; value += 0x0101) {
        const std::bitset<16> bits(value);
        for (uint16_t index = 0; index < 16; ++index) {
            const int expected = bits.test(index) ? 1 : 0;
            ASSERT_EQ(testBitVal16(static_cast<uint16_t>(value), index), expected)
                << value << " bit " << index;
            ASSERT_EQ(testBitVal16(setBit16(static_cast<uint16_t>(value), index), index), 1);
            ASSERT_EQ(testBitVal16(clrBit16(static_cast<uint16_t>(value), index), index), 0);
        }
    }
}

}  // namespace
