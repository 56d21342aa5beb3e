// SPDX-License-Identifier: GPL-2.0-only
/*
 * The ORVANEL sensor core: register access, register lists and tables,
 * the choice of frame rate, format and window, the image controls'
 * register encodings, identification and platform data. Shared by the
 * driver's kernel bindings; see orvanel_core.h.
 *
 * The sensor sits on an I2C bus and has four pages of 256 eight-bit
 * registers; register 0x00 of every page selects the page that later
 * accesses reach. The core names a register by a 16-bit address with the
 * page in the high byte and selects pages itself.
 *
 * This program is free software; you can redistribute it and/or modify
 * it under the terms of the GNU General Public License version 2 as
 * published by the Free Software Foundation.
 */

#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/i2c.h>
#include <linux/videodev2.h>
#include <media/v4l2-common.h>
#include <media/orvanel.h>

#include "orvanel_core.h"

/*
 * Register lists. Each is sorted by address, holds no address twice and
 * never addresses a page-select register: pages are selected by the
 * register access below.
 */

/* Full set-up of the sensor, loaded first by every set-up. */
const struct orvanel_reg orvanel_default_regs[] = {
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
const struct orvanel_reg orvanel_yuv422_regs[] = {
	{ 0x0312, 0x3d },
	ORVANEL_REG_END	/* end of list */
};

const struct orvanel_reg orvanel_rgb565_regs[] = {
	{ 0x0312, 0xcb },
	ORVANEL_REG_END	/* end of list */
};

/*
 * Output windows: 0x0005 selects the scaler; 0x03c2 and 0x03c4 hold the
 * low eight bits of width and height, 0x03c0 their bits above as
 * (width >> 8) * 16 + (height >> 8) * 4.
 */
const struct orvanel_reg orvanel_vga_regs[] = {
	{ 0x0005, 0x02 },
	{ 0x03c0, 0x24 }, { 0x03c1, 0x00 }, { 0x03c2, 0x80 },
	{ 0x03c3, 0x00 }, { 0x03c4, 0xe0 },
	ORVANEL_REG_END	/* end of list */
};

const struct orvanel_reg orvanel_qvga_regs[] = {
	{ 0x0005, 0x01 },
	{ 0x03c0, 0x10 }, { 0x03c1, 0x00 }, { 0x03c2, 0x40 },
	{ 0x03c3, 0x00 }, { 0x03c4, 0xf0 },
	ORVANEL_REG_END	/* end of list */
};

const struct orvanel_reg orvanel_qqvga_regs[] = {
	{ 0x0005, 0x00 },
	{ 0x03c0, 0x00 }, { 0x03c1, 0x00 }, { 0x03c2, 0xa0 },
	{ 0x03c3, 0x00 }, { 0x03c4, 0x78 },
	ORVANEL_REG_END	/* end of list */
};

/* Formats offered; entry 0 is the default and the fallback. */
const struct orvanel_format orvanel_formats[] = {
	{
		.code		= ORVANEL_CODE_YUYV8_2X8,
		.colorspace	= V4L2_COLORSPACE_JPEG,
		.regs		= orvanel_yuv422_regs,
	},
	{
		.code		= ORVANEL_CODE_RGB565_2X8_LE,
		.colorspace	= V4L2_COLORSPACE_SRGB,
		.regs		= orvanel_rgb565_regs,
	},
};

/* Windows offered, largest first; the last one is the fallback. */
const struct orvanel_win_size orvanel_win_sizes[] = {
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
const struct orvanel_frame_rate orvanel_frame_rates[] = {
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
const u8 orvanel_sin_table[] = {
	 0,  6, 11, 17, 22, 27, 32, 37, 41, 45,
	49, 52, 55, 58, 60, 62, 63, 64, 64,
};

/*
 * Record set-up, platform data and identification.
 */

/*
 * Set up the sensor half of a new device record for client: no page
 * known, the lock ready, format, rate and window at entry 0 of their
 * tables. Touches no register.
 */
void orvanel_core_init(struct orvanel_core *info, struct i2c_client *client)
{
	info->client = client;
	/* No page is known until the first access selects one. */
	info->page = ORVANEL_PAGE_INVALID;
	mutex_init(&info->reg_mutex);
	info->fmt = &orvanel_formats[0];
	info->frame_rate = &orvanel_frame_rates[0];
	info->win_size = &orvanel_win_sizes[0];
}

/*
 * Take the board's platform data: the minimum frame size and the input
 * clock, which decides the clock divider base. A clock other than 0 (not
 * known), 24 or 48 MHz is logged and leaves the base at 0.
 */
void orvanel_core_config(struct orvanel_core *info,
			 const struct orvanel_config *config)
{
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
		v4l_warn(info->client, "Unknown clock input setting: %d MHz. Clock divider disabled.\n",
			 config->clock_speed);
		break;
	}
}

/*
 * Check the two identification registers: 0 for an ORVANEL sensor,
 * -ENODEV for another chip (the second register is not read when the
 * first is wrong), or the error of the failed read.
 */
int orvanel_identify(struct orvanel_core *info)
{
	u8 value;
	int ret;

	ret = orvanel_read_register(info, ORVANEL_REG_PID, &value);
	if (ret)
		return ret;
	if (value != ORVANEL_PID)
		return -ENODEV;

	ret = orvanel_read_register(info, ORVANEL_REG_VER, &value);
	if (ret)
		return ret;
	if (value != ORVANEL_VER)
		return -ENODEV;
	return 0;
}

/*
 * Register access. Every sensor access goes through these functions; each
 * returns 0 or the negative errno that the bus reported.
 */

/*
 * Send one register number and value to the page selected now, as one
 * two-byte write message. No page logic and no lock of its own: called
 * with reg_mutex held.
 */
int orvanel_write_i2c(struct orvanel_core *info, u8 reg, u8 value)
{
	struct i2c_client *client = info->client;
	u8 buf[2] = { reg, value };
	struct i2c_msg msg = {
		.addr	= client->addr,
		.flags	= 0,
		.len	= 2,
		.buf	= buf,
	};
	int ret;

	ret = i2c_transfer(client->adapter, &msg, 1);
	if (ret < 0)
		return ret;
	return 0;
}

/*
 * Select the page of reg unless the cache says it is selected already.
 * Called with reg_mutex held. A page select that fails leaves the cache
 * invalid: the sensor's page is unknown then, and the next access must
 * select again rather than reach a register of some other page.
 */
static int orvanel_select_page(struct orvanel_core *info, u16 reg)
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
static int __orvanel_write_register(struct orvanel_core *info, u16 reg,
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
static int __orvanel_read_register(struct orvanel_core *info, u16 reg,
				   u8 *value)
{
	struct i2c_client *client = info->client;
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
int orvanel_write_register(struct orvanel_core *info, u16 reg, u8 value)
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
int orvanel_read_register(struct orvanel_core *info, u16 reg, u8 *value)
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
int orvanel_update_register(struct orvanel_core *info, u16 reg, u8 mask,
			    u8 bits, int *read_done)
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
int orvanel_write_array(struct orvanel_core *info,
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
 * Load the whole set-up: the default list, the current frame rate, the
 * current format's list and window's list, then start. The first failure
 * ends the set-up with its error.
 */
int orvanel_load_setup(struct orvanel_core *info)
{
	int ret;

	/*
	 * The sensor may have been reset since the last access: forget the
	 * page so that the first write selects one. A plain store, it only
	 * makes the next access of any thread select its page.
	 */
	info->page = ORVANEL_PAGE_INVALID;

	ret = orvanel_write_array(info, orvanel_default_regs);
	if (ret)
		return ret;

	ret = orvanel_write_frame_rate(info, info->frame_rate);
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

/*
 * Frame rates.
 */

/*
 * The first rate at or below fps, or NULL when fps is below the lowest.
 */
const struct orvanel_frame_rate *orvanel_find_frame_rate(int fps)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(orvanel_frame_rates); i++)
		if (orvanel_frame_rates[i].fps <= fps)
			return &orvanel_frame_rates[i];
	return NULL;
}

/*
 * Program rate: the clock divider bits of 0x0004 (the device's base plus
 * the rate's step), then 0x0021, 0x0023, 0x0020 and 0x0134.
 */
int orvanel_write_frame_rate(struct orvanel_core *info,
			     const struct orvanel_frame_rate *rate)
{
	u8 div_bits;
	u8 blank_hi;
	int ret;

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

/*
 * Choose the first rate at or below fps, record it and program it. The
 * entry stays recorded if a register access then fails; a rate below the
 * lowest is refused with -EINVAL and changes nothing.
 */
int orvanel_set_frame_rate(struct orvanel_core *info, int fps)
{
	const struct orvanel_frame_rate *rate;

	rate = orvanel_find_frame_rate(fps);
	if (!rate)
		return -EINVAL;

	info->frame_rate = rate;
	return orvanel_write_frame_rate(info, rate);
}

/*
 * Formats and windows.
 */

/*
 * The format of code, or entry 0 (YUYV) for a code not offered.
 */
const struct orvanel_format *orvanel_find_format(u32 code)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(orvanel_formats); i++)
		if (orvanel_formats[i].code == code)
			return &orvanel_formats[i];
	return &orvanel_formats[0];
}

/*
 * The first window that fits in width x height, or the smallest when
 * none does. Sizes compare unsigned, as the callers' fields are.
 */
const struct orvanel_win_size *orvanel_find_win_size(u32 width, u32 height)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(orvanel_win_sizes); i++)
		if (width >= (u32)orvanel_win_sizes[i].width &&
		    height >= (u32)orvanel_win_sizes[i].height)
			return &orvanel_win_sizes[i];
	return &orvanel_win_sizes[ARRAY_SIZE(orvanel_win_sizes) - 1];
}

/*
 * The index-th window, counting only those not below the board's minimum
 * size (0: no bound), or NULL past the last.
 */
const struct orvanel_win_size *
orvanel_offered_win_size(const struct orvanel_core *info, unsigned int index)
{
	const struct orvanel_win_size *wsize;
	unsigned int num = 0;
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(orvanel_win_sizes); i++) {
		wsize = &orvanel_win_sizes[i];
		if (info->min_width && wsize->width < info->min_width)
			continue;
		if (info->min_height && wsize->height < info->min_height)
			continue;
		if (num == index)
			return wsize;
		num++;
	}
	return NULL;
}

