// SPDX-License-Identifier: GPL-2.0-only
/*
 * membridge: makes the FPGA on chip select 2 of the static memory bus reachable, to user
 * space through "/dev/smcbus0" and to other modules through the exported accessors.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <mach/gpio.h>

#include "smcif.h"
#include "smc_chardev.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("driver for the smc bus interface");

static smc_device_t smc_device_instance;

/* PB20 to PB23 are free for probing with a scope; the driver only parks them low. */
static void initTestPins(void)
{
	static const unsigned test_pins[] = {
		AT91_PIN_PB20, AT91_PIN_PB21, AT91_PIN_PB22, AT91_PIN_PB23,
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(test_pins); i++)
		at91_set_gpio_output(test_pins[i], 0);
}

uint32_t smcbusstart(void)
{
	return SMC_BUS_PHYS_BASE;
}
EXPORT_SYMBOL(smcbusstart);

void smcbuswr32(size_t offset, uint32_t data)
{
	smc_bus_write32(offset, data);
}
EXPORT_SYMBOL(smcbuswr32);

void smcbuswr16(size_t offset, uint16_t data)
{
	smc_bus_write16(offset, data);
}
EXPORT_SYMBOL(smcbuswr16);

uint32_t smcbusrd32(size_t offset)
{
	return smc_bus_read32(offset);
}
EXPORT_SYMBOL(smcbusrd32);

uint16_t smcbusrd16(size_t offset)
{
	return smc_bus_read16(offset);
}
EXPORT_SYMBOL(smcbusrd16);

static int __init smcdriver_init(void)
{
	int result;

	printk(KERN_INFO " SMC_DRIVER: *** smc driver - version 'Release 0.1 compiled at "
	       __DATE__ " time:" __TIME__ "' loaded ***\n");

	initTestPins();

	result = smc_initialize();
	if (result) {
		/* fixed text that operators' scripts match: keep the spelling */
		if (printk_ratelimit())
			printk(KERN_ERR " SMC_DRIVER: error initialzing smc bus interface\n");
		return result;
	}

	printk(KERN_INFO " SMC_DRIVER: Install Character Device\n");
	result = smc_chrdrv_create(&smc_device_instance);
	if (result) {
		if (printk_ratelimit())
			printk(KERN_ERR " SMC_DRIVER: error initialzing smc char device\n");
		smc_uninitialize();
		return result;
	}
	return 0;
}

static void __exit smcdriver_exit(void)
{
	smc_chrdrv_destroy(&smc_device_instance);
	smc_uninitialize();
	printk(KERN_INFO " SMC_DRIVER: *** smc driver - version 'Release 0.1 compiled at "
	       __DATE__ " Time:" __TIME__ "' unloaded ***\n");
}

module_init(smcdriver_init);
module_exit(smcdriver_exit);
