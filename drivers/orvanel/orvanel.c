/*
 * A V4L2 sub-device driver for the ORVANEL VGA image sensor.
 *
 * The sensor sits on an I2C bus and has four pages of 256 eight-bit
 * registers; register 0x00 of every page selects the page that later
 * accesses reach. The driver names a register by a 16-bit address with the
 * page in the high byte and selects pages itself. It offers YUYV and
 * RGB565 at 640x480, 320x240 and 160x120, six frame rates from 30 down to
 * 5 frames per second, and ten image controls.
 *
 * This program is free software; you can redistribute it and/or modify
 * it under the terms of the GNU General Public License version 2 as
 * published by the Free Software Foundation.
 */

#include <linux/init.h>
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/i2c.h>
#include <linux/videodev2.h>
#include <media/v4l2-device.h>
#include <media/v4l2-subdev.h>
#include <media/v4l2-common.h>
#include <media/v4l2-chip-ident.h>
#include <media/v4l2-mediabus.h>
#include <media/orvanel.h>

/*
 * Chip identifier reported to VIDIOC_DBG_G_CHIP_IDENT; the kernel's list
 * of identifiers has no entry for this sensor.
 */
#define ORVANEL_CHIP_IDENT	310

/*
 * Registers: page in bits 15:8, register within the page in bits 7:0.
 */
#define ORVANEL_REG_PAGE	0x00	/* page select, in every page */
#define ORVANEL_PAGE_INVALID	0xff	/* page cache: no page known */

#define ORVANEL_REG_PID		0x0001	/* identification, reads 0x12 */
#define   ORVANEL_PID		0x12
#define ORVANEL_REG_VER		0x0002	/* identification, reads 0x13 */
#define   ORVANEL_VER		0x13
#define ORVANEL_REG_START	0x0003	/* written last by init */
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
	enum v4l2_mbus_pixelcode code;
	enum v4l2_colorspace colorspace;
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
 * The device record, one per bound sensor. The I2C client is reached
 * through the sub-device's private data.
 */
struct orvanel_info {
	struct v4l2_subdev sd;
	const struct orvanel_format *fmt;		/* current format */
	const struct orvanel_frame_rate *frame_rate;	/* current rate */
	const struct orvanel_win_size *win_size;	/* current window */
	int sat;		/* saturation last set */
	int hue;		/* hue angle last set, in degrees */
	int min_width;		/* smallest width offered, 0: no bound */
	int min_height;		/* smallest height offered, 0: no bound */
	int autoexp;		/* 1 while automatic exposure is on */
	int exposure;		/* exposure last set */
	/*
	 * Serialises register access: one page select together with the
	 * one register access that needed it (a read-modify-write counts as
	 * one access). Guards page.
	 */
	struct mutex reg_mutex;
	/*
	 * Page the sensor has selected as far as we know, or
	 * ORVANEL_PAGE_INVALID. Set invalid at probe and at init, and after a
	 * page select that failed, since the sensor's page is then unknown.
	 */
	u8 page;
	u8 clkdiv;		/* clock divider base: 1 for 48 MHz, else 0 */
};

static inline struct orvanel_info *to_orvanel(struct v4l2_subdev *sd)
{
	return container_of(sd, struct orvanel_info, sd);
}

/*
 * Register lists. Each is sorted by address, holds no address twice and
 * never addresses a page-select register: pages are selected by the
 * register access below.
 */

