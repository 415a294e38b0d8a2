// SPDX-License-Identifier: MIT
// The host side of the kernel stand-in: what a process that hosts our kernel modules
// (the virtual board daemon, the module tests) uses to load them, to reach their file
// operations, to plug in the hardware behind the kernel API and to read the kernel log.
//
// The modules themselves never see this header: they include only the kernel-API headers
// under sim/kernel/include (linux/..., asm/...) and driver/at91compat/include (mach/...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct module;  // THIS_MODULE of a module built against the stand-in

namespace simk {

// ---------------------------------------------------------------------------------------
// The hardware behind the kernel API. sim/board implements it; tests may use a fake.
// All calls happen on the thread that runs the module code.
class Platform {
public:
    virtual ~Platform() = default;

    // I/O memory, by physical address, after ioremap (readw/writew/ioread16/iowrite16 ...).
    virtual uint16_t iomemRead16(uint64_t phys) = 0;
    virtual void iomemWrite16(uint64_t phys, uint16_t value) = 0;

    // The AT91 system peripherals behind the kernel's fixed mapping (at91_sys_read/write),
    // by physical address, e.g. the SMC block at 0xFFFFE800.
    virtual uint32_t sysRead32(uint64_t phys) = 0;
    virtual void sysWrite32(uint64_t phys, uint32_t value) = 0;

    // AT91 PIO pins, kernel numbering (pin base 32, 32 pins a port: PB20 = 84).
    // periph: 0 = function A, 1 = function B. Results as the AT91 calls: 0 or -EINVAL.
    virtual int pinSetPeriph(unsigned pin, int periph, int pullup) = 0;
    virtual int pinSetGpioOutput(unsigned pin, int value) = 0;
    virtual int pinSetGpioInput(unsigned pin, int pullup) = 0;
    virtual int pinSetValue(unsigned pin, int value) = 0;
    virtual int pinGetValue(unsigned pin) = 0;