/*
 * Image controls: the register encodings. Ranges, refusals and cached
 * values belong to the bindings.
 */

/* Encode a sign and a magnitude of at most 127 as a sign-magnitude byte. */
u8 orvanel_sign_magnitude(int negative, int magnitude)
{
	return (negative ? ORVANEL_SM_SIGN : 0) |
	       (magnitude & ORVANEL_SM_MAGNITUDE);
}

/*
 * 64 * sin(angle) for an angle of -180 to 180 degrees, as a sign-magnitude
 * byte; the angle rounds down to a multiple of 5 degrees (towards 90 above
 * 90). A negative angle keeps its sign bit even for a zero magnitude.
 */
u8 orvanel_sine(int angle)
{
	int m = angle < 0 ? -angle : angle;
	int magnitude;

	if (m <= 90)
		magnitude = orvanel_sin_table[m / 5];
	else
		magnitude = orvanel_sin_table[(180 - m) / 5];
	return orvanel_sign_magnitude(angle < 0, magnitude);
}

/* Brightness -127 .. 127, sign-magnitude in 0x03ab. */
int orvanel_write_brightness(struct orvanel_core *info, int value)
{
	return orvanel_write_register(info, ORVANEL_REG_BRIGHTNESS,
			orvanel_sign_magnitude(value < 0,
					       value < 0 ? -value : value));
}

