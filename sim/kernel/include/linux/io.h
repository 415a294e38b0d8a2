/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_IO_H
#define _SIMK_LINUX_IO_H

#include <linux/types.h>
#include <simk/kapi.h>

/* The cookie ioremap returns is never dereferenced: the accessors below hand it to the
 * stand-in, which turns it back into a physical address for the board. The bus is 16 bits
 * wide, so a 32-bit access is two cycles, low half first, as the SMC splits it. */

static inline void __iomem *ioremap(phys_addr_t phys, size_t size)
{
	return simk_ioremap(phys, size);
}

static inline void __iomem *ioremap_nocache(phys_addr_t phys, size_t size)
{
	return simk_ioremap(phys, size);
}

static inline void iounmap(volatile void __iomem *cookie)
{
	simk_iounmap(cookie);
}

static inline u16 __raw_readw(const volatile void __iomem *addr)
{
	return simk_ioread16(addr);
}

static inline void __raw_writew(u16 value, volatile void __iomem *addr)
{
	simk_iowrite16(value, addr);
}

static inline u32 __raw_readl(const volatile void __iomem *addr)
{
	return simk_ioread32(addr);
}

static inline void __raw_writel(u32 value, volatile void __iomem *addr)
{
	simk_iowrite32(value, addr);
}

#define readw(addr) __raw_readw(addr)
#define writew(value, addr) __raw_writew((value), (addr))
#define readl(addr) __raw_readl(addr)
#define writel(value, addr) __raw_writel((value), (addr))
#define ioread16(addr) __raw_readw(addr)
#define iowrite16(value, addr) __raw_writew((value), (addr))
#define ioread32(addr) __raw_readl(addr)
#define iowrite32(value, addr) __raw_writel((value), (addr))

#endif
