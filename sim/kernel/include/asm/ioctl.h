/* SPDX-License-Identifier: MIT */
#ifndef __KERNEL__
#include_next <asm/ioctl.h>
#else
#ifndef _SIMK_ASM_IOCTL_H
#define _SIMK_ASM_IOCTL_H

/* The generic encoding: number 0-7, type 8-15, size 16-29, direction 30-31. */
#define _IOC_NRBITS 8
/* The widths add up to 32 bits: 8 + 8 + 14 + 2. */
#define _IOC_TYPEBITS 8
#define _IOC_SIZEBITS 14
#define _IOC_DIRBITS 2

#define _IOC_NRMASK ((1 << _IOC_NRBITS) - 1)
#define _IOC_TYPEMASK ((1 << _IOC_TYPEBITS) - 1)
#define _IOC_SIZEMASK ((1 << _IOC_SIZEBITS) - 1)
#define _IOC_DIRMASK ((1 << _IOC_DIRBITS) - 1)

#define _IOC_NRSHIFT 0
/* Each field starts where the previous one ends: type at bit 8, size at bit 16, direction at bit
   30. */
#define _IOC_TYPESHIFT (_IOC_NRSHIFT + _IOC_NRBITS)
#define _IOC_SIZESHIFT (_IOC_TYPESHIFT + _IOC_TYPEBITS)
#define _IOC_DIRSHIFT (_IOC_SIZESHIFT + _IOC_SIZEBITS)

#define _IOC_NONE 0U
#define _IOC_WRITE 1U
#define _IOC_READ 2U

/* The size is not masked, so one above 14 bits spills into the direction bits. Example: _IOR(0x42,
   3, int) with a 4-byte int gives 0x80000000 | 0x40000 | 0x4200 | 3 = 0x80044203. */
#define _IOC(dir, type, nr, size) \
	(((dir) << _IOC_DIRSHIFT) | ((type) << _IOC_TYPESHIFT) | \
	 ((nr) << _IOC_NRSHIFT) | ((size) << _IOC_SIZESHIFT))

#define _IO(type, nr) _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOR(type, nr, argtype) _IOC(_IOC_READ, (type), (nr), sizeof(argtype))
#define _IOW(type, nr, argtype) _IOC(_IOC_WRITE, (type), (nr), sizeof(argtype))
#define _IOWR(type, nr, argtype) _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), sizeof(argtype))

/* The decoders undo _IOC: _IOC_SIZE(0x80044203) is (0x80044203 >> 16) & 0x3fff = 4, and _IOC_DIR
   is 2 (read). */
#define _IOC_DIR(nr) (((nr) >> _IOC_DIRSHIFT) & _IOC_DIRMASK)
#define _IOC_TYPE(nr) (((nr) >> _IOC_TYPESHIFT) & _IOC_TYPEMASK)
#define _IOC_NR(nr) (((nr) >> _IOC_NRSHIFT) & _IOC_NRMASK)
#define _IOC_SIZE(nr) (((nr) >> _IOC_SIZESHIFT) & _IOC_SIZEMASK)

#endif
#endif /* __KERNEL__ */