/* Full set-up of the sensor, loaded first by init. */
static const struct orvanel_reg orvanel_default_regs[] = {
	/* page 0: 12 registers */
	{ 0x0004, 0x00 }, { 0x0005, 0x03 }, { 0x0007, 0x32 }, { 0x0010, 0x34 },
	{ 0x0011, 0x27 }, { 0x0012, 0x21 }, { 0x0016, 0xce }, { 0x0017, 0xaa },
	{ 0x0020, 0x00 }, { 0x0021, 0x01 }, { 0x0022, 0x01 }, { 0x0023, 0x01 },
	/* page 1: 11 registers */
	{ 0x0111, 0x14 }, { 0x0112, 0x78 }, { 0x0113, 0x78 }, { 0x0114, 0x78 },
	{ 0x011d, 0x04 }, { 0x011e, 0x08 }, { 0x0134, 0x7d }, { 0x0140, 0x60 },
	{ 0x0170, 0xd4 }, { 0x0174, 0x07 }, { 0x0179, 0x69 },
	/* page 2: 62 registers */
	{ 0x0210, 0xd0 }, { 0x0211, 0xc0 }, { 0x0212, 0x80 }, { 0x0213, 0x7f },
	{ 0x0214, 0x7f }, { 0x0215, 0xfe }, { 0x0216, 0x80 }, { 0x0217, 0xcb },
	{ 0x0218, 0x70 }, { 0x0219, 0x94 }, { 0x021a, 0x6c }, { 0x021b, 0x94 },
	{ 0x021c, 0x6c }, { 0x021d, 0x94 }, { 0x021e, 0x6c }, { 0x0220, 0xe8 },
	{ 0x0221, 0x30 }, { 0x0222, 0xa4 }, { 0x0223, 0x20 }, { 0x0224, 0x20 },
	{ 0x0226, 0x0f }, { 0x0227, 0x01 }, { 0x0228, 0xb4 }, { 0x0229, 0xb0 },
	{ 0x022a, 0x92 }, { 0x022b, 0x8e }, { 0x022c, 0x88 }, { 0x022d, 0x88 },
	{ 0x0230, 0x00 }, { 0x0231, 0x10 }, { 0x0232, 0x00 }, { 0x0233, 0x10 },
	{ 0x0234, 0x02 }, { 0x0235, 0x76 }, { 0x0236, 0x01 }, { 0x0237, 0xd6 },
	{ 0x0240, 0x01 }, { 0x0241, 0x04 }, { 0x0242, 0x08 }, { 0x0243, 0x10 },
	{ 0x0244, 0x12 }, { 0x0245, 0x35 }, { 0x0246, 0x64 }, { 0x0250, 0x33 },
	{ 0x0251, 0x20 }, { 0x0252, 0xe5 }, { 0x0253, 0xfb }, { 0x0254, 0x13 },
	{ 0x0255, 0x26 }, { 0x0256, 0x07 }, { 0x0257, 0xf5 }, { 0x0258, 0xea },
	{ 0x0259, 0x21 }, { 0x0262, 0x88 }, { 0x0263, 0xb3 }, { 0x0264, 0xc3 },
	{ 0x0265, 0xb3 }, { 0x0266, 0xc3 }, { 0x0267, 0xdd }, { 0x0268, 0xa0 },
	{ 0x0269, 0xdd }, { 0x026a, 0xa0 },
	/* page 3: 141 registers */
	{ 0x0310, 0xff }, { 0x0311, 0x1d }, { 0x0312, 0x3d }, { 0x0314, 0x04 },
	{ 0x0318, 0x00 }, { 0x0319, 0x56 }, { 0x031a, 0x56 }, { 0x031b, 0x12 },
	{ 0x031c, 0x04 }, { 0x031d, 0x00 }, { 0x031e, 0x00 }, { 0x031f, 0x08 },
	{ 0x0320, 0x04 }, { 0x0321, 0x0f }, { 0x0330, 0x00 }, { 0x0331, 0x04 },
	{ 0x0332, 0x0b }, { 0x0333, 0x24 }, { 0x0334, 0x49 }, { 0x0335, 0x66 },
	{ 0x0336, 0x7c }, { 0x0337, 0x8d }, { 0x0338, 0x9b }, { 0x0339, 0xaa },
	{ 0x033a, 0xb6 }, { 0x033b, 0xca }, { 0x033c, 0xdc }, { 0x033d, 0xef },
	{ 0x033e, 0xf8 }, { 0x033f, 0xff }, { 0x0340, 0x11 }, { 0x0341, 0x11 },
	{ 0x0342, 0x22 }, { 0x0343, 0x33 }, { 0x0344, 0x44 }, { 0x0345, 0x55 },
	{ 0x0346, 0x12 }, { 0x0347, 0x20 }, { 0x0348, 0x01 }, { 0x0349, 0x20 },
	{ 0x034a, 0x01 }, { 0x034b, 0x20 }, { 0x034c, 0x01 }, { 0x034d, 0x00 },
	{ 0x034e, 0x04 }, { 0x034f, 0x50 }, { 0x0350, 0xd0 }, { 0x0351, 0x80 },
	{ 0x0352, 0x00 }, { 0x0353, 0x00 }, { 0x0354, 0x00 }, { 0x0355, 0x00 },
	{ 0x0360, 0x57 }, { 0x0361, 0xff }, { 0x0362, 0x77 }, { 0x0363, 0x38 },
	{ 0x0364, 0x38 }, { 0x0366, 0x0c }, { 0x0367, 0xff }, { 0x0368, 0x04 },
	{ 0x0369, 0x08 }, { 0x036a, 0xaf }, { 0x036b, 0x78 }, { 0x036d, 0x84 },
	{ 0x0371, 0x42 }, { 0x0372, 0xbf }, { 0x0373, 0x00 }, { 0x0374, 0x0f },
	{ 0x0375, 0x31 }, { 0x0376, 0x00 }, { 0x0377, 0x00 }, { 0x0378, 0xbc },
	{ 0x0379, 0x44 }, { 0x037a, 0x56 }, { 0x037b, 0xbf }, { 0x037c, 0xeb },
	{ 0x037d, 0x1a }, { 0x037e, 0x22 }, { 0x037f, 0x04 }, { 0x0380, 0xdc },
	{ 0x0381, 0xc9 }, { 0x0382, 0x5b }, { 0x0383, 0x4d }, { 0x0384, 0xc0 },
	{ 0x0385, 0xf3 }, { 0x0386, 0x18 }, { 0x0387, 0x24 }, { 0x0388, 0x04 },
	{ 0x0389, 0xe0 }, { 0x038a, 0xcb }, { 0x038b, 0x55 }, { 0x038c, 0x10 },
	{ 0x038d, 0xa4 }, { 0x038e, 0x06 }, { 0x038f, 0x00 }, { 0x0390, 0x15 },
	{ 0x0391, 0x15 }, { 0x0392, 0xf0 }, { 0x0394, 0x00 }, { 0x0396, 0xf0 },
	{ 0x0398, 0x00 }, { 0x039a, 0x08 }, { 0x039b, 0x18 }, { 0x039f, 0x0c },
	{ 0x03a0, 0x0c }, { 0x03a1, 0x33 }, { 0x03a9, 0x10 }, { 0x03aa, 0x10 },
	{ 0x03ab, 0x82 }, { 0x03ae, 0x40 }, { 0x03af, 0x86 }, { 0x03b9, 0x10 },
	{ 0x03ba, 0x20 }, { 0x03c0, 0x24 }, { 0x03c1, 0x00 }, { 0x03c2, 0x80 },
	{ 0x03c3, 0x00 }, { 0x03c4, 0xe0 }, { 0x03cc, 0x40 }, { 0x03cd, 0x00 },
	{ 0x03ce, 0x58 }, { 0x03cf, 0x40 }, { 0x03d0, 0xea }, { 0x03d1, 0xd3 },
	{ 0x03d2, 0x40 }, { 0x03d3, 0x6f }, { 0x03d4, 0x00 }, { 0x03d9, 0x08 },
	{ 0x03da, 0x1f }, { 0x03db, 0x05 }, { 0x03dc, 0x08 }, { 0x03dd, 0x3c },
	{ 0x03de, 0xfb }, { 0x03df, 0x10 }, { 0x03e0, 0x60 }, { 0x03e1, 0x90 },
	{ 0x03e2, 0x08 }, { 0x03e3, 0x0a }, { 0x03e5, 0x15 }, { 0x03e6, 0x20 },
	{ 0x03e7, 0x04 },
	ORVANEL_REG_END	/* end of list */
};

