/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: section markers and the module entry points.
 *
 * module_init() and module_exit() work as for a loadable module: they make
 * the functions known as init_module and cleanup_module, which the loader
 * calls on load and unload.
 */
#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#include <linux/compiler.h>

#ifdef __KERNEL__
#define __init		__section(.init.text) notrace
#define __initdata	__section(.init.data)
#define __initconst	__section(.init.rodata)
#define __exit		__section(.exit.text) __used notrace
#define __exitdata	__section(.exit.data)

/* Hot-pluggable devices: probe and remove stay resident. */
#define __devinit
#define __devinitdata
#define __devinitconst
#define __devexit
#define __devexitdata
#define __devexitconst
#define __devexit_p(x)	x
#endif /* __KERNEL__ */

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

__KSTANDIN_BEGIN_DECLS
/* Each module has its own init_module and cleanup_module. */
extern int init_module(void);
extern void cleanup_module(void);
__KSTANDIN_END_DECLS

#define module_init(initfn)					\
	static inline initcall_t __maybe_unused __inittest(void)		\
	{ return initfn; }					\
	int init_module(void) __attribute__((alias(#initfn)));

#define module_exit(exitfn)					\
	static inline exitcall_t __maybe_unused __exittest(void)		\
	{ return exitfn; }					\
	void cleanup_module(void) __attribute__((alias(#exitfn)));

#endif /* _LINUX_INIT_H */
