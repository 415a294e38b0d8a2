// SPDX-License-Identifier: MIT
// What the FPGA was last given, kept in a small file for whoever asks later (the status
// service): which bitstream, its size and SHA-256, when, and whether CONF_DONE came up.
// The file lives under /run, which goes with a power-off as the configuration does.
//
// The record is advisory: a directory that cannot be made or written costs the record,
// never the load. It is replaced whole (a temporary file renamed over it), so a reader
// sees the old record or the new one, never half of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace loadedstate {

// The environment variable that moves the record's directory (default /run/daqboard).
constexpr const char *kDirectoryVariable = "DAQBOARD_STATE_DIR";
constexpr const char *kDefaultDirectory = "/run/daqboard";
constexpr const char *kFileName = "firmware";

// SHA-256 and length of the bytes that went to the device.
class Digest {
public:
    Digest();
    ~Digest();
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    void add(const char *data, std::size_t size);
    uint64_t size() const { return size_; }
    std::string hex();  // finishes the digest; empty when the hash could not be computed

private:
    struct Context;
    std::unique_ptr<Context> context_;
    uint64_t size_ = 0;
};

void recordLoad(const char *firmware, Digest &digest, bool configured);
void recordUnconfigured();

}  // namespace loadedstate
