// SPDX-License-Identifier: GPL-2.0-only
/*
 * A V4L2 sub-device driver for the ORVANEL VGA image sensor: the binding
 * to the Linux 3.0 kernel's V4L2 sub-device operations.
 *
 * The sensor itself (register access, tables, encodings) is the core's,
 * orvanel_core.c. This binding offers YUYV and RGB565 at 640x480, 320x240
 * and 160x120, six frame rates from 30 down to 5 frames per second, and
 * ten image controls through the core, video and control operations of
 * Linux 3.0; init loads the whole set-up.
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

#include "orvanel_core.h"

/*
 * Chip identifier reported to VIDIOC_DBG_G_CHIP_IDENT; the kernel's list
 * of identifiers has no entry for this sensor.
 */
#define ORVANEL_CHIP_IDENT	310

/*
 * The device record, one per bound sensor. The I2C client is reached
 * through the sub-device's private data; the sensor half holds it too.
 */
struct orvanel_info {
	struct v4l2_subdev sd;
	struct orvanel_core core;	/* format, rate, window, registers */
	int sat;		/* saturation last set */
	int hue;		/* hue angle last set, in degrees */
	int autoexp;		/* 1 while automatic exposure is on */
	int exposure;		/* exposure last set */
};

static inline struct orvanel_info *to_orvanel(struct v4l2_subdev *sd)
{
	return container_of(sd, struct orvanel_info, sd);
}

/*
 * Frame rates.
 */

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

	return orvanel_set_frame_rate(&info->core, fps);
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
	cp->timeperframe.denominator = info->core.frame_rate->fps;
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

	ovfmt = orvanel_find_format(fmt->code);
	fmt->code = ovfmt->code;
	if (ret_fmt)
		*ret_fmt = ovfmt;

	fmt->field = V4L2_FIELD_NONE;

	wsize = orvanel_find_win_size(fmt->width, fmt->height);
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

	ret = orvanel_write_array(&info->core, ovfmt->regs);
	if (ret)
		return ret;

	ret = orvanel_write_array(&info->core, wsize->regs);
	if (ret)
		return ret;

	info->core.fmt = ovfmt;
	info->core.win_size = wsize;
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

	wsize = orvanel_offered_win_size(&info->core, fsize->index);
	if (!wsize)
		return -EINVAL;

	fsize->type = V4L2_FRMSIZE_TYPE_DISCRETE;
	fsize->discrete.width = wsize->width;
	fsize->discrete.height = wsize->height;
	return 0;
}

/*
 * Image controls: ranges, refusals and cached values; the register
 * encodings are the core's.
 */

static int orvanel_s_brightness(struct orvanel_info *info, int value)
{
	if (value < -127 || value > 127)
		return -ERANGE;
	return orvanel_write_brightness(&info->core, value);
}

static int orvanel_s_contrast(struct orvanel_info *info, int value)
{
	if (value < 0 || value > 63)
		return -ERANGE;
	return orvanel_write_contrast(&info->core, value);
}

static int orvanel_s_sat(struct orvanel_info *info, int value)
{
	if (value < 0 || value > 63)
		return -ERANGE;
	info->sat = value;
	return orvanel_write_saturation(&info->core, value);
}

static int orvanel_s_hue(struct orvanel_info *info, int value)
{
	if (value < -180 || value > 180)
		return -ERANGE;
	info->hue = value;
	return orvanel_write_hue(&info->core, value);
}

static int orvanel_s_exposure(struct orvanel_info *info, int value)
{
	if (!info->autoexp)
		return -EBUSY;
	if (value < 0 || value > 255)
		return -ERANGE;
	info->exposure = value;
	return orvanel_write_exposure(&info->core, value);
}

static int orvanel_s_gain(struct orvanel_info *info, int value)
{
	if (info->autoexp)
		return -EBUSY;
	if (value < 0 || value > 159)
		return -ERANGE;
	return orvanel_write_gain(&info->core, value);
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

	ret = orvanel_write_autoexp(&info->core, on, &read_done);
	if (read_done)
		info->autoexp = on;
	return ret;
}

static int orvanel_g_autoexp(struct orvanel_info *info, int *value)
{
	int on;
	int ret;

	ret = orvanel_read_autoexp(&info->core, &on);
	if (ret)
		return ret;
	*value = on ? V4L2_EXPOSURE_AUTO : V4L2_EXPOSURE_MANUAL;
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
		return orvanel_read_brightness(&info->core, &ctrl->value);
	case V4L2_CID_CONTRAST:
		return orvanel_read_contrast(&info->core, &ctrl->value);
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
		return orvanel_read_gain(&info->core, &ctrl->value);
	case V4L2_CID_HFLIP:
		return orvanel_read_flip(&info->core, ORVANEL_MISC_HFLIP,
					 &ctrl->value);
	case V4L2_CID_VFLIP:
		return orvanel_read_flip(&info->core, ORVANEL_MISC_VFLIP,
					 &ctrl->value);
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
		return orvanel_write_flip(&info->core, ORVANEL_MISC_HFLIP,
					  ctrl->value);
	case V4L2_CID_VFLIP:
		return orvanel_write_flip(&info->core, ORVANEL_MISC_VFLIP,
					  ctrl->value);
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

	v4l_info(client, "init...\n");
	return orvanel_load_setup(&info->core);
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
	int ret;

	info = kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;

	v4l2_i2c_subdev_init(&info->sd, client, &orvanel_ops);
	orvanel_core_init(&info->core, client);
	if (config)
		orvanel_core_config(&info->core, config);

	info->sat = 32;
	info->exposure = 128;
	info->hue = 0;
	info->autoexp = 1;

	ret = orvanel_identify(&info->core);
	if (ret)
		goto out_free;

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
