/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_DELAY_H
#define _SIMK_LINUX_DELAY_H

#include <simk/kapi.h>

/* Busy waits (udelay, ndelay, mdelay) and the sleeping msleep: all advance the stand-in's
 * clock and let the board see the time pass. */

static inline void ndelay(unsigned long ns)
{
	simk_delay_ns(ns, 0);
}

static inline void udelay(unsigned long us)
{
	simk_delay_ns((uint64_t)us * 1000u, 0);
}

static inline void mdelay(unsigned long ms)
{
	simk_delay_ns((uint64_t)ms * 1000000u, 0);
}

static inline void msleep(unsigned int ms)
{
	simk_delay_ns((uint64_t)ms * 1000000u, 1);
}

static inline void usleep_range(unsigned long min_us, unsigned long max_us)
{
	(void)max_us;
	simk_delay_ns((uint64_t)min_us * 1000u, 1);
}

#endif
