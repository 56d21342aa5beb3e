// SPDX-License-Identifier: GPL-2.0-only
/*
 * The ORVANEL binding's operation tables for Linux 6.1: the TRY format
 * from v4l2_subdev_get_try_format, a new TRY state set up by the pad
 * operation init_cfg, the frame interval as video operations, and
 * probe_new. Everything they point to is the shared binding's,
 * orvanel_linux6.c, and its lock (orvanel_linux6.h) guards it.
 */

#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/pm.h>
#include <media/v4l2-subdev.h>

#include "orvanel_linux6.h"

struct v4l2_mbus_framefmt *
orvanel_try_format(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		   unsigned int pad)
{
	return v4l2_subdev_get_try_format(sd, state, pad);
}

static const struct v4l2_subdev_video_ops orvanel_video_ops = {
	.g_frame_interval	= orvanel_get_interval,
	.s_frame_interval	= orvanel_set_interval,
	.s_stream		= orvanel_s_stream,
};

static const struct v4l2_subdev_pad_ops orvanel_pad_ops = {
	.init_cfg		= orvanel_init_state,
	.enum_mbus_code		= orvanel_enum_mbus_code,
	.enum_frame_size	= orvanel_enum_frame_size,
	.enum_frame_interval	= orvanel_enum_frame_interval,
	.get_fmt		= orvanel_get_fmt,
	.set_fmt		= orvanel_set_fmt,
	.get_selection		= orvanel_get_selection,
	.set_selection		= orvanel_set_selection,
	.get_mbus_config	= orvanel_get_mbus_config,
};

const struct v4l2_subdev_ops orvanel_subdev_ops = {
	.core	= &orvanel_core_ops,
	.video	= &orvanel_video_ops,
	.pad	= &orvanel_pad_ops,
};

/* 6.1 sets a new TRY state up through the pad operations. */
const struct v4l2_subdev_internal_ops orvanel_internal_ops = { };

static struct i2c_driver orvanel_driver = {
	.driver = {
		.name		= "orvanel",
		.of_match_table	= orvanel_of_match,
		.pm		= pm_ptr(&orvanel_pm_ops),
	},
	.probe_new	= orvanel_probe,
	.remove		= orvanel_remove,
	.id_table	= orvanel_id,
};

module_i2c_driver(orvanel_driver);
