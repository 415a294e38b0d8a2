/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_RATELIMIT_H
#define _SIMK_LINUX_RATELIMIT_H

#include <linux/types.h>
#include <simk/kapi.h>

/* The interval is in jiffies: 500 at HZ 100 is 5 seconds. */
#define DEFAULT_RATELIMIT_INTERVAL (5 * 100)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
	int interval; /* jiffies */
	int burst;
	struct simk_ratelimit_state simk;
};

/* Only interval and burst are named. The embedded simk state starts zeroed, as every omitted
   member of an initializer does. */
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = { .interval = (interval_init), .burst = (burst_init) }

/* __func__ names the function holding the check in any suppression notice. */
#define __ratelimit(state) simk_ratelimit(&(state)->simk, (state)->interval, (state)->burst, __func__)

#endif
