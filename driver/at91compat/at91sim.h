/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The AT91 platform calls as the stand-in module at91sim offers them to modules
 * built for a kernel without AT91 support. Only the <mach/...> headers (include/)
 * and at91sim itself include this.
 */
#ifndef AT91SIM_H
#define AT91SIM_H

#include <linux/types.h>
#include <mach/at91sam9g45.h>

/* The memory chip select 2 decodes on the board: the bus window of the drivers. */
#define AT91SIM_WINDOW_BOARD_PHYS	AT91_CHIPSELECT_2
#define AT91SIM_WINDOW_SIZE		0x4000000u

int at91sim_set_periph(unsigned int pin, int periph, int use_pullup);
int at91sim_set_gpio_input(unsigned int pin, int use_pullup);
int at91sim_set_gpio_output(unsigned int pin, int value);
int at91sim_set_gpio_value(unsigned int pin, int value);
int at91sim_get_gpio_value(unsigned int pin);
unsigned int at91sim_sys_read(unsigned int reg_offset);
void at91sim_sys_write(unsigned int reg_offset, unsigned int value);
resource_size_t at91sim_bus_phys(resource_size_t board_phys);

#endif /* AT91SIM_H */
