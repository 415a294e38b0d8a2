/*
 * <mach/hardware.h> for kernels without AT91 support: the AT91SAM9G45 memory
 * map as far as our modules use it.
 *
 * The chip-select windows keep their board addresses. In the qemu guest the
 * kernel is started with less memory (mem=) than the machine has, so physical
 * 0x30000000 up to 0x34000000 is real memory the kernel never uses: a module
 * claims and maps chip select 2 there exactly as on the board, and the host
 * sees the window in the file that backs the guest's memory.
 */
#ifndef COMPAT_MACH_HARDWARE_H
#define COMPAT_MACH_HARDWARE_H

#include <at91sim.h>
#include <mach/io.h>

#define AT91_BASE_SYS		AT91SIM_BASE_SYS
#define AT91_SMC		(AT91SIM_SMC_PHYS - AT91_BASE_SYS)

#define AT91_CHIPSELECT_0	0x10000000
#define AT91_CHIPSELECT_1	0x20000000
#define AT91_CHIPSELECT_2	0x30000000
#define AT91_CHIPSELECT_3	0x40000000
#define AT91_CHIPSELECT_4	0x50000000
#define AT91_CHIPSELECT_5	0x60000000

#endif /* COMPAT_MACH_HARDWARE_H */
