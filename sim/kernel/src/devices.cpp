// SPDX-License-Identifier: MIT
// Device numbers, character devices, classes and class devices, open files, and modules
// with their reference counts and exported symbols.
#include "kernel_state.hpp"

#include <algorithm>
#include <cerrno>

namespace simk {

struct File {
    ::file *kernelFile;
};

}  // namespace simk

namespace simk::detail {
namespace {

struct ExportEntry {
    std::string name;
    const void *address;
    bool gplOnly;
    const module *owner;
};

// Filled before main by the modules' EXPORT_SYMBOL lines; not part of what reset() clears,
// as the module code that registered them stays in the process.
std::vector<ExportEntry> &exportTable()
{
    static std::vector<ExportEntry> table;
    return table;
}

// Treats the ranges as half-open. Base 0 count 4 and base 4 count 2 give 0 < 6 but 4 < 4 fails, so
// they don't overlap. A count of 0 never overlaps anything.
bool overlaps(unsigned firstA, unsigned countA, unsigned firstB, unsigned countB)
{
    return firstA < firstB + countB && firstB < firstA + countA;
}

// Called with the lock already held. A region clashes only with one on the same major whose minor
// range overlaps it, so different majors never conflict. The name is stored as an empty string
// when it is null.
int addChrdev(unsigned major, unsigned baseminor, unsigned count, const char *name)
{
    Kernel &k = kernel();
    for (const ChrdevRegion &c : k.chrdevs) {
        if (c.major == major && overlaps(c.baseminor, c.count, baseminor, count))
            return -EBUSY;
    }
    k.chrdevs.push_back({major, baseminor, count, name ? name : ""});
    objectEvent("add", objectText(k.chrdevs.back()));
    return 0;
}

// Live is separate from loaded: it is set before the module's init runs and cleared before its
// exit runs. It decides whether simk_module_get may hand out a reference.
bool isLive(const module *m)
{
    auto it = kernel().modules.find(m);
    return it != kernel().modules.end() && it->second.live;
}

}  // namespace

// Open files are discarded without calling the driver's release or dropping module references,
// because the module table is cleared at the end anyway. Devices and classes are freed here, while
// cdevs and chrdev regions are only forgotten.
void resetDevices(Kernel &k)
{
    for (File *file : k.files) {
        simk_kapi_discard_file(file->kernelFile);
        delete file;
    }
    k.files.clear();
    for (DeviceEntry &d : k.devices)
        simk_object_free(d.device);
    k.devices.clear();
    for (ClassEntry &c : k.classes)
        simk_object_free(const_cast<void *>(c.cls));
    k.classes.clear();
    k.cdevs.clear();
    k.chrdevs.clear();
    k.modules.clear();
}

}  // namespace simk::detail

using namespace simk::detail;

extern "C" {

// Majors are tried from 254 down to 1, and the first one that no region uses at all is taken,
// whatever minors the other regions hold; with 254 already in use, the next call gets 253. If
// every major is used, the result is -EBUSY.
int simk_alloc_chrdev(uint32_t *first, unsigned baseminor, unsigned count, const char *name)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    // Dynamic majors are handed out from 254 downwards, each to one region only.
    for (unsigned major = 254; major > 0; --major) {
        bool used = std::any_of(k.chrdevs.begin(), k.chrdevs.end(),
                                [major](const ChrdevRegion &c) { return c.major == major; });
        if (!used) {
            *first = (major << minorBits) | baseminor;
            return addChrdev(major, baseminor, count, name);
        }
    }
    return -EBUSY;
}

int simk_register_chrdev(uint32_t first, unsigned count, const char *name)
{
    Guard guard(kernel().lock);
    return addChrdev(first >> minorBits, first & minorMask, count, name);
}

// Only a region with exactly the same major, base minor and count is removed. A partial or unknown
// range is ignored without any error.
void simk_unregister_chrdev(uint32_t first, unsigned count)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto it = std::find_if(k.chrdevs.begin(), k.chrdevs.end(), [&](const ChrdevRegion &c) {
        return c.major == first >> minorBits && c.baseminor == (first & minorMask) &&
               c.count == count;
    });
    if (it == k.chrdevs.end())
        return;
    objectEvent("remove", objectText(*it));
    k.chrdevs.erase(it);
}

