/* SPDX-License-Identifier: MIT */
#ifndef __KERNEL__
#include_next <linux/string.h>
#else
#ifndef _SIMK_LINUX_STRING_H
#define _SIMK_LINUX_STRING_H

#include <linux/types.h>

/* These are only declarations with the C library's signatures. Outside __KERNEL__, the system
   <linux/string.h> comes in through include_next instead. */
void *memset(void *s, int c, size_t n);
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t n);

#endif
#endif /* __KERNEL__ */
