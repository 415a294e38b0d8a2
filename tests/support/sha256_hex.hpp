// SPDX-License-Identifier: MIT
// The SHA-256 of some bytes in lower-case hex, as the FPGA model reports a configuration
// cycle's data; computed here in one go over the whole data, apart from the model's digest
// that grows byte by byte as the pins deliver them.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

std::string sha256Hex(const void *data, size_t size);

template <typename Bytes>
std::string sha256Hex(const Bytes &bytes)
{
    return sha256Hex(bytes.data(), bytes.size());
}

}  // namespace testsupport
