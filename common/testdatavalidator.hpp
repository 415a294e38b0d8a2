// SPDX-License-Identifier: MIT
// Decoder and validator for the test generator's record stream.
//
// The decoder assembles records word by word and keeps its state between calls, so a record
// split across two received blocks is completed by the next block. The validator compares
// each completed record with its predecessor and reports every deviation as one line on
// standard error; it counts nothing and never stops the caller. After a deviation the
// received values become the new reference, so a jump is reported once.
#pragma once

#include "eventformat.hpp"

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

// A sample record from the stream into its stored form. On a little-endian host the
// record's bytes are the stored form as they stand, and one copy (two stores) also keeps
// later whole-record reads from stalling on nine narrow stores.
inline void copySample(zabu_testdata_sample_t &_sample, const void *_record)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&_sample, _record, sizeof _sample);
    } else {
        _sample.type = loadWord(_record, 0);
        for (size_t i = 0; i < TESTDATA_SAMPLE_DATA_WORDS; ++i)
            _sample.data[i] = loadWord(_record, 1 + i);
    }
}

class TestDataDecoder {
public:
    enum state_t { WAIT_HEADER = 0, PROCESS_HEADER_B000 = 1, PROCESS_HEADER_CXXX = 2 };
    enum decoder_type_t { NONE = 0, HEADER_B000 = 1, HEADER_CXXX = 2 };

    state_t state = WAIT_HEADER;
    int dataWordCount = 0;                     // next word within the record (0 to 7)
    int lastData[TESTDATA_RECORD_WORDS];       // the last nine words fed, oldest first
    zabu_testdata_header_t header{};           // header being collected or last completed
    zabu_testdata_sample_t data{};             // sample being collected or last completed

    TestDataDecoder()
    {
        for (int &word : lastData)
            word = -1;
    }

    // Feeds one word. Inside a record no word is examined: a record is its marker and the
    // eight words after it, whatever they hold.
    decoder_type_t processData(uint16_t _data)
    {
        for (size_t i = 0; i + 1 < TESTDATA_RECORD_WORDS; ++i)
            lastData[i] = lastData[i + 1];
        lastData[TESTDATA_RECORD_WORDS - 1] = _data;

        switch (state) {
        case WAIT_HEADER:
            if (_data == TESTDATA_HEADER_MARKER) {
                state = PROCESS_HEADER_B000;
                dataWordCount = 0;
                header.type = _data;
            } else if (isSampleMarker(_data)) {
                state = PROCESS_HEADER_CXXX;
                dataWordCount = 0;
                data.type = _data;
            } else {
                reportUnexpectedWord(_data);
            }
            return NONE;
        case PROCESS_HEADER_B000:
            switch (dataWordCount) {
            case 0: header.eventCounter = static_cast<uint32_t>(_data) << 16; break;
            case 1: header.eventCounter |= _data; break;
            case 2: header.eventLength = _data; break;
            case 7:
                header.reserved[4] = _data;
                state = WAIT_HEADER;
                return HEADER_B000;
            default: header.reserved[dataWordCount - 3] = _data; break;
            }
            ++dataWordCount;
            return NONE;
        case PROCESS_HEADER_CXXX:
            data.data[dataWordCount] = _data;
            if (dataWordCount == 7) {
                state = WAIT_HEADER;
                return HEADER_CXXX;
            }
            ++dataWordCount;
            return NONE;
        }
        return NONE;
    }

    // Takes a whole record at once when the decoder waits for a marker and `_record` (nine
    // words, little-endian, any alignment) starts with one. The result and the stored
    // state are what feeding the nine words one by one would give. Returns NONE, and
    // changes nothing, when the first word is not a marker or a record is half collected.
    decoder_type_t processRecord(const void *_record)
    {
        const decoder_type_t result = takeRecord(_record);
        if (result != NONE)
            loadWindow(_record);
        return result;
    }

private:
    friend class TestDataValidator;

