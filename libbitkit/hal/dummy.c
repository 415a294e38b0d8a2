// SPDX-License-Identifier: MIT
/* The hardware abstraction library has no functions of its own yet; the bit
 * helpers live in bits.h. This keeps the shared object buildable and linkable. */
static void test(void) __attribute__((unused));

static void test(void)
{
}
