// SPDX-License-Identifier: MIT
// A count that one thread keeps and another may read at any moment (a metrics scrape).
#pragma once

#include <atomic>
#include <cstdint>

// Only its own thread ever adds to it, so an add is a relaxed load and store, no locked
// read-modify-write: on the hot path it costs what a plain integer does, and a reader on
// another thread still never sees a torn or stale-forever value.
class LoopCounter {
public:
    LoopCounter() = default;
    LoopCounter(const LoopCounter &) = delete;
    LoopCounter &operator=(const LoopCounter &) = delete;

    LoopCounter &operator++()
    {
        add(1);
        return *this;
    }
    LoopCounter &operator+=(uint64_t _amount)
    {
        add(_amount);
        return *this;
    }
    operator uint64_t() const { return value.load(std::memory_order_relaxed); }

private:
    void add(uint64_t _amount)
    {
        value.store(value.load(std::memory_order_relaxed) + _amount, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> value{0};
};
