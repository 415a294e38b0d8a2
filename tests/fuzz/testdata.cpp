// SPDX-License-Identifier: MIT
// The test-data decoder and validator: a block handed over whole must leave the validator
// in the very state, and make it say the very same things, as the same words fed one at a
// time.
#include "testdatavalidator.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

struct Outcome {
    explicit Outcome(int _verbose) : validator(_verbose) {}
    std::string out, err;
    TestDataValidator validator;
};

template <typename Feed>
void run(Outcome &outcome, Feed feed)
{
    std::ostringstream out, err;
    auto *oldOut = std::cout.rdbuf(out.rdbuf());
    auto *oldErr = std::cerr.rdbuf(err.rdbuf());
    feed(outcome.validator);
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    outcome.out = out.str();
    outcome.err = err.str();
}

// Field by field: the header record has padding, which no path is bound to keep alike.
bool sameHeader(const zabu_testdata_header_t &a, const zabu_testdata_header_t &b)
{
    return a.type == b.type && a.eventCounter == b.eventCounter && a.eventLength == b.eventLength &&
           std::memcmp(a.reserved, b.reserved, sizeof a.reserved) == 0;
}

bool sameState(const TestDataValidator &a, const TestDataValidator &b)
{
    return a.hasLastHeader == b.hasLastHeader && a.hasLastSample == b.hasLastSample &&
           sameHeader(a.lastHeader, b.lastHeader) && sameHeader(a.decoder.header, b.decoder.header) &&
           std::memcmp(&a.lastSample, &b.lastSample, sizeof a.lastSample) == 0 && a.decoder.state == b.decoder.state &&
           a.decoder.dataWordCount == b.decoder.dataWordCount &&
           std::memcmp(a.decoder.lastData, b.decoder.lastData, sizeof a.decoder.lastData) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int verbose = data[0] % 3;
    // The block may start at an odd address: shift it by the second bit of the first byte.
    const size_t shift = (data[0] >> 2) & 1;
    std::vector<unsigned char> block(shift + size - 1);
    std::memcpy(block.data() + shift, data + 1, size - 1);
    const unsigned char *bytes = block.data() + shift;
    const size_t length = size - 1;

    Outcome whole(verbose), wordByWord(verbose);
    run(whole, [&](TestDataValidator &v) { v.process(bytes, length); });
    run(wordByWord, [&](TestDataValidator &v) {
        for (size_t at = 0; at + 2 <= length; at += 2)
            v.process(bytes + at, 2);
    });
    if (!sameState(whole.validator, wordByWord.validator) || whole.out != wordByWord.out ||
        whole.err != wordByWord.err)
        std::abort();
    return 0;
}