/* Output formats: register 0x0312 selects YUV 4:2:2 or RGB565. */
static const struct orvanel_reg orvanel_yuv422_regs[] = {
	{ 0x0312, 0x3d },
	ORVANEL_REG_END	/* end of list */
};

static const struct orvanel_reg orvanel_rgb565_regs[] = {
	{ 0x0312, 0xcb },
	ORVANEL_REG_END	/* end of list */
};

/*
 * Output windows: 0x0005 selects the scaler; 0x03c2 and 0x03c4 hold the
 * low eight bits of width and height, 0x03c0 their bits above as
 * (width >> 8) * 16 + (height >> 8) * 4.
 */
static const struct orvanel_reg orvanel_vga_regs[] = {
	{ 0x0005, 0x02 },
	{ 0x03c0, 0x24 }, { 0x03c1, 0x00 }, { 0x03c2, 0x80 },
	{ 0x03c3, 0x00 }, { 0x03c4, 0xe0 },
	ORVANEL_REG_END	/* end of list */
};

static const struct orvanel_reg orvanel_qvga_regs[] = {
	{ 0x0005, 0x01 },
	{ 0x03c0, 0x10 }, { 0x03c1, 0x00 }, { 0x03c2, 0x40 },
	{ 0x03c3, 0x00 }, { 0x03c4, 0xf0 },
	ORVANEL_REG_END	/* end of list */
};

static const struct orvanel_reg orvanel_qqvga_regs[] = {
	{ 0x0005, 0x00 },
	{ 0x03c0, 0x00 }, { 0x03c1, 0x00 }, { 0x03c2, 0xa0 },
	{ 0x03c3, 0x00 }, { 0x03c4, 0x78 },
	ORVANEL_REG_END	/* end of list */
};

/* Formats offered; entry 0 is the default and the fallback. */
static const struct orvanel_format orvanel_formats[] = {
	{
		.code		= V4L2_MBUS_FMT_YUYV8_2X8,
		.colorspace	= V4L2_COLORSPACE_JPEG,
		.regs		= orvanel_yuv422_regs,
	},
	{
		.code		= V4L2_MBUS_FMT_RGB565_2X8_LE,
		.colorspace	= V4L2_COLORSPACE_SRGB,
		.regs		= orvanel_rgb565_regs,
	},
};

/* Windows offered, largest first; the last one is the fallback. */
static const struct orvanel_win_size orvanel_win_sizes[] = {
	{
		.width		= 640,
		.height		= 480,
		.regs		= orvanel_vga_regs,
	},
	{
		.width		= 320,
		.height		= 240,
		.regs		= orvanel_qvga_regs,
	},
	{
		.width		= 160,
		.height		= 120,
		.regs		= orvanel_qqvga_regs,
	},
};

/* Frame rates, highest first; a request takes the first at or below it. */
static const struct orvanel_frame_rate orvanel_frame_rates[] = {
	{ .fps = 30, .vblank = 1,   .hblank = 1, .clkdiv = 0, .reg134 = 125 },
	{ .fps = 25, .vblank = 126, .hblank = 1, .clkdiv = 0, .reg134 = 125 },
	{ .fps = 20, .vblank = 251, .hblank = 1, .clkdiv = 0, .reg134 = 125 },
	{ .fps = 15, .vblank = 1,   .hblank = 1, .clkdiv = 1, .reg134 = 62 },
	{ .fps = 10, .vblank = 251, .hblank = 1, .clkdiv = 1, .reg134 = 62 },
	{ .fps = 5,  .vblank = 251, .hblank = 1, .clkdiv = 2, .reg134 = 31 },
};

/*
 * 64 * sin(5k degrees) rounded, for k = 0 .. 18: 0 to 90 degrees in steps
 * of 5 degrees.
 */
static const u8 orvanel_sin_table[] = {
	 0,  6, 11, 17, 22, 27, 32, 37, 41, 45,
	49, 52, 55, 58, 60, 62, 63, 64, 64,
};

/*
 * Register access. Every sensor access goes through these functions; each
 * returns 0 or the negative errno that the bus reported.
 */

/*
 * Send one register number and value to the page selected now, as one
 * two-byte write message. No page logic and no lock of its own: called
 * with reg_mutex held.
 */
static int orvanel_write_i2c(struct orvanel_info *info, u8 reg, u8 value)
{
	struct i2c_client *client = v4l2_get_subdevdata(&info->sd);
	u8 buf[2] = { reg, value };
	struct i2c_msg msg = {
		.addr	= client->addr,
		.flags	= 0,
		.len	= 2,
		.buf	= buf,
	};
	int ret;

	ret = i2c_transfer(client->adapter, &msg, 1);
	return ret < 0 ? ret : 0;
}

/*
 * Select the page of reg unless the cache says it is selected already.
 * Called with reg_mutex held. A page select that fails leaves the cache
 * invalid: the sensor's page is unknown then, and the next access must
 * select again rather than reach a register of some other page.
 */
