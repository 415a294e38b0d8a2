/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * <mach/io.h>: the system peripherals are reached through the kernel stand-in
 * (<at91sim.h>) instead of the fixed mapping.
 */
#ifndef AT91_MACH_IO_H
#define AT91_MACH_IO_H

#include <at91sim.h>

static inline unsigned int at91_sys_read(unsigned int reg_offset)
{
	return at91sim_sys_read(reg_offset);
}

static inline void at91_sys_write(unsigned int reg_offset, unsigned long value)
{
	at91sim_sys_write(reg_offset, value);
}

#endif /* AT91_MACH_IO_H */
