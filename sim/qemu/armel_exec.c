// SPDX-License-Identifier: MIT
/*
 * Starts an armel program under user-mode qemu with the board's CPU model and the armel
 * library root. The armel test run hands armel programs to it (as the binfmt_misc
 * interpreter, or as the prefix the tests put in front of them). Static, so that an
 * LD_PRELOAD meant for the armel program never meets a host loader on the way.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	static const char *const emulator[] = { QEMU_ARM, "-cpu", "arm926", "-L", ARMEL_SYSROOT };
	const int fixed = sizeof emulator / sizeof emulator[0];
	char **args = calloc((size_t)(argc + fixed), sizeof *args);
	int n;

	if (argc < 2 || !args) {
		fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
		return 127;
	}
	for (n = 0; n < fixed; n++)
		args[n] = (char *)emulator[n];
	for (int i = 1; i < argc; i++)
		args[n++] = argv[i];
	execv(QEMU_ARM, args);
	perror(QEMU_ARM);
	return 127;
}