static int orvanel_select_page(struct orvanel_info *info, u16 reg)
{
	u8 page = reg >> 8;
	int ret;

	if (page == info->page)
		return 0;
	info->page = page;
	ret = orvanel_write_i2c(info, ORVANEL_REG_PAGE, page);
	if (ret)
		info->page = ORVANEL_PAGE_INVALID;
	return ret;
}

/*
 * Write one paged register. Called with reg_mutex held.
 */
static int __orvanel_write_register(struct orvanel_info *info, u16 reg,
				    u8 value)
{
	int ret;

	ret = orvanel_select_page(info, reg);
	if (ret)
		return ret;
	return orvanel_write_i2c(info, reg & 0xff, value);
}

/*
 * Read one paged register: a one-byte write of the register number, then
 * a separate one-byte read, each its own transfer. *value is set only on
 * success. Called with reg_mutex held.
 */
static int __orvanel_read_register(struct orvanel_info *info, u16 reg,
				   u8 *value)
{
	struct i2c_client *client = v4l2_get_subdevdata(&info->sd);
	u8 data = reg & 0xff;
	struct i2c_msg msg = {
		.addr	= client->addr,
		.flags	= 0,
		.len	= 1,
		.buf	= &data,
	};
	int ret;

	ret = orvanel_select_page(info, reg);
	if (ret)
		return ret;

	ret = i2c_transfer(client->adapter, &msg, 1);
	if (ret < 0) {
		v4l_err(client, "Error %d on register write\n", ret);
		return ret;
	}

	msg.flags = I2C_M_RD;
	ret = i2c_transfer(client->adapter, &msg, 1);
	if (ret < 0)
		return ret;

	*value = data;
	return 0;
}

/*
 * Write value to the paged register reg, selecting its page first when
 * needed. Takes reg_mutex for the page select and the write.
 */
static int orvanel_write_register(struct orvanel_info *info, u16 reg,
				  u8 value)
{
	int ret;

	mutex_lock(&info->reg_mutex);
	ret = __orvanel_write_register(info, reg, value);
	mutex_unlock(&info->reg_mutex);
	return ret;
}

/*
 * Read the paged register reg into *value, selecting its page first when
 * needed. *value is left unchanged on failure. A failed address phase is
 * logged. Takes reg_mutex for the page select and both phases.
 */
static int orvanel_read_register(struct orvanel_info *info, u16 reg,
				 u8 *value)
{
	int ret;

	mutex_lock(&info->reg_mutex);
	ret = __orvanel_read_register(info, reg, value);
	mutex_unlock(&info->reg_mutex);
	return ret;
}

/*
 * Replace the bits of mask in register reg by those of bits, keeping the
 * others as read. reg_mutex is held from the read until the write has
 * been sent, so that two callers updating different bits of one register
 * cannot lose each other's change; the traffic is that of a read followed
 * by a write. *read_done, when given, is set to 1 once the read has
 * succeeded, whether or not the write then does.
 */
static int orvanel_update_register(struct orvanel_info *info, u16 reg,
				   u8 mask, u8 bits, int *read_done)
{
	u8 value;
	int ret;

	mutex_lock(&info->reg_mutex);
	ret = __orvanel_read_register(info, reg, &value);
	if (ret)
		goto out_unlock;
	if (read_done)
		*read_done = 1;
	value = (value & ~mask) | (bits & mask);
	ret = __orvanel_write_register(info, reg, value);
out_unlock:
	mutex_unlock(&info->reg_mutex);
	return ret;
}

/*
 * Replay a register list in order, up to its end mark, which is not sent.
 * The first failed write ends the replay with its error; the entries
 * before it stay written. Each entry takes reg_mutex by itself.
 */
static int orvanel_write_array(struct orvanel_info *info,
			       const struct orvanel_reg *list)
{
	int ret;

	while (list->reg != ORVANEL_REG_END_ADDR ||
	       list->value != ORVANEL_REG_END_VALUE) {
		ret = orvanel_write_register(info, list->reg, list->value);
		if (ret)
			return ret;
		list++;
	}
	return 0;
}

/*
 * Frame rates.
 */

/*
 * Choose the first rate at or below fps, record it and program it: the
 * clock divider bits of 0x0004, then 0x0021, 0x0023, 0x0020 and 0x0134.
 * The entry stays recorded if a register access then fails.
 */
static int orvanel_set_frame_rate(struct orvanel_info *info, int fps)
{
	const struct orvanel_frame_rate *rate;
	unsigned int i;
	u8 div_bits;
	u8 blank_hi;
	int ret;

	for (i = 0; i < ARRAY_SIZE(orvanel_frame_rates); i++)
		if (orvanel_frame_rates[i].fps <= fps)
			break;
	if (i >= ARRAY_SIZE(orvanel_frame_rates))
		return -EINVAL;

	rate = &orvanel_frame_rates[i];
	info->frame_rate = rate;

	div_bits = (rate->clkdiv + info->clkdiv) << ORVANEL_MISC_CLKDIV_SHIFT;
	div_bits &= ORVANEL_MISC_CLKDIV;
	ret = orvanel_update_register(info, ORVANEL_REG_MISC,
				      ORVANEL_MISC_CLKDIV, div_bits, NULL);
	if (ret)
		return ret;

	ret = orvanel_write_register(info, ORVANEL_REG_HBLANK,
				     rate->hblank & 0xff);
	if (ret)
		return ret;

	ret = orvanel_write_register(info, ORVANEL_REG_VBLANK,
				     rate->vblank & 0xff);
	if (ret)
		return ret;

	blank_hi = ((rate->vblank >> 8) & 0x0f) <<
		   ORVANEL_BLANK_HI_VBLANK_SHIFT;
	blank_hi |= ((rate->hblank >> 8) & 0x0f) <<
		    ORVANEL_BLANK_HI_HBLANK_SHIFT;
	ret = orvanel_write_register(info, ORVANEL_REG_BLANK_HI, blank_hi);
	if (ret)
		return ret;

	return orvanel_write_register(info, ORVANEL_REG_FRAME_CTRL,
				      rate->reg134);
}

