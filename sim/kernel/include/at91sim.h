/* SPDX-License-Identifier: MIT */
/*
 * The AT91 platform calls behind the <mach/...> headers (driver/at91compat/include),
 * carried by the user-space kernel: the names the stand-in module at91sim gives them in
 * a real kernel (driver/at91compat/at91sim.h), so that one set of <mach/...> headers
 * serves both.
 * The bus window lies at its board address here: nothing is moved.
 */
#ifndef _SIMK_AT91SIM_H
#define _SIMK_AT91SIM_H

#include <linux/types.h>
#include <mach/at91sam9g45.h>
#include <simk/kapi.h>

/* Results as the platform's calls: 0, or -EINVAL for a pin that is not a PIO line. */
static inline int at91sim_set_periph(unsigned int pin, int periph, int use_pullup)
{
	return simk_pin_set_periph(pin, periph, use_pullup);
}

static inline int at91sim_set_gpio_input(unsigned int pin, int use_pullup)
{
	return simk_pin_set_gpio_input(pin, use_pullup);
}

static inline int at91sim_set_gpio_output(unsigned int pin, int value)
{
	return simk_pin_set_gpio_output(pin, value);
}

static inline int at91sim_set_gpio_value(unsigned int pin, int value)
{
	return simk_pin_set_value(pin, value);
}

static inline int at91sim_get_gpio_value(unsigned int pin)
{
	return simk_pin_get_value(pin);
}

static inline unsigned int at91sim_sys_read(unsigned int reg_offset)
{
	return simk_sys_read32(AT91_BASE_SYS + (uint64_t)reg_offset);
}

static inline void at91sim_sys_write(unsigned int reg_offset, unsigned int value)
{
	simk_sys_write32(AT91_BASE_SYS + (uint64_t)reg_offset, value);
}

static inline resource_size_t at91sim_bus_phys(resource_size_t board_phys)
{
	return board_phys;
}

#endif
