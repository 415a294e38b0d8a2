// SPDX-License-Identifier: MIT
// The kernel objects the modules hold (I/O regions and mappings, device numbers, character
// devices, classes, devices, allocations) as the host sees them: one line each, the same in
// kernelObjects() and in the events the object listener gets.
#include "kernel_state.hpp"

namespace simk::detail {

// Each object kind gets its own prefix word, and `kernelObjects()` and `objectEvent` both use
// these texts, so a listener can match a "remove" event to the line an "add" event gave.
std::string objectText(const IomemRegion &r)
{
    // The range is inclusive and hex, padded to at least eight digits: start 0x30000000 with
    // length 0x1000 gives "iomem 30000000-30000fff name".
    return format("iomem %08llx-%08llx %s", static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.start + r.length - 1), r.name.c_str());
}

std::string objectText(const Mapping &m)
{
    return format("ioremap %08llx+%llx", static_cast<unsigned long long>(m.phys),
                  static_cast<unsigned long long>(m.size));
}

std::string objectText(const ChrdevRegion &c)
{
    // The minors are inclusive: major 240, baseminor 0 and count 4 give "chrdev 240:0-3 name".
    return format("chrdev %u:%u-%u %s", c.major, c.baseminor, c.baseminor + c.count - 1,
                  c.name.c_str());
}

std::string objectText(const CdevEntry &c)
{
    // The major sits above the 20 minor bits: first = (240 << 20) | 5 with count 2 gives "cdev
    // 240:5+2".
    return format("cdev %u:%u+%u", c.first >> minorBits, c.first & minorMask, c.count);
}

std::string objectText(const ClassEntry &c)
{
    return "class " + c.name;
}

std::string objectText(const DeviceEntry &d)
{
    return format("device %s %u:%u", d.name.c_str(), d.devt >> minorBits, d.devt & minorMask);
}

// Only the size appears, not the pointer, so two blocks of the same size give identical lines.
std::string allocationText(size_t size)
{
    return format("kmalloc %zu", size);
}

// The event is what followed by the object's line, such as "add kmalloc 64". With no listener set,
// nothing happens.
void objectEvent(const char *what, const std::string &object)
{
    Kernel &k = kernel();
    if (k.objectListener)
        k.objectListener(std::string(what) + " " + object);
}

}  // namespace simk::detail

using namespace simk::detail;

namespace simk {

// The kinds always come in this order, each in its vector's order. The lock keeps the snapshot
// from mixing with a concurrent change.
std::vector<std::string> kernelObjects()
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    std::vector<std::string> objects;
    for (const IomemRegion &r : k.iomem)
        objects.push_back(objectText(r));
    for (const Mapping &m : k.mappings)
        objects.push_back(objectText(m));
    for (const ChrdevRegion &c : k.chrdevs)
        objects.push_back(objectText(c));
    for (const CdevEntry &c : k.cdevs)
        objects.push_back(objectText(c));
    for (const ClassEntry &c : k.classes)
        objects.push_back(objectText(c));
    for (const DeviceEntry &d : k.devices)
        objects.push_back(objectText(d));
    for (const auto &[pointer, size] : k.allocations)
        objects.push_back(allocationText(size));
    return objects;
}

void setObjectListener(std::function<void(const std::string &event)> listener)
{
    // The shown callers of `objectEvent` hold this lock, so the listener is not swapped mid-event.
    // An empty function stops further events.
    Guard guard(kernel().lock);
    kernel().objectListener = std::move(listener);
}

}  // namespace simk
