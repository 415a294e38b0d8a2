/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_BITOPS_H
#define _SIMK_LINUX_BITOPS_H

#define BITS_PER_LONG (8 * (int)sizeof(long))
/* 1UL keeps the shift in unsigned long, so bit numbers up to BITS_PER_LONG - 1 are valid. */
#define BIT(nr) (1UL << (nr))

static inline void set_bit(int nr, volatile unsigned long *addr)
{
	/* Bit nr lives in word nr / BITS_PER_LONG at position nr % BITS_PER_LONG; with a 64-bit long,
	   bit 70 is bit 6 of word 1. */
	__atomic_fetch_or(addr + nr / BITS_PER_LONG, BIT(nr % BITS_PER_LONG), __ATOMIC_SEQ_CST);
}

static inline void clear_bit(int nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(addr + nr / BITS_PER_LONG, ~BIT(nr % BITS_PER_LONG), __ATOMIC_SEQ_CST);
}

static inline int test_bit(int nr, const volatile unsigned long *addr)
{
	return (__atomic_load_n(addr + nr / BITS_PER_LONG, __ATOMIC_SEQ_CST) >> (nr % BITS_PER_LONG)) & 1;
}

static inline int test_and_set_bit(int nr, volatile unsigned long *addr)
{
	unsigned long mask = BIT(nr % BITS_PER_LONG);
	/* The fetch returns the word as it was before, so the result is the bit's old state: 0 means
	   this call set it. */
	return (__atomic_fetch_or(addr + nr / BITS_PER_LONG, mask, __ATOMIC_SEQ_CST) & mask) != 0;
}

static inline int test_and_clear_bit(int nr, volatile unsigned long *addr)
{
	unsigned long mask = BIT(nr % BITS_PER_LONG);
	return (__atomic_fetch_and(addr + nr / BITS_PER_LONG, ~mask, __ATOMIC_SEQ_CST) & mask) != 0;
}

#endif
