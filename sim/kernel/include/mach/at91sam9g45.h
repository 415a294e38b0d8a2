#ifndef _SIMK_MACH_AT91SAM9G45_H
#define _SIMK_MACH_AT91SAM9G45_H

/* The system peripherals sit in the top page of the address space; the kernel maps them at
 * a fixed address and at91_sys_read/at91_sys_write take offsets from their base. */
#define AT91_BASE_SYS 0xffffe200
#define AT91_SMC (0xffffe800 - AT91_BASE_SYS)

/* Physical start of the external bus chip selects. */
#define AT91_CHIPSELECT_0 0x10000000
#define AT91_CHIPSELECT_1 0x20000000
#define AT91_CHIPSELECT_2 0x30000000
#define AT91_CHIPSELECT_3 0x40000000
#define AT91_CHIPSELECT_4 0x50000000
#define AT91_CHIPSELECT_5 0x60000000

#endif
