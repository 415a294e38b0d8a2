/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_ASM_IO_H
#define _SIMK_ASM_IO_H
#include <linux/io.h>
#endif