static int orvanel_s_parm(struct v4l2_subdev *sd, struct v4l2_streamparm *parms)
{
	struct orvanel_info *info = to_orvanel(sd);
	struct v4l2_captureparm *cp = &parms->parm.capture;
	struct v4l2_fract *tpf = &cp->timeperframe;
	int fps;

	if (parms->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
		return -EINVAL;
	if (cp->extendedmode != 0)
		return -EINVAL;

	/*
	 * The quotient is taken as a signed rate: one of 2^31 or more is
	 * negative and refused by orvanel_set_frame_rate.
	 */
	if (tpf->numerator && tpf->denominator)
		fps = (int)(tpf->denominator / tpf->numerator);
	else
		fps = orvanel_frame_rates[0].fps;

	return orvanel_set_frame_rate(info, fps);
}

static int orvanel_g_parm(struct v4l2_subdev *sd, struct v4l2_streamparm *parms)
{
	struct orvanel_info *info = to_orvanel(sd);
	struct v4l2_captureparm *cp = &parms->parm.capture;

	if (parms->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
		return -EINVAL;

	memset(cp, 0, sizeof(*cp));
	cp->capability = V4L2_CAP_TIMEPERFRAME;
	cp->timeperframe.numerator = 1;
	cp->timeperframe.denominator = info->frame_rate->fps;
	return 0;
}

static int orvanel_enum_frameintervals(struct v4l2_subdev *sd,
				       struct v4l2_frmivalenum *interval)
{
	if (interval->index >= ARRAY_SIZE(orvanel_frame_rates))
		return -EINVAL;

	interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
	interval->discrete.numerator = 1;
	interval->discrete.denominator =
		orvanel_frame_rates[interval->index].fps;
	return 0;
}

/*
 * Formats and frame sizes.
 */

static int orvanel_enum_mbus_fmt(struct v4l2_subdev *sd, unsigned int index,
				 enum v4l2_mbus_pixelcode *code)
{
	if (index >= ARRAY_SIZE(orvanel_formats))
		return -EINVAL;

	*code = orvanel_formats[index].code;
	return 0;
}

/*
 * Adjust fmt in place to a format and window the sensor delivers: an
 * unknown code becomes YUYV, the size becomes the first window that fits
 * in it, or the smallest. The chosen entries are returned through ret_fmt
 * and ret_wsize when given. No device state and no register is touched.
 */
static int orvanel_try_fmt_internal(struct v4l2_mbus_framefmt *fmt,
				    const struct orvanel_format **ret_fmt,
				    const struct orvanel_win_size **ret_wsize)
{
	const struct orvanel_format *ovfmt;
	const struct orvanel_win_size *wsize;
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(orvanel_formats); i++)
		if (orvanel_formats[i].code == fmt->code)
			break;
	if (i >= ARRAY_SIZE(orvanel_formats)) {
		i = 0;
		fmt->code = V4L2_MBUS_FMT_YUYV8_2X8;
	}
	ovfmt = &orvanel_formats[i];
	if (ret_fmt)
		*ret_fmt = ovfmt;

	fmt->field = V4L2_FIELD_NONE;

	/* Sizes compare unsigned, as the caller's fields are. */
	for (i = 0; i < ARRAY_SIZE(orvanel_win_sizes); i++)
		if (fmt->width >= (u32)orvanel_win_sizes[i].width &&
		    fmt->height >= (u32)orvanel_win_sizes[i].height)
			break;
	if (i >= ARRAY_SIZE(orvanel_win_sizes))
		i = ARRAY_SIZE(orvanel_win_sizes) - 1;
	wsize = &orvanel_win_sizes[i];
	if (ret_wsize)
		*ret_wsize = wsize;

	fmt->width = wsize->width;
	fmt->height = wsize->height;
	fmt->colorspace = ovfmt->colorspace;
	return 0;
}

static int orvanel_try_mbus_fmt(struct v4l2_subdev *sd,
				struct v4l2_mbus_framefmt *fmt)
{
	return orvanel_try_fmt_internal(fmt, NULL, NULL);
}

/*
 * Adjust fmt, then load the chosen format's list and window's list. The
 * first failed write ends the operation with its error; the format and
 * window are recorded, for init to replay, only when both lists loaded in
 * full. The caller's fmt is adjusted either way.
 */
static int orvanel_s_mbus_fmt(struct v4l2_subdev *sd,
			      struct v4l2_mbus_framefmt *fmt)
{
	struct orvanel_info *info = to_orvanel(sd);
	const struct orvanel_format *ovfmt;
	const struct orvanel_win_size *wsize;
	int ret;

	ret = orvanel_try_fmt_internal(fmt, &ovfmt, &wsize);
	if (ret)
		return ret;

	ret = orvanel_write_array(info, ovfmt->regs);
	if (ret)
		return ret;

	ret = orvanel_write_array(info, wsize->regs);
	if (ret)
		return ret;

	info->fmt = ovfmt;
	info->win_size = wsize;
	return 0;
}

/*
 * List the windows not below the board's minimum size (0: no bound).
 */
static int orvanel_enum_framesizes(struct v4l2_subdev *sd,
				   struct v4l2_frmsizeenum *fsize)
{
	struct orvanel_info *info = to_orvanel(sd);
	const struct orvanel_win_size *wsize;
	unsigned int num = 0;
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(orvanel_win_sizes); i++) {
		wsize = &orvanel_win_sizes[i];
		if (info->min_width && wsize->width < info->min_width)
			continue;
		if (info->min_height && wsize->height < info->min_height)
			continue;
		if (num == fsize->index) {
			fsize->type = V4L2_FRMSIZE_TYPE_DISCRETE;
			fsize->discrete.width = wsize->width;
			fsize->discrete.height = wsize->height;
			return 0;
		}
		num++;
	}
	return -EINVAL;
}

