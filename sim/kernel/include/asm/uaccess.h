/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_ASM_UACCESS_H
#define _SIMK_ASM_UACCESS_H
#include <linux/uaccess.h>
#endif
