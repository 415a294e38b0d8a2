// SPDX-License-Identifier: MIT
// Event packets: the raw dump and the packet check, on blocks held in buffers of exactly
// their own size so that a read past a block's end is caught by AddressSanitizer.
#include "event_packets.hpp"
#include "stream_capture.hpp"
#include "test_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace testrecords;

// A heap copy of the block, `offset` bytes into an allocation that ends exactly where the
// block ends; an odd offset gives a misaligned block as ZeroMQ may hand one out.
class Block {
public:
    // Allocates the offset plus two bytes per word and nothing more, so the block's last byte is
    // the allocation's last. With offset 1 and three words the allocation is 7 bytes and the block
    // fills bytes 1 to 6. `words_` counts 16-bit words, not bytes.
    explicit Block(const Words &words, size_t offset = 0)
        : storage_(new unsigned char[offset + 2 * words.size()]), offset_(offset), words_(words.size())
    {
        for (size_t i = 0; i < words.size(); ++i) {
            // Stores each word low byte first, so on a little-endian host data()[i] reads back
            // words[i].
            storage_[offset + 2 * i] = static_cast<unsigned char>(words[i] & 0xFF);
            storage_[offset + 2 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
        }
    }
    // Skips the leading offset bytes; with offset 1 the pointer is odd, which gives the misaligned
    // case the tests run.
    const uint16_t *data() const { return reinterpret_cast<const uint16_t *>(storage_.get() + offset_); }
    size_t words() const { return words_; }

private:
    std::unique_ptr<unsigned char[]> storage_;
    size_t offset_;
    size_t words_;
};

// ---- raw dump ----

struct DumpCase {
    const char *name;
    Words words;
    std::string out;
};

class RawDump : public testing::TestWithParam<DumpCase> {};

TEST_P(RawDump, PrintsOneLinePerWholePacket)
{
    // Each case runs on an aligned block and on one starting a byte into its allocation, and both
    // must print the same.
    for (size_t offset : {0, 1}) {
        const Block block(GetParam().words, offset);
        StreamCapture capture;
        readAndPrintEventsDirect(block.data(), block.words());
        EXPECT_EQ(capture.out(), GetParam().out) << "block at offset " << offset;
        EXPECT_EQ(capture.err(), "");
    }
}

// Two nine-word packets give two lines, each printed as four-digit hex words; the 32-bit value
// 0xFEDC0002 shows as fedc before 0002. Words after the last whole packet print nothing.
const std::string twoPacketLines = "0.event: (fifo) [1000 0000 0001 0003 0004 0005 0006 0007 0008 ]\n"
                                   "1.event: (fifo) [00ab fedc 0002 0003 0004 0005 0006 0007 0008 ]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RawDump,
    testing::Values(DumpCase{"EighteenWords", counted(1) + packet(0x00AB, 0xFEDC0002), twoPacketLines},
                    DumpCase{"TwentyWordsHideTheTail", counted(1) + packet(0x00AB, 0xFEDC0002) + Words{0xB000, 1},
                             twoPacketLines},
                    DumpCase{"EightWordsPrintNothing", Words{1, 2, 3, 4, 5, 6, 7, 8}, ""},
                    DumpCase{"EmptyBlock", Words{}, ""}),
    [](const testing::TestParamInfo<DumpCase> &info) { return std::string(info.param.name); });

TEST(RawDump, IndexRestartsWithEveryBlockAndLaterNumbersAreDecimal)
{
    StreamCapture capture;
    const Block block(counted(1));
    readAndPrintEventsDirect(block.data(), block.words());
    readAndPrintEventsDirect(block.data(), block.words());
    // Printing 255 after the dumps checks that they leave std::cout in decimal; a lingering hex
    // flag would give ff.
    std::cout << 255 << '\n';
    EXPECT_EQ(capture.out(), "0.event: (fifo) [1000 0000 0001 0003 0004 0005 0006 0007 0008 ]\n"
                             "0.event: (fifo) [1000 0000 0001 0003 0004 0005 0006 0007 0008 ]\n"
                             "255\n");
}

// ---- packet check ----

struct BlockResult {
    int ok;
    int errors;
    // The defaulted comparison lets EXPECT_EQ compare whole vectors of per-block results.
    bool operator==(const BlockResult &) const = default;
};

struct CheckCase {
    const char *name;
    uint32_t counterBefore;
    std::vector<Words> blocks;
    std::string out;
    std::vector<BlockResult> results;  // per block
    uint32_t counterAfter;
};

// Lets GoogleTest show a mismatching result as {ok 1, errors 0}.
void PrintTo(const BlockResult &r, std::ostream *os) { *os << "{ok " << r.ok << ", errors " << r.errors << "}"; }

class PacketCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(PacketCheck, CountsAndReportsEveryPacket)
{
    const auto &c = GetParam();
    for (size_t offset : {0, 1}) {
        StreamCapture capture;
        // One counter runs through all blocks of a pass, so each block continues from the last
        // counter of the block before. The counter restarts from counterBefore for the second
        // offset.
        uint32_t counter = c.counterBefore;
        std::vector<BlockResult> results;
        for (const auto &words : c.blocks) {
            const Block block(words, offset);
            // Both counts start at -1, so a call that leaves them unwritten shows up; every
            // expected result is zero or more.
            BlockResult r{-1, -1};
            EXPECT_EQ(readAndValidateEventsDirect(block.data(), block.words(), &counter, &r.ok, &r.errors), 0);
            results.push_back(r);
        }
        EXPECT_EQ(capture.out(), c.out) << "blocks at offset " << offset;
        EXPECT_EQ(results, c.results) << "blocks at offset " << offset;
        EXPECT_EQ(counter, c.counterAfter) << "blocks at offset " << offset;
    }
}

// A mismatch line shows the previous counter plus one and the counter found, both as signed
// values, and checking continues from the found value. For example, counted(5) after 0 prints 0+1
// != 5, and the final counter is 6. Types 0x3000 and 0x7000 count as ok without touching the
// counter. An unknown type is one error and skips the rest of its block, and so is a trailing
// fragment shorter than nine words.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketCheck,
    testing::Values(
        CheckCase{"CounterContinues", 0, {counted(1)}, "", {{1, 0}}, 1},
        CheckCase{"CounterBreakIsFollowed", 0, {counted(5) + counted(6)}, "eventCounter mismatch: 0+1 != 5\n",
                  {{1, 1}}, 6},
        CheckCase{"CounterWrapsAt32Bits", 4294967294u, {counted(4294967295u) + counted(0)}, "", {{2, 0}}, 0},
        CheckCase{"CountersShownAsSigned", 0, {counted(4294967295u) + counted(2147483648u)},
                  "eventCounter mismatch: 0+1 != -1\n"
                  "eventCounter mismatch: -1+1 != -2147483648\n",
                  {{0, 2}}, 2147483648u},
        CheckCase{"UncountedTypesPassUntested", 0, {counted(1) + packet(0x3000, 77) + packet(0x7000, 99)}, "",
                  {{3, 0}}, 1},
        CheckCase{"CounterCarriesAcrossBlocks", 0, {counted(1) + counted(2), counted(4), counted(5)},
                  "eventCounter mismatch: 2+1 != 4\n", {{2, 0}, {0, 1}, {1, 0}}, 5},
        CheckCase{"UnknownTypeGivesUpTheRestOfTheBlock", 0, {counted(1) + packet(0x8000) + counted(2), counted(2)},
                  "error: unknown packet type\n", {{1, 1}, {1, 0}}, 2},
        CheckCase{"TypesOffTheGridAreUnknown", 0, {packet(0x1001), packet(0x0000), packet(0xB000)},
                  "error: unknown packet type\nerror: unknown packet type\nerror: unknown packet type\n",
                  {{0, 1}, {0, 1}, {0, 1}}, 0},
        CheckCase{"PartialLastPacketIsNotRead", 0, {counted(1) + Words{0x1000, 0, 9, 3, 4}}, "", {{1, 1}}, 1},
        CheckCase{"TwoWordTailIsNotRead", 0, {counted(1) + Words{0x1000, 0}}, "", {{1, 1}}, 1},
        CheckCase{"BlockShorterThanAPacket", 0, {Words{0x1000}}, "", {{0, 1}}, 0}),
    [](const testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

TEST(PacketCheck, EmptyBlockLeavesTheCallersCountsAlone)
{
    uint32_t counter = 7;
    int ok = 3;
    int errors = 4;
    StreamCapture capture;
    // An empty block is not read at all: the call returns 0, and ok, errors and counter keep the
    // caller's values.
    EXPECT_EQ(readAndValidateEventsDirect(nullptr, 0, &counter, &ok, &errors), 0);
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(errors, 4);
    EXPECT_EQ(counter, 7u);
    EXPECT_EQ(capture.out(), "");
}

// getEvent reports the words it consumed: nine for a known packet and zero for an unknown type,
// returning 0 either way. The unknown packet leaves the counter at 1.
TEST(PacketCheck, GetEventTakesNineWordsOrNone)
{
    StreamCapture capture;
    uint32_t counter = 0;
    size_t words = 99;
    const Block good(counted(1));
    EXPECT_EQ(getEvent(good.data(), &counter, &words), 0);
    EXPECT_EQ(words, 9u);
    const Block unknown(packet(0x9000));
    words = 99;
    EXPECT_EQ(getEvent(unknown.data(), &counter, &words), 0);
    EXPECT_EQ(words, 0u);
    EXPECT_EQ(counter, 1u);
}

}  // namespace
