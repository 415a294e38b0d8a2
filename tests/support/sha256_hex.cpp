// SPDX-License-Identifier: MIT
#include "sha256_hex.hpp"

#include <openssl/evp.h>

#include <cstdio>

namespace testsupport {

std::string sha256Hex(const void *data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // One call over the whole buffer; `length` receives the digest size, 32 bytes for SHA-256.
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        // Two hex digits per byte plus the terminator fit `two`, so 32 digest bytes give 64
        // characters.
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

}  // namespace testsupport
