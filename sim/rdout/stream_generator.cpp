// SPDX-License-Identifier: MIT
#include "stream_generator.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace rdoutsim {

StreamGenerator::StreamGenerator(const StreamSettings &s, uint64_t longestRun)
    : pattern_(s.pattern), recordsPerEvent_(s.recordsPerEvent),
      eventWords_(kWordsPerRecord * (s.recordsPerEvent + 1)), lost_(s.lostWords), wrong_(s.wrongWords),
      skipped_(s.skippedEvents)
{
    startEvent();
    // Every event has the same words but for its counter, so a run of the stream is a
    // copy out of a template that starts at the run's place within an event, with the
    // counters written in afterwards: several times faster than building each record.
    template_.resize(eventWords_ + longestRun);
    // Building the template moves the generator through the stream, so seek(0) below has to put it
    // back at the start.
    emit(template_.data(), template_.size());
    seek(0);
}

void StreamGenerator::fill(uint16_t *out, uint64_t words)
{
    while (words > 0) {
        // Both fault lists must be ascending, because only the entry at each cursor is checked. An
        // exhausted list gives the maximum value, so it never limits a run.
        const uint64_t nextFault = std::min(nextOf(lost_, lostAt_), nextOf(wrong_, wrongAt_));
        // A faulty word is still built, so the generator keeps its place. A lost word is then
        // dropped without using up the caller's count. Any other fault here is a wrong word and
        // goes out with bit 8 flipped. A word in both lists counts as lost.
        if (clean_ == nextFault) {
            uint16_t word = 0;
            emit(&word, 1);
            const bool lost = lostAt_ < lost_.size() && lost_[lostAt_] == nextFault;
            if (lost)
                ++lostAt_;
            if (wrongAt_ < wrong_.size() && wrong_[wrongAt_] == nextFault)
                ++wrongAt_;
            if (!lost) {
                *out++ = word ^ 0x0100;
                --words;
            }
            continue;
        }
        const uint64_t run = std::min(words, nextFault - clean_);
        // The right side equals longestRun, and a run that short fits in the template from any
        // offset inside an event.
        if (run <= template_.size() - eventWords_)
            copyFromTemplate(out, run);
        else
            emit(out, run);
        out += run;
        words -= run;
    }
}

uint64_t StreamGenerator::nextOf(const std::vector<uint64_t> &v, size_t at)
{
    return at < v.size() ? v[at] : std::numeric_limits<uint64_t>::max();
}

void StreamGenerator::seek(uint64_t clean)
{
    clean_ = clean;
    // With 153-word events (16 records), index 160 is event 1, record 0, word 7.
    event_ = clean / eventWords_;
    const uint64_t offset = clean % eventWords_;
    record_ = offset / kWordsPerRecord;
    wordInRecord_ = static_cast<unsigned>(offset % kWordsPerRecord);
    // Counts the skipped entries not above event_, which needs skippedEvents ascending. Each entry
    // raises later counters by one: with skipped {2}, events 0, 1 and 2 get counters 1, 2 and 4.
    skipAt_ = static_cast<size_t>(std::upper_bound(skipped_.begin(), skipped_.end(), event_) - skipped_.begin());
    counterBump_ = skipAt_;
    counter_ = static_cast<uint32_t>(1 + event_ + counterBump_);
}

void StreamGenerator::copyFromTemplate(uint16_t *out, uint64_t words)
{
    const uint64_t start = clean_;
    const uint64_t end = start + words;
    // The template carries event 0's counter, so the counter words of every event inside the run
    // are overwritten below.
    std::memcpy(out, template_.data() + start % eventWords_, words * sizeof(uint16_t));
    size_t skipAt = static_cast<size_t>(
        std::upper_bound(skipped_.begin(), skipped_.end(), start / eventWords_) - skipped_.begin());
    // A run that starts past an event's header still visits that event, and the checks below write
    // only words inside [start, end).
    for (uint64_t event = start / eventWords_; event * eventWords_ + 1 < end; ++event) {
        while (skipAt < skipped_.size() && skipped_[skipAt] <= event)
            ++skipAt;
        const uint32_t counter = static_cast<uint32_t>(1 + event + skipAt);
        const uint64_t high = event * eventWords_ + 1;
        if (high >= start)
            out[high - start] = static_cast<uint16_t>(counter >> 16);
        if (high + 1 >= start && high + 1 < end)
            out[high + 1 - start] = static_cast<uint16_t>(counter);
    }
    // The copy leaves the record-by-record state untouched, so that state is recomputed for the
    // word after the run.
    seek(end);
}

void StreamGenerator::startEvent()
{
    // Entries are consumed as they are counted, so a later event does not count them again.
    while (skipAt_ < skipped_.size() && skipped_[skipAt_] <= event_) {
        ++skipAt_;
        ++counterBump_;
    }
    counter_ = static_cast<uint32_t>(1 + event_ + counterBump_);
}

void StreamGenerator::makeRecord(uint16_t *r) const
{
    if (record_ == 0) {
        r[0] = pattern_ == Pattern::TestGenerator ? 0xB000 : 0x1000;
        r[1] = static_cast<uint16_t>(counter_ >> 16);
        r[2] = static_cast<uint16_t>(counter_);
        r[3] = static_cast<uint16_t>(recordsPerEvent_ * kWordsPerRecord);
        for (unsigned w = 4; w < kWordsPerRecord; ++w)
            r[w] = 0;
        return;
    }
    // Test-generator records carry the low 10 bits of the sample number. The other pattern cycles
    // its first word through six values.
    const uint64_t sample = record_ - 1;
    if (pattern_ == Pattern::TestGenerator)
        r[0] = static_cast<uint16_t>(0xC000 | (sample & 0x3FF));
    else
        r[0] = static_cast<uint16_t>(0x2000 + 0x1000 * (sample % 6));
    // One running counter over the data words of an event, starting at 0.
    const uint16_t base = static_cast<uint16_t>(sample * 8);
    for (unsigned w = 1; w < kWordsPerRecord; ++w)
        r[w] = static_cast<uint16_t>(base + w - 1);
}

void StreamGenerator::nextRecord()
{
    wordInRecord_ = 0;
    // record_ runs from 0 to recordsPerEvent_, so the record after the last data record starts the
    // next event.
    if (++record_ > recordsPerEvent_) {
        record_ = 0;
        ++event_;
        startEvent();
    }
}

void StreamGenerator::emit(uint16_t *out, uint64_t words)
{
    clean_ += words;
    while (words > 0) {
        // Whole records are built straight into the output. A span that starts or ends mid-record
        // is built in a scratch record, and only the needed slice is copied.
        if (wordInRecord_ == 0 && words >= kWordsPerRecord) {
            makeRecord(out);
            out += kWordsPerRecord;
            words -= kWordsPerRecord;
            nextRecord();
            continue;
        }
        uint16_t r[kWordsPerRecord];
        makeRecord(r);
        const uint64_t take = std::min<uint64_t>(words, kWordsPerRecord - wordInRecord_);
        std::memcpy(out, r + wordInRecord_, take * sizeof(uint16_t));
        out += take;
        words -= take;
        wordInRecord_ += static_cast<unsigned>(take);
        if (wordInRecord_ == kWordsPerRecord)
            nextRecord();
    }
}

}  // namespace rdoutsim
