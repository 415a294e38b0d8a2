// SPDX-License-Identifier: GPL-2.0-only
/*
 * cfgbang: loads a bitstream into the FPGA by bit-banging its passive-serial
 * configuration port over five GPIO lines. See fpga_char_bus.h for the device.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/version.h>
#include <linux/string.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/err.h>
#include <mach/gpio.h>

#include "fpga_char_bus.h"

#define FPGA_DRIVER_VERSION "release 0.2 compiled at " __DATE__ ", " __TIME__

static struct class *fpga_class_create(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	return class_create(FPGA_DRIVER_NAME);
#else
	return class_create(THIS_MODULE, FPGA_DRIVER_NAME);
#endif
}

/*
 * The auxiliary lines to the FPGA are unused by the configuration but must not
 * float; nCONFIG is held high so the FPGA keeps whatever it runs until a user
 * opens the device.
 */
static void fpga_initPins(void)
{
	at91_set_gpio_input(AT91_PIN_PB24, 1);
	at91_set_gpio_input(AT91_PIN_PB25, 1);
	at91_set_gpio_input(AT91_PIN_PB26, 1);
	at91_set_gpio_input(AT91_PIN_PB27, 1);
	at91_set_gpio_output(FPGA_PIN_NCONFIG, 1);
}

static int __init fpga_driver_init(void)
{
	int err;

	printk("<6> FPGA_DRIVER: *** fpga driver - version '" FPGA_DRIVER_VERSION
	       "' loaded ***\n");

	memset(&fpga_device_instance, 0, sizeof(fpga_device_instance));
	atomic_set(&fpga_device_in_use, 0);

	printk("<6> FPGA_DRIVER: Initialize fpga device\n");

	fpga_device_instance.sysfs_class = fpga_class_create();
	if (IS_ERR(fpga_device_instance.sysfs_class)) {
		err = PTR_ERR(fpga_device_instance.sysfs_class);
		if (printk_ratelimit())
			printk("<3> FPGA_DRIVER: Error creating cfgbang class %d.\n", err);
		return err;
	}

	fpga_initPins();
	msleep(10);

	err = fpga_chrdrv_create(&fpga_device_instance);
	if (err) {
		/* fixed text that operators' scripts match: keep the spelling */
		if (printk_ratelimit())
			printk("<3> FPGA_DRIVER: error initialzing fpga char device\n");
		class_destroy(fpga_device_instance.sysfs_class);
		return err;
	}
	return 0;
}

static void __exit fpga_driver_exit(void)
{
	fpga_chrdrv_destroy(&fpga_device_instance);
	class_destroy(fpga_device_instance.sysfs_class);
	printk("<6> FPGA_DRIVER: *** fpga driver - version '" FPGA_DRIVER_VERSION
	       "' unloaded ***\n");
}

module_init(fpga_driver_init);
module_exit(fpga_driver_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("fpga bitbang firmware loader for altera and xilinx fpga");
