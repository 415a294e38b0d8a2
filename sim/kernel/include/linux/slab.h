/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_SLAB_H
#define _SIMK_LINUX_SLAB_H

#include <linux/types.h>
#include <simk/kapi.h>

#define GFP_KERNEL ((gfp_t)0xd0)
#define GFP_ATOMIC ((gfp_t)0x20)

static inline void *kmalloc(size_t size, gfp_t flags)
{
	(void)flags;
	/* The gfp flags are dropped. The second argument asks simk_kmalloc for zeroed memory, and that
	   is the only difference from kzalloc. */
	return simk_kmalloc(size, 0);
}

static inline void *kzalloc(size_t size, gfp_t flags)
{
	(void)flags;
	return simk_kmalloc(size, 1);
}

static inline void kfree(const void *pointer)
{
	simk_kfree(pointer);
}

#endif