// Class names are unique. A second class with the same name gets -EEXIST and is not recorded, so
// the caller still owns cls.
int simk_add_class(const void *cls, const char *name)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (std::any_of(k.classes.begin(), k.classes.end(),
                    [name](const ClassEntry &c) { return c.name == name; }))
        return -EEXIST;
    k.classes.push_back({cls, name});
    objectEvent("add", objectText(k.classes.back()));
    return 0;
}

void simk_remove_class(const void *cls)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto it = std::find_if(k.classes.begin(), k.classes.end(),
                           [cls](const ClassEntry &c) { return c.cls == cls; });
    if (it == k.classes.end())
        return;
    objectEvent("remove", objectText(*it));
    k.classes.erase(it);
}

// Device names must be unique across all classes, not just within cls. The devt is not checked for
// duplicates.
int simk_add_device(void *device, const void *cls, uint32_t devt, const char *name)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (std::any_of(k.devices.begin(), k.devices.end(),
                    [name](const DeviceEntry &d) { return d.name == name; }))
        return -EEXIST;
    k.devices.push_back({device, cls, devt, name});
    objectEvent("add", objectText(k.devices.back()));
    return 0;
}

// Removes the first entry matching both class and number and hands the device back for the caller
// to free. It returns nullptr when nothing matches.
void *simk_remove_device(const void *cls, uint32_t devt)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto it = std::find_if(k.devices.begin(), k.devices.end(), [&](const DeviceEntry &d) {
        return d.cls == cls && d.devt == devt;
    });
    if (it == k.devices.end())
        return nullptr;
    void *device = it->device;
    objectEvent("remove", objectText(*it));
    k.devices.erase(it);
    return device;
}

// Only registering the same cdev object twice is refused. Different cdevs may cover overlapping
// numbers, and openDevice then picks the newest one.
int simk_add_cdev(struct cdev *cdev, uint32_t first, unsigned count)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (std::any_of(k.cdevs.begin(), k.cdevs.end(),
                    [cdev](const CdevEntry &c) { return c.device == cdev; }))
        return -EBUSY;
    k.cdevs.push_back({cdev, first, count});
    objectEvent("add", objectText(k.cdevs.back()));
    return 0;
}

void simk_remove_cdev(struct cdev *cdev)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto it = std::find_if(k.cdevs.begin(), k.cdevs.end(),
                           [cdev](const CdevEntry &c) { return c.device == cdev; });
    if (it == k.cdevs.end())
        return;
    objectEvent("remove", objectText(*it));
    k.cdevs.erase(it);
}

// A null owner counts as built-in code and always succeeds without counting. A module that isn't
// live refuses, and the caller must treat 0 as failure. After isLive, the map entry already
// exists, so operator[] adds nothing.
int simk_module_get(struct module *owner)
{
    Guard guard(kernel().lock);
    if (!owner)
        return 1;
    if (!isLive(owner))
        return 0;
    ++kernel().modules[owner].refcount;
    return 1;
}

// Puts for unknown modules, or for modules already at zero, are ignored, so the count never goes
// below zero.
void simk_module_put(struct module *owner)
{
    Guard guard(kernel().lock);
    if (!owner)
        return;
    auto it = kernel().modules.find(owner);
    if (it != kernel().modules.end() && it->second.refcount > 0)
        --it->second.refcount;
}

// Entries are never removed. Visibility is decided at lookup time by whether the owner is loaded.
void simk_export_symbol(const char *name, const void *address, int gpl_only,
                        struct module *owner)
{
    Guard guard(kernel().lock);
    exportTable().push_back({name, address, gpl_only != 0, owner});
}

}  // extern "C"

namespace simk {

// Loading the same module twice gives -EEXIST. A failing init erases the whole entry, including
// any references handed out during init. A positive return is logged as a warning but is otherwise
// treated as success.
int loadModule(module *m)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    if (k.modules[m].loaded)
        return -EEXIST;
    k.modules[m].live = true;  // the init may already hand out references
    int result = simk_kapi_module_init(m);
    if (result < 0) {
        k.modules.erase(m);
        return result;
    }
    if (result > 0) {
        simk_log_text(format("<4>%s: '%s'->init suspiciously returned %d, it should follow "
                             "0/-E convention\n",
                             simk_kapi_module_info(m, "name"), simk_kapi_module_info(m, "name"),
                             result)
                          .c_str());
    }
    k.modules[m].loaded = true;
    return 0;
}

