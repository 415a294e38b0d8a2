// SPDX-License-Identifier: MIT
// The client's side of the codec: a daemon's answer carries copies into the caller's
// memory, and the client applies them only when every one lies in the memory of the call
// in progress. Two ways in: the answer's raw bytes (any framing at all, checked against a
// made-up range), and well-framed copies around a buffer of our own between two guards,
// applied when the check allows: no copy may ever reach a guard.
#include "protocol.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Every copy the check let through must lie in [base, base + size).
void expectWithin(const char *payload, uint32_t length, uint64_t base, uint64_t size, bool apply)
{
    boardsim_copy copy;
    const char *bytes;
    uint32_t at = 0;
    int more;
    while ((more = boardsim_next_copy(payload, length, &at, &copy, &bytes)) == 1) {
        if (copy.address < base || copy.length > size || copy.address - base > size - copy.length)
            std::abort();
        if (apply)
            std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(copy.address)), bytes, copy.length);
    }
    if (more != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    if (data[0] & 1) {
        // Raw: the range is the first record's own address, give or take.
        const uint64_t size64 = data[1];
        std::vector<char> payload(data + 2, data + size);
        uint64_t base = 0;
        if (payload.size() >= 8)
            std::memcpy(&base, payload.data(), 8);
        base -= data[0] >> 1;
        const auto length = static_cast<uint32_t>(payload.size());
        if (boardsim_copies_within(payload.data(), length, base, size64))
            expectWithin(payload.data(), length, base, size64, false);
        return 0;
    }
    // Framed: records of (offset from the first guard, length, bytes) around our buffer.
    const size_t callSize = data[1];
    std::vector<unsigned char> memory(64 + callSize + 64, 0xaa);
    const uint64_t base = reinterpret_cast<uintptr_t>(memory.data()) + 64;
    std::vector<char> payload;
    for (size_t at = 2; at + 2 <= size;) {
        const size_t offset = data[at] % (callSize + 128);
        const size_t length = std::min<size_t>(data[at + 1] % 64, size - at - 2);
        const size_t start = payload.size();
        payload.resize(start + sizeof(boardsim_copy) + length);
        boardsim_put_copy(payload.data() + start, base - 64 + offset, data + at + 2, static_cast<uint32_t>(length));
        at += 2 + length;
    }
    if (data[0] & 2)
        payload.resize(payload.size() / 2);  // an answer cut short
    const auto length = static_cast<uint32_t>(payload.size());
    if (boardsim_copies_within(payload.data(), length, base, callSize))
        expectWithin(payload.data(), length, base, callSize, true);
    for (size_t i = 0; i < 64; ++i)
        if (memory[i] != 0xaa || memory[64 + callSize + i] != 0xaa)
            std::abort();
    return 0;
}