/*
 * Image controls.
 */

/* Encode a sign and a magnitude of at most 127 as a sign-magnitude byte. */
static u8 orvanel_sign_magnitude(int negative, int magnitude)
{
	return (negative ? ORVANEL_SM_SIGN : 0) |
	       (magnitude & ORVANEL_SM_MAGNITUDE);
}

/*
 * 64 * sin(angle) for an angle of -180 to 180 degrees, as a sign-magnitude
 * byte; the angle rounds down to a multiple of 5 degrees (towards 90 above
 * 90). A negative angle keeps its sign bit even for a zero magnitude.
 */
static u8 orvanel_sine(int angle)
{
	int m = angle < 0 ? -angle : angle;
	int magnitude;

	if (m <= 90)
		magnitude = orvanel_sin_table[m / 5];
	else
		magnitude = orvanel_sin_table[(180 - m) / 5];
	return orvanel_sign_magnitude(angle < 0, magnitude);
}

static int orvanel_s_brightness(struct orvanel_info *info, int value)
{
	if (value < -127 || value > 127)
		return -ERANGE;
	return orvanel_write_register(info, ORVANEL_REG_BRIGHTNESS,
			orvanel_sign_magnitude(value < 0,
					       value < 0 ? -value : value));
}

static int orvanel_g_brightness(struct orvanel_info *info, int *value)
{
	u8 v;
	int ret;

	ret = orvanel_read_register(info, ORVANEL_REG_BRIGHTNESS, &v);
	if (ret)
		return ret;
	*value = v & ORVANEL_SM_MAGNITUDE;
	if (v & ORVANEL_SM_SIGN)
		*value = -*value;
	return 0;
}

static int orvanel_s_contrast(struct orvanel_info *info, int value)
{
	if (value < 0 || value > 63)
		return -ERANGE;
	return orvanel_write_register(info, ORVANEL_REG_CONTRAST,
				      ORVANEL_CONTRAST_ON | value);
}

static int orvanel_g_contrast(struct orvanel_info *info, int *value)
{
	u8 v;
	int ret;

	ret = orvanel_read_register(info, ORVANEL_REG_CONTRAST, &v);
	if (ret)
		return ret;
	*value = v & ORVANEL_CONTRAST_MASK;
	return 0;
}

static int orvanel_s_sat(struct orvanel_info *info, int value)
{
	int ret;

	if (value < 0 || value > 63)
		return -ERANGE;
	info->sat = value;
	ret = orvanel_write_register(info, ORVANEL_REG_SAT_U, value);
	if (ret)
		return ret;
	return orvanel_write_register(info, ORVANEL_REG_SAT_V, value);
}

/*
 * Rotate the chroma by the hue angle: 64 * cos(hue) to 0x03ae and
 * 64 * sin(hue) to 0x03af. The cosine is the sine of 90 - hue, taken
 * less 360 when that exceeds 180.
 */
static int orvanel_s_hue(struct orvanel_info *info, int value)
{
	int cos_angle;
	int ret;

	if (value < -180 || value > 180)
		return -ERANGE;
	info->hue = value;

	cos_angle = 90 - value;
	if (cos_angle > 180)
		cos_angle = -270 - value;

	ret = orvanel_write_register(info, ORVANEL_REG_HUE_COS,
				     orvanel_sine(cos_angle));
	if (ret)
		return ret;
	return orvanel_write_register(info, ORVANEL_REG_HUE_SIN,
				      orvanel_sine(value));
}

static int orvanel_s_exposure(struct orvanel_info *info, int value)
{
	int ret;

	if (!info->autoexp)
		return -EBUSY;
	if (value < 0 || value > 255)
		return -ERANGE;
	info->exposure = value;
	ret = orvanel_write_register(info, ORVANEL_REG_EXPOSURE1, value);
	if (ret)
		return ret;
	ret = orvanel_write_register(info, ORVANEL_REG_EXPOSURE2, value);
	if (ret)
		return ret;
	return orvanel_write_register(info, ORVANEL_REG_EXPOSURE3, value);
}

static int orvanel_s_gain(struct orvanel_info *info, int value)
{
	if (info->autoexp)
		return -EBUSY;
	if (value < 0 || value > 159)
		return -ERANGE;
	return orvanel_write_register(info, ORVANEL_REG_GAIN, value);
}

static int orvanel_g_gain(struct orvanel_info *info, int *value)
{
	u8 v;
	int ret;

	ret = orvanel_read_register(info, ORVANEL_REG_GAIN, &v);
	if (ret)
		return ret;
	*value = v;
	return 0;
}

/* Set or clear one flip bit of 0x0004, keeping the clock divider bits. */
static int orvanel_s_flip(struct orvanel_info *info, u8 bit, int value)
{
	return orvanel_update_register(info, ORVANEL_REG_MISC, bit,
				       value ? bit : 0, NULL);
}

static int orvanel_g_flip(struct orvanel_info *info, u8 bit, int *value)
{
	u8 v;
	int ret;

	ret = orvanel_read_register(info, ORVANEL_REG_MISC, &v);
	if (ret)
		return ret;
	*value = (v & bit) ? 1 : 0;
	return 0;
}

/*
 * 0 turns automatic exposure on, any other value off. autoexp follows as
 * soon as 0x0110 has been read, even if the write back then fails.
 */