    // processRecord without the window: the block validator moves the window only once per
    // run of whole records, as nine scattered stores per record cost more than the checks.
    decoder_type_t takeRecord(const void *_record)
    {
        if (state != WAIT_HEADER)
            return NONE;
        const uint16_t marker = loadWord(_record, 0);
        if (marker == TESTDATA_HEADER_MARKER) {
            header.type = marker;
            header.eventCounter = static_cast<uint32_t>(loadWord(_record, 1)) << 16 | loadWord(_record, 2);
            header.eventLength = loadWord(_record, 3);
            for (size_t i = 0; i < 5; ++i)
                header.reserved[i] = loadWord(_record, 4 + i);
            dataWordCount = 7;  // where the word-by-word path leaves it on completion
            return HEADER_B000;
        }
        if (isSampleMarker(marker)) {
            copySample(data, _record);
            dataWordCount = 7;
            return HEADER_CXXX;
        }
        return NONE;
    }

    // The window after a record completes: exactly the record's nine words.
    void loadWindow(const void *_record)
    {
        for (size_t i = 0; i < TESTDATA_RECORD_WORDS; ++i)
            lastData[i] = loadWord(_record, i);
    }

    static void reportUnexpectedWord(uint16_t _word)
    {
        char line[48] = "expected b000 or cxxx but got 0x";
        char *end = line + std::char_traits<char>::length(line);
        end = std::to_chars(end, line + sizeof line - 1, _word, 16).ptr;
        *end++ = '\n';
        std::cerr.write(line, end - line);
    }
};

class TestDataValidator {
public:
    // The receiver's verbosity: not 0 announces every header, above 1 dumps every record.
    explicit TestDataValidator(int _verbose = 0) : verbose_(_verbose) {}

    bool hasLastHeader = false;
    zabu_testdata_header_t lastHeader{};
    bool hasLastSample = false;                // a sample of the current event has been seen
    zabu_testdata_sample_t lastSample{};
    TestDataDecoder decoder;

    void process(zabu_testdata_header_t _header)
    {
        const uint32_t expected = lastHeader.eventCounter + 1;
        if (hasLastHeader && expected != _header.eventCounter)
            std::cerr << "header: eventcounter mismatch, expected " << expected << " but got "
                      << _header.eventCounter << '\n';
        lastHeader = _header;
        hasLastHeader = true;
        hasLastSample = false;
    }

    void process(zabu_testdata_sample_t _sample)
    {
        checkSample(_sample.type, [&_sample](size_t i) { return _sample.data[i]; });
        lastSample = _sample;
    }

    // Feeds a whole block of `_size` bytes; a trailing odd byte is not read. The block may
    // start at any address and end in the middle of a record.
    void process(const void *_data, size_t _size)
    {
        const auto *bytes = static_cast<const unsigned char *>(_data);
        const size_t words = _size / 2;
        size_t index = 0;
        while (index < words) {
            index = processWholeRecords(bytes, index, words);
            if (index == words)
                break;
            const auto result = decoder.processData(loadWord(bytes, index));
            ++index;
            if (result != TestDataDecoder::NONE)
                recordCompleted(result);
        }
    }

private:
    int verbose_;

    // The common path: while the decoder waits for a marker and whole records remain, takes
    // them straight from the block and checks samples there, not from the copy just stored
    // in the decoder. Returns the index of the first word it did not take.
    size_t processWholeRecords(const unsigned char *_bytes, size_t _index, size_t _words)
    {
        const unsigned char *lastRecord = nullptr;
        // The header of the event being taken, while every record since it was a header or a
        // sample of a clean run; null otherwise.
        const unsigned char *cleanEvent = nullptr;
        while (_words - _index >= TESTDATA_RECORD_WORDS) {
            const unsigned char *record = _bytes + 2 * _index;
            const size_t cleanSamples = takeCleanSamples(record, (_words - _index) / TESTDATA_RECORD_WORDS);
            if (cleanSamples != 0) {
                _index += cleanSamples * TESTDATA_RECORD_WORDS;
                lastRecord = record + (cleanSamples - 1) * TESTDATA_RECORD_BYTES;
                continue;
            }
            if (cleanEvent != nullptr) {
                const size_t eventBytes = static_cast<size_t>(record - cleanEvent);
                const size_t repeats = takeRepeatedEvents(record, eventBytes, 2 * (_words - _index) / eventBytes);
                if (repeats != 0) {
                    _index += repeats * eventBytes / 2;
                    lastRecord = record + repeats * eventBytes - TESTDATA_RECORD_BYTES;
                    cleanEvent = lastRecord + TESTDATA_RECORD_BYTES - eventBytes;
                    continue;
                }
            }
            const auto result = decoder.takeRecord(record);
            if (result == TestDataDecoder::NONE)
                break;
            _index += TESTDATA_RECORD_WORDS;
            lastRecord = record;
            cleanEvent = result == TestDataDecoder::HEADER_B000 ? record : nullptr;
            if (result == TestDataDecoder::HEADER_CXXX) {
                checkSample(loadWord(record, 0), [record](size_t i) { return loadWord(record, 1 + i); });
                copySample(lastSample, record);
                if (verbose_ > 1) {
                    decoder.loadWindow(record);
                    dumpLastRecord();
                }
            } else {
                if (verbose_ > 1)
                    decoder.loadWindow(record);
                recordCompleted(result);
            }
        }
        if (lastRecord != nullptr)
            decoder.loadWindow(lastRecord);
        return _index;
    }

