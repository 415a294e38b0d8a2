/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The static memory bus: chip select 2 of the SMC, where the FPGA sits as a 64 MiB window
 * with a 16-bit data bus. Setting it up claims and maps the window, hands the address
 * lines to the SMC and programs the chip select's timing; the accessors below are the only
 * way the driver touches the window.
 */
#ifndef SMCIF_H
#define SMCIF_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/ioport.h>
#include <linux/io.h>
#include <linux/version.h>
#include <mach/hardware.h>
#include <mach/io.h>
#include <mach/gpio.h>
#include <mach/at91sam9_smc.h>

#define SMC_BUS_PHYS_BASE 0x30000000
#define SMC_BUS_SIZE 0x4000000
#define SMC_BUS_CHIPSELECT 2
#define SMC_BUS_IOMEM_NAME "smcbusiomem"

/* Chip select timing, in master clock cycles. */
struct smc_config {
	u8 ncs_read_setup;
	u8 nrd_setup;
	u8 ncs_write_setup;
	u8 nwe_setup;

	u8 ncs_read_pulse;
	u8 nrd_pulse;
	u8 ncs_write_pulse;
	u8 nwe_pulse;

	u16 read_cycle;
	u16 write_cycle;

	u32 mode;
	u8 tdf_cycles:4;
};

static const struct smc_config smc_fpga_config = {
	.ncs_read_setup = 2,
	.nrd_setup = 2,
	.ncs_write_setup = 1,
	.nwe_setup = 2,

	.ncs_read_pulse = 8,
	.nrd_pulse = 8,
	.ncs_write_pulse = 6,
	.nwe_pulse = 5,

	.read_cycle = 10,
	.write_cycle = 9,

	/* NRD and NWE control the cycles, NWAIT in ready mode, byte select access, 16-bit bus */
	.mode = AT91_SMC_READMODE | AT91_SMC_WRITEMODE | AT91_SMC_EXNWMODE_READY |
		AT91_SMC_DBW_16,
	.tdf_cycles = 0,
};

/* NCS2 first, then the address lines A19 to A25 that a 64 MiB window needs. */
static const unsigned smc_bus_pins[] = {
	AT91_PIN_PC13,
	AT91_PIN_PC2, AT91_PIN_PC3, AT91_PIN_PC4, AT91_PIN_PC5, AT91_PIN_PC6, AT91_PIN_PC7,
	AT91_PIN_PC12,
};

static void __iomem *smc_bus_virt_base_address;
static struct resource *smc_bus_iomemregion;

/* The functions other modules call; they check nothing, the caller keeps inside the window. */
uint32_t smcbusstart(void);
void smcbuswr32(size_t offset, uint32_t data);
void smcbuswr16(size_t offset, uint16_t data);
uint32_t smcbusrd32(size_t offset);
uint16_t smcbusrd16(size_t offset);

static inline u16 smc_bus_read16(size_t offset)
{
	return ioread16((u8 __iomem *)smc_bus_virt_base_address + offset);
}

static inline void smc_bus_write16(size_t offset, u16 data)
{
	iowrite16(data, (u8 __iomem *)smc_bus_virt_base_address + offset);
}

/* Two bus cycles, low half first: the FPGA latches 32-bit registers on the high half. */
static inline u32 smc_bus_read32(size_t offset)
{
	u32 low = smc_bus_read16(offset);
	u32 high = smc_bus_read16(offset + 2);

	return low | (high << 16);
}

static inline void smc_bus_write32(size_t offset, u32 data)
{
	smc_bus_write16(offset, (u16)(data & 0xffff));
	smc_bus_write16(offset + 2, (u16)(data >> 16));
}

static void smc_setup_timings(unsigned int cs, const struct smc_config *config)
{
	at91_sys_write(AT91_SMC_SETUP(cs),
		       AT91_SMC_NWESETUP_(config->nwe_setup) |
		       AT91_SMC_NCS_WRSETUP_(config->ncs_write_setup) |
		       AT91_SMC_NRDSETUP_(config->nrd_setup) |
		       AT91_SMC_NCS_RDSETUP_(config->ncs_read_setup));
	at91_sys_write(AT91_SMC_PULSE(cs),
		       AT91_SMC_NWEPULSE_(config->nwe_pulse) |
		       AT91_SMC_NCS_WRPULSE_(config->ncs_write_pulse) |
		       AT91_SMC_NRDPULSE_(config->nrd_pulse) |
		       AT91_SMC_NCS_RDPULSE_(config->ncs_read_pulse));
	at91_sys_write(AT91_SMC_CYCLE(cs),
		       AT91_SMC_NWECYCLE_(config->write_cycle) |
		       AT91_SMC_NRDCYCLE_(config->read_cycle));
	at91_sys_write(AT91_SMC_MODE(cs), config->mode | AT91_SMC_TDF_(config->tdf_cycles));
}

/* Safe in any partial state: each half is undone only when it was done. */
static void smc_uninitialize(void)
{
	if (smc_bus_virt_base_address) {
		iounmap(smc_bus_virt_base_address);
		smc_bus_virt_base_address = NULL;
	}
	if (smc_bus_iomemregion) {
		smc_bus_iomemregion = NULL;
		release_mem_region(SMC_BUS_PHYS_BASE, SMC_BUS_SIZE);
	}
}

static int smc_initialize(void)
{
	const struct smc_config *config = &smc_fpga_config;
	unsigned int i;

	smc_bus_iomemregion = request_mem_region(SMC_BUS_PHYS_BASE, SMC_BUS_SIZE,
						 SMC_BUS_IOMEM_NAME);
	if (!smc_bus_iomemregion) {
		if (printk_ratelimit())
			printk(KERN_ERR " SMC_DRIVER: could not request io-mem region for smc bus\n.");
		return -EBUSY;
	}

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
	smc_bus_virt_base_address = ioremap_nocache(SMC_BUS_PHYS_BASE, SMC_BUS_SIZE);
#else
	smc_bus_virt_base_address = ioremap(SMC_BUS_PHYS_BASE, SMC_BUS_SIZE);
#endif
	if (!smc_bus_virt_base_address) {
		if (printk_ratelimit())
			printk(KERN_ERR " SMC_DRIVER: could not remap io-mem region for smc bus\n.");
		smc_uninitialize();
		return -ENOMEM;
	}

	for (i = 0; i < ARRAY_SIZE(smc_bus_pins); i++)
		at91_set_A_periph(smc_bus_pins[i], 1);

	smc_setup_timings(SMC_BUS_CHIPSELECT, config);

	printk(KERN_INFO " SMC_DRIVER: SMC Bus Timing: chipselect=%u tdf_cycles=%u mode=0x%x\n"
	       "    read: cycle=%u setup=%u pulse=%u cs_setup=%u sc_pulse=%u\n"
	       "   write: cycle=%u setup=%u pulse=%u cs_setup=%u sc_pulse=%u\n",
	       SMC_BUS_CHIPSELECT, config->tdf_cycles, config->mode,
	       config->read_cycle, config->nrd_setup, config->nrd_pulse,
	       config->ncs_read_setup, config->ncs_read_pulse,
	       config->write_cycle, config->nwe_setup, config->nwe_pulse,
	       config->ncs_write_setup, config->ncs_write_pulse);
	return 0;
}

#endif /* SMCIF_H */
