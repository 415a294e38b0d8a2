/* SPDX-License-Identifier: MIT */
/*
 * What lies behind the kernel-API headers of the stand-in (linux/..., asm/..., mach/...).
 * Module code never names these directly: it calls the kernel API, whose inline wrappers
 * and macros land here. The C++ side of the stand-in implements the simk_* calls; the
 * simk_kapi_* calls are the C side (kapi.c), the only code besides the modules that knows
 * the layout of the kernel's structures.
 *
 * Only plain C types cross this boundary, so that the C++ side never has to see the kernel
 * headers (whose types, such as dev_t, differ from the C library's).
 */
#ifndef SIMK_KAPI_H
#define SIMK_KAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct module;
struct cdev;
struct file;

/* The calls that can be made to fail (same order as simk::Fault). */
enum simk_fault {
	SIMK_FAULT_REQUEST_MEM_REGION,
	SIMK_FAULT_IOREMAP,
	SIMK_FAULT_CLASS_CREATE,
	SIMK_FAULT_ALLOC_CHRDEV_REGION,
	SIMK_FAULT_CDEV_ADD,
	SIMK_FAULT_DEVICE_CREATE,
	SIMK_FAULT_COPY_FROM_USER,
	SIMK_FAULT_COPY_TO_USER,
	SIMK_FAULT_KMALLOC,
};
/* 0 when the call goes ahead, otherwise the (negative) error it fails with. */
int simk_fault_due(enum simk_fault fault);

/* ---- log, rate limit, time ---- */
void simk_log_text(const char *text);

struct simk_ratelimit_state {
	uint64_t begin;      /* jiffies at the start of the current interval */
	int printed;
	int missed;
	unsigned generation; /* a state from before the last reset starts afresh */
};
int simk_ratelimit(struct simk_ratelimit_state *state, int interval_jiffies, int burst,
		   const char *func);
int simk_printk_ratelimit(const char *func);

uint64_t simk_clock_ns(void);
unsigned long simk_jiffies(void);
void simk_delay_ns(uint64_t nanoseconds, int sleeping);

/* ---- memory ---- */
void *simk_kmalloc(size_t size, int zeroed);
void simk_kfree(const void *pointer);
/* Untracked storage for the stand-in's own objects (classes, devices, files). */
void *simk_object_alloc(size_t size);
void simk_object_free(void *pointer);
unsigned long simk_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long simk_copy_to_user(void *to, const void *from, unsigned long n);

/* ---- I/O memory ---- */
int simk_claim_iomem(uint64_t start, uint64_t length, const char *name, void *resource);
void *simk_release_iomem(uint64_t start, uint64_t length);
void *simk_ioremap(uint64_t phys, uint64_t size);
void simk_iounmap(const volatile void *cookie);
uint16_t simk_ioread16(const volatile void *address);
void simk_iowrite16(uint16_t value, volatile void *address);
uint32_t simk_ioread32(const volatile void *address);
void simk_iowrite32(uint32_t value, volatile void *address);

/* ---- the board ---- */
uint32_t simk_sys_read32(uint64_t phys);
void simk_sys_write32(uint64_t phys, uint32_t value);
int simk_pin_set_periph(unsigned pin, int periph, int pullup);
int simk_pin_set_gpio_output(unsigned pin, int value);
int simk_pin_set_gpio_input(unsigned pin, int pullup);
int simk_pin_set_value(unsigned pin, int value);
int simk_pin_get_value(unsigned pin);

/* ---- device numbers, classes, devices, character devices ---- */
int simk_alloc_chrdev(uint32_t *first, unsigned baseminor, unsigned count, const char *name);
int simk_register_chrdev(uint32_t first, unsigned count, const char *name);
void simk_unregister_chrdev(uint32_t first, unsigned count);
int simk_add_class(const void *cls, const char *name);
void simk_remove_class(const void *cls);
int simk_add_device(void *device, const void *cls, uint32_t devt, const char *name);
void *simk_remove_device(const void *cls, uint32_t devt);
int simk_add_cdev(struct cdev *cdev, uint32_t first, unsigned count);
void simk_remove_cdev(struct cdev *cdev);

/* ---- modules ---- */
int simk_module_get(struct module *owner);
void simk_module_put(struct module *owner);
void simk_export_symbol(const char *name, const void *address, int gpl_only,
			struct module *owner);

/* ---- the C side (kapi.c), called by the C++ side ---- */
int simk_kapi_module_init(struct module *m);
int simk_kapi_module_has_exit(const struct module *m);
void simk_kapi_module_exit(struct module *m);
const char *simk_kapi_module_info(const struct module *m, const char *tag);
struct module *simk_kapi_cdev_owner(const struct cdev *cdev);
int simk_kapi_open(struct cdev *cdev, uint32_t devt, int flags, struct file **file);
long simk_kapi_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long simk_kapi_write(struct file *file, uintptr_t buffer, size_t count);
long simk_kapi_read(struct file *file, uintptr_t buffer, size_t count);
long long simk_kapi_llseek(struct file *file, long long offset, int whence);
long long simk_kapi_position(const struct file *file);
int simk_kapi_fsync(struct file *file, int datasync);
int simk_kapi_release(struct file *file);
/* Frees an open file without its release (a reset of the whole stand-in). */
void simk_kapi_discard_file(struct file *file);

#ifdef __cplusplus
}
#endif

#endif /* SIMK_KAPI_H */