    // The run of sample records from `_first` on (at most `_records`) that the checks would
    // pass without a word to say: each continues the sample number and the data counter of
    // the one before, the first those of the last sample seen (or, first in its event, starts
    // the counter at 0). Takes them as the decoder and checkSample would, one by one, and
    // returns how many; the record that ends the run (a header, a fault, the counter's wrap)
    // is left to the record-by-record path. Eight data words are compared as two 64-bit
    // little-endian words; with record dumps each record is handled on its own.
    size_t takeCleanSamples(const unsigned char *_first, size_t _records)
    {
        if constexpr (std::endian::native != std::endian::little)
            return 0;
        if (verbose_ > 1 || decoder.state != TestDataDecoder::WAIT_HEADER)
            return 0;
        // A sample marker as compared: bits 11 and 10 are left out.
        auto sampleMarker = [](unsigned _number) {
            return static_cast<uint16_t>(TESTDATA_SAMPLE_MARKER | (_number & TESTDATA_SAMPLE_NUMBER_MASK));
        };
        constexpr uint16_t comparedMarkerBits = TESTDATA_MARKER_MASK | TESTDATA_SAMPLE_NUMBER_MASK;
        uint16_t expectedMarker = sampleMarker(hasLastSample ? lastSample.type + 1u : loadWord(_first, 0));
        uint32_t firstData = 0;
        if (hasLastSample)
            firstData = static_cast<uint16_t>(lastSample.data[TESTDATA_SAMPLE_DATA_WORDS - 1] + 1);
        constexpr uint64_t eachLane = 0x0001000100010001;  // one in each of four 16-bit lanes
        // The eight expected data words as two little-endian 64-bit words. Lanes cannot carry
        // into each other while no word wraps, that is up to a first word of lastUnwrapped.
        constexpr uint32_t lastUnwrapped = 0x10000 - TESTDATA_SAMPLE_DATA_WORDS;
        auto lowLanes = [](uint32_t _firstData) { return _firstData * eachLane + 0x0003000200010000; };
        uint64_t low = lowLanes(firstData);
        size_t taken = 0;
        for (; taken < _records && firstData <= lastUnwrapped; ++taken) {
            const unsigned char *record = _first + taken * TESTDATA_RECORD_BYTES;
            if ((loadWord(record, 0) & comparedMarkerBits) != expectedMarker)
                break;
            uint64_t data[2];
            std::memcpy(data, record + 2, sizeof data);
            if (((data[0] ^ low) | (data[1] ^ (low + 4 * eachLane))) != 0)
                break;
            expectedMarker = sampleMarker(expectedMarker + 1u);
            firstData += TESTDATA_SAMPLE_DATA_WORDS;
            low += TESTDATA_SAMPLE_DATA_WORDS * eachLane;
            if (firstData > 0xFFFF) {  // the counter wrapped at the end of this record
                firstData &= 0xFFFF;
                low = lowLanes(firstData);
            }
        }
        if (taken != 0) {
            const unsigned char *last = _first + (taken - 1) * TESTDATA_RECORD_BYTES;
            copySample(lastSample, last);
            copySample(decoder.data, last);
            decoder.dataWordCount = 7;  // where the word-by-word path leaves it on completion
            hasLastSample = true;
        }
        return taken;
    }

