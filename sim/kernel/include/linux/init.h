/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_INIT_H
#define _SIMK_LINUX_INIT_H

#include <linux/compiler.h>

#define __init
#define __exit
#define __initdata
#define __exitdata

/* module_init and module_exit: see linux/module.h, they fill in the module record. */

#endif
