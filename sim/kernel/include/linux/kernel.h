/* SPDX-License-Identifier: MIT */
#ifndef __KERNEL__
#include_next <linux/kernel.h>
#else
#ifndef _SIMK_LINUX_KERNEL_H
#define _SIMK_LINUX_KERNEL_H

#include <stdarg.h>
#include <linux/types.h>
#include <linux/printk.h>

/* Steps back from a member's address by that member's offset. ptr must point into a real object of
   that type. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

/* Each argument may be evaluated twice, so an argument with side effects can run again. */
#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))

/* Does nothing here: no sleeping-context check takes place. */
#define might_sleep() do { } while (0)

__attribute__((format(printf, 3, 4))) int snprintf(char *buf, size_t size, const char *fmt, ...);
__attribute__((format(printf, 3, 0))) int vsnprintf(char *buf, size_t size, const char *fmt,
						      va_list args);
__attribute__((format(printf, 2, 3))) int sprintf(char *buf, const char *fmt, ...);

#endif
#endif /* __KERNEL__ */
