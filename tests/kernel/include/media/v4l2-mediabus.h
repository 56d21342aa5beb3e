/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: media-bus pixel codes and the media-bus frame format that
 * sub-devices negotiate with their host.
 */
#ifndef V4L2_MEDIABUS_H
#define V4L2_MEDIABUS_H

#include <linux/types.h>
#include <linux/videodev2.h>

enum v4l2_mbus_pixelcode {
	V4L2_MBUS_FMT_FIXED = 0x0001,

	/* RGB: 0x1xxx */
	V4L2_MBUS_FMT_RGB444_2X8_PADHI_BE = 0x1001,
	V4L2_MBUS_FMT_RGB444_2X8_PADHI_LE = 0x1002,
	V4L2_MBUS_FMT_RGB555_2X8_PADHI_BE = 0x1003,
	V4L2_MBUS_FMT_RGB555_2X8_PADHI_LE = 0x1004,
	V4L2_MBUS_FMT_BGR565_2X8_BE = 0x1005,
	V4L2_MBUS_FMT_BGR565_2X8_LE = 0x1006,
	V4L2_MBUS_FMT_RGB565_2X8_BE = 0x1007,
	V4L2_MBUS_FMT_RGB565_2X8_LE = 0x1008,

	/* YUV (including grey): 0x2xxx */
	V4L2_MBUS_FMT_Y8_1X8 = 0x2001,
	V4L2_MBUS_FMT_UYVY8_2X8 = 0x2006,
	V4L2_MBUS_FMT_VYUY8_2X8 = 0x2007,
	V4L2_MBUS_FMT_YUYV8_2X8 = 0x2008,
	V4L2_MBUS_FMT_YVYU8_2X8 = 0x2009,
};

/* A frame on the media bus: size, pixel code, field order, colour space. */
struct v4l2_mbus_framefmt {
	__u32			width;
	__u32			height;
	enum v4l2_mbus_pixelcode	code;
	enum v4l2_field		field;
	enum v4l2_colorspace	colorspace;
	__u32			reserved[7];
};

#endif /* V4L2_MEDIABUS_H */
