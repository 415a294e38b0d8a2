// SPDX-License-Identifier: MIT
// The simulated board's word stream against the receiver's own checks: the test-data
// validator for test-generator records, the packet format for event packets. A clean stream
// must pass without a word said; each injected fault must be reported as the receiver
// reports it on real data.
#include "stream_generator.hpp"

#include "eventformat.hpp"
#include "stream_capture.hpp"
#include "testdatavalidator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using rdoutsim::Pattern;
using rdoutsim::StreamGenerator;
using rdoutsim::StreamSettings;

constexpr uint64_t kRecordsPerEvent = 4;  // an event: a header and four samples, 45 words

StreamSettings testGenerator()
{
    StreamSettings s;
    s.pattern = Pattern::TestGenerator;
    s.recordsPerEvent = kRecordsPerEvent;
    return s;
}

// `words` words of the stream, taken in blocks of `blockWords` as rdout hands them out.
std::vector<uint16_t> generate(const StreamSettings &settings, uint64_t words, uint64_t blockWords)
{
    StreamGenerator generator(settings, blockWords);
    std::vector<uint16_t> stream(words);
    for (uint64_t at = 0; at < words; at += blockWords)
        generator.fill(stream.data() + at, std::min(blockWords, words - at));
    return stream;
}

// What the receiver says about the stream, fed in blocks of `blockWords`.
std::string validate(const std::vector<uint16_t> &stream, uint64_t blockWords)
{
    std::vector<unsigned char> bytes;
    for (uint16_t word : stream) {
        bytes.push_back(static_cast<unsigned char>(word & 0xff));
        bytes.push_back(static_cast<unsigned char>(word >> 8));
    }
    StreamCapture capture;
    TestDataValidator validator;
    for (size_t at = 0; at < bytes.size(); at += 2 * blockWords)
        validator.process(bytes.data() + at, std::min<size_t>(2 * blockWords, bytes.size() - at));
    return capture.err();
}

// A clean stream passes whatever the blocks' size: records split across blocks as well as
// blocks of whole records and single words.
class CleanTestGeneratorStream : public testing::TestWithParam<uint64_t> {};

TEST_P(CleanTestGeneratorStream, PassesTheValidatorSilently)
{
    const uint64_t blockWords = GetParam();
    const std::vector<uint16_t> stream = generate(testGenerator(), 20 * 45 + 7, blockWords);
    EXPECT_EQ(validate(stream, blockWords), "");
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CleanTestGeneratorStream, testing::Values(1, 7, 9, 50, 4096),
                         [](const testing::TestParamInfo<uint64_t> &info) {
                             return "Words" + std::to_string(info.param);
                         });

TEST(TestGeneratorStream, HoldsHeaderAndSampleRecordsOfTheGeneratorsFormat)
{
    const std::vector<uint16_t> stream = generate(testGenerator(), 2 * 45, 45);
    // Event 1: its header, counter 1, the length of the samples after it in words.
    EXPECT_EQ(std::vector<uint16_t>(stream.begin(), stream.begin() + 9),
              (std::vector<uint16_t>{0xB000, 0, 1, 36, 0, 0, 0, 0, 0}));
    // Its second sample: sample number 1, the running counter from 8 on.
    EXPECT_EQ(std::vector<uint16_t>(stream.begin() + 18, stream.begin() + 27),
              (std::vector<uint16_t>{0xC001, 8, 9, 10, 11, 12, 13, 14, 15}));
    // Event 2 counts on.
    EXPECT_EQ(stream[45], 0xB000);
    EXPECT_EQ(stream[47], 2);
}

struct FaultCase {
    const char *name;
    std::vector<uint64_t> lostWords;
    std::vector<uint64_t> wrongWords;
    std::vector<uint64_t> skippedEvents;
    std::string report;
};

class FaultyTestGeneratorStream : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultyTestGeneratorStream, IsReportedByTheValidator)
{
    StreamSettings settings = testGenerator();
    settings.lostWords = GetParam().lostWords;
    settings.wrongWords = GetParam().wrongWords;
    settings.skippedEvents = GetParam().skippedEvents;
    const std::vector<uint16_t> stream = generate(settings, 6 * 45, 50);
    EXPECT_EQ(validate(stream, 50), GetParam().report);
}

