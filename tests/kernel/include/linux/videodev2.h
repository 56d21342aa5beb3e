/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: the V4L2 records and constants.
 *
 * The user-space records are the installed ones (public ABI). Added here
 * is what that header no longer carries: the chip-identification request.
 */
#ifndef _KSTANDIN_LINUX_VIDEODEV2_H
#define _KSTANDIN_LINUX_VIDEODEV2_H

#include <linux/compiler.h>
#include <linux/types.h>
#include <linux/ioctl.h>
#include_next <linux/videodev2.h>

/* Which chip answers a debug request, and its revision. */
struct v4l2_dbg_chip_ident {
	struct v4l2_dbg_match match;
	__u32 ident;		/* a V4L2_IDENT_* value */
	__u32 revision;
} __attribute__((packed));

#define VIDIOC_DBG_G_CHIP_IDENT _IOWR('V', 81, struct v4l2_dbg_chip_ident)

#endif /* _KSTANDIN_LINUX_VIDEODEV2_H */
