/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_ASM_ATOMIC_H
#define _SIMK_ASM_ATOMIC_H
#include <linux/atomic.h>
#endif
