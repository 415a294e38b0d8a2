/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * <mach/hardware.h>: the AT91SAM9G45 memory map as far as our modules use it.
 *
 * The chip-select windows keep their board addresses. In the user-space kernel
 * the bus window lies there, and at91sim_bus_phys() moves nothing. In the qemu guest the
 * kernel is started with less memory (mem=) than the machine has, so the bus
 * window is real memory the kernel never uses, and the host sees it in the
 * file that backs the guest's memory. On an x86 guest that memory lies at the
 * board address itself, 0x30000000 up to 0x34000000. An ARM guest's memory
 * ends below it, so there at91sim is told where the window lies (its
 * window_phys parameter) and the claims and mappings a driver makes of the
 * board's window addresses are moved there below; a driver still names, and
 * reports, the board's addresses.
 */
#ifndef AT91_MACH_HARDWARE_H
#define AT91_MACH_HARDWARE_H

#include <linux/ioport.h>
#include <linux/io.h>
#include <mach/at91sam9g45.h>
#include <at91sim.h>
#include <mach/io.h>

/*
 * Each wrapper is defined while the kernel's name still means the kernel's call,
 * then takes over that name for the code that includes this header.
 */
static inline struct resource *at91sim_request_mem_region(resource_size_t start,
							   resource_size_t n, const char *name)
{
	return request_mem_region(at91sim_bus_phys(start), n, name);
}

static inline void at91sim_release_mem_region(resource_size_t start, resource_size_t n)
{
	release_mem_region(at91sim_bus_phys(start), n);
}

static inline void __iomem *at91sim_ioremap(resource_size_t phys, size_t size)
{
	return ioremap(at91sim_bus_phys(phys), size);
}

#undef request_mem_region
#define request_mem_region at91sim_request_mem_region
#undef release_mem_region
#define release_mem_region at91sim_release_mem_region
#undef ioremap
#define ioremap at91sim_ioremap

#endif /* AT91_MACH_HARDWARE_H */
