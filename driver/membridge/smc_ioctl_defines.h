/* SPDX-License-Identifier: GPL-2.0-only WITH Linux-syscall-note */
/*
 * The contract between the bus driver and user space: one record and four
 * commands on /dev/smcbus0. Included by the kernel module and by libmembridge.
 */
#ifndef SMC_IOCTL_DEFINES_H
#define SMC_IOCTL_DEFINES_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/ioctl.h>
typedef u32 smc_u32_t;
#else
#include <stdint.h>
#include <sys/ioctl.h>
typedef uint32_t smc_u32_t;
#endif

/* 8 bytes, native byte order, no padding. */
typedef struct {
	smc_u32_t address; /* byte offset in the bus window */
	smc_u32_t value;   /* data written, or data read (16-bit reads zero-extended) */
} ioctl_smc_rdwr_t;

#define SMC_IOCTL_TYPE 'H'

#define IOCTL_SMC_RD16 _IOR(SMC_IOCTL_TYPE, 1, ioctl_smc_rdwr_t)
#define IOCTL_SMC_RD32 _IOR(SMC_IOCTL_TYPE, 2, ioctl_smc_rdwr_t)
#define IOCTL_SMC_WR16 _IOW(SMC_IOCTL_TYPE, 3, ioctl_smc_rdwr_t)
#define IOCTL_SMC_WR32 _IOW(SMC_IOCTL_TYPE, 4, ioctl_smc_rdwr_t)

#endif /* SMC_IOCTL_DEFINES_H */
