// SPDX-License-Identifier: MIT
// Test-generator stream: decoder and validator, judged by the exact lines they print.
#include "testdatavalidator.hpp"
#include "stream_capture.hpp"
#include "test_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace testrecords;

// One run of the table below: blocks fed in order to one validator of the given verbosity, with
// the exact stdout and stderr expected.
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
    // The capture is opened before the validator exists, so nothing the validator prints escapes
    // it.
    StreamCapture capture;
    // In this file the verbosity goes to the validator, which decides how much it prints.
    TestDataValidator validator(c.verbose);
    for (const auto &block : c.blocks)
        validator.process(block.data(), block.size());
    EXPECT_EQ(capture.err(), c.err);
    EXPECT_EQ(capture.out(), c.out);
}

// Data word 3 becomes 99: the check reports it, then expects 100 after it and so reports the good
// word 4 as well.
const std::string wholeSampleWithWrongWord = [] {
    Words s = sample(0xC000, 0);
    s[4] = 99;  // data word 3
    return bytes(header(1) + s);
}();

// A sample that lost its last data word swallows the next sample's marker as its eighth
// word; the rest of that sample is then reported word by word.
const std::string lostWord = [] {
    // Worked: data words 0 to 6 arrive, 0xC001 (49153) stands where 7 was due, and words 7 to 14
    // then come while a marker is awaited.
    Words first = sample(0xC000, 0);
    first.pop_back();
    return bytes(header(1) + first + sample(0xC001, 7));
}();

// The expected counter is the last one plus one modulo 2^32, so 4294967295 then 0 passes, while 5
// then 7 is reported as expecting 6. The data counter follows the word received: in
// DataWrapsAt16Bits 65529 stands where 8 was due, one line, and the words after it run up through
// 0xFFFF to 0 and on to 1 without complaint. An event's first sample may have any number, but its
// data must start at 0.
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

// One fresh validator at verbosity 2 takes the blocks in turn; stdout and stderr come back in one
// labelled text so a single comparison covers both.
std::string feed(const std::vector<std::string> &blocks)
{
    StreamCapture capture;
    TestDataValidator validator(2);
    for (const auto &block : blocks)
        validator.process(block.data(), block.size());
    return "out:\n" + capture.out() + "err:\n" + capture.err();
}

