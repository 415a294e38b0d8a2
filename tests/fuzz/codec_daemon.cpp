// SPDX-License-Identifier: MIT
// The daemon's side of the codec: whatever bytes a client sends, in whatever pieces, the
// reader either assembles messages that encode back to the same bytes, or calls the
// stream malformed; it never reads or writes outside what it was given.
#include "protocol.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the size of the pieces the stream arrives in.
    const size_t piece = data[0] % 64 + 1;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;

    boardsim_reader reader{};
    reader.max_payload = 4096;
    std::string message;  // the bytes of the message being assembled
    for (size_t at = 0; at < length;) {
        const size_t offered = std::min(piece, length - at);
        size_t used = 0;
        const boardsim_feed state = boardsim_reader_feed(&reader, stream + at, offered, &used);
        if (used > offered)
            std::abort();
        message.append(stream + at, used);
        at += used;
        if (state == BOARDSIM_MALFORMED)
            break;
        if (state == BOARDSIM_COMPLETE) {
            if (reader.msg.magic != BOARDSIM_MAGIC || reader.msg.length > reader.max_payload ||
                reader.msg.op == 0 || reader.msg.op >= BOARDSIM_OP_END)
                std::abort();
            boardsim_msg wire;
            boardsim_encode(&wire, &reader.msg, reader.msg.length);
            std::string again(reinterpret_cast<const char *>(&wire), sizeof wire);
            again.append(reader.payload ? reader.payload : "", reader.msg.length);
            // The reserved word is not carried: compare the rest.
            if (again.size() != message.size() || std::memcmp(again.data(), message.data(), 40) != 0 ||
                std::memcmp(again.data() + 48, message.data() + 48, again.size() - 48) != 0)
                std::abort();
            message.clear();
            boardsim_reader_next(&reader);
        } else if (used != offered) {
            std::abort();  // a reader that wants more takes all it is offered
        }
    }
    boardsim_reader_free(&reader);
    return 0;
}
