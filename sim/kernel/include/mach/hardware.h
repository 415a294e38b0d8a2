#ifndef _SIMK_MACH_HARDWARE_H
#define _SIMK_MACH_HARDWARE_H

#include <mach/at91sam9g45.h>

#endif
