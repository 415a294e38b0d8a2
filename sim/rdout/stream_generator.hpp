// SPDX-License-Identifier: MIT
// The word stream of the simulated acquisition board, as rdout hands it out in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rdoutsim {

constexpr unsigned kWordsPerRecord = 9;

enum class Pattern { TestGenerator, EventPackets };

// What the stream holds: its pattern, the length of an event and the faults put into it.
struct StreamSettings {
    Pattern pattern = Pattern::TestGenerator;
    uint64_t recordsPerEvent = 16;    // records after the header (or first packet) of an event
    std::vector<uint64_t> lostWords;  // indexes into the fault-free word stream, ascending
    std::vector<uint64_t> wrongWords;
    std::vector<uint64_t> skippedEvents;
};

// Produces the board's word stream: events of one header record (or one counter packet) and
// recordsPerEvent further records, 9 words each, with the faults applied at their indexes of
// the fault-free stream.
class StreamGenerator {
public:
    // Runs of up to `longestRun` words (a block) are copied from a template of the event;
    // longer ones are built record by record.
    StreamGenerator(const StreamSettings &s, uint64_t longestRun);

    // Writes the next `words` words of the stream, faults included.
    void fill(uint16_t *out, uint64_t words);

private:
    static uint64_t nextOf(const std::vector<uint64_t> &v, size_t at);

    // Moves to index `clean` of the fault-free stream.
    void seek(uint64_t clean);

    void copyFromTemplate(uint16_t *out, uint64_t words);

    void startEvent();

    void makeRecord(uint16_t *r) const;

    void nextRecord();

    // Writes the next `words` words of the fault-free stream.
    void emit(uint16_t *out, uint64_t words);

    Pattern pattern_;
    uint64_t recordsPerEvent_;
    uint64_t eventWords_;
    std::vector<uint64_t> lost_, wrong_, skipped_;
    size_t lostAt_ = 0, wrongAt_ = 0, skipAt_ = 0;
    uint64_t clean_ = 0;        // next index of the fault-free stream
    uint64_t event_ = 0;
    uint64_t counterBump_ = 0;  // events skipped so far
    uint32_t counter_ = 0;
    uint64_t record_ = 0;       // 0: the header record of the event
    unsigned wordInRecord_ = 0;
    std::vector<uint16_t> template_;
};

}  // namespace rdoutsim
