/* SPDX-License-Identifier: GPL-2.0-only */
/* Host stand-in: ioctl command numbers, in the generic encoding. */
#ifndef _KSTANDIN_LINUX_IOCTL_H
#define _KSTANDIN_LINUX_IOCTL_H

#ifdef __KERNEL__
#define _IOC_NRBITS	8
#define _IOC_TYPEBITS	8
#define _IOC_SIZEBITS	14
#define _IOC_DIRBITS	2

#define _IOC_NRSHIFT	0
/* Each shift adds up the widths below it, giving 0, 8, 16 and 30, so the four fields fill 32 bits
   without overlap. */
#define _IOC_TYPESHIFT	(_IOC_NRSHIFT + _IOC_NRBITS)
#define _IOC_SIZESHIFT	(_IOC_TYPESHIFT + _IOC_TYPEBITS)
#define _IOC_DIRSHIFT	(_IOC_SIZESHIFT + _IOC_SIZEBITS)

#define _IOC_NONE	0U
#define _IOC_WRITE	1U
#define _IOC_READ	2U

/* No field is masked, so a size above 16383 would run into the direction bits.
   VIDIOC_DBG_G_CHIP_IDENT, read and write with a 44-byte record, becomes 0xC02C5651. */
#define _IOC(dir, type, nr, size) \
	(((dir)  << _IOC_DIRSHIFT) | \
	 ((type) << _IOC_TYPESHIFT) | \
	 ((nr)   << _IOC_NRSHIFT) | \
	 ((size) << _IOC_SIZESHIFT))

/* Takes a type, not a byte count: passing 44 would encode sizeof(int). */
#define _IOC_TYPECHECK(t) (sizeof(t))

#define _IO(type, nr)		_IOC(_IOC_NONE, (type), (nr), 0)
#define _IOR(type, nr, size)	_IOC(_IOC_READ, (type), (nr), (_IOC_TYPECHECK(size)))
#define _IOW(type, nr, size)	_IOC(_IOC_WRITE, (type), (nr), (_IOC_TYPECHECK(size)))
#define _IOWR(type, nr, size)	_IOC(_IOC_READ | _IOC_WRITE, (type), (nr), (_IOC_TYPECHECK(size)))
#else
#include_next <linux/ioctl.h>
#endif

#endif /* _KSTANDIN_LINUX_IOCTL_H */
