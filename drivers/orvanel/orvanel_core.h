/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The ORVANEL sensor core, shared by the kernel bindings of the driver.
 *
 * The core knows the sensor: its paged register access, its register
 * lists, its formats, windows and frame rates, the encodings of its image
 * controls, its identification and the board's platform data. It uses only
 * what every kernel generation the driver supports has in common: one
 * I2C message per transfer, a sleeping lock and the client's log prefix.
 * The bindings (orvanel_linux30.c; orvanel_linux6.c with the per-series
 * orvanel_linux61.c and orvanel_linux612.c) hand the sensor to the V4L2
 * framework of their kernel.
 *
 * This program is free software; you can redistribute it and/or modify
 * it under the terms of the GNU General Public License version 2 as
 * published by the Free Software Foundation.
 */

#ifndef __ORVANEL_CORE_H
#define __ORVANEL_CORE_H

#include <linux/types.h>
#include <linux/mutex.h>
#include <linux/i2c.h>
#include <media/orvanel.h>

/*
 * Registers: page in bits 15:8, register within the page in bits 7:0.
 */
#define ORVANEL_REG_PAGE	0x00	/* page select, in every page */
#define ORVANEL_PAGE_INVALID	0xff	/* page cache: no page known */

#define ORVANEL_REG_PID		0x0001	/* identification, reads 0x12 */
#define   ORVANEL_PID		0x12
#define ORVANEL_REG_VER		0x0002	/* identification, reads 0x13 */
#define   ORVANEL_VER		0x13
#define ORVANEL_REG_START	0x0003	/* written last by the set-up */
#define   ORVANEL_START_VALUE	0x05
#define ORVANEL_REG_MISC	0x0004	/* flips and clock divider */
#define   ORVANEL_MISC_HFLIP	0x01	/* mirror horizontally */
#define   ORVANEL_MISC_VFLIP	0x02	/* flip vertically */
#define   ORVANEL_MISC_CLKDIV	0x0c	/* clock divider, bits 3:2 */
#define   ORVANEL_MISC_CLKDIV_SHIFT	2
#define ORVANEL_REG_BLANK_HI	0x0020	/* bits 11:8 of both blankings */
#define   ORVANEL_BLANK_HI_VBLANK_SHIFT	0	/* vblank 11:8 in bits 3:0 */
#define   ORVANEL_BLANK_HI_HBLANK_SHIFT	4	/* hblank 11:8 in bits 7:4 */
#define ORVANEL_REG_HBLANK	0x0021	/* horizontal blanking, bits 7:0 */
#define ORVANEL_REG_VBLANK	0x0023	/* vertical blanking, bits 7:0 */
#define ORVANEL_REG_AEC		0x0110	/* automatic exposure control */
#define   ORVANEL_AEC_ON	0x80	/* automatic exposure on */
#define ORVANEL_REG_EXPOSURE1	0x0112	/* exposure, written three times */
#define ORVANEL_REG_EXPOSURE2	0x0113
#define ORVANEL_REG_EXPOSURE3	0x0114
#define ORVANEL_REG_GAIN	0x0132	/* manual gain */
#define ORVANEL_REG_FRAME_CTRL	0x0134	/* frame-rate dependent value */
#define ORVANEL_REG_SAT_U	0x03a9	/* saturation, both chroma */
#define ORVANEL_REG_SAT_V	0x03aa
#define ORVANEL_REG_BRIGHTNESS	0x03ab	/* sign-magnitude */
#define ORVANEL_REG_CONTRAST	0x03ac	/* 0x80 | contrast in bits 5:0 */
#define   ORVANEL_CONTRAST_ON	0x80
#define   ORVANEL_CONTRAST_MASK	0x3f
#define ORVANEL_REG_HUE_COS	0x03ae	/* 64 * cos(hue), sign-magnitude */
#define ORVANEL_REG_HUE_SIN	0x03af	/* 64 * sin(hue), sign-magnitude */

/* Sign-magnitude bytes: sign in bit 7, magnitude in bits 6:0. */
#define ORVANEL_SM_SIGN		0x80
#define ORVANEL_SM_MAGNITUDE	0x7f

/*
 * The video bus: the sensor drives hsync and vsync active high and its
 * data for sampling on the rising edge of pclk. No register changes them.
 * The values are those of the device tree's endpoint properties
 * hsync-active, vsync-active and pclk-sample (1: high, rising edge).
 */
#define ORVANEL_HSYNC_ACTIVE	1
#define ORVANEL_VSYNC_ACTIVE	1
#define ORVANEL_PCLK_SAMPLE	1

/*
 * Media-bus pixel codes of the two formats. Linux 3.0 names them
 * V4L2_MBUS_FMT_YUYV8_2X8 and V4L2_MBUS_FMT_RGB565_2X8_LE, current kernels
 * MEDIA_BUS_FMT_YUYV8_2X8 and MEDIA_BUS_FMT_RGB565_2X8_LE; the numbers are
 * the same in both, fixed by the user-space interface.
 */
#define ORVANEL_CODE_YUYV8_2X8		0x2008
#define ORVANEL_CODE_RGB565_2X8_LE	0x1008

/*
 * One entry of a register list: a paged address and the value to write.
 */
struct orvanel_reg {
	u16 reg;
	u8 value;
};

/*
 * Lists end with address 0x00ff and value 0xff. Only that exact pair ends
 * a list; register 0xff of page 0 with any other value is an ordinary
 * write.
 */
