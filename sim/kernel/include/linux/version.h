/* SPDX-License-Identifier: MIT */
#ifndef __KERNEL__
#include_next <linux/version.h>
#else
#ifndef _SIMK_LINUX_VERSION_H
#define _SIMK_LINUX_VERSION_H

/* The board runs Linux 3.0. */
#define LINUX_VERSION_CODE 196608
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))

#endif
#endif /* __KERNEL__ */
