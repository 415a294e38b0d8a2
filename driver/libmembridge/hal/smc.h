/* SPDX-License-Identifier: MIT */
/*
 * Register access to the FPGA's bus window through /dev/smcbus0.
 *
 * Open once with smc_open(NULL); every access is one ioctl. A failed access prints
 * the function's error line on standard output and ends the process with status 1.
 */
#ifndef LIBMEMBRIDGE_SMC_H
#define LIBMEMBRIDGE_SMC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
	ERROR_NONE = 0,
	ERROR_OPENING_DEVICE = 1
} smc_driver_error_t;

smc_driver_error_t smc_open(const char *devname);
void smc_close(void);
int smc_isOpen(void);
void smc_assertIsOpen(void);

uint16_t smc_rd16(uint32_t _addr);
uint32_t smc_rd32(uint32_t _addr);
void smc_wr16(uint32_t _addr, uint16_t _value);
void smc_wr32(uint32_t _addr, uint32_t _value);

static inline uint16_t IORD_16DIRECT(uint32_t base, uint32_t offset)
{
	return smc_rd16(base + offset);
}

static inline void IOWR_16DIRECT(uint32_t base, uint32_t offset, uint16_t value)
{
	smc_wr16(base + offset, value);
}

#ifdef __cplusplus
}
#endif

#endif /* LIBMEMBRIDGE_SMC_H */
