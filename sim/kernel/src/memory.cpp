// SPDX-License-Identifier: MIT
// Kernel memory (kmalloc and the objects the kernel allocates for modules) and the copies
// from and to user memory.
#include "kernel_state.hpp"

#include "own_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace simk::detail {

size_t ProcessUserMemory::copyFrom(void *to, uintptr_t from, size_t n)
{
    // `own_memory_copy` counts the bytes copied from the start, so this gives the bytes not
    // copied. For example, n = 100 with 60 copied gives 40. A `to_addr` of 0 copies from the
    // address into the buffer.
    return n - own_memory_copy(from, to, n, 0);
}

size_t ProcessUserMemory::copyTo(uintptr_t to, const void *from, size_t n)
{
    return n - own_memory_copy(to, const_cast<void *>(from), n, 1);
}

void resetMemory(Kernel &k)
{
    // Every block `kmalloc` still holds is freed here without "remove" events, then the list is
    // emptied.
    for (auto &[pointer, size] : k.allocations)
        std::free(const_cast<void *>(pointer));
    k.allocations.clear();
}

}  // namespace simk::detail

using namespace simk::detail;

extern "C" {

void *simk_kmalloc(size_t size, int zeroed)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    // An injected fault returns null before anything is recorded or announced.
    if (simk_fault_due(SIMK_FAULT_KMALLOC))
        return nullptr;
    // A size of 0 still allocates one byte, so the pointer is distinct and `kfree` can find it,
    // while the recorded size stays 0 ("kmalloc 0").
    void *pointer = zeroed ? std::calloc(1, std::max<size_t>(size, 1))
                           : std::malloc(std::max<size_t>(size, 1));
    k.allocations.emplace_back(pointer, size);
    objectEvent("add", allocationText(size));
    return pointer;
}

void simk_kfree(const void *pointer)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (!pointer)
        return;
    auto it = std::find_if(k.allocations.begin(), k.allocations.end(),
                           [pointer](const auto &a) { return a.first == pointer; });
    // A pointer never returned by `simk_kmalloc`, or already freed, stops the process. A null
    // pointer was already ignored above.
    if (it == k.allocations.end())
        oops(format("kfree of %p, which kmalloc did not return (or was freed)", pointer));
    // The event uses the recorded size, so it must come before the erase.
    objectEvent("remove", allocationText(it->second));
    k.allocations.erase(it);
    std::free(const_cast<void *>(pointer));
}

void *simk_object_alloc(size_t size)
{
    // These objects are zeroed and are not recorded in allocations, so they never appear in
    // `kernelObjects()`. Running out of memory aborts instead of returning null.
    void *pointer = std::calloc(1, size);
    if (!pointer)
        std::abort();
    return pointer;
}

void simk_object_free(void *pointer)
{
    std::free(pointer);
}

unsigned long simk_copy_from_user(void *to, const void *from, unsigned long n)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    size_t missed = simk_fault_due(SIMK_FAULT_COPY_FROM_USER)
                        ? n
                        : k.userMemory->copyFrom(to, reinterpret_cast<uintptr_t>(from), n);
    // The missed bytes are always the tail, and they are zeroed. With n = 16 and 4 missed, bytes
    // 12 to 15 become zero; an injected fault zeroes all n.
    if (missed)
        std::memset(static_cast<char *>(to) + (n - missed), 0, missed);
    return missed;
}

unsigned long simk_copy_to_user(void *to, const void *from, unsigned long n)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    // Unlike the copy from user memory, a failure leaves the destination as it was and only
    // reports how many bytes were not copied.
    if (simk_fault_due(SIMK_FAULT_COPY_TO_USER))
        return n;
    return k.userMemory->copyTo(reinterpret_cast<uintptr_t>(to), from, n);
}

}  // extern "C"

namespace simk {

void setUserMemory(UserMemory *memory)
{
    Guard guard(kernel().lock);
    // A null argument goes back to the process's own memory.
    kernel().userMemory = memory ? memory : &kernel().processMemory;
}

}  // namespace simk