int orvanel_read_brightness(struct orvanel_core *info, int *value)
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

/* Contrast 0 .. 63, in bits 5:0 of 0x03ac with bit 7 set. */
int orvanel_write_contrast(struct orvanel_core *info, int value)
{
	return orvanel_write_register(info, ORVANEL_REG_CONTRAST,
				      ORVANEL_CONTRAST_ON | value);
}

int orvanel_read_contrast(struct orvanel_core *info, int *value)
{
	u8 v;
	int ret;

	ret = orvanel_read_register(info, ORVANEL_REG_CONTRAST, &v);
	if (ret)
		return ret;
	*value = v & ORVANEL_CONTRAST_MASK;
	return 0;
}

/* Saturation 0 .. 63, the same value to both chroma registers. */
int orvanel_write_saturation(struct orvanel_core *info, int value)
{
	int ret;

	ret = orvanel_write_register(info, ORVANEL_REG_SAT_U, value);
	if (ret)
		return ret;
	return orvanel_write_register(info, ORVANEL_REG_SAT_V, value);
}

/*
 * Rotate the chroma by the hue angle, -180 .. 180 degrees: 64 * cos(hue)
 * to 0x03ae and 64 * sin(hue) to 0x03af. The cosine is the sine of
 * 90 - hue, taken less 360 when that exceeds 180.
 */
