/* SPDX-License-Identifier: MIT */
#ifndef __KERNEL__
#include_next <linux/ioctl.h>
#else
#ifndef _SIMK_LINUX_IOCTL_H
#define _SIMK_LINUX_IOCTL_H
#include <asm/ioctl.h>
#endif
#endif /* __KERNEL__ */
