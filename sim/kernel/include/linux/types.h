/* SPDX-License-Identifier: MIT */
#ifndef __KERNEL__
#include_next <linux/types.h>
#else
#ifndef _SIMK_LINUX_TYPES_H
#define _SIMK_LINUX_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <linux/compiler.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s32 __s32;

/* dev_t is 32 bits, matching the uint32_t device numbers that kapi.h passes across the C boundary. */
typedef u32 dev_t;
typedef long long loff_t;
/* ssize_t takes the compiler's signed pointer-difference type, so read and write results can carry
   -errno. */
typedef __PTRDIFF_TYPE__ ssize_t;
typedef unsigned int fmode_t;
typedef unsigned int gfp_t;
typedef u64 phys_addr_t;
/* Resource bounds are 64 bits like physical addresses, so a resource's end is kept at full width. */
typedef phys_addr_t resource_size_t;
typedef long long ktime_t;

#endif
#endif /* __KERNEL__ */
