// SPDX-License-Identifier: MIT
/*
 * libmembridge: one process-wide bus device, one ioctl per register access.
 */
#include "smc.h"
#include "smc_ioctl_defines.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define SMC_MAGIC 0xaa55a5feu
#define SMC_DEFAULT_DEVICE "/dev/smcbus0"

typedef struct {
	uint32_t magic;
	int bus_handle;
} smcbus_driver_t;

static smcbus_driver_t driver_instance;

static int smc_isValid(void)
{
	return driver_instance.magic == SMC_MAGIC;
}

int smc_isOpen(void)
{
	/*
	 * Descriptor 0 is as good as any: with standard input closed the device lands
	 * there, and refusing it would leave the descriptor open while every caller that
	 * carries on after the open message goes on to use it anyway.
	 */
	return smc_isValid() && driver_instance.bus_handle >= 0;
}

void smc_close(void)
{
	if (!smc_isOpen())
		return;
	close(driver_instance.bus_handle);
	driver_instance.bus_handle = -1;
}

smc_driver_error_t smc_open(const char *devname)
{
	if (smc_isOpen())
		smc_close();

	memset(&driver_instance, 0, sizeof(driver_instance));
	driver_instance.magic = SMC_MAGIC;

	if (devname == NULL)
		devname = SMC_DEFAULT_DEVICE;

	driver_instance.bus_handle = open(devname, O_RDWR);
	if (driver_instance.bus_handle >= 0)
		return ERROR_NONE;

	fprintf(stderr, "Error opening device '%s'. Please check, if smc device driver is loaded.\n",
		devname);
	return ERROR_OPENING_DEVICE;
}

static void smc_fail(const char *function)
{
	printf("### ERROR ### %s error! Internal program error!\n", function);
	fflush(stdout);
	exit(1);
}

void smc_assertIsOpen(void)
{
	if (smc_isOpen())
		return;
	printf("### ERROR ### smc bus device not open! Internal program error!\n");
	fflush(stdout);
	exit(1);
}

static uint32_t smc_transfer(unsigned long command, uint32_t addr, uint32_t value,
			     const char *function)
{
	ioctl_smc_rdwr_t record = { .address = addr, .value = value };

	if (ioctl(driver_instance.bus_handle, command, &record) != 0)
		smc_fail(function);
	return record.value;
}

uint16_t smc_rd16(uint32_t _addr)
{
	return (uint16_t)smc_transfer(IOCTL_SMC_RD16, _addr, 0, "smc_rd16");
}

uint32_t smc_rd32(uint32_t _addr)
{
	return smc_transfer(IOCTL_SMC_RD32, _addr, 0, "smc_rd32");
}

void smc_wr16(uint32_t _addr, uint16_t _value)
{
	smc_transfer(IOCTL_SMC_WR16, _addr, _value, "smc_wr16");
}

void smc_wr32(uint32_t _addr, uint32_t _value)
{
	smc_transfer(IOCTL_SMC_WR32, _addr, _value, "smc_wr32");
}
