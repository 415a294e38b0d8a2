/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_JIFFIES_H
#define _SIMK_LINUX_JIFFIES_H

#include <simk/kapi.h>

#define HZ 100
#define jiffies (simk_jiffies())

/* The unsigned difference is read as signed, so the comparison still holds after the jiffies
   counter wraps. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

static inline unsigned long msecs_to_jiffies(unsigned int ms)
{
	/* Rounds up to whole 10 ms ticks: 15 ms gives (15 + 9) / 10 = 2 jiffies. */
	return (ms + (1000 / HZ) - 1) / (1000 / HZ);
}

static inline unsigned int jiffies_to_msecs(unsigned long j)
{
	return j * (1000 / HZ);
}

#endif
