/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: allocation flags. The heap honours __GFP_ZERO; the others
 * only travel along.
 */
#ifndef __LINUX_GFP_H
#define __LINUX_GFP_H

#include <linux/types.h>

#ifdef __KERNEL__
#define ___GFP(bits)	((__force gfp_t)(bits))
#else
#define ___GFP(bits)	((gfp_t)(bits))
#endif

#define __GFP_WAIT	___GFP(0x10u)
#define __GFP_HIGH	___GFP(0x20u)
#define __GFP_IO	___GFP(0x40u)
#define __GFP_FS	___GFP(0x80u)
#define __GFP_NOWARN	___GFP(0x200u)
#define __GFP_ZERO	___GFP(0x8000u)

#define GFP_ATOMIC	(__GFP_HIGH)
#define GFP_NOIO	(__GFP_WAIT)
#define GFP_NOFS	(__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL	(__GFP_WAIT | __GFP_IO | __GFP_FS)

#endif /* __LINUX_GFP_H */
