/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_IOPORT_H
#define _SIMK_LINUX_IOPORT_H

#include <linux/types.h>

struct resource {
	resource_size_t start;
	resource_size_t end; /* last address, inclusive */
	const char *name;
	unsigned long flags;
};

#define IORESOURCE_MEM 0x00000200

/* NULL when any part of the range already belongs to someone else. */
struct resource *request_mem_region(resource_size_t start, resource_size_t n, const char *name);
void release_mem_region(resource_size_t start, resource_size_t n);

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}

#endif
