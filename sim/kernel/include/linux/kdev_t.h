/* SPDX-License-Identifier: MIT */
#ifndef __KERNEL__
#include_next <linux/kdev_t.h>
#else
#ifndef _SIMK_LINUX_KDEV_T_H
#define _SIMK_LINUX_KDEV_T_H

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)

#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
/* The minor takes the low 20 bits, so MKDEV(254, 0) = 254 << 20 = 0x0FE00000. mi is not masked and
   must fit in 20 bits. */
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

#endif
#endif /* __KERNEL__ */
