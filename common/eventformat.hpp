// SPDX-License-Identifier: MIT
// Word formats of the data blocks that travel from the acquisition driver to the receiver.
//
// A block is a run of 16-bit words, least significant byte first, with no framing of its
// own. Two kinds of content travel in it: event packets and the records of the board's
// test generator. Both are nine words long.
#pragma once

#include <cstddef>
#include <cstdint>

// Blocks come straight out of ZeroMQ messages, whose payload may sit at any byte offset
// of the receive buffer, so a word is assembled from its two bytes rather than loaded
// through a (possibly misaligned) uint16_t pointer. Compilers turn this into one load.
inline uint16_t loadWord(const void *_block, size_t _index)
{
    const auto *bytes = static_cast<const unsigned char *>(_block) + 2 * _index;
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// ---- event packets -------------------------------------------------------------------

constexpr size_t EVENT_PACKET_WORDS = 9;

// Word 0 of a packet. Only PACKET_TYPE_COUNTED carries the 32-bit event counter
// (word 1 high half, word 2 low half); the other types are passed through unexamined.
constexpr uint16_t PACKET_TYPE_COUNTED = 0x1000;
constexpr uint16_t PACKET_TYPE_LAST = 0x7000;

constexpr bool isKnownPacketType(uint16_t _type)
{
    return (_type & 0x0FFF) == 0 && _type >= PACKET_TYPE_COUNTED && _type <= PACKET_TYPE_LAST;
}

// ---- test-generator records ----------------------------------------------------------

constexpr size_t TESTDATA_RECORD_WORDS = 9;
constexpr size_t TESTDATA_RECORD_BYTES = 2 * TESTDATA_RECORD_WORDS;
constexpr uint16_t TESTDATA_HEADER_MARKER = 0xB000;
// A sample's marker word has 0xC in its top nibble; its low ten bits are the sample number.
constexpr uint16_t TESTDATA_SAMPLE_MARKER = 0xC000;
constexpr uint16_t TESTDATA_MARKER_MASK = 0xF000;
constexpr uint16_t TESTDATA_SAMPLE_NUMBER_MASK = 0x03FF;
constexpr size_t TESTDATA_SAMPLE_DATA_WORDS = 8;

constexpr bool isSampleMarker(uint16_t _word)
{
    return (_word & TESTDATA_MARKER_MASK) == TESTDATA_SAMPLE_MARKER;
}

// A header record as the decoder stores it (not a byte overlay of the stream).
struct zabu_testdata_header_t {
    uint16_t type;          // the marker word, 0xB000
    uint32_t eventCounter;  // words 1 and 2, high half first
    uint16_t eventLength;   // word 3, as the generator states it
    uint16_t reserved[5];   // words 4 to 8
};

// A sample record: marker word and eight data words of the generator's running counter.
struct zabu_testdata_sample_t {
    uint16_t type;
    uint16_t data[TESTDATA_SAMPLE_DATA_WORDS];
};

// The decoder copies a sample record straight from the stream on little-endian hosts.
static_assert(sizeof(zabu_testdata_sample_t) == TESTDATA_RECORD_WORDS * 2, "sample record must be nine packed words");