static int orvanel_s_autoexp(struct orvanel_info *info, int value)
{
	int on = value == 0;
	int read_done = 0;
	int ret;

	ret = orvanel_update_register(info, ORVANEL_REG_AEC, ORVANEL_AEC_ON,
				      on ? ORVANEL_AEC_ON : 0, &read_done);
	if (read_done)
		info->autoexp = on;
	return ret;
}

static int orvanel_g_autoexp(struct orvanel_info *info, int *value)
{
	u8 v;
	int ret;

	ret = orvanel_read_register(info, ORVANEL_REG_AEC, &v);
	if (ret)
		return ret;
	*value = (v & ORVANEL_AEC_ON) ? V4L2_EXPOSURE_AUTO :
					V4L2_EXPOSURE_MANUAL;
	return 0;
}

static int orvanel_queryctrl(struct v4l2_subdev *sd,
			     struct v4l2_queryctrl *qc)
{
	struct orvanel_info *info = to_orvanel(sd);
	int ret;

	switch (qc->id) {
	case V4L2_CID_BRIGHTNESS:
		return v4l2_ctrl_query_fill(qc, -127, 127, 1, 0);
	case V4L2_CID_CONTRAST:
		return v4l2_ctrl_query_fill(qc, 0, 63, 1, 16);
	case V4L2_CID_SATURATION:
		return v4l2_ctrl_query_fill(qc, 0, 63, 1, 32);
	case V4L2_CID_HUE:
		return v4l2_ctrl_query_fill(qc, -180, 180, 5, 0);
	case V4L2_CID_EXPOSURE:
		ret = v4l2_ctrl_query_fill(qc, 0, 255, 1, 128);
		if (!info->autoexp)
			qc->flags |= V4L2_CTRL_FLAG_INACTIVE;
		return ret;
	case V4L2_CID_AUTOGAIN:
		ret = v4l2_ctrl_query_fill(qc, 0, 1, 1, 1);
		qc->flags |= V4L2_CTRL_FLAG_DISABLED;
		return ret;
	case V4L2_CID_GAIN:
		ret = v4l2_ctrl_query_fill(qc, 0, 159, 1, 8);
		if (info->autoexp)
			qc->flags |= V4L2_CTRL_FLAG_INACTIVE;
		return ret;
	case V4L2_CID_HFLIP:
	case V4L2_CID_VFLIP:
		return v4l2_ctrl_query_fill(qc, 0, 1, 1, 0);
	case V4L2_CID_EXPOSURE_AUTO:
		return v4l2_ctrl_query_fill(qc, 0, 1, 1, 1);
	}
	return -EINVAL;
}

static int orvanel_g_ctrl(struct v4l2_subdev *sd, struct v4l2_control *ctrl)
{
	struct orvanel_info *info = to_orvanel(sd);

	switch (ctrl->id) {
	case V4L2_CID_BRIGHTNESS:
		return orvanel_g_brightness(info, &ctrl->value);
	case V4L2_CID_CONTRAST:
		return orvanel_g_contrast(info, &ctrl->value);
	case V4L2_CID_SATURATION:
		ctrl->value = info->sat;
		return 0;
	case V4L2_CID_HUE:
		ctrl->value = info->hue;
		return 0;
	case V4L2_CID_EXPOSURE:
		ctrl->value = info->exposure;
		return 0;
	case V4L2_CID_AUTOGAIN:
		ctrl->value = 0;
		return 0;
	case V4L2_CID_GAIN:
		return orvanel_g_gain(info, &ctrl->value);
	case V4L2_CID_HFLIP:
		return orvanel_g_flip(info, ORVANEL_MISC_HFLIP, &ctrl->value);
	case V4L2_CID_VFLIP:
		return orvanel_g_flip(info, ORVANEL_MISC_VFLIP, &ctrl->value);
	case V4L2_CID_EXPOSURE_AUTO:
		return orvanel_g_autoexp(info, &ctrl->value);
	}
	return -EINVAL;
}

static int orvanel_s_ctrl(struct v4l2_subdev *sd, struct v4l2_control *ctrl)
{
	struct orvanel_info *info = to_orvanel(sd);

	switch (ctrl->id) {
	case V4L2_CID_BRIGHTNESS:
		return orvanel_s_brightness(info, ctrl->value);
	case V4L2_CID_CONTRAST:
		return orvanel_s_contrast(info, ctrl->value);
	case V4L2_CID_SATURATION:
		return orvanel_s_sat(info, ctrl->value);
	case V4L2_CID_HUE:
		return orvanel_s_hue(info, ctrl->value);
	case V4L2_CID_EXPOSURE:
		return orvanel_s_exposure(info, ctrl->value);
	case V4L2_CID_AUTOGAIN:
		/* Reported disabled: accepted and ignored. */
		return 0;
	case V4L2_CID_GAIN:
		return orvanel_s_gain(info, ctrl->value);
	case V4L2_CID_HFLIP:
		return orvanel_s_flip(info, ORVANEL_MISC_HFLIP, ctrl->value);
	case V4L2_CID_VFLIP:
		return orvanel_s_flip(info, ORVANEL_MISC_VFLIP, ctrl->value);
	case V4L2_CID_EXPOSURE_AUTO:
		return orvanel_s_autoexp(info, ctrl->value);
	}
	return -EINVAL;
}

/*
 * Chip identification, init and reset.
 */

static int orvanel_g_chip_ident(struct v4l2_subdev *sd,
				struct v4l2_dbg_chip_ident *chip)
{
	struct i2c_client *client = v4l2_get_subdevdata(sd);