// Word indexes count in the fault-free stream: event 1 is words 0 to 44 (header 0 to 8,
// sample 0 at 9 to 17, ...), event 2 starts at 45. A wrong word has bit 8 flipped.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyTestGeneratorStream,
    testing::Values(
        // Data word 0 of the first sample reads 256: reported, and the counter that goes
        // on from it reported again at the next word.
        FaultCase{"WrongDataWord", {}, {10}, {}, "testdata mismatch: expected 0 but got 256\n"
                                                "testdata mismatch: expected 257 but got 1\n"},
        // Event 2's counter reads 258 (its low half is word 47).
        FaultCase{"WrongEventCounter", {}, {47}, {},
                  "header: eventcounter mismatch, expected 2 but got 258\n"
                  "header: eventcounter mismatch, expected 259 but got 3\n"},
        // The second sample's marker reads sample number 257 & 0x3ff.
        FaultCase{"WrongSampleNumber", {}, {18}, {},
                  "header: Cxxx header mismatch, expected 1 but got 257\n"
                  "header: Cxxx header mismatch, expected 258 but got 2\n"},
        // The board never sends the event of counter 3: 4 follows 2.
        FaultCase{"SkippedEvent", {}, {}, {2}, "header: eventcounter mismatch, expected 3 but got 4\n"},
        // The header's last word is lost, so the first sample's marker completes the header
        // and its eight data words arrive without one; the next sample, the first of the
        // event the validator sees, starts its counter at 8.
        FaultCase{"LostWord", {8}, {}, {},
                  "expected b000 or cxxx but got 0x0\nexpected b000 or cxxx but got 0x1\n"
                  "expected b000 or cxxx but got 0x2\nexpected b000 or cxxx but got 0x3\n"
                  "expected b000 or cxxx but got 0x4\nexpected b000 or cxxx but got 0x5\n"
                  "expected b000 or cxxx but got 0x6\nexpected b000 or cxxx but got 0x7\n"
                  "testdata mismatch: expected 0 but got 8\n"}),
    [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// Event packets: every record is a known packet; each event starts with a counted packet
// whose counter is one more than the last, but after an event the board skipped.
struct PacketCase {
    const char *name;
    std::vector<uint64_t> skippedEvents;
    std::vector<uint32_t> counters;
};

class EventPacketStream : public testing::TestWithParam<PacketCase> {};

TEST_P(EventPacketStream, IsWholeKnownPacketsWithTheEventCounters)
{
    StreamSettings settings;
    settings.pattern = Pattern::EventPackets;
    settings.recordsPerEvent = kRecordsPerEvent;
    settings.skippedEvents = GetParam().skippedEvents;
    const std::vector<uint16_t> stream = generate(settings, 8 * 45, 45);

    std::vector<uint32_t> counters;
    for (size_t at = 0; at < stream.size(); at += EVENT_PACKET_WORDS) {
        ASSERT_TRUE(isKnownPacketType(stream[at])) << "word " << at << ": " << std::hex << stream[at];
        if (stream[at] == PACKET_TYPE_COUNTED)
            counters.push_back(static_cast<uint32_t>(stream[at + 1]) << 16 | stream[at + 2]);
    }
    EXPECT_EQ(counters, GetParam().counters);
}

INSTANTIATE_TEST_SUITE_P(
    Skips, EventPacketStream,
    testing::Values(PacketCase{"NoSkip", {}, {1, 2, 3, 4, 5, 6, 7, 8}},
                    PacketCase{"SkipOne", {3}, {1, 2, 3, 5, 6, 7, 8, 9}},
                    PacketCase{"SkipFirstAndTwoInARow", {0, 5, 6}, {2, 3, 4, 5, 6, 8, 10, 11}}),
    [](const testing::TestParamInfo<PacketCase> &info) { return std::string(info.param.name); });

}  // namespace
