/*
 * Reaches AT91 system registers by offset: each call adds AT91_BASE_SYS and makes a 32-bit
 * physical access on the board.
 */
#ifndef _SIMK_MACH_IO_H
#define _SIMK_MACH_IO_H

#include <mach/hardware.h>
#include <simk/kapi.h>

static inline unsigned int at91_sys_read(unsigned int reg_offset)
{
	/* The offset is widened before the add, so AT91_SMC gives 0xffffe200 + 0x600 = 0xffffe800. */
	return simk_sys_read32(AT91_BASE_SYS + (uint64_t)reg_offset);
}

static inline void at91_sys_write(unsigned int reg_offset, unsigned long value)
{
	simk_sys_write32(AT91_BASE_SYS + (uint64_t)reg_offset, (uint32_t)value);
}

#endif
