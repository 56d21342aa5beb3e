/* SPDX-License-Identifier: GPL-2.0-only */
/* Host stand-in: the kernel's string functions. */
#ifndef _KSTANDIN_LINUX_STRING_H
#define _KSTANDIN_LINUX_STRING_H

#include <linux/types.h>

#ifdef __KERNEL__
extern void *memset(void *s, int c, size_t n);
extern void *memcpy(void *dest, const void *src, size_t n);
extern void *memmove(void *dest, const void *src, size_t n);
extern int memcmp(const void *a, const void *b, size_t n);
extern size_t strlen(const char *s);
extern int strcmp(const char *a, const char *b);
extern int strncmp(const char *a, const char *b, size_t n);
extern char *strcpy(char *dest, const char *src);
extern char *strncpy(char *dest, const char *src, size_t n);
#else
#include <string.h>
#endif

__KSTANDIN_BEGIN_DECLS
/* Copies at most size - 1 bytes, always terminates; returns strlen(src). */
extern size_t strlcpy(char *dest, const char *src, size_t size);
__KSTANDIN_END_DECLS

#endif /* _KSTANDIN_LINUX_STRING_H */