    // The events from `_event` on, at most `_events` of `_eventBytes` each, that repeat the
    // event just before them word for word but for an event counter one higher. The event
    // before was taken as a header and clean sample runs only, so it gave no line but its
    // header's; each repeat starts where the decoder waits for a header, after which nothing
    // of the earlier records is looked at, so it gives the same lines and leaves the same
    // state, with the counter one on (which its header check finds in order). Takes them and
    // returns how many. The test generator repeats its events, so a block is then checked
    // an event at a time, at the speed of comparing memory.
    size_t takeRepeatedEvents(const unsigned char *_event, size_t _eventBytes, size_t _events)
    {
        if (verbose_ > 1)
            return 0;
        constexpr size_t counterEnd = 3 * 2;  // the marker word and the two counter words
        auto counterOf = [](const unsigned char *_header) {
            return static_cast<uint32_t>(loadWord(_header, 1)) << 16 | loadWord(_header, 2);
        };
        size_t taken = 0;
        for (; taken < _events; ++taken) {
            const unsigned char *event = _event + taken * _eventBytes;
            const unsigned char *previous = event - _eventBytes;
            if (loadWord(event, 0) != TESTDATA_HEADER_MARKER || counterOf(event) != counterOf(previous) + 1 ||
                std::memcmp(event + counterEnd, previous + counterEnd, _eventBytes - counterEnd) != 0)
                break;
            decoder.takeRecord(event);
            if (verbose_ != 0)
                announceHeader();
        }
        if (taken != 0) {
            lastHeader = decoder.header;
            hasLastHeader = true;
        }
        return taken;
    }

    void announceHeader() const
    {
        std::cout << "got B000 header: ec:" << decoder.header.eventCounter << " len:" << decoder.header.eventLength
                  << '\n';
    }

    void recordCompleted(TestDataDecoder::decoder_type_t _result)
    {
        if (_result == TestDataDecoder::HEADER_B000) {
            if (verbose_ != 0)
                announceHeader();
            process(decoder.header);
        } else {
            process(decoder.data);
        }
        if (verbose_ > 1)
            dumpLastRecord();
    }

    // `_word(i)` gives data word i of the sample whose marker word is `_type`.
    template <typename DataWord>
    void checkSample(uint16_t _type, DataWord _word)
    {
        uint16_t expectedSample = 0;
        if (hasLastSample) {
            const unsigned expected = ((lastSample.type & TESTDATA_SAMPLE_NUMBER_MASK) + 1) & TESTDATA_SAMPLE_NUMBER_MASK;
            const unsigned got = _type & TESTDATA_SAMPLE_NUMBER_MASK;
            if (expected != got)
                std::cerr << "header: Cxxx header mismatch, expected " << expected << " but got " << got << '\n';
            expectedSample = static_cast<uint16_t>(lastSample.data[TESTDATA_SAMPLE_DATA_WORDS - 1] + 1);
        }
        // The generator's counter almost always continues: test all eight words at once and
        // walk them one by one only to report. The expected value follows each received
        // word, so a jump is reported once and a single wrong word twice.
        uint16_t deviation = 0;
        for (size_t i = 0; i < TESTDATA_SAMPLE_DATA_WORDS; ++i)
            deviation |= static_cast<uint16_t>(_word(i) ^ static_cast<uint16_t>(expectedSample + i));
        if (deviation != 0) {
            for (size_t i = 0; i < TESTDATA_SAMPLE_DATA_WORDS; ++i) {
                const uint16_t word = _word(i);
                if (word != expectedSample)
                    std::cerr << "testdata mismatch: expected " << expectedSample << " but got " << word << '\n';
                expectedSample = static_cast<uint16_t>(word + 1);
            }
        }
        hasLastSample = true;
    }

    // One line per completed record: its nine words in four-digit hexadecimal, each
    // followed by a blank, then " - ".
    void dumpLastRecord() const
    {
        static constexpr char digits[] = "0123456789abcdef";
        char line[TESTDATA_RECORD_WORDS * 5 + 4];
        char *out = line;
        for (int word : decoder.lastData) {
            for (int shift = 12; shift >= 0; shift -= 4)
                *out++ = digits[(word >> shift) & 0xF];
            *out++ = ' ';
        }
        for (char c : std::string_view(" - \n"))
            *out++ = c;
        std::cout.write(line, out - line);
    }
};
