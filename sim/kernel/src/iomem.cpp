// SPDX-License-Identifier: MIT
// I/O memory: the claimed regions, the mappings ioremap hands out and the accesses through
// them, which go to the board at the physical address behind the cookie.
#include "kernel_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace simk::detail {
namespace {

// Cookies are handed out in units of this page size, and each mapping keeps the physical address's
// offset within its page.
constexpr uintptr_t cookiePage = 0x1000;

// The physical address behind `size` bytes at a cookie address.
uint64_t physicalAddress(const volatile void *address, unsigned size)
{
    Kernel &k = kernel();
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    for (const Mapping &m : k.mappings) {
        if (a >= m.cookie && a - m.cookie + size <= m.size)
            return m.phys + (a - m.cookie);
    }
    oops(format("unable to handle kernel paging request at %016llx",
                static_cast<unsigned long long>(a)));
}

}  // namespace

// nextCookie goes back to cookieBase, so cookies handed out before the reset may be handed out
// again.
void resetIomem(Kernel &k)
{
    for (IomemRegion &r : k.iomem)
        std::free(r.resource);
    k.iomem.clear();
    k.mappings.clear();
    k.nextCookie = cookieBase;
}

}  // namespace simk::detail

using namespace simk::detail;

extern "C" {

// A zero length, or a range that wraps past the top of the address space, is -EINVAL. Regions are
// half-open, so one that ends where another starts is accepted.
int simk_claim_iomem(uint64_t start, uint64_t length, const char *name, void *resource)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (length == 0 || start + length - 1 < start)
        return -EINVAL;
    for (const IomemRegion &r : k.iomem) {
        if (start < r.start + r.length && r.start < start + length)
            return -EBUSY;
    }
    k.iomem.push_back({start, length, name ? name : "", resource});
    objectEvent("add", objectText(k.iomem.back()));
    return 0;
}

// Needs the exact start and length of the claim. It returns the stored resource for the caller to
// free, or nullptr if there is no such claim.
void *simk_release_iomem(uint64_t start, uint64_t length)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto it = std::find_if(k.iomem.begin(), k.iomem.end(), [&](const IomemRegion &r) {
        return r.start == start && r.length == length;
    });
    if (it == k.iomem.end())
        return nullptr;
    void *resource = it->resource;
    objectEvent("remove", objectText(*it));
    k.iomem.erase(it);
    return resource;
}

// The fault check comes first, so a planned fault is used up even when size is 0. Example: for
// phys 0x3004 and size 0x10, the offset is 4, the cookie is nextCookie+4 and span is 0x1000.
// nextCookie then moves by 0x2000, and cookies are never reused until reset.
void *simk_ioremap(uint64_t phys, uint64_t size)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (simk_fault_due(SIMK_FAULT_IOREMAP) || size == 0)
        return nullptr;
    uint64_t offsetInPage = phys % cookiePage;
    uintptr_t cookie = k.nextCookie + offsetInPage;
    // A free page between mappings, so that running off the end of one is caught.
    uint64_t span = (offsetInPage + size + cookiePage - 1) / cookiePage * cookiePage;
    k.nextCookie += span + cookiePage;
    k.mappings.push_back({cookie, phys, size});
    objectEvent("add", objectText(k.mappings.back()));
    return reinterpret_cast<void *>(cookie);
}

// Only the exact cookie from ioremap unmaps. An address inside a mapping logs a warning and leaves
// the mapping in place.
void simk_iounmap(const volatile void *cookie)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    uintptr_t address = reinterpret_cast<uintptr_t>(cookie);
    auto it = std::find_if(k.mappings.begin(), k.mappings.end(),
                           [address](const Mapping &m) { return m.cookie == address; });
    if (it == k.mappings.end()) {
        simk_log_text(format("<4>iounmap: bad address %016llx\n",
                             static_cast<unsigned long long>(address)).c_str());
        return;
    }
    objectEvent("remove", objectText(*it));
    k.mappings.erase(it);
}

uint16_t simk_ioread16(const volatile void *address)
{
    Guard guard(kernel().lock);
    return kernel().platform->iomemRead16(physicalAddress(address, 2));
}

void simk_iowrite16(uint16_t value, volatile void *address)
{
    Guard guard(kernel().lock);
    kernel().platform->iomemWrite16(physicalAddress(address, 2), value);
}

// Done as two 16-bit board accesses, low half first at the lower address. A low half of 0x5678 and
// a high half of 0x1234 give 0x12345678. Both halves must lie in the same mapping.
uint32_t simk_ioread32(const volatile void *address)
{
    Guard guard(kernel().lock);
    uint64_t phys = physicalAddress(address, 4);
    uint32_t low = kernel().platform->iomemRead16(phys);
    uint32_t high = kernel().platform->iomemRead16(phys + 2);
    return low | (high << 16);
}

void simk_iowrite32(uint32_t value, volatile void *address)
{
    Guard guard(kernel().lock);
    uint64_t phys = physicalAddress(address, 4);
    kernel().platform->iomemWrite16(phys, static_cast<uint16_t>(value & 0xffff));
    kernel().platform->iomemWrite16(phys + 2, static_cast<uint16_t>(value >> 16));
}

}  // extern "C"
