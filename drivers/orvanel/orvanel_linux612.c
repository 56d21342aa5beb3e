// SPDX-License-Identifier: GPL-2.0-only
/*
 * The ORVANEL binding's operation tables for Linux 6.12: the TRY format
 * from v4l2_subdev_state_get_format, a new TRY state set up by the
 * internal operation init_state, the frame interval as pad operations
 * (the ACTIVE one only, as on 6.1), and probe with one argument.
 * Everything else is the shared binding's, orvanel_linux6.c, and its lock
 * (orvanel_linux6.h) guards it.
 */

#include <linux/errno.h>
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/pm.h>
#include <media/v4l2-subdev.h>

#include "orvanel_linux6.h"

struct v4l2_mbus_framefmt *
orvanel_try_format(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		   unsigned int pad)
{
	return v4l2_subdev_state_get_format(state, pad);
}

/*
 * The sensor keeps one frame interval, the active one; a TRY interval,
 * which only a client that claims the interval's "which" field
 * (V4L2_SUBDEV_CLIENT_CAP_INTERVAL_USES_WHICH) can ask for, is refused.
 */
static int orvanel_get_frame_interval(struct v4l2_subdev *sd,
				      struct v4l2_subdev_state *state,
				      struct v4l2_subdev_frame_interval *fi)
{
	if (fi->which != V4L2_SUBDEV_FORMAT_ACTIVE)
		return -EINVAL;
	return orvanel_get_interval(sd, fi);
}

static int orvanel_set_frame_interval(struct v4l2_subdev *sd,
				      struct v4l2_subdev_state *state,
				      struct v4l2_subdev_frame_interval *fi)
{
	if (fi->which != V4L2_SUBDEV_FORMAT_ACTIVE)
		return -EINVAL;
	return orvanel_set_interval(sd, fi);
}

static const struct v4l2_subdev_video_ops orvanel_video_ops = {
	.s_stream		= orvanel_s_stream,
};

static const struct v4l2_subdev_pad_ops orvanel_pad_ops = {
	.enum_mbus_code		= orvanel_enum_mbus_code,
	.enum_frame_size	= orvanel_enum_frame_size,
	.enum_frame_interval	= orvanel_enum_frame_interval,
	.get_fmt		= orvanel_get_fmt,
	.set_fmt		= orvanel_set_fmt,
	.get_selection		= orvanel_get_selection,
	.set_selection		= orvanel_set_selection,
	.get_frame_interval	= orvanel_get_frame_interval,
	.set_frame_interval	= orvanel_set_frame_interval,
	.get_mbus_config	= orvanel_get_mbus_config,
};

const struct v4l2_subdev_ops orvanel_subdev_ops = {
	.core	= &orvanel_core_ops,
	.video	= &orvanel_video_ops,
	.pad	= &orvanel_pad_ops,
};

const struct v4l2_subdev_internal_ops orvanel_internal_ops = {
	.init_state		= orvanel_init_state,
};

static struct i2c_driver orvanel_driver = {
	.driver = {
		.name		= "orvanel",
		.of_match_table	= orvanel_of_match,
		.pm		= pm_ptr(&orvanel_pm_ops),
	},
	.probe		= orvanel_probe,
	.remove		= orvanel_remove,
	.id_table	= orvanel_id,
};

module_i2c_driver(orvanel_driver);
