// SPDX-License-Identifier: MIT
// The receiver's packet check, on any block: it reads only whole packets inside the block,
// and counts every packet, good or bad, at most once.
#include "event_packets.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        std::cout.setstate(std::ios::badbit);
        return true;
    }();
    (void)quiet;
    if (size < 6)
        return 0;  // a counter and at least one word
    uint32_t counter;
    std::memcpy(&counter, data, sizeof counter);
    // Exactly the block's words, so that a read past its end is caught.
    std::vector<uint16_t> words((size - 4) / 2);
    std::memcpy(words.data(), data + 4, words.size() * 2);
    int ok = -1, bad = -1;
    readAndValidateEventsDirect(words.data(), words.size(), &counter, &ok, &bad);
    if ((ok < 0 || bad < 0 || static_cast<size_t>(ok + bad) > words.size() / EVENT_PACKET_WORDS + 1))
        std::abort();
    return 0;
}
