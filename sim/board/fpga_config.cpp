// SPDX-License-Identifier: MIT
#include "fpga_config.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace board {

namespace {

// The four bytes a bitstream must start with once the padding ends; body hashes them and every
// byte up to the payload's end.
constexpr std::array<uint8_t, 4> kSyncWord = {'D', 'A', 'Q', 'B'};
constexpr uint8_t kFormatVersion = 1;
constexpr std::size_t kDigestSize = 32;

// One SHA-256 computation fed byte by byte as the bits come in, so a cycle needs no
// copy of the stream however long it runs.
class Sha256 {
public:
    // Throws when no context can be made or SHA-256 cannot be initialised, so a Cycle is never
    // built around an unusable hash.
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 not available");
    }
    void add(uint8_t byte) { EVP_DigestUpdate(ctx_.get(), &byte, 1); }
    std::array<uint8_t, kDigestSize> finish()
    {
        std::array<uint8_t, kDigestSize> digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx_;
};

std::string hex(const std::array<uint8_t, kDigestSize> &digest)
{
    // The 32 bytes give 64 lower-case hex digits; two holds one pair and its terminator.
    std::string out;
    char two[3];
    for (uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

}  // namespace

// What the FPGA's configuration controller keeps while a cycle runs: the bit shifter,
// the digest of everything received (for the trace) and the bitstream parser.
struct FpgaConfig::Cycle {
    enum class Step { Padding, Sync, Version, NameLength, Name, PayloadLength, Payload, Digest, Complete, Rejected };

    uint8_t shifter = 0;
    int bits = 0;
    uint64_t bytes = 0;
    // Time since the last DCLK edge: either edge resets it and delayed adds to it, and reaching
    // kSettleNs ends the cycle.
    uint64_t restedNs = 0;
    // Hashes every byte of the cycle for the trace, padding and trailing bytes included; body
    // covers only the span the bitstream's digest checks.
    Sha256 everything;

    Step step = Step::Padding;
    std::size_t index = 0;  // position inside the current field
    std::string designName;
    std::size_t nameLength = 0;
    uint32_t payloadLength = 0;
    Sha256 body;
    std::array<uint8_t, kDigestSize> digest{};
    // Stays "no bitstream" until the whole sync word has arrived, then "incomplete bitstream"
    // until a specific rejection; finishCycle reports it whenever the cycle did not complete.
    std::string rejection = "no bitstream";

    void receive(uint8_t byte)
    {
        ++bytes;
        everything.add(byte);
        parse(byte);
    }

    void reject(const std::string &why)
    {
        step = Step::Rejected;
        rejection = why;
    }

    void parse(uint8_t byte)
    {
        switch (step) {
        case Step::Padding:
            // 0xFF bytes before the sync word are skipped and kept out of body; the first other
            // byte falls through into Sync as sync byte 0.
            if (byte == 0xFF)
                return;
            step = Step::Sync;
            [[fallthrough]];
        case Step::Sync:
            body.add(byte);
            if (byte != kSyncWord[index])
                return reject("no sync word");
            if (++index == kSyncWord.size()) {
                step = Step::Version;
                rejection = "incomplete bitstream";
            }
            return;
        case Step::Version:
            body.add(byte);
            if (byte != kFormatVersion)
                return reject("unknown format version " + std::to_string(byte));
            step = Step::NameLength;
            return;
        case Step::NameLength:
            body.add(byte);
            nameLength = byte;
            index = 0;
            // A zero name length goes straight to the payload length and leaves the name empty.
            step = nameLength ? Step::Name : Step::PayloadLength;
            return;
        case Step::Name:
            body.add(byte);
            designName += static_cast<char>(byte);
            if (++index == nameLength) {
                index = 0;
                step = Step::PayloadLength;
            }
            return;
        case Step::PayloadLength:
            body.add(byte);
            // Big-endian, e.g. 00 00 01 00 gives 256, which Payload then counts down; a zero
            // length skips Payload. index restarts at 0 for the digest's 32 bytes.
            payloadLength = payloadLength << 8 | byte;
            if (++index == 4) {
                index = 0;
                step = payloadLength ? Step::Payload : Step::Digest;
            }
            return;
        case Step::Payload:
            body.add(byte);
            if (--payloadLength == 0)
                step = Step::Digest;
            return;
        case Step::Digest:
            digest[index] = byte;
            if (++index < kDigestSize)
                return;
            // The received digest must equal the SHA-256 of sync word through payload, and the
            // name must be one makeDesign knows; the design built for that check is discarded, and
            // finishCycle builds it again.
            if (body.finish() != digest)
                return reject("checksum mismatch");
            if (!makeDesign(designName))
                return reject("unknown design '" + designName + "'");
            step = Step::Complete;
            return;
        case Step::Complete:
        case Step::Rejected:
            return;  // what follows a bitstream (or a bad one) configures nothing
        }
    }
};

FpgaConfig::FpgaConfig(Board &board) : board_(board)
{
    board_.attachPinDevice(this);
    // Edge lines are off by default, so the trace holds only the cycle lines.
    setEdgeTrace(false);
}

FpgaConfig::~FpgaConfig()
{
    board_.detachPinDevice(this);
}

void FpgaConfig::setEdgeTrace(bool on)
{
    board_.setPinLevelsQuiet(fpgapins::dclk, !on);
    board_.setPinLevelsQuiet(fpgapins::data0, !on);
}

bool FpgaConfig::confDone() const
{
    // While nCONFIG is low, both CONF_DONE and nSTATUS read low.
    if (nConfigLow_)
        return false;
    // Within a cycle CONF_DONE rises with the last byte of a good bitstream, before the
    // FPGA has started the design.
    return cycle_ ? cycle_->step == Cycle::Step::Complete : board_.design() != nullptr;
}

bool FpgaConfig::nStatusHigh() const
{
    if (nConfigLow_ || nStatusHeldLow_)
        return false;
    if (!cycle_ || nStatusRose_)
        return true;
    // Example: with nCONFIG risen at 100000 ns and the default 40000 ns delay, nSTATUS reads high
    // from 140000 on, and the latch spares later reads the subtraction.
    nStatusRose_ = board_.now() - nConfigRoseAt_ >= nStatusDelayNs_;
    return nStatusRose_;
}

void FpgaConfig::outputChanged(unsigned pin, int level)
{
    switch (pin) {
    case fpgapins::nConfig:
        if (level == 0) {
            nConfigLow_ = true;
            startCycle();
        } else if (nConfigLow_) {
            nConfigLow_ = false;
            nConfigRoseAt_ = board_.now();
            nStatusRose_ = false;
        }
        return;
    case fpgapins::dclk:
        if (level == 1)
            clockRisingEdge();
        else if (cycle_)
            cycle_->restedNs = 0;
        return;
    default:
        return;
    }
}

int FpgaConfig::inputLevel(unsigned pin)
{
    switch (pin) {
    case fpgapins::nStatus:
        return nStatusHigh() ? 1 : 0;
    case fpgapins::confDone:
        return confDone() ? 1 : 0;
    default:
        return -1;
    }
}

void FpgaConfig::delayed(uint64_t nanoseconds)
{
    // Nothing accumulates outside a cycle or while nCONFIG is low. Example: rests of 600 us and
    // 500 us add up to 1.1 ms, past kSettleNs, and the cycle ends.
    if (!cycle_ || nConfigLow_)
        return;
    cycle_->restedNs += nanoseconds;
    if (cycle_->restedNs >= kSettleNs)
        finishCycle();
}

void FpgaConfig::startCycle()
{
    // A cycle still running ends first with its own trace lines; any design it configured is then
    // cleared by the setDesign below.
    if (cycle_)
        finishCycle();
    cycle_ = std::make_unique<Cycle>();
    board_.setDesign(nullptr);
    board_.trace("fpga config start");
}

void FpgaConfig::clockRisingEdge()
{
    if (!cycle_)
        return;
    cycle_->restedNs = 0;
    // Until nSTATUS is high the FPGA is still clearing itself and ignores the clock.
    if (!nStatusHigh())
        return;
    const int bit = board_.pinState(fpgapins::data0).level ? 1 : 0;
    // Most significant bit first: bits 1,0,1,0,0,1,0,1 make 0xA5.
    cycle_->shifter = static_cast<uint8_t>(cycle_->shifter << 1 | bit);
    if (++cycle_->bits < 8)
        return;
    cycle_->bits = 0;
    cycle_->receive(cycle_->shifter);
}

void FpgaConfig::finishCycle()
{
    // Moving the cycle out leaves cycle_ empty before the design is set, so from here on confDone
    // follows the board's design; callers reach this only with a cycle present.
    std::unique_ptr<Cycle> cycle = std::move(cycle_);
    board_.trace("fpga config end bytes=" + std::to_string(cycle->bytes) + " sha256=" + hex(cycle->everything.finish()));
    if (cycle->step == Cycle::Step::Complete) {
        board_.setDesign(makeDesign(cycle->designName));
        board_.trace("fpga configured design=" + cycle->designName);
    } else {
        board_.trace("fpga not configured: " + cycle->rejection);
    }
}

}  // namespace board
