// Test-generator stream: decoder and validator, judged by the exact lines they print.
#include "testdatavalidator.hpp"
#include "stream_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint16_t>;

// Appends b to a copy of a, so records chain as header(1) + sample(...).
Words operator+(Words a, const Words &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A nine-word header record: the 0xB000 marker, the 32-bit counter high half first, the length
// word, then five reserved words. Worked: counter 70000 is 0x00011170, giving words 0x0001 and
// 0x1170, as the verbose dump expects.
Words header(uint32_t counter, uint16_t length = 42)
{
    return {0xB000, uint16_t(counter >> 16), uint16_t(counter & 0xFFFF), length, 0x11, 0x22, 0x33, 0x44, 0x55};
}

// A sample whose eight data words count up from `first`.
Words sample(uint16_t marker, uint16_t first)
{
    // The marker comes first, then eight data words; the uint16_t cast wraps them at 65536.
    Words words{marker};
    for (uint16_t i = 0; i < 8; ++i)
        words.push_back(uint16_t(first + i));
    return words;
}

// Lays each word out little-endian, low byte first: 0xB000 becomes the bytes 0x00, 0xB0.
std::string bytes(const Words &words)
{
    std::string out;
    for (uint16_t w : words) {
        out.push_back(char(w & 0xFF));
        out.push_back(char(w >> 8));
    }
    return out;
}

// One validator run: the blocks are fed in order to a single validator, and stdout and stderr must
// equal out and err exactly at the given verbosity.
struct StreamCase {
    const char *name;
    std::vector<std::string> blocks;
    int verbose;
    std::string out;
    std::string err;
};

class ValidatorStream : public testing::TestWithParam<StreamCase> {};

TEST_P(ValidatorStream, PrintsExactlyTheExpectedLines)
{
    const auto &c = GetParam();
    // The capture is opened before the validator so every line it prints is caught; in this file
    // the verbosity is given to the capture, not the validator.
    StreamCapture capture(c.verbose);
    TestDataValidator validator;
    // Each block is handed over by pointer and size, in stream order.
    for (const auto &block : c.blocks)
        validator.process(block.data(), block.size());
    EXPECT_EQ(capture.err(), c.err);
    EXPECT_EQ(capture.out(), c.out);
}

// One wrong word in an otherwise clean sample: the expected lines show that the check then expects
// 100, the word after the wrong one, so the good word 4 is reported as well.
const std::string wholeSampleWithWrongWord = [] {
    Words s = sample(0xC000, 0);
    s[4] = 99;  // data word 3
    return bytes(header(1) + s);
}();

// A sample that lost its last data word swallows the next sample's marker as its eighth
// word; the rest of that sample is then reported word by word.
const std::string lostWord = [] {
    // Worked: data words 0 to 6 arrive, the marker 0xC001 (49153) stands where 7 was due, and the
    // eight words 7 to 14 after it then come while a marker is awaited.
    Words first = sample(0xC000, 0);
    first.pop_back();
    return bytes(header(1) + first + sample(0xC001, 7));
}();

// The sample number is the marker's low ten bits: 0xC3FE, 0xC3FF, 0xC000 are 1022, 1023, 0, and
// 0xC406 counts as 6 because bits 11 and 10 are dropped. A block's odd last byte is not kept for
// the next block: joined with the low byte of 0xC001 it would form a word that is neither marker,
// and no line is expected. Verbose 2 adds one hex line per completed record.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidatorStream,
    testing::Values(
        StreamCase{"CleanEventAnnouncedAtVerbose1", {bytes(header(5) + sample(0xC000, 0))}, 1,
                   "got B000 header: ec:5 len:42\n", ""},
        StreamCase{"CleanEventSilentAtVerbose0", {bytes(header(5) + sample(0xC000, 0))}, 0, "", ""},
        StreamCase{"CounterSkip", {bytes(header(5) + header(7))}, 0, "",
                   "header: eventcounter mismatch, expected 6 but got 7\n"},
        StreamCase{"CounterWrapsAt32Bits", {bytes(header(4294967295u) + header(0))}, 0, "", ""},
        StreamCase{"FirstHeaderIsNeverCompared", {bytes(header(123456789))}, 0, "", ""},
        StreamCase{"SampleNumbersWrapAt1024",
                   {bytes(header(1) + sample(0xC3FE, 0) + sample(0xC3FF, 8) + sample(0xC000, 16))}, 0, "", ""},
        StreamCase{"SampleNumberSkip", {bytes(header(1) + sample(0xC004, 0) + sample(0xC006, 8))}, 0, "",
                   "header: Cxxx header mismatch, expected 5 but got 6\n"},
        StreamCase{"SampleBits11And10Ignored",
                   {bytes(header(1) + sample(0xC005, 0) + sample(0xC406, 8) + sample(0xC807, 16) + sample(0xCC08, 24))},
                   0, "", ""},
        StreamCase{"FirstSampleAfterHeaderMayHaveAnyNumber",
                   {bytes(header(1) + sample(0xC004, 0) + header(2) + sample(0xC200, 0))}, 0, "", ""},
        StreamCase{"EventDataMustStartAtZero", {bytes(header(1) + sample(0xC000, 3) + sample(0xC001, 11))}, 0, "",
                   "testdata mismatch: expected 0 but got 3\n"},
        StreamCase{"DataCounterRestartsAfterHeader",
                   {bytes(header(1) + sample(0xC000, 0) + header(2) + sample(0xC001, 8))}, 0, "",
                   "testdata mismatch: expected 0 but got 8\n"},
        StreamCase{"DataWrapsAt16Bits",
                   {bytes(header(1) + sample(0xC000, 0) + Words{0xC001, 0xFFF9, 0xFFFA, 0xFFFB, 0xFFFC, 0xFFFD, 0xFFFE,
                                                                0xFFFF, 0x0000} +
                          sample(0xC002, 1))},
                   0, "", "testdata mismatch: expected 8 but got 65529\n"},
        StreamCase{"SingleWrongWordGivesTwoLines", {wholeSampleWithWrongWord}, 0, "",
                   "testdata mismatch: expected 3 but got 99\n"
                   "testdata mismatch: expected 100 but got 4\n"},
        StreamCase{"StartsInTheMiddleOfARecord",
                   {bytes(Words{0x0005, 0x00ab, 0xB001, 0xFFFF} + header(1) + sample(0xC000, 0))}, 0, "",
                   "expected b000 or cxxx but got 0x5\n"
                   "expected b000 or cxxx but got 0xab\n"
                   "expected b000 or cxxx but got 0xb001\n"
                   "expected b000 or cxxx but got 0xffff\n"},
        StreamCase{"LostWordShiftsTheRecordBoundary", {lostWord}, 0, "",
                   "testdata mismatch: expected 7 but got 49153\n"
                   "expected b000 or cxxx but got 0x7\n"
                   "expected b000 or cxxx but got 0x8\n"
                   "expected b000 or cxxx but got 0x9\n"
                   "expected b000 or cxxx but got 0xa\n"
                   "expected b000 or cxxx but got 0xb\n"
                   "expected b000 or cxxx but got 0xc\n"
                   "expected b000 or cxxx but got 0xd\n"
                   "expected b000 or cxxx but got 0xe\n"},
        StreamCase{"MarkerInsideARecordIsData",
                   {bytes(header(1) + Words{0xC000, 0, 1, 0xB000, 3, 4, 5, 6, 7})}, 0, "",
                   "testdata mismatch: expected 2 but got 45056\n"
                   "testdata mismatch: expected 45057 but got 3\n"},
        StreamCase{"HeaderSplitFiveAndFour",
                   {bytes(Words{0xB000, 0, 9, 42, 0}), bytes(Words{0, 0, 0, 0})}, 1, "got B000 header: ec:9 len:42\n", ""},
        StreamCase{"SampleSplitAcrossThreeBlocks",
                   {bytes(header(1) + Words{0xC000, 0, 1}), bytes(Words{2, 3, 4}), bytes(Words{5, 6, 7} + sample(0xC001, 8))},
                   0, "", ""},
        StreamCase{"OddTrailingByteIsNotRead",
                   {bytes(header(1) + sample(0xC000, 0)) + '\xB0', bytes(sample(0xC001, 8))}, 0, "", ""},
        StreamCase{"EmptyBlocksChangeNothing",
                   {"", bytes(header(3) + Words{0xC000, 0, 1, 2}), "", bytes(Words{3, 4, 5, 6, 7}), "\x01"}, 1,
                   "got B000 header: ec:3 len:42\n", ""},
        StreamCase{"Verbose2DumpsEveryRecord", {bytes(header(5) + sample(0xC3FF, 0))}, 2,
                   "got B000 header: ec:5 len:42\n"
                   "b000 0000 0005 002a 0011 0022 0033 0044 0055  - \n"
                   "c3ff 0000 0001 0002 0003 0004 0005 0006 0007  - \n",
                   ""},
        StreamCase{"Verbose2DumpsRecordsThatFailed", {bytes(header(70000) + sample(0xC000, 1))}, 2,
                   "got B000 header: ec:70000 len:42\n"
                   "b000 0001 1170 002a 0011 0022 0033 0044 0055  - \n"
                   "c000 0001 0002 0003 0004 0005 0006 0007 0008  - \n",
                   "testdata mismatch: expected 0 but got 1\n"}),
    [](const testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

// A stream with every kind of fault, fed in different cuttings, must give the same lines as
// when fed in one piece: the decoder's state carries across blocks, and whole records taken
// from a block must leave the same state as word-by-word decoding.
const Words faultyStream = Words{0x1234, 0xC0} + header(7) + sample(0xC3FF, 0) + sample(0xC000, 8) + header(9) +
                           sample(0xC010, 1) + Words{0xC011, 9, 10, 11} + header(10) + Words{0xB000, 0, 11, 1, 2} +
                           sample(0xC001, 0);

// Runs the blocks through one fresh validator and returns both streams in one labelled text, so a
// single comparison checks stdout and stderr and a line that moved between them still differs.
std::string feed(const std::vector<std::string> &blocks)
{
    StreamCapture capture(2);
    TestDataValidator validator;
    for (const auto &block : blocks)
        validator.process(block.data(), block.size());
    return "out:\n" + capture.out() + "err:\n" + capture.err();
}

TEST(ValidatorCutting, EveryTwoWayCutGivesTheSameLines)
{
    const std::string stream = bytes(faultyStream);
    const std::string whole = feed({stream});
    // These make sure the stream really yields mismatches and refused markers; without them equal
    // outputs would prove little.
    ASSERT_NE(whole.find("mismatch"), std::string::npos);
    ASSERT_NE(whole.find("expected b000"), std::string::npos);
    // Cuts fall on even bytes so both pieces hold whole words; 0 and the full size give an empty
    // first or second block.
    for (size_t cut = 0; cut <= stream.size(); cut += 2)
        EXPECT_EQ(feed({stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at byte " << cut;
}

TEST(ValidatorCutting, OneWordPerBlockGivesTheSameLines)
{
    const std::string stream = bytes(faultyStream);
    std::vector<std::string> blocks;
    // With one word per block no record ever lies whole inside a block.
    for (size_t i = 0; i < stream.size(); i += 2)
        blocks.push_back(stream.substr(i, 2));
    EXPECT_EQ(feed(blocks), feed({stream}));
}

TEST(ValidatorCutting, BlockAtAnOddAddressIsReadAsLittleEndianWords)
{
    const std::string stream = bytes(faultyStream);
    // The leading byte moves the stream one byte into the string's buffer, so its words no longer
    // start where the buffer does.
    std::string shifted = "x" + stream;
    StreamCapture capture(2);
    TestDataValidator validator;
    // The length is the stream's own and leaves the leading byte out.
    validator.process(shifted.data() + 1, stream.size());
    EXPECT_EQ("out:\n" + capture.out() + "err:\n" + capture.err(), feed({stream}));
}

// Records taken whole from a block must leave the decoder exactly as feeding their words
// one at a time does: window, state, and the last header and sample.
TEST(ValidatorCutting, DecoderStateMatchesWordByWordFeeding)
{
    // Output during this test is caught and not checked.
    StreamCapture capture;
    const std::string stream = bytes(faultyStream);
    for (size_t cut = 0; cut <= stream.size(); cut += 2) {
        // A fresh reference decoder for each cut gets exactly the cut's words, one call at a time.
        TestDataDecoder reference;
        for (size_t i = 0; i < cut / 2; ++i)
            reference.processData(faultyStream[i]);
        TestDataValidator validator;
        // The validator gets the same words in one block, where it may take whole records at once.
        validator.process(stream.data(), cut);
        const TestDataDecoder &d = validator.decoder;
        EXPECT_TRUE(std::equal(std::begin(d.lastData), std::end(d.lastData), std::begin(reference.lastData)))
            << "after " << cut / 2 << " words";
        EXPECT_EQ(d.state, reference.state) << "after " << cut / 2 << " words";
        EXPECT_EQ(d.dataWordCount, reference.dataWordCount) << "after " << cut / 2 << " words";
        EXPECT_EQ(d.header.eventCounter, reference.header.eventCounter) << "after " << cut / 2 << " words";
        // The last sample is compared byte for byte.
        EXPECT_EQ(std::memcmp(&d.data, &reference.data, sizeof d.data), 0) << "after " << cut / 2 << " words";
    }
}

TEST(ValidatorCutting, SplitHeaderIsReportedWhenItsLastWordArrives)
{
    StreamCapture capture(1);
    TestDataValidator validator;
    // Five of the header's nine words; the header line must wait for the other four.
    const std::string first = bytes(Words{0xB000, 0, 9, 42, 0});
    validator.process(first.data(), first.size());
    EXPECT_EQ(capture.out(), "");
    const std::string second = bytes(Words{0, 0, 0, 0});
    validator.process(second.data(), second.size());
    EXPECT_EQ(capture.out(), "got B000 header: ec:9 len:42\n");
}

TEST(Decoder, StartsWaitingWithAnEmptyWindow)
{
    TestDataDecoder decoder;
    // -1 is outside the range of a 16-bit word, so it marks window slots that are not filled yet.
    EXPECT_EQ(decoder.state, TestDataDecoder::WAIT_HEADER);
    for (int word : decoder.lastData)
        EXPECT_EQ(word, -1);
}

TEST(Decoder, CompletedRecordIsHeldWithItsNineWordsInTheWindow)
{
    StreamCapture capture;
    TestDataDecoder decoder;
    // Counter 0x00030004 goes out as high half 3 and low half 4; 0xCABC is a Cxxx marker with more
    // bits set than a plain sample number.
    const Words words = header(0x00030004, 77) + Words{0xCABC, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<TestDataDecoder::decoder_type_t> results;
    for (uint16_t w : words)
        results.push_back(decoder.processData(w));

    // Only the ninth word of each record, indexes 8 and 17, reports a completed record; every
    // other word gives NONE.
    std::vector<TestDataDecoder::decoder_type_t> expected(words.size(), TestDataDecoder::NONE);
    expected[8] = TestDataDecoder::HEADER_B000;
    expected[17] = TestDataDecoder::HEADER_CXXX;
    EXPECT_EQ(results, expected);
    EXPECT_EQ(decoder.header.eventCounter, 0x00030004u);
    EXPECT_EQ(decoder.header.eventLength, 77);
    EXPECT_EQ(decoder.header.reserved[4], 0x55);
    // The marker is stored whole, not cut to its sample number.
    EXPECT_EQ(decoder.data.type, 0xCABC);
    EXPECT_EQ(decoder.data.data[7], 8);
    // The window holds the last nine words fed, here the whole sample record.
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(decoder.lastData[i], words[9 + i]);
    EXPECT_EQ(capture.err(), "");
}

}  // namespace
