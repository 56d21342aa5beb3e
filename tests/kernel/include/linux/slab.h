/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: the kernel heap. kmalloc returns NULL when no memory is
 * left; kfree accepts NULL.
 */
#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

#include <linux/compiler.h>
#include <linux/types.h>
#include <linux/gfp.h>

__KSTANDIN_BEGIN_DECLS
void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *objp);
__KSTANDIN_END_DECLS

/* Zero-filled memory. */
static inline void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags | __GFP_ZERO);
}

/* An array of n elements of the given size, zero-filled. */
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size != 0 && n > (~(size_t)0) / size)
		return NULL;
	return kmalloc(n * size, flags | __GFP_ZERO);
}

#endif /* _LINUX_SLAB_H */
