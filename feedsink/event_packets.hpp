// SPDX-License-Identifier: MIT
// The receiver's event packets: the raw dump and the packet check of a block.
#pragma once

#include "eventformat.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>

// The block pointers below may be misaligned (ZeroMQ places payloads at any offset), so
// words are only ever read through loadWord, never by dereferencing.

// One line per whole nine-word packet: "<index>.event: (fifo) [xxxx xxxx ... ]". Words after
// the last whole packet are not shown.
inline void readAndPrintEventsDirect(const uint16_t *_data, size_t _words)
{
    static constexpr char digits[] = "0123456789abcdef";
    const size_t events = _words / EVENT_PACKET_WORDS;
    for (size_t ev = 0; ev < events; ++ev) {
        char line[64 + EVENT_PACKET_WORDS * 5];
        int length = std::snprintf(line, sizeof line, "%zu.event: (fifo) [", ev);
        char *out = line + length;
        for (size_t i = 0; i < EVENT_PACKET_WORDS; ++i) {
            const uint16_t word = loadWord(_data, ev * EVENT_PACKET_WORDS + i);
            for (int shift = 12; shift >= 0; shift -= 4)
                *out++ = digits[(word >> shift) & 0xF];
            *out++ = ' ';
        }
        *out++ = ']';
        *out++ = '\n';
        std::cout.write(line, out - line);
    }
}

// Checks the packet at `_data`, which the caller guarantees to be a whole packet. Stores the
// words taken into `*_words` (0 for a type it does not accept) and returns 1 when a counted
// packet broke the sequence of `*_eventCounter`, which then follows the packet's value.
inline int getEvent(const uint16_t *_data, uint32_t *_eventCounter, size_t *_words)
{
    *_words = 0;
    int error = 0;
    const uint16_t type = loadWord(_data, 0);
    if (!isKnownPacketType(type)) {
        std::cout << "error: unknown packet type\n";
        return 0;
    }
    if (type == PACKET_TYPE_COUNTED) {
        const uint32_t eventCounter = static_cast<uint32_t>(loadWord(_data, 1)) << 16 | loadWord(_data, 2);
        if (eventCounter != *_eventCounter + 1) {
            std::cout << "eventCounter mismatch: " << static_cast<int32_t>(*_eventCounter) << "+1 != "
                      << static_cast<int32_t>(eventCounter) << '\n';
            error = 1;
        }
        *_eventCounter = eventCounter;
    }
    *_words = EVENT_PACKET_WORDS;
    return error;
}

// Checks every packet of a block, carrying the event counter in `*_eventCounter_old` from
// block to block. A packet of unknown type ends the check of its block (its length is
// unknown, so nothing after it can be framed) and counts as bad; so does a last packet that
// the block cuts short, which is not read. An empty block leaves the counts untouched.
inline int readAndValidateEventsDirect(const uint16_t *_data, size_t _words, uint32_t *_eventCounter_old,
                                       int *_okEvents, int *_errorEvents)
{
    if (_words == 0)
        return 0;
    int okEvents = 0;
    int errorEvents = 0;
    size_t allWords = 0;
    while (_words - allWords >= EVENT_PACKET_WORDS) {
        size_t words = 0;
        const int error = getEvent(_data + allWords, _eventCounter_old, &words);
        if (words == 0) {
            ++errorEvents;
            allWords = _words;
            break;
        }
        if (error == 0)
            ++okEvents;
        else
            errorEvents += error;
        allWords += words;
    }
    if (allWords < _words)
        ++errorEvents;
    *_okEvents = okEvents;
    *_errorEvents = errorEvents;
    return 0;
}
