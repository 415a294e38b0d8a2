/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_UACCESS_H
#define _SIMK_LINUX_UACCESS_H

#include <linux/types.h>
#include <linux/errno.h>
#include <simk/kapi.h>

/* Both return the number of bytes NOT copied. copy_from_user zero-fills the part of the
 * destination it could not fill, so no stale kernel data survives a short copy. */
static inline unsigned long __must_check copy_from_user(void *to, const void __user *from,
							unsigned long n)
{
	return simk_copy_from_user(to, from, n);
}

static inline unsigned long __must_check copy_to_user(void __user *to, const void *from,
						      unsigned long n)
{
	return simk_copy_to_user(to, from, n);
}

/* 0 or -EFAULT; a failed get_user leaves x zero. The bytes land in a union so that a
 * pointer to const works too. */
#define get_user(x, ptr) \
	({ \
		union { \
			__typeof__(*(ptr)) value; \
			unsigned char bytes[sizeof(*(ptr))]; \
		} __gu_u; \
		int __gu_error = simk_copy_from_user(__gu_u.bytes, (ptr), sizeof(__gu_u.bytes)) ? -EFAULT : 0; \
		(x) = __gu_u.value; \
		__gu_error; \
	})

#define put_user(x, ptr) \
	({ \
		__typeof__(*(ptr)) __pu_value = (x); \
		simk_copy_to_user((ptr), &__pu_value, sizeof(__pu_value)) ? -EFAULT : 0; \
	})

#endif
