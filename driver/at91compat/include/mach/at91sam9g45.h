/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * <mach/at91sam9g45.h>: the AT91SAM9G45 memory map and pin layout as far as our
 * modules use them. The one set of these numbers for both kernel stand-ins: the
 * user-space kernel (sim/kernel) and the module at91sim in a real kernel (at91compat).
 */
#ifndef AT91_MACH_AT91SAM9G45_H
#define AT91_MACH_AT91SAM9G45_H

/*
 * The system peripherals sit in the top page of the address space; the kernel maps
 * them at a fixed address and at91_sys_read/at91_sys_write take offsets from their base.
 */
#define AT91_BASE_SYS		0xffffe200
#define AT91_SMC		(0xffffe800 - AT91_BASE_SYS)

/* Physical start of the external bus chip selects. */
#define AT91_CHIPSELECT_0	0x10000000
#define AT91_CHIPSELECT_1	0x20000000
#define AT91_CHIPSELECT_2	0x30000000
#define AT91_CHIPSELECT_3	0x40000000
#define AT91_CHIPSELECT_4	0x50000000
#define AT91_CHIPSELECT_5	0x60000000

/*
 * Kernel pin numbers: the PIO lines come after the 32 interrupt numbers of the AIC,
 * 32 lines a port, ports A to E.
 */
#define PIN_BASE		32
#define AT91_PINS_PER_BANK	32
#define MAX_GPIO_BANKS		5

#endif /* AT91_MACH_AT91SAM9G45_H */
