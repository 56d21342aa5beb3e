/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: the kernel's basic types.
 *
 * In the kernel build (__KERNEL__) every type is declared here. The host's
 * C++ test code takes the fixed-size __u8... types from the installed
 * user-space header first and adds the kernel's own names on top.
 */
#ifndef _KSTANDIN_LINUX_TYPES_H
#define _KSTANDIN_LINUX_TYPES_H

#include <linux/compiler.h>

#ifdef __CHECKER__
# define __bitwise__	__attribute__((bitwise))
#else
# define __bitwise__
#endif
#ifdef __CHECK_ENDIAN__
# define __bitwise	__bitwise__
#else
# define __bitwise
#endif

#ifdef __KERNEL__
typedef signed char		__s8;
typedef unsigned char		__u8;
typedef signed short		__s16;
typedef unsigned short		__u16;
typedef signed int		__s32;
typedef unsigned int		__u32;
__extension__ typedef signed long long		__s64;
__extension__ typedef unsigned long long	__u64;

typedef __u16 __bitwise __le16;
typedef __u16 __bitwise __be16;
typedef __u32 __bitwise __le32;
typedef __u32 __bitwise __be32;
typedef __u64 __bitwise __le64;
typedef __u64 __bitwise __be64;
typedef __u16 __bitwise __sum16;
typedef __u32 __bitwise __wsum;

typedef long		__kernel_long_t;
typedef unsigned long	__kernel_ulong_t;
typedef long		__kernel_time_t;
typedef long		__kernel_suseconds_t;
typedef __SIZE_TYPE__	__kernel_size_t;
typedef __PTRDIFF_TYPE__	__kernel_ptrdiff_t;
typedef int		__kernel_pid_t;

typedef __kernel_size_t		size_t;
typedef __kernel_ptrdiff_t	ptrdiff_t;
typedef long			ssize_t;
typedef __kernel_time_t		time_t;
typedef __kernel_pid_t		pid_t;
typedef unsigned long		uintptr_t;

typedef _Bool bool;
enum {
	false	= 0,
	true	= 1
};

#undef NULL
#define NULL ((void *)0)

#undef offsetof
#define offsetof(TYPE, MEMBER) __builtin_offsetof(TYPE, MEMBER)
#else
#include_next <linux/types.h>
#include <stddef.h>
#endif /* __KERNEL__ */

typedef __s8	s8;
typedef __u8	u8;
typedef __s16	s16;
typedef __u16	u16;
typedef __s32	s32;
typedef __u32	u32;
typedef __s64	s64;
typedef __u64	u64;

typedef unsigned char		u_char;
typedef unsigned short		u_short;
typedef unsigned int		u_int;
typedef unsigned long		u_long;

typedef unsigned __bitwise__ gfp_t;

typedef struct {
	int counter;
} atomic_t;

struct list_head {
	struct list_head *next, *prev;
};

#endif /* _KSTANDIN_LINUX_TYPES_H */
