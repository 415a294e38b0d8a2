/*
 * The AT91 platform calls as the stand-in module at91sim offers them to modules
 * built for a kernel without AT91 support. Only the compat <mach/...> headers and
 * at91sim itself include this.
 */
#ifndef AT91SIM_H
#define AT91SIM_H

#include <linux/types.h>

/* Kernel pin numbering: 32 pins a port from PIN_BASE on, ports A to E. */
#define AT91SIM_PIN_BASE	32
#define AT91SIM_PINS_PER_PORT	32
#define AT91SIM_PORTS		5

/* Physical base of the system peripherals behind at91_sys_read/at91_sys_write. */
#define AT91SIM_BASE_SYS	0xffffe200u
#define AT91SIM_SMC_PHYS	0xffffe800u

/* The memory chip select 2 decodes on the board: the bus window of the drivers. */
#define AT91SIM_WINDOW_BOARD_PHYS	0x30000000u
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