    // Time passes in the module: udelay/ndelay/mdelay (busy) and msleep (sleeping).
    // The board advances its clock; whether it also waits in real time is its choice.
    virtual void delay(uint64_t nanoseconds, bool sleeping) = 0;
};

// Installs the platform (not owned). nullptr detaches it.
void setPlatform(Platform *platform);

// ---------------------------------------------------------------------------------------
// User memory, as copy_from_user/copy_to_user/get_user/put_user see it. Each returns the
// number of bytes NOT copied (0 on success), exactly like the kernel calls. The default
// accessor reaches the host process's own memory and reports unmapped or read-only
// addresses as not copied instead of crashing (tests pass real and bogus pointers).
class UserMemory {
public:
    virtual ~UserMemory() = default;
    virtual size_t copyFrom(void *to, uintptr_t from, size_t n) = 0;
    virtual size_t copyTo(uintptr_t to, const void *from, size_t n) = 0;
};

// The user memory of the task the next file operations run for (not owned);
// nullptr restores the default (the host's own memory).
void setUserMemory(UserMemory *memory);

// ---------------------------------------------------------------------------------------
// Modules. Each module source is compiled with -DKBUILD_MODNAME='"name"' and
// -DSIMK_MODULE_ID=name; module_init/module_exit/MODULE_* then define
// `struct module simk_module_<name>`, which the host names to load it:
//     extern "C" struct module simk_module_membridge;
//     simk::loadModule(&simk_module_membridge);
int loadModule(module *m);      // runs the init function: its result (0 or -errno)
int unloadModule(module *m);    // -EBUSY while a file holds a reference, -ENOENT if not loaded
bool isLoaded(const module *m);
int moduleRefcount(const module *m);
std::string moduleInfo(const module *m, const std::string &tag);  // "license", "description"

// Symbols exported with EXPORT_SYMBOL / EXPORT_SYMBOL_GPL (name -> whether GPL-only).
struct ExportedSymbol {
    std::string name;
    bool gplOnly;
    const module *owner;
};
std::vector<ExportedSymbol> exportedSymbols();  // those of the loaded modules
// The address of an exported symbol while its module is loaded, else nullptr (symbol_get).
const void *symbolAddress(const std::string &name);

// ---------------------------------------------------------------------------------------
// Character devices. A class device created with device_create() under a name ("smcbus0")
// appears here under that name; this is what devtmpfs would turn into /dev/<name>.
std::vector<std::string> deviceNames();

struct File;  // one open file description (struct file + the inode it was opened on)

// Opens /dev/<name>: finds the cdev for the device number, takes the owner module's
// reference, runs fops->open. flags are the open(2) flags (O_ACCMODE is kept in f_mode).
// Returns 0 and the file, or -errno (-ENODEV when no such device, the open's own error).
int openDevice(const std::string &name, int flags, File **file);

// The file operations of an open file; results are the kernel's (-errno on failure).
// Missing operations answer as the kernel's VFS does (-EINVAL for read/write, -ENOTTY for
// ioctl, llseek without an operation seeks as the kernel's default_llseek: the file size of
// a device node is 0). read/write on a file not opened for it give -EBADF.
long ioctl(File *file, unsigned int cmd, unsigned long arg);
long write(File *file, uintptr_t userBuffer, size_t count);   // advances the position
long read(File *file, uintptr_t userBuffer, size_t count);
long long llseek(File *file, long long offset, int whence);
long long position(const File *file);
// fsync(2)/fdatasync(2): fops->fsync, or -EINVAL without one, as the kernel's VFS answers.
int fsync(File *file, bool dataOnly);
// Runs fops->release, drops the module reference and frees the file. Returns release's result.
int release(File *file);

// ---------------------------------------------------------------------------------------
// The kernel log: every printk line as the module wrote it, level marker included
// ("<6> SMC_DRIVER: ..."), without the line end. A printk without a line end continues the
// current line the way the kernel buffers it: the next printk appends to it, unless that one
// starts with a level marker, which ends the open line first ("<c>" continues it anyway).
// The further lines of a multi-line printk are logged as written (no marker repeated).
// logLines() includes a line still open at its end; the listener only gets complete lines.
std::vector<std::string> logLines();
void clearLog();
// Called for each complete line as it is logged (boardsim writes the kernel log live).
void setLogListener(std::function<void(const std::string &line)> listener);

// The shared printk rate limit (printk_ratelimit): at most `burst` lines per `intervalMs`,
// the kernel's defaults 10 per 5000 ms, on the stand-in's clock (in whole jiffies: a new
// interval starts once more than `intervalMs` have passed since the first line of the last).
// As in the kernel, printk_ratelimited keeps a limit of its own per call site with the fixed
// defaults, and the first check after an interval with dropped lines logs
// "<4><function>: <n> callbacks suppressed".
void setRateLimit(int intervalMs, int burst);
void resetRateLimit();  // every limit starts afresh (the settings stay)
int suppressedLines();  // lines dropped by any rate limit since the last reset

// The stand-in's clock (nanoseconds, monotonic): advanced by the module's delays and
// settable by tests; jiffies derive from it (HZ = 100).
uint64_t now();
void advanceClock(uint64_t nanoseconds);

// ---------------------------------------------------------------------------------------
// Fault injection: every kernel call that can fail can be made to fail. `after` lets that
// many calls succeed first. The failure is the call's own kind: a null pointer (ioremap,
// request_mem_region), an ERR_PTR (class_create, device_create) or a negative result.
enum class Fault {
    RequestMemRegion, Ioremap, ClassCreate, AllocChrdevRegion, CdevAdd, DeviceCreate,
    CopyFromUser, CopyToUser, Kmalloc,
};
// The fault hits `times` calls in a row (a negative count: every call from then on). The
// error is ignored by the calls that fail without a code; copy_from_user/copy_to_user then
// copy nothing.
void injectFault(Fault fault, int error = -12 /* -ENOMEM */, int after = 0, int times = 1);
void clearFaults();

// ---------------------------------------------------------------------------------------
// What the kernel holds for the modules, one line each, by kind in the order below and
// within a kind in the order claimed:
//   "iomem 30000000-33ffffff smcbusiomem"   a claimed I/O memory region
//   "ioremap 30000000+4000000"              a mapping
//   "chrdev 254:0-0 smcbus"                 a device number region (first-last minor)
//   "cdev 254:0+1"                          an added character device (first, count)
//   "class SMC_DRIVER"                      a device class
//   "device smcbus0 254:0"                  a class device
//   "kmalloc 128"                           memory from kmalloc/kzalloc not yet freed
// A module that unloads (or fails to load) cleanly leaves nothing of its own here.
std::vector<std::string> kernelObjects();
// Told of every change as "add <object>" or "remove <object>", in order.
void setObjectListener(std::function<void(const std::string &event)> listener);

// Brings the stand-in back to a freshly booted kernel (no modules, devices, regions, log,
// faults, listeners, default rate limit, clock at 0, default platform and user memory);
// for tests that load modules many times in one process. Modules still loaded are dropped
// without running their exit; files still open are freed without their release.
void reset();

}  // namespace simk
