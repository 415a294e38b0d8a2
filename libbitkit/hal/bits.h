/* SPDX-License-Identifier: MIT */
/*
 * 16-bit bit helpers. Defined here with internal linkage: every user compiles its
 * own copy and nothing crosses the library boundary. An index of 16 or more names
 * no bit: such an index selects nothing, sets nothing and clears nothing.
 */
#ifndef BITKIT_BITS_H
#define BITKIT_BITS_H

#include <stdint.h>

static inline uint16_t bitValue16(uint16_t index)
{
	/* The shift is done in 32 bits, so indices 16..31 fall off the 16-bit cut;
	 * larger ones would be undefined behaviour and are handled explicitly. */
	return index < 16 ? (uint16_t)(1u << index) : 0;
}

static inline uint16_t setBit16(uint16_t value, uint16_t index)
{
	return (uint16_t)(value | bitValue16(index));
}

static inline uint16_t clrBit16(uint16_t value, uint16_t index)
{
	return (uint16_t)(value & (uint16_t)~bitValue16(index));
}

static inline uint16_t changeBitVal16(uint16_t value, uint16_t index,
				      int true_means_set__false_means_clear)
{
	return true_means_set__false_means_clear ? setBit16(value, index)
						 : clrBit16(value, index);
}

static inline int testBitVal16(uint16_t value, uint16_t index)
{
	return index < 16 ? (value >> index) & 1 : 0;
}

#endif /* BITKIT_BITS_H */