TEST(ValidatorCutting, EveryTwoWayCutGivesTheSameLines)
{
    const std::string stream = bytes(faultyStream);
    const std::string whole = feed({stream});
    // Without a mismatch and a refused marker in the stream the comparisons below would be weak.
    ASSERT_NE(whole.find("mismatch"), std::string::npos);
    ASSERT_NE(whole.find("expected b000"), std::string::npos);
    // Every even cut, from an empty first block to an empty second one.
    for (size_t cut = 0; cut <= stream.size(); cut += 2)
        EXPECT_EQ(feed({stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at byte " << cut;
}

TEST(ValidatorCutting, OneWordPerBlockGivesTheSameLines)
{
    const std::string stream = bytes(faultyStream);
    std::vector<std::string> blocks;
    // Blocks of one word each, so every record is assembled across calls.
    for (size_t i = 0; i < stream.size(); i += 2)
        blocks.push_back(stream.substr(i, 2));
    EXPECT_EQ(feed(blocks), feed({stream}));
}

TEST(ValidatorCutting, BlockAtAnOddAddressIsReadAsLittleEndianWords)
{
    const std::string stream = bytes(faultyStream);
    // The extra leading byte puts the stream one byte into the buffer.
    std::string shifted = "x" + stream;
    StreamCapture capture;
    TestDataValidator validator(2);
    // The length leaves the extra byte out.
    validator.process(shifted.data() + 1, stream.size());
    EXPECT_EQ("out:\n" + capture.out() + "err:\n" + capture.err(), feed({stream}));
}

// Records taken whole from a block must leave the decoder exactly as feeding their words
// one at a time does: window, state, and the last header and sample.
TEST(ValidatorCutting, DecoderStateMatchesWordByWordFeeding)
{
    StreamCapture capture;
    const std::string stream = bytes(faultyStream);
    for (size_t cut = 0; cut <= stream.size(); cut += 2) {
        // A fresh reference for each cut gets the cut's words one at a time.
        TestDataDecoder reference;
        for (size_t i = 0; i < cut / 2; ++i)
            reference.processData(faultyStream[i]);
        TestDataValidator validator;
        // The validator gets the same bytes as one block.
        validator.process(stream.data(), cut);
        const TestDataDecoder &d = validator.decoder;
        EXPECT_TRUE(std::equal(std::begin(d.lastData), std::end(d.lastData), std::begin(reference.lastData)))
            << "after " << cut / 2 << " words";
        EXPECT_EQ(d.state, reference.state) << "after " << cut / 2 << " words";
        EXPECT_EQ(d.dataWordCount, reference.dataWordCount) << "after " << cut / 2 << " words";
        EXPECT_EQ(d.header.eventCounter, reference.header.eventCounter) << "after " << cut / 2 << " words";
        // The last sample's raw bytes must match.
        EXPECT_EQ(std::memcmp(&d.data, &reference.data, sizeof d.data), 0) << "after " << cut / 2 << " words";
    }
}

// --- the block paths against word-by-word feeding -----------------------------------------

// The validator fed one word at a time through its decoder and its record checks, with the
// receiver's header line and record dump: the reference every faster path must match.
std::string feedWordByWord(TestDataValidator &_validator, const Words &_words, int _verbose)
{
    for (uint16_t word : _words) {
        const auto result = _validator.decoder.processData(word);
        if (result == TestDataDecoder::HEADER_B000) {
            // The header line is printed at any nonzero verbosity and before the header check, so
            // it comes ahead of any counter mismatch the check reports.
            if (_verbose != 0)
                std::cout << "got B000 header: ec:" << _validator.decoder.header.eventCounter
                          << " len:" << _validator.decoder.header.eventLength << '\n';
            // The validator's own header and sample checks run on the record the decoder just
            // completed.
            _validator.process(_validator.decoder.header);
        } else if (result == TestDataDecoder::HEADER_CXXX) {
            _validator.process(_validator.decoder.data);
        }
        // At verbosity 2 and up every completed record is dumped, whether or not its check failed.
        if (result != TestDataDecoder::NONE && _verbose > 1) {
            // "%04x " needs five characters and the terminator; snprintf cuts anything longer to
            // fit.
            char hex[8];
            for (int w : _validator.decoder.lastData) {
                std::snprintf(hex, sizeof hex, "%04x ", w);
                std::cout << hex;
            }
            std::cout << " - \n";
        }
    }
    return "";
}

// Everything a later block can depend on, in one comparable text.
std::string stateOf(const TestDataValidator &_validator)
{
    const TestDataDecoder &d = _validator.decoder;
    std::ostringstream state;
    // The decoder's state and word count come first, then its nine-word window.
    state << "decoder " << d.state << ' ' << d.dataWordCount << " window";
    for (int w : d.lastData)
        state << ' ' << w;
    state << " header " << d.header.type << ' ' << d.header.eventCounter << ' ' << d.header.eventLength;
    for (uint16_t w : d.header.reserved)
        state << ' ' << w;
    state << " sample " << d.data.type;
    for (uint16_t w : d.data.data)
        state << ' ' << w;
    // From the validator: whether it holds a previous header and sample, the previous counter, and
    // the previous sample's marker and words.
    state << " validator " << _validator.hasLastHeader << ' ' << _validator.lastHeader.eventCounter << ' '
          << _validator.hasLastSample << ' ' << _validator.lastSample.type;
    for (uint16_t w : _validator.lastSample.data)
        state << ' ' << w;
    return state.str();
}

// The board's test generator: `events` events of `samples` samples each, counters from
// `firstCounter`, each event's data counting up from 0 and its sample numbers from 0.
Words generator(uint32_t firstCounter, size_t events, size_t samples)
{
    Words words;
    auto append = [&words](const Words &_record) { words.insert(words.end(), _record.begin(), _record.end()); };
    for (size_t e = 0; e < events; ++e) {
        // The length word counts nine words per sample and leaves out the header; the cast wraps
        // the counter at 2^32, so 0xFFFFFFF0 plus 16 gives 0.
        append(header(uint32_t(firstCounter + e), uint16_t(9 * samples)));
        // Sample numbers keep ten bits, so sample 1024 carries marker 0xC000 again; 8 * j is cut
        // to 16 bits, so sample 8192 starts its data at 0.
        for (size_t j = 0; j < samples; ++j)
            append(sample(uint16_t(0xC000 | (j & 0x3FF)), uint16_t(8 * j)));
    }
    return words;
}

// 17 records of nine words, the header and 16 samples: 153 words.
constexpr size_t eventWords16 = 9 * 17;  // an event of 16 samples

// The generator's stream with one change made by `_change`.
Words changed(Words _words, const std::function<void(Words &)> &_change)
{
    _change(_words);
    return _words;
}

// A named stream that is fed both word by word and in blocks.
struct EquivalenceCase {
    const char *name;
    Words words;
};

// Failure messages name the case instead of printing its words.
void PrintTo(const EquivalenceCase &c, std::ostream *os) { *os << c.name; }

class BlockPathsMatchWordByWord : public testing::TestWithParam<EquivalenceCase> {};

// Whole records, clean sample runs and repeated events taken from blocks must give the lines
// and leave the state that word-by-word feeding does, however the stream is cut into blocks
// and wherever in memory the blocks lie. A short event fed after the stream shows that the
// state carries on alike.
TEST_P(BlockPathsMatchWordByWord, SameLinesAndState)
{
    const Words &words = GetParam().words;
    // A short event fed after the stream; its lines depend on what the stream left behind, so they
    // test that state through the validator's own checks.
    const Words probe = header(0x12345) + sample(0xC001, 8) + sample(0xC002, 16);
    const std::string stream = bytes(words);
    // Each verbosity gets its own reference, since the header lines and dumps differ.
    for (int level : {0, 1, 2}) {
        StreamCapture capture;
        TestDataValidator reference(level);
        feedWordByWord(reference, words, level);
        // The labels keep a line that moved between stdout and stderr from matching.
        const std::string expectedLines = "out:\n" + capture.out() + "err:\n" + capture.err();
        const std::string expectedState = stateOf(reference);
        // The reference goes on with the probe; the capture is not cleared, so expectedProbe holds
        // the stream's lines followed by the probe's, as does the comparison after each block run.
        feedWordByWord(reference, probe, level);
        const std::string expectedProbe = capture.out() + capture.err();
        ASSERT_FALSE(expectedLines.empty());

        // Block sizes: the whole stream, two large powers of two, 1000 bytes that cut records at
        // shifting points, two events of 16 samples, and a single record of 18 bytes.
        for (size_t blockBytes : {stream.size(), size_t(65536), size_t(4096), size_t(1000), 2 * eventWords16, size_t(18)}) {
            // Offset 1 starts each block's words one byte into its buffer.
            for (size_t misalignment : {0, 1}) {
                // Each run starts with an empty capture so only its own lines are compared.
                capture.clear();
                TestDataValidator validator(level);
                std::string buffer;
                // substr stops at the stream's end, so the last block may be shorter.
                for (size_t at = 0; at < stream.size(); at += blockBytes) {
                    // buffer is overwritten for each block, so anything kept from a block must
                    // have been copied out during its process call.
                    buffer = std::string(misalignment, 'x') + stream.substr(at, blockBytes);
                    validator.process(buffer.data() + misalignment, buffer.size() - misalignment);
                }
                const std::string where = "verbose " + std::to_string(level) + ", blocks of " +
                                          std::to_string(blockBytes) + " bytes at offset " +
                                          std::to_string(misalignment);
                EXPECT_EQ("out:\n" + capture.out() + "err:\n" + capture.err(), expectedLines) << where;
                // Equal lines are not enough: the state left for a later block must match too.
                EXPECT_EQ(stateOf(validator), expectedState) << where;
                const std::string probeBytes = bytes(probe);
                // The probe goes in as one block starting at the buffer's start.
                validator.process(probeBytes.data(), probeBytes.size());
                EXPECT_EQ(capture.out() + capture.err(), expectedProbe) << where;
            }
        }
    }
}

// Faults sit in event 20 of 40, after many clean events that repeat one another.
size_t inEvent20(size_t _word) { return 20 * eventWords16 + _word; }

// Offsets within event 20: 2 is the counter's low half, 6 a reserved word, 9 * 5 the marker of
// sample 4, 9 * 7 + 4 data word 3 of sample 6, and 9 * 3 + 2 data word 1 of sample 2; offset 0
// puts the extra word just before event 20's header. XOR 0x100 changes one data word, OR 0x0C00
// sets bits 11 and 10 of a marker.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockPathsMatchWordByWord,
    testing::Values(
        EquivalenceCase{"CleanRepeatingEvents", generator(1, 40, 16)},
        EquivalenceCase{"CounterSkipped",
                        changed(generator(1, 40, 16), [](Words &w) { w[inEvent20(2)] += 1; })},
        EquivalenceCase{"DataWordWrong", changed(generator(1, 40, 16), [](Words &w) { w[inEvent20(9 * 7 + 4)] ^= 0x100; })},
        EquivalenceCase{"SampleNumberWrong",
                        changed(generator(1, 40, 16), [](Words &w) { w[inEvent20(9 * 5)] += 2; })},
        // Bits 11 and 10 are not compared: no line, but the event differs from the one before.
        EquivalenceCase{"SampleMarkerBits11And10Set",
                        changed(generator(1, 40, 16), [](Words &w) { w[inEvent20(9 * 5)] |= 0x0C00; })},
        EquivalenceCase{"ReservedWordDiffers",
                        changed(generator(1, 40, 16), [](Words &w) { w[inEvent20(6)] = 0x77; })},
        EquivalenceCase{"WordLost",
                        changed(generator(1, 40, 16), [](Words &w) { w.erase(w.begin() + inEvent20(9 * 3 + 2)); })},
        EquivalenceCase{"WordAddedBetweenEvents",
                        changed(generator(1, 40, 16), [](Words &w) { w.insert(w.begin() + inEvent20(0), 0x1234); })},
        EquivalenceCase{"ShorterEventBetweenRepeats", generator(1, 20, 16) + generator(21, 1, 15) + generator(22, 20, 16)},
        EquivalenceCase{"HeaderOnlyEvents", generator(1, 40, 0)},
        EquivalenceCase{"CounterLowHalfCarries", generator(0xFFF0, 40, 16)},
        EquivalenceCase{"CounterWrapsAt32Bits", generator(0xFFFFFFF0u, 40, 16)},
        // 8200 samples: the sample number wraps at 1024 and the data counter at 65536.
        EquivalenceCase{"LongEventsWrapTheCounters", generator(1, 3, 8200)},
        // Data starting off the generator's multiples of 8: the counter wraps inside a sample.
        EquivalenceCase{"DataCounterWrapsInsideASample",
                        changed(generator(1, 2, 8200), [](Words &w) {
                            // Indexes 9 to 9 * 8201 - 1 span the first event's 8200 samples;
                            // multiples of 9 are their markers and stay as they are. Adding 3
                            // moves sample 8191's words from 65528..65535 to 65531..65538, which
                            // the cast makes 65531..65535, 0, 1, 2.
                            for (size_t i = 9; i < 9 * 8201; ++i)
                                if (i % 9 != 0)
                                    w[i] = uint16_t(w[i] + 3);
                        })}),
    [](const testing::TestParamInfo<EquivalenceCase> &info) { return std::string(info.param.name); });

// Only the last word of the second block completes the header, so its line appears after the
// second call and not before.
TEST(ValidatorCutting, SplitHeaderIsReportedWhenItsLastWordArrives)
{
    StreamCapture capture;
    TestDataValidator validator(1);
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
    // A new decoder waits for a header, with -1, outside any 16-bit word, in every window slot.
    EXPECT_EQ(decoder.state, TestDataDecoder::WAIT_HEADER);
    for (int word : decoder.lastData)
        EXPECT_EQ(word, -1);
}

TEST(Decoder, CompletedRecordIsHeldWithItsNineWordsInTheWindow)
{
    StreamCapture capture;
    TestDataDecoder decoder;
    // Counter 0x00030004 is sent as high half 3 and low half 4, with length 77.
    const Words words = header(0x00030004, 77) + Words{0xCABC, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<TestDataDecoder::decoder_type_t> results;
    for (uint16_t w : words)
        results.push_back(decoder.processData(w));

    // A record is reported only on its ninth word: indexes 8 and 17.
    std::vector<TestDataDecoder::decoder_type_t> expected(words.size(), TestDataDecoder::NONE);
    expected[8] = TestDataDecoder::HEADER_B000;
    expected[17] = TestDataDecoder::HEADER_CXXX;
    EXPECT_EQ(results, expected);
    EXPECT_EQ(decoder.header.eventCounter, 0x00030004u);
    EXPECT_EQ(decoder.header.eventLength, 77);
    EXPECT_EQ(decoder.header.reserved[4], 0x55);
    // The marker is kept whole, bits above the sample number included.
    EXPECT_EQ(decoder.data.type, 0xCABC);
    EXPECT_EQ(decoder.data.data[7], 8);
    // The window then holds the sample's nine words, words 9 to 17 of the input.
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(decoder.lastData[i], words[9 + i]);
    EXPECT_EQ(capture.err(), "");
}

}  // namespace
