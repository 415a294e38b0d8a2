/* SPDX-License-Identifier: MIT */
#ifndef __KERNEL__
#include_next <linux/module.h>
#else
#ifndef _SIMK_LINUX_MODULE_H
#define _SIMK_LINUX_MODULE_H

#include <linux/types.h>
#include <linux/init.h>
#include <linux/export.h>
#include <linux/kernel.h>

struct module {
	const char *name;
	int (*init)(void);
	void (*exit)(void);
	const char *license;
	const char *description;
	const char *author;
};

/* Each of these macros sets one field of the module record before main runs; the record
 * itself is the tentative definition each of them ends with. */
#define SIMK_MODULE_FIELD(field, value) \
	static void __attribute__((constructor)) SIMK_CONCAT(simk_module_field_, __LINE__)(void) \
	{ \
		SIMK_THIS_MODULE_RECORD.name = KBUILD_MODNAME; \
		SIMK_THIS_MODULE_RECORD.field = (value); \
	} \
	struct module SIMK_THIS_MODULE_RECORD

#define module_init(fn) SIMK_MODULE_FIELD(init, fn)
#define module_exit(fn) SIMK_MODULE_FIELD(exit, fn)
#define MODULE_LICENSE(text) SIMK_MODULE_FIELD(license, text)
#define MODULE_DESCRIPTION(text) SIMK_MODULE_FIELD(description, text)
#define MODULE_AUTHOR(text) SIMK_MODULE_FIELD(author, text)

static inline bool try_module_get(struct module *owner)
{
	return simk_module_get(owner);
}

static inline void module_put(struct module *owner)
{
	simk_module_put(owner);
}

#endif
#endif /* __KERNEL__ */
