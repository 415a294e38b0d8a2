// SPDX-License-Identifier: MIT
/*
 * Drives the bus library one step per argument, so a test can watch the library's
 * messages, exit status and bus cycles from outside the process:
 *   open | open:PATH | close | closestdin | assert
 *   rd16:ADDR | rd32:ADDR | wr16:ADDR=VALUE | wr32:ADDR=VALUE
 *   iord:BASE+OFFSET | iowr:BASE+OFFSET=VALUE          (numbers in C notation)
 * Each step that returns prints one line on standard output.
 */
#include <smc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned long number(const char **text)
{
	char *end;
	unsigned long n = strtoul(*text, &end, 0);

	*text = end + (*end != '\0');
	return n;
}

static void step(const char *arg)
{
	const char *p = strchr(arg, ':') ? strchr(arg, ':') + 1 : "";

	if (strcmp(arg, "open") == 0 || strncmp(arg, "open:", 5) == 0) {
		smc_driver_error_t result = smc_open(arg[4] == ':' ? p : NULL);
		printf("open=%d isOpen=%d\n", (int)result, smc_isOpen());
	} else if (strcmp(arg, "close") == 0) {
		smc_close();
		printf("close isOpen=%d\n", smc_isOpen());
	} else if (strcmp(arg, "closestdin") == 0) {
		close(0);
	} else if (strcmp(arg, "assert") == 0) {
		smc_assertIsOpen();
		printf("assert passed\n");
	} else if (strncmp(arg, "rd16:", 5) == 0) {
		unsigned long addr = number(&p);
		printf("rd16 0x%lx = 0x%x\n", addr, smc_rd16((uint32_t)addr));
	} else if (strncmp(arg, "rd32:", 5) == 0) {
		unsigned long addr = number(&p);
		printf("rd32 0x%lx = 0x%x\n", addr, smc_rd32((uint32_t)addr));
	} else if (strncmp(arg, "wr16:", 5) == 0) {
		unsigned long addr = number(&p);
		smc_wr16((uint32_t)addr, (uint16_t)number(&p));
		printf("wr16 done\n");
	} else if (strncmp(arg, "wr32:", 5) == 0) {
		unsigned long addr = number(&p);
		smc_wr32((uint32_t)addr, (uint32_t)number(&p));
		printf("wr32 done\n");
	} else if (strncmp(arg, "iord:", 5) == 0) {
		unsigned long base = number(&p);
		unsigned long offset = number(&p);
		printf("iord = 0x%x\n", IORD_16DIRECT((uint32_t)base, (uint32_t)offset));
	} else if (strncmp(arg, "iowr:", 5) == 0) {
		unsigned long base = number(&p);
		unsigned long offset = number(&p);
		IOWR_16DIRECT((uint32_t)base, (uint32_t)offset, (uint16_t)number(&p));
		printf("iowr done\n");
	} else {
		fprintf(stderr, "bus_probe: unknown step '%s'\n", arg);
		exit(64);
	}
	fflush(stdout);
}

int main(int argc, char *argv[])
{
	for (int i = 1; i < argc; ++i)
		step(argv[i]);
	return 0;
}
