// SPDX-License-Identifier: MIT
// Blocks of the acquisition stream as tests write them: 16-bit words, sent little-endian.
// The test-generator records (0xB000 headers, 0xCxxx samples) and the nine-word event packets
// are built here once, so every test feeds its unit the same shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testrecords {

using Words = std::vector<uint16_t>;

inline Words operator+(Words a, const Words &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The words as the wire carries them: low byte first.
inline std::string bytes(const Words &words)
{
    std::string out;
    for (uint16_t w : words) {
        out.push_back(char(w & 0xFF));
        out.push_back(char(w >> 8));
    }
    return out;
}

// A test-generator header; its last five words are filler the validator does not check.
inline Words header(uint32_t counter, uint16_t length = 42)
{
    return {0xB000, uint16_t(counter >> 16), uint16_t(counter & 0xFFFF), length, 0x11, 0x22, 0x33, 0x44, 0x55};
}

// A test-generator sample whose eight data words count up from `first`.
inline Words sample(uint16_t marker, uint16_t first)
{
    Words words{marker};
    for (uint16_t i = 0; i < 8; ++i)
        words.push_back(uint16_t(first + i));
    return words;
}

// A nine-word event packet; the counter only means something in a counted (0x1000) packet.
inline Words packet(uint16_t type, uint32_t counter = 0)
{
    return {type, uint16_t(counter >> 16), uint16_t(counter & 0xFFFF), 3, 4, 5, 6, 7, 8};
}

inline Words counted(uint32_t counter) { return packet(0x1000, counter); }

}  // namespace testrecords
