/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * <mach/at91sam9_smc.h>: the registers of one chip select of the static memory
 * controller, as offsets for at91_sys_read/at91_sys_write, and their fields.
 */
#ifndef AT91_MACH_AT91SAM9_SMC_H
#define AT91_MACH_AT91SAM9_SMC_H

#include <mach/hardware.h>

#define AT91_SMC_SETUP(n)	(AT91_SMC + 0x00 + (n) * 0x10)
#define AT91_SMC_PULSE(n)	(AT91_SMC + 0x04 + (n) * 0x10)
#define AT91_SMC_CYCLE(n)	(AT91_SMC + 0x08 + (n) * 0x10)
#define AT91_SMC_MODE(n)	(AT91_SMC + 0x0c + (n) * 0x10)

/* Each field is cut to its width, so a value too large cannot spill into its neighbour. */
#define AT91_SMC_NWESETUP_(x)		(((x) & 0x3f) << 0)
#define AT91_SMC_NCS_WRSETUP_(x)	(((x) & 0x3f) << 8)
#define AT91_SMC_NRDSETUP_(x)		(((x) & 0x3f) << 16)
#define AT91_SMC_NCS_RDSETUP_(x)	(((x) & 0x3f) << 24)

#define AT91_SMC_NWEPULSE_(x)		(((x) & 0x7f) << 0)
#define AT91_SMC_NCS_WRPULSE_(x)	(((x) & 0x7f) << 8)
#define AT91_SMC_NRDPULSE_(x)		(((x) & 0x7f) << 16)
#define AT91_SMC_NCS_RDPULSE_(x)	(((x) & 0x7f) << 24)

#define AT91_SMC_NWECYCLE_(x)		(((x) & 0x1ff) << 0)
#define AT91_SMC_NRDCYCLE_(x)		(((x) & 0x1ff) << 16)

/* MODE */
#define AT91_SMC_READMODE		(1 << 0)	/* read cycle controlled by NRD */
#define AT91_SMC_WRITEMODE		(1 << 1)	/* write cycle controlled by NWE */
#define AT91_SMC_EXNWMODE_DISABLE	(0 << 4)
#define AT91_SMC_EXNWMODE_FROZEN	(2 << 4)
#define AT91_SMC_EXNWMODE_READY		(3 << 4)
#define AT91_SMC_BAT_SELECT		(0 << 8)	/* byte access by byte select */
#define AT91_SMC_BAT_WRITE		(1 << 8)
#define AT91_SMC_DBW_8			(0 << 12)
#define AT91_SMC_DBW_16			(1 << 12)
#define AT91_SMC_DBW_32			(2 << 12)
#define AT91_SMC_TDF_(x)		(((x) & 0xf) << 16)
#define AT91_SMC_TDFMODE		(1 << 20)
#define AT91_SMC_PMEN			(1 << 24)

#endif /* AT91_MACH_AT91SAM9_SMC_H */
