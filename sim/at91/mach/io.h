/*
 * <mach/io.h> for kernels without AT91 support: the system peripherals are
 * reached through the stand-in module at91sim instead of the fixed mapping.
 */
#ifndef COMPAT_MACH_IO_H
#define COMPAT_MACH_IO_H

#include <at91sim.h>

static inline unsigned int at91_sys_read(unsigned int reg_offset)
{
	return at91sim_sys_read(reg_offset);
}

static inline void at91_sys_write(unsigned int reg_offset, unsigned long value)
{
	at91sim_sys_write(reg_offset, value);
}

#endif /* COMPAT_MACH_IO_H */
