/* SPDX-License-Identifier: MIT */
/* Annotations the kernel's checkers read; the compiler ignores them. */
#ifndef _SIMK_LINUX_COMPILER_H
#define _SIMK_LINUX_COMPILER_H

#define __user
#define __iomem
#define __force
#define __must_check __attribute__((warn_unused_result))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#endif
