/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: the kernel's general helpers.
 */
#ifndef _KSTANDIN_LINUX_KERNEL_H
#define _KSTANDIN_LINUX_KERNEL_H

#include <linux/compiler.h>
#include <linux/linkage.h>
#include <linux/stringify.h>
#include <linux/types.h>
#include <linux/printk.h>

#ifdef __KERNEL__
#define USHRT_MAX	((u16)(~0U))
/* The cast leaves 0xffff in USHRT_MAX; shifted right once, that is 32767. */
#define SHRT_MAX	((s16)(USHRT_MAX >> 1))
#define SHRT_MIN	((s16)(-SHRT_MAX - 1))
#define INT_MAX		((int)(~0U >> 1))
#define INT_MIN		(-INT_MAX - 1)
#define UINT_MAX	(~0U)
#define LONG_MAX	((long)(~0UL >> 1))
#define LONG_MIN	(-LONG_MAX - 1)
#define ULONG_MAX	(~0UL)
#endif

#ifndef __cplusplus
/* 0 when e is false; does not compile when e is true. */
#define BUILD_BUG_ON_ZERO(e)	(sizeof(struct { int:-!!(e); }))
/* A true condition makes the array size 1 - 2 = -1, which does not compile; a false one gives
   char[1] and no run-time code. */
#define BUILD_BUG_ON(condition)	((void)sizeof(char[1 - 2 * !!(condition)]))
/* Zero for an array, a compilation error for a pointer. */
#define __must_be_array(a) \
	BUILD_BUG_ON_ZERO(__builtin_types_compatible_p(__typeof__(a), \
						       __typeof__(&a[0])))
/* The added term is zero for a real array; a pointer stops the build. */
#define ARRAY_SIZE(arr)	(sizeof(arr) / sizeof((arr)[0]) + __must_be_array(arr))

/* Type-checking min and max, as the kernel has them. */
#define min(x, y) ({				\
	__typeof__(x) _min1 = (x);		\
	__typeof__(y) _min2 = (y);		\
	(void) (&_min1 == &_min2);		\
	_min1 < _min2 ? _min1 : _min2; })
#define max(x, y) ({				\
	__typeof__(x) _max1 = (x);		\
	__typeof__(y) _max2 = (y);		\
	(void) (&_max1 == &_max2);		\
	_max1 > _max2 ? _max1 : _max2; })
/* Both values are converted to type before comparing: min_t(unsigned int, -1, 5) is 5, since -1
   becomes the largest unsigned value. */
#define min_t(type, x, y) ({			\
	type __min1 = (x);			\
	type __min2 = (y);			\
	__min1 < __min2 ? __min1 : __min2; })
#define max_t(type, x, y) ({			\
	type __max1 = (x);			\
	type __max2 = (y);			\
	__max1 > __max2 ? __max1 : __max2; })
/* The lower bound is applied first, so max wins if the bounds cross: value 5 with min 10 and max 3
   gives 3. */
#define clamp_t(type, val, min, max) ({		\
	type __val = (val);			\
	type __min = (min);			\
	type __max = (max);			\
	__val = __val < __min ? __min : __val;	\
	__val > __max ? __max : __val; })
/* The bounds take the type of val, so they must fit it: for a u8, a max of 300 becomes 44. */
#define clamp_val(val, min, max)	clamp_t(__typeof__(val), val, min, max)
#else
/* C++ gets no array check, so the caller must pass a true array, not a pointer. */
#define ARRAY_SIZE(arr)	(sizeof(arr) / sizeof((arr)[0]))
#endif /* __cplusplus */

/* The structure of type "type" that holds "member" at "ptr". */
#define container_of(ptr, type, member) ({			\
	const __typeof__(((type *)0)->member) *__mptr = (ptr);	\
	(type *)((char *)__mptr - offsetof(type, member)); })

/* Meant for non-negative n and positive d: 10 over 4 is 13 / 4 = 3. d is evaluated twice, and n +
   d - 1 must not overflow. */
#define DIV_ROUND_UP(n, d)	(((n) + (d) - 1) / (d))

#define might_sleep()	do { } while (0)

#ifdef __KERNEL__
extern int sprintf(char *buf, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
extern int snprintf(char *buf, size_t size, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
/* The 0 tells the compiler to check only the format string, as the arguments arrive in a va_list. */
extern int vsnprintf(char *buf, size_t size, const char *fmt,
		     __builtin_va_list args)
	__attribute__((format(printf, 3, 0)));
#endif

#endif /* _KSTANDIN_LINUX_KERNEL_H */