	return v4l2_chip_ident_i2c_client(client, chip, ORVANEL_CHIP_IDENT, 0);
}

/*
 * Load the whole set-up: the default list, the current frame rate, the
 * current format's list and window's list, then start. The first failure
 * ends init with its error.
 */
static int orvanel_init(struct v4l2_subdev *sd, u32 val)
{
	struct orvanel_info *info = to_orvanel(sd);
	struct i2c_client *client = v4l2_get_subdevdata(sd);
	int ret;

	v4l_info(client, "init...\n");

	/*
	 * The sensor may have been reset since the last access: forget the
	 * page so that the first write selects one. A plain store, it only
	 * makes the next access of any thread select its page.
	 */
	info->page = ORVANEL_PAGE_INVALID;

	ret = orvanel_write_array(info, orvanel_default_regs);
	if (ret)
		return ret;

	ret = orvanel_set_frame_rate(info, info->frame_rate->fps);
	if (ret)
		return ret;

	ret = orvanel_write_array(info, info->fmt->regs);
	if (ret)
		return ret;

	ret = orvanel_write_array(info, info->win_size->regs);
	if (ret)
		return ret;

	return orvanel_write_register(info, ORVANEL_REG_START,
				      ORVANEL_START_VALUE);
}

static int orvanel_reset(struct v4l2_subdev *sd, u32 val)
{
	struct i2c_client *client = v4l2_get_subdevdata(sd);

	v4l_info(client, "reset...\n");
	return 0;
}

/* ------------------------------------------------------------------ */

static const struct v4l2_subdev_core_ops orvanel_core_ops = {
	.g_chip_ident	= orvanel_g_chip_ident,
	.init		= orvanel_init,
	.reset		= orvanel_reset,
	.queryctrl	= orvanel_queryctrl,
	.g_ctrl		= orvanel_g_ctrl,
	.s_ctrl		= orvanel_s_ctrl,
};

static const struct v4l2_subdev_video_ops orvanel_video_ops = {
	.g_parm			= orvanel_g_parm,
	.s_parm			= orvanel_s_parm,
	.enum_framesizes	= orvanel_enum_framesizes,
	.enum_frameintervals	= orvanel_enum_frameintervals,
	.enum_mbus_fmt		= orvanel_enum_mbus_fmt,
	.try_mbus_fmt		= orvanel_try_mbus_fmt,
	.s_mbus_fmt		= orvanel_s_mbus_fmt,
};

static const struct v4l2_subdev_ops orvanel_ops = {
	.core	= &orvanel_core_ops,
	.video	= &orvanel_video_ops,
};

/* ------------------------------------------------------------------ */

/*
 * Bind a sensor: allocate and set up the record, take the board's
 * platform data and check the two identification registers. Nothing is
 * written to the sensor but the page select of the first read.
 */
static int __devinit orvanel_probe(struct i2c_client *client,
				   const struct i2c_device_id *id)
{
	struct orvanel_config *config = client->dev.platform_data;
	struct orvanel_info *info;
	u8 value;
	int ret;

	info = kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;

	v4l2_i2c_subdev_init(&info->sd, client, &orvanel_ops);

	/* No page is known until the first access selects one. */
	info->page = ORVANEL_PAGE_INVALID;
	mutex_init(&info->reg_mutex);

	if (config) {
		info->min_width = config->min_width;
		info->min_height = config->min_height;
		switch (config->clock_speed) {
		case 0:
		case 24:
			break;
		case 48:
			info->clkdiv = 1;
			break;
		default:
			v4l_warn(client, "Unknown clock input setting: %d MHz. Clock divider disabled.\n",
				 config->clock_speed);
			break;
		}
	}

	info->sat = 32;
	info->exposure = 128;
	info->fmt = &orvanel_formats[0];
	info->hue = 0;
	info->frame_rate = &orvanel_frame_rates[0];
	info->autoexp = 1;
	info->win_size = &orvanel_win_sizes[0];

	ret = orvanel_read_register(info, ORVANEL_REG_PID, &value);
	if (ret)
		goto out_free;
	if (value != ORVANEL_PID) {
		ret = -ENODEV;
		goto out_free;
	}

	ret = orvanel_read_register(info, ORVANEL_REG_VER, &value);
	if (ret)
		goto out_free;
	if (value != ORVANEL_VER) {
		ret = -ENODEV;
		goto out_free;
	}

	v4l_info(client, "chip found @ 0x%02x (%s)\n",
		 client->addr << 1, client->adapter->name);
	return 0;

out_free:
	v4l_client_printk(KERN_DEBUG, client,
			  "chip found @ 0x%x (%s) is not an orvanel chip.\n",
			  client->addr << 1, client->adapter->name);
	kfree(info);
	return ret;
}

static int __devexit orvanel_remove(struct i2c_client *client)
{
	struct v4l2_subdev *sd = i2c_get_clientdata(client);

	v4l2_device_unregister_subdev(sd);
	kfree(to_orvanel(sd));
	return 0;
}

static const struct i2c_device_id orvanel_id[] = {
	{ "orvanel", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, orvanel_id);

static struct i2c_driver orvanel_driver = {
	.driver = {
		.owner	= THIS_MODULE,
		.name	= "orvanel",
	},
	.probe		= orvanel_probe,
	.remove		= __devexit_p(orvanel_remove),
	.id_table	= orvanel_id,
};

static __init int init_orvanel(void)
{
	return i2c_add_driver(&orvanel_driver);
}

static __exit void exit_orvanel(void)
{
	i2c_del_driver(&orvanel_driver);
}

module_init(init_orvanel);
module_exit(exit_orvanel);

MODULE_DESCRIPTION("A low-level driver for ORVANEL sensors");
MODULE_LICENSE("GPL");