#define ORVANEL_REG_END_ADDR	0x00ff
#define ORVANEL_REG_END_VALUE	0xff
#define ORVANEL_REG_END		{ ORVANEL_REG_END_ADDR, ORVANEL_REG_END_VALUE }

/*
 * A pixel format offered on the media bus and the list that selects it.
 */
struct orvanel_format {
	u32 code;			/* media-bus pixel code */
	u32 colorspace;			/* enum v4l2_colorspace */
	const struct orvanel_reg *regs;
};

/*
 * An output window and the list that selects it.
 */
struct orvanel_win_size {
	int width;
	int height;
	const struct orvanel_reg *regs;
};

/*
 * A frame rate: blankings (12 bits each), clock divider step added to the
 * device's base, and the value of register 0x0134.
 */
struct orvanel_frame_rate {
	int fps;
	u32 vblank;
	u32 hblank;
	u32 clkdiv;
	u8 reg134;
};

/*
 * The sensor half of a device record, one per bound sensor, embedded in
 * the binding's record. The functions below take it as info.
 */
struct orvanel_core {
	struct i2c_client *client;			/* the sensor */
	const struct orvanel_format *fmt;		/* current format */
	const struct orvanel_frame_rate *frame_rate;	/* current rate */
	const struct orvanel_win_size *win_size;	/* current window */
	int min_width;		/* smallest width offered, 0: no bound */
	int min_height;		/* smallest height offered, 0: no bound */
	/*
	 * Serialises register access: one page select together with the
	 * one register access that needed it (a read-modify-write counts as
	 * one access). Guards page.
	 */
	struct mutex reg_mutex;
	/*
	 * Page the sensor has selected as far as we know, or
	 * ORVANEL_PAGE_INVALID. Set invalid at probe and before each set-up,
	 * and after a page select that failed, since the sensor's page is
	 * then unknown.
	 */
	u8 page;
	u8 clkdiv;		/* clock divider base: 1 for 48 MHz, else 0 */
};

/* The tables; the counts are those of the arrays in orvanel_core.c. */
#define ORVANEL_FORMAT_COUNT		2
#define ORVANEL_WIN_SIZE_COUNT		3
#define ORVANEL_FRAME_RATE_COUNT	6
#define ORVANEL_SIN_TABLE_COUNT		19

extern const struct orvanel_reg orvanel_default_regs[];
extern const struct orvanel_reg orvanel_yuv422_regs[];
extern const struct orvanel_reg orvanel_rgb565_regs[];
extern const struct orvanel_reg orvanel_vga_regs[];
extern const struct orvanel_reg orvanel_qvga_regs[];
extern const struct orvanel_reg orvanel_qqvga_regs[];
extern const struct orvanel_format orvanel_formats[ORVANEL_FORMAT_COUNT];
extern const struct orvanel_win_size orvanel_win_sizes[ORVANEL_WIN_SIZE_COUNT];
extern const struct orvanel_frame_rate
	orvanel_frame_rates[ORVANEL_FRAME_RATE_COUNT];
extern const u8 orvanel_sin_table[ORVANEL_SIN_TABLE_COUNT];

/* Record set-up, platform data and identification. */
void orvanel_core_init(struct orvanel_core *info, struct i2c_client *client);
void orvanel_core_config(struct orvanel_core *info,
			 const struct orvanel_config *config);
int orvanel_identify(struct orvanel_core *info);

/* Register access. */
int orvanel_write_i2c(struct orvanel_core *info, u8 reg, u8 value);
int orvanel_write_register(struct orvanel_core *info, u16 reg, u8 value);
int orvanel_read_register(struct orvanel_core *info, u16 reg, u8 *value);
int orvanel_update_register(struct orvanel_core *info, u16 reg, u8 mask,
			    u8 bits, int *read_done);
int orvanel_write_array(struct orvanel_core *info,
			const struct orvanel_reg *list);

/* The whole set-up: default list, rate, format, window, start. */
int orvanel_load_setup(struct orvanel_core *info);

/* Frame rates. */
const struct orvanel_frame_rate *orvanel_find_frame_rate(int fps);
int orvanel_write_frame_rate(struct orvanel_core *info,
			     const struct orvanel_frame_rate *rate);
int orvanel_set_frame_rate(struct orvanel_core *info, int fps);

/* Formats and windows. */
const struct orvanel_format *orvanel_find_format(u32 code);
const struct orvanel_win_size *orvanel_find_win_size(u32 width, u32 height);
const struct orvanel_win_size *
orvanel_offered_win_size(const struct orvanel_core *info, unsigned int index);

/* Image control encodings. */
u8 orvanel_sign_magnitude(int negative, int magnitude);
u8 orvanel_sine(int angle);
int orvanel_write_brightness(struct orvanel_core *info, int value);
int orvanel_read_brightness(struct orvanel_core *info, int *value);
int orvanel_write_contrast(struct orvanel_core *info, int value);
int orvanel_read_contrast(struct orvanel_core *info, int *value);
int orvanel_write_saturation(struct orvanel_core *info, int value);
int orvanel_write_hue(struct orvanel_core *info, int value);
int orvanel_write_exposure(struct orvanel_core *info, int value);
int orvanel_write_gain(struct orvanel_core *info, int value);
int orvanel_read_gain(struct orvanel_core *info, int *value);
int orvanel_write_flip(struct orvanel_core *info, u8 bit, int on);
int orvanel_read_flip(struct orvanel_core *info, u8 bit, int *on);
int orvanel_write_autoexp(struct orvanel_core *info, int on, int *read_done);
int orvanel_read_autoexp(struct orvanel_core *info, int *on);

#endif /* __ORVANEL_CORE_H */
