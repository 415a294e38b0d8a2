// SPDX-License-Identifier: MIT
// Pages of the test process's own memory with chosen protections, to hand the kernel
// stand-in user pointers that really fault: an unmapped page (a hole the test made) and a
// read-only page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

class UserPages {
public:
    // Two pages: the first read-write, the second as asked (PROT_NONE-like: unmapped).
    enum class Second { Unmapped, ReadOnly };

    explicit UserPages(Second second) : pageSize_(static_cast<size_t>(sysconf(_SC_PAGESIZE)))
    {
        void *base = mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        base_ = static_cast<char *>(base);
        if (second == Second::Unmapped) {
            munmap(base_ + pageSize_, pageSize_);
            mapped_ = pageSize_;
        } else {
            mapped_ = 2 * pageSize_;
        }
    }
    ~UserPages() { munmap(base_, mapped_); }
    UserPages(const UserPages &) = delete;
    UserPages &operator=(const UserPages &) = delete;

    // `bytes` copied to the start of the second page, which is then made read-only.
    void sealSecond(const void *bytes, size_t n)
    {
        std::memcpy(base_ + pageSize_, bytes, n);
        mprotect(base_ + pageSize_, pageSize_, PROT_READ);
    }

    char *writable() const { return base_; }
    char *second() const { return base_ + pageSize_; }
    // `n` bytes before the end of the writable page.
    char *beforeBoundary(size_t n) const { return base_ + pageSize_ - n; }
    size_t pageSize() const { return pageSize_; }

private:
    size_t pageSize_;
    char *base_;
    size_t mapped_;
};
