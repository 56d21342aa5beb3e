/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: compiler annotations of the kernel.
 *
 * Under sparse (__CHECKER__) the annotations carry their checker meaning:
 * address spaces, forced casts, lock contexts. For the compiler they are
 * plain attributes or nothing at all.
 */
#ifndef _LINUX_COMPILER_H
#define _LINUX_COMPILER_H

#ifdef __KERNEL__

#ifdef __CHECKER__
# define __user		__attribute__((noderef, address_space(1)))
# define __kernel	__attribute__((address_space(0)))
# define __safe		__attribute__((safe))
# define __force	__attribute__((force))
# define __nocast	__attribute__((nocast))
# define __iomem	__attribute__((noderef, address_space(2)))
# define __must_hold(x)	__attribute__((context(x, 1, 1)))
# define __acquires(x)	__attribute__((context(x, 0, 1)))
# define __releases(x)	__attribute__((context(x, 1, 0)))
# define __acquire(x)	__context__(x, 1)
# define __release(x)	__context__(x, -1)
# define __cond_lock(x, c)	((c) ? ({ __acquire(x); 1; }) : 0)
# define __percpu	__attribute__((noderef, address_space(3)))
# define __rcu
extern void __chk_user_ptr(const volatile void __user *);
extern void __chk_io_ptr(const volatile void __iomem *);
#else
# define __user
# define __kernel
# define __safe
# define __force
# define __nocast
# define __iomem
# define __must_hold(x)
# define __acquires(x)
# define __releases(x)
# define __acquire(x)	(void)0
# define __release(x)	(void)0
# define __cond_lock(x, c)	(c)
# define __percpu
# define __rcu
# define __chk_user_ptr(x)	(void)0
# define __chk_io_ptr(x)	(void)0
#endif

#define likely(x)	__builtin_expect(!!(x), 1)
#define unlikely(x)	__builtin_expect(!!(x), 0)

#define barrier()	__asm__ __volatile__("" : : : "memory")

#define __must_check		__attribute__((warn_unused_result))
#define __attribute_const__	__attribute__((__const__))
#define __cold			__attribute__((__cold__))
#define __used			__attribute__((__used__))
#define __maybe_unused		__attribute__((unused))
#define __always_unused		__attribute__((unused))
#define __deprecated		__attribute__((deprecated))
#define __packed		__attribute__((packed))
#define __aligned(x)		__attribute__((aligned(x)))
#define __section(S)		__attribute__((__section__(#S)))
#define __printf(a, b)		__attribute__((format(printf, a, b)))
#define noinline		__attribute__((noinline))
#define __always_inline		inline __attribute__((always_inline))
#define notrace			__attribute__((no_instrument_function))

#define ACCESS_ONCE(x)	(*(volatile __typeof__(x) *)&(x))

#else /* !__KERNEL__ */

/*
 * The host's C++ code sees only what the declarations of the stand-in
 * need: the other names would collide with its own library's.
 */
#define __must_check		__attribute__((warn_unused_result))
#define __cold			__attribute__((__cold__))
#define __iomem
#define __acquires(x)
#define __releases(x)

#endif /* __KERNEL__ */

/*
 * The host test harness includes these headers from C++; the kernel's
 * C declarations get C linkage there.
 */
#ifdef __cplusplus
# define __KSTANDIN_BEGIN_DECLS	extern "C" {
# define __KSTANDIN_END_DECLS	}
#else
# define __KSTANDIN_BEGIN_DECLS
# define __KSTANDIN_END_DECLS
#endif

#endif /* _LINUX_COMPILER_H */