int orvanel_write_hue(struct orvanel_core *info, int value)
{
	int cos_angle;
	int ret;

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

/* Exposure 0 .. 255, written to its three registers in turn. */
int orvanel_write_exposure(struct orvanel_core *info, int value)
{
	int ret;

	ret = orvanel_write_register(info, ORVANEL_REG_EXPOSURE1, value);
	if (ret)
		return ret;
	ret = orvanel_write_register(info, ORVANEL_REG_EXPOSURE2, value);
	if (ret)
		return ret;
	return orvanel_write_register(info, ORVANEL_REG_EXPOSURE3, value);
}

/* Gain 0 .. 159 in 0x0132; read back as the register's whole byte. */
int orvanel_write_gain(struct orvanel_core *info, int value)
{
	return orvanel_write_register(info, ORVANEL_REG_GAIN, value);
}

int orvanel_read_gain(struct orvanel_core *info, int *value)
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
int orvanel_write_flip(struct orvanel_core *info, u8 bit, int on)
{
	return orvanel_update_register(info, ORVANEL_REG_MISC, bit,
				       on ? bit : 0, NULL);
}

int orvanel_read_flip(struct orvanel_core *info, u8 bit, int *on)
{
	u8 v;
	int ret;

	ret = orvanel_read_register(info, ORVANEL_REG_MISC, &v);
	if (ret)
		return ret;
	*on = (v & bit) ? 1 : 0;
	return 0;
}

/*
 * Turn the sensor's automatic exposure on or off: bit 7 of 0x0110, the
 * other bits kept. *read_done as for orvanel_update_register().
 */
int orvanel_write_autoexp(struct orvanel_core *info, int on, int *read_done)
{
	return orvanel_update_register(info, ORVANEL_REG_AEC, ORVANEL_AEC_ON,
				       on ? ORVANEL_AEC_ON : 0, read_done);
}

/* *on becomes 1 while the sensor's automatic exposure is on, else 0. */
int orvanel_read_autoexp(struct orvanel_core *info, int *on)
{
	u8 v;
	int ret;

	ret = orvanel_read_register(info, ORVANEL_REG_AEC, &v);
	if (ret)
		return ret;
	*on = (v & ORVANEL_AEC_ON) ? 1 : 0;
	return 0;
}