// Refused with -EBUSY while references are held or when the module has no exit, so
// simk_kapi_module_exit is never called with a null exit. Live is cleared first so that gets made
// during exit fail.
int unloadModule(module *m)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto it = k.modules.find(m);
    if (it == k.modules.end() || !it->second.loaded)
        return -ENOENT;
    if (it->second.refcount > 0 || !simk_kapi_module_has_exit(m))
        return -EBUSY;
    it->second.live = false;
    simk_kapi_module_exit(m);
    k.modules.erase(m);
    return 0;
}

bool isLoaded(const module *m)
{
    Guard guard(kernel().lock);
    auto it = kernel().modules.find(m);
    return it != kernel().modules.end() && it->second.loaded;
}

int moduleRefcount(const module *m)
{
    Guard guard(kernel().lock);
    auto it = kernel().modules.find(m);
    return it == kernel().modules.end() ? 0 : it->second.refcount;
}

std::string moduleInfo(const module *m, const std::string &tag)
{
    const char *value = simk_kapi_module_info(m, tag.c_str());
    return value ? value : "";
}

// Symbols whose owner is not loaded, including ones from a module whose init is still running, are
// left out.
std::vector<ExportedSymbol> exportedSymbols()
{
    Guard guard(kernel().lock);
    std::vector<ExportedSymbol> symbols;
    for (const ExportEntry &e : exportTable()) {
        if (isLoaded(e.owner))
            symbols.push_back({e.name, e.gplOnly, e.owner});
    }
    return symbols;
}

// Returns the first loaded match in registration order, or nullptr if the name isn't exported by
// any loaded module.
const void *symbolAddress(const std::string &name)
{
    Guard guard(kernel().lock);
    for (const ExportEntry &e : exportTable()) {
        if (e.name == name && isLoaded(e.owner))
            return e.address;
    }
    return nullptr;
}

std::vector<std::string> deviceNames()
{
    Guard guard(kernel().lock);
    std::vector<std::string> names;
    for (const DeviceEntry &d : kernel().devices)
        names.push_back(d.name);
    return names;
}

// Looks the device up by name, then maps its number to a cdev. *file is written only on success,
// and the new File is tracked in k.files so that reset can discard it.
int openDevice(const std::string &name, int flags, File **file)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    auto device = std::find_if(k.devices.begin(), k.devices.end(),
                               [&name](const DeviceEntry &d) { return d.name == name; });
    if (device == k.devices.end())
        return -ENODEV;
    uint32_t devt = device->devt;
    // The most recently added character device that covers the number answers, as in the
    // kernel's device number map.
    auto cdev = std::find_if(k.cdevs.rbegin(), k.cdevs.rend(), [devt](const CdevEntry &c) {
        // Testing devt >= c.first before subtracting keeps the unsigned difference from wrapping.
        // With first 10 and count 4, numbers 10 to 13 match.
        return devt >= c.first && devt - c.first < c.count;
    });
    if (cdev == k.cdevs.rend())
        return -ENXIO;
    ::file *kernelFile = nullptr;
    int result = simk_kapi_open(cdev->device, devt, flags, &kernelFile);
    if (result)
        return result;
    *file = new File{kernelFile};
    k.files.insert(*file);
    return 0;
}

long ioctl(File *file, unsigned int cmd, unsigned long arg)
{
    Guard guard(kernel().lock);
    return simk_kapi_ioctl(file->kernelFile, cmd, arg);
}

long write(File *file, uintptr_t userBuffer, size_t count)
{
    Guard guard(kernel().lock);
    return simk_kapi_write(file->kernelFile, userBuffer, count);
}

long read(File *file, uintptr_t userBuffer, size_t count)
{
    Guard guard(kernel().lock);
    return simk_kapi_read(file->kernelFile, userBuffer, count);
}

long long llseek(File *file, long long offset, int whence)
{
    Guard guard(kernel().lock);
    return simk_kapi_llseek(file->kernelFile, offset, whence);
}

long long position(const File *file)
{
    Guard guard(kernel().lock);
    return simk_kapi_position(file->kernelFile);
}

int fsync(File *file, bool dataOnly)
{
    Guard guard(kernel().lock);
    return simk_kapi_fsync(file->kernelFile, dataOnly ? 1 : 0);
}

// The File is removed and deleted even when the driver's release fails, so the pointer must not be
// used afterwards.
int release(File *file)
{
    Kernel &k = kernel();
    Guard guard(k.lock);
    int result = simk_kapi_release(file->kernelFile);
    k.files.erase(file);
    delete file;
    return result;
}

}  // namespace simk
