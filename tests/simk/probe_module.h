/* SPDX-License-Identifier: MIT */
/* The probe module's wrappers, callable from the C++ tests. */
#ifndef PROBE_MODULE_H
#define PROBE_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kept incomplete so C++ can take the module's address without kernel headers; the tests pass
   simk_module_probe to simk's module calls. */
struct module;
extern struct module simk_module_probe;

/* User addresses travel as uintptr_t and device numbers as uint32_t, so callers need neither
   __user nor dev_t. */
int probe_claim(uint64_t start, uint64_t length, const char *name);
void probe_release(uint64_t start, uint64_t length);
/* Both copies return the count of bytes not copied. */
unsigned long probe_copy_from_user(void *to, uintptr_t from, unsigned long n);
unsigned long probe_copy_to_user(uintptr_t to, const void *from, unsigned long n);
int probe_get_user(uintptr_t from, uint32_t *value);
int probe_put_user(uintptr_t to, uint32_t value);
void probe_printk(const char *text);
int probe_printk_ratelimit(void);
/* The returned cookie is what the accessors and probe_iounmap take, with offsets given in bytes
   from the mapped start. */
void *probe_ioremap(uint64_t phys, uint64_t size);
void probe_iounmap(void *cookie);
uint16_t probe_readw(void *cookie, size_t offset);
void probe_writel(void *cookie, size_t offset, uint32_t value);
uint32_t probe_readl(void *cookie, size_t offset);
/* Fills *first with the allocated number, with the major in the bits above the 20 minor bits. */
int probe_alloc_chrdev(uint32_t *first, const char *name);
int probe_register_chrdev(uint32_t first, unsigned count, const char *name);
void probe_unregister_chrdev(uint32_t first, unsigned count);
void probe_delays(unsigned long ns, unsigned long us, unsigned long ms, unsigned int sleep_ms);
void *probe_kmalloc(size_t size);
void probe_kfree(void *pointer);

#ifdef __cplusplus
}
#endif

#endif
