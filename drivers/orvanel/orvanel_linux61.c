// SPDX-License-Identifier: GPL-2.0-only
/*
 * A V4L2 sub-device driver for the ORVANEL VGA image sensor: the binding
 * to the V4L2 sub-device framework of Linux 6.1.
 *
 * The sensor itself (register access, tables, encodings) is the core's,
 * orvanel_core.c. This binding offers YUYV and RGB565 at 640x480, 320x240
 * and 160x120 on one source pad, six frame intervals from 1/30 to 1/5 s
 * and ten controls in a control handler, with TRY formats kept in the
 * sub-device state.
 *
 * Nothing reaches the sensor before streaming starts: probe only reads
 * the identification, and formats, frame intervals and controls set
 * while the sensor is stopped are recorded. s_stream(1) loads the whole
 * set-up (the default list, the frame rate, the format's and the window's
 * lists, the start register), then writes every control. While streaming,
 * a control or frame interval is written at once, and the format cannot
 * change. Of exposure and gain only the active one is written: exposure
 * while automatic exposure is on, gain while it is off.
 */

#include <linux/build_bug.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/media-bus-format.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/videodev2.h>
#include <media/media-entity.h>
#include <media/v4l2-async.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-device.h>
#include <media/v4l2-event.h>
#include <media/v4l2-subdev.h>
#include <media/orvanel.h>

#include "orvanel_core.h"

static_assert(ORVANEL_CODE_YUYV8_2X8 == MEDIA_BUS_FMT_YUYV8_2X8);
static_assert(ORVANEL_CODE_RGB565_2X8_LE == MEDIA_BUS_FMT_RGB565_2X8_LE);

#define ORVANEL_CTRL_COUNT	10

/*
 * The device record, one per bound sensor.
 */
struct orvanel_info {
	struct v4l2_subdev sd;
	struct media_pad pad;
	struct v4l2_ctrl_handler ctrls;
	struct v4l2_ctrl *exposure;
	struct v4l2_ctrl *gain;
	struct v4l2_ctrl *exposure_auto;
	/*
	 * Serialises the sub-device operations with each other and with the
	 * controls (it is the control handler's lock). Guards streaming and
	 * the core's fmt, win_size and frame_rate.
	 */
	struct mutex lock;
	bool streaming;			/* set-up loaded, sensor running */
	struct orvanel_core core;	/* format, rate, window, registers */
};

static inline struct orvanel_info *to_orvanel(struct v4l2_subdev *sd)
{
	return container_of(sd, struct orvanel_info, sd);
}

/*
 * Controls. The handler keeps every value; the sensor is written when
 * streaming starts and, while it runs, at each change.
 */

/*
 * Exposure is the sensor's while automatic exposure is on, gain while it
 * is off: the other one is inactive, and a value set for it is kept and
 * written once it becomes active.
 */
static bool orvanel_autoexp(struct orvanel_info *info)
{
	return info->exposure_auto->cur.val == V4L2_EXPOSURE_AUTO;
}

static void orvanel_activate_exposure(struct orvanel_info *info, bool autoexp)
{
	v4l2_ctrl_activate(info->exposure, autoexp);
	v4l2_ctrl_activate(info->gain, !autoexp);
}

/*
 * Turn automatic exposure on or off. On a change, the control that
 * becomes active is written with the value it holds.
 */
static int orvanel_s_exposure_auto(struct orvanel_info *info,
				   struct v4l2_ctrl *ctrl)
{
	bool autoexp = ctrl->val == V4L2_EXPOSURE_AUTO;
	int ret;

	ret = orvanel_write_autoexp(&info->core, autoexp, NULL);
	if (ret || ctrl->val == ctrl->cur.val)
		return ret;
	if (autoexp)
		return orvanel_write_exposure(&info->core,
					      info->exposure->cur.val);
	return orvanel_write_gain(&info->core, info->gain->cur.val);
}

/* Write one control to the running sensor. */
static int orvanel_write_ctrl(struct orvanel_info *info,
			      struct v4l2_ctrl *ctrl)
{
	struct orvanel_core *core = &info->core;

	switch (ctrl->id) {
	case V4L2_CID_BRIGHTNESS:
		return orvanel_write_brightness(core, ctrl->val);
	case V4L2_CID_CONTRAST:
		return orvanel_write_contrast(core, ctrl->val);
	case V4L2_CID_SATURATION:
		return orvanel_write_saturation(core, ctrl->val);
	case V4L2_CID_HUE:
		return orvanel_write_hue(core, ctrl->val);
	case V4L2_CID_EXPOSURE:
		if (!orvanel_autoexp(info))
			return 0;
		return orvanel_write_exposure(core, ctrl->val);
	case V4L2_CID_AUTOGAIN:
		/* Read-only, set by probe alone: no automatic gain. */
		return 0;
	case V4L2_CID_GAIN:
		if (orvanel_autoexp(info))
			return 0;
		return orvanel_write_gain(core, ctrl->val);
	case V4L2_CID_HFLIP:
		return orvanel_write_flip(core, ORVANEL_MISC_HFLIP, ctrl->val);
	case V4L2_CID_VFLIP:
		return orvanel_write_flip(core, ORVANEL_MISC_VFLIP, ctrl->val);
	case V4L2_CID_EXPOSURE_AUTO:
		return orvanel_s_exposure_auto(info, ctrl);
	}
	return -EINVAL;
}

/*
 * A control is written only while streaming; the start of streaming
 * writes them all. The exposure mode's flags follow every change.
 */
static int orvanel_s_ctrl(struct v4l2_ctrl *ctrl)
{
	struct orvanel_info *info =
		container_of(ctrl->handler, struct orvanel_info, ctrls);
	int ret = 0;

	if (info->streaming)
		ret = orvanel_write_ctrl(info, ctrl);
	if (!ret && ctrl->id == V4L2_CID_EXPOSURE_AUTO)
		orvanel_activate_exposure(info,
					  ctrl->val == V4L2_EXPOSURE_AUTO);
	return ret;
}

static const struct v4l2_ctrl_ops orvanel_ctrl_ops = {
	.s_ctrl = orvanel_s_ctrl,
};

/*
 * The ten controls, at the ranges, steps and defaults the sensor has
 * always reported; automatic gain is there but read-only.
 */
static int orvanel_init_controls(struct orvanel_info *info)
{
	struct v4l2_ctrl_handler *hdl = &info->ctrls;
	const struct v4l2_ctrl_ops *ops = &orvanel_ctrl_ops;
	struct v4l2_ctrl *autogain;
	int ret;

	v4l2_ctrl_handler_init(hdl, ORVANEL_CTRL_COUNT);
	hdl->lock = &info->lock;

	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_BRIGHTNESS, -127, 127, 1, 0);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_CONTRAST, 0, 63, 1, 16);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_SATURATION, 0, 63, 1, 32);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_HUE, -180, 180, 5, 0);
	info->exposure = v4l2_ctrl_new_std(hdl, ops, V4L2_CID_EXPOSURE,
					   0, 255, 1, 128);
	autogain = v4l2_ctrl_new_std(hdl, ops, V4L2_CID_AUTOGAIN, 0, 1, 1, 1);
	info->gain = v4l2_ctrl_new_std(hdl, ops, V4L2_CID_GAIN, 0, 159, 1, 8);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_HFLIP, 0, 1, 1, 0);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_VFLIP, 0, 1, 1, 0);
	info->exposure_auto =
		v4l2_ctrl_new_std_menu(hdl, ops, V4L2_CID_EXPOSURE_AUTO,
				       V4L2_EXPOSURE_MANUAL, 0,
				       V4L2_EXPOSURE_MANUAL);

	if (hdl->error) {
		ret = hdl->error;
		v4l2_ctrl_handler_free(hdl);
		return ret;
	}

	/*
	 * The sensor has no automatic gain: the control reports default 1
	 * as it always has, reads 0 and cannot be set.
	 */
	autogain->flags |= V4L2_CTRL_FLAG_READ_ONLY;
	mutex_lock(&info->lock);
	ret = __v4l2_ctrl_s_ctrl(autogain, 0);
	mutex_unlock(&info->lock);
	if (ret) {
		v4l2_ctrl_handler_free(hdl);
		return ret;
	}
	orvanel_activate_exposure(info, orvanel_autoexp(info));

	info->sd.ctrl_handler = hdl;
	return 0;
}

/*
 * Formats, frame sizes and frame intervals.
 */

static void orvanel_fill_fmt(const struct orvanel_format *ovfmt,
			     const struct orvanel_win_size *wsize,
			     struct v4l2_mbus_framefmt *fmt)
{
	memset(fmt, 0, sizeof(*fmt));
	fmt->code = ovfmt->code;
	fmt->width = wsize->width;
	fmt->height = wsize->height;
	fmt->field = V4L2_FIELD_NONE;
	fmt->colorspace = ovfmt->colorspace;
}

/* Whether code is one of the two formats offered. */
static bool orvanel_offers_code(u32 code)
{
	return orvanel_find_format(code)->code == code;
}

/* Whether width x height is a frame size offered to this board. */
static bool orvanel_offers_size(struct orvanel_info *info, u32 width,
				u32 height)
{
	const struct orvanel_win_size *wsize;
	unsigned int i;

	for (i = 0; (wsize = orvanel_offered_win_size(&info->core, i)); i++)
		if (wsize->width == width && wsize->height == height)
			return true;
	return false;
}

static int orvanel_init_cfg(struct v4l2_subdev *sd,
			    struct v4l2_subdev_state *state)
{
	orvanel_fill_fmt(&orvanel_formats[0], &orvanel_win_sizes[0],
			 v4l2_subdev_get_try_format(sd, state, 0));
	return 0;
}

static int orvanel_enum_mbus_code(struct v4l2_subdev *sd,
				  struct v4l2_subdev_state *state,
				  struct v4l2_subdev_mbus_code_enum *code)
{
	if (code->index >= ARRAY_SIZE(orvanel_formats))
		return -EINVAL;

	code->code = orvanel_formats[code->index].code;
	return 0;
}

/*
 * List the windows not below the board's minimum size (0: no bound).
 */
static int orvanel_enum_frame_size(struct v4l2_subdev *sd,
				   struct v4l2_subdev_state *state,
				   struct v4l2_subdev_frame_size_enum *fse)
{
	struct orvanel_info *info = to_orvanel(sd);
	const struct orvanel_win_size *wsize;

	if (!orvanel_offers_code(fse->code))
		return -EINVAL;

	wsize = orvanel_offered_win_size(&info->core, fse->index);
	if (!wsize)
		return -EINVAL;

	fse->min_width = wsize->width;
	fse->max_width = wsize->width;
	fse->min_height = wsize->height;
	fse->max_height = wsize->height;
	return 0;
}

/*
 * Every format and frame size offered has the same six intervals, 1/30
 * first.
 */
static int
orvanel_enum_frame_interval(struct v4l2_subdev *sd,
			    struct v4l2_subdev_state *state,
			    struct v4l2_subdev_frame_interval_enum *fie)
{
	struct orvanel_info *info = to_orvanel(sd);

	if (fie->index >= ARRAY_SIZE(orvanel_frame_rates))
		return -EINVAL;
	if (!orvanel_offers_code(fie->code) ||
	    !orvanel_offers_size(info, fie->width, fie->height))
		return -EINVAL;

	fie->interval.numerator = 1;
	fie->interval.denominator = orvanel_frame_rates[fie->index].fps;
	return 0;
}

static int orvanel_get_fmt(struct v4l2_subdev *sd,
			   struct v4l2_subdev_state *state,
			   struct v4l2_subdev_format *format)
{
	struct orvanel_info *info = to_orvanel(sd);

	mutex_lock(&info->lock);
	if (format->which == V4L2_SUBDEV_FORMAT_TRY)
		format->format = *v4l2_subdev_get_try_format(sd, state,
							      format->pad);
	else
		orvanel_fill_fmt(info->core.fmt, info->core.win_size,
				 &format->format);
	mutex_unlock(&info->lock);
	return 0;
}

/*
 * Adjust the format as the sensor always has: an unknown code becomes
 * YUYV, the size the first window that fits in it, or the smallest. The
 * active format is recorded for the next start of streaming; it cannot
 * change while streaming.
 */
static int orvanel_set_fmt(struct v4l2_subdev *sd,
			   struct v4l2_subdev_state *state,
			   struct v4l2_subdev_format *format)
{
	struct orvanel_info *info = to_orvanel(sd);
	const struct orvanel_format *ovfmt;
	const struct orvanel_win_size *wsize;
	int ret = 0;

	ovfmt = orvanel_find_format(format->format.code);
	wsize = orvanel_find_win_size(format->format.width,
				      format->format.height);

	mutex_lock(&info->lock);
	if (format->which == V4L2_SUBDEV_FORMAT_TRY) {
		orvanel_fill_fmt(ovfmt, wsize, &format->format);
		*v4l2_subdev_get_try_format(sd, state, format->pad) =
			format->format;
	} else if (info->streaming) {
		ret = -EBUSY;
	} else {
		orvanel_fill_fmt(ovfmt, wsize, &format->format);
		info->core.fmt = ovfmt;
		info->core.win_size = wsize;
	}
	mutex_unlock(&info->lock);
	return ret;
}

static int orvanel_g_frame_interval(struct v4l2_subdev *sd,
				    struct v4l2_subdev_frame_interval *fi)
{
	struct orvanel_info *info = to_orvanel(sd);

	mutex_lock(&info->lock);
	fi->interval.numerator = 1;
	fi->interval.denominator = info->core.frame_rate->fps;
	mutex_unlock(&info->lock);
	return 0;
}

/*
 * Take the rate at or below the one asked for (30 for an interval with a
 * zero term), or the lowest rate when none is. The chosen interval is
 * handed back; while streaming it is programmed at once.
 */
static int orvanel_s_frame_interval(struct v4l2_subdev *sd,
				    struct v4l2_subdev_frame_interval *fi)
{
	struct orvanel_info *info = to_orvanel(sd);
	const struct orvanel_frame_rate *rate;
	struct v4l2_fract *tpf = &fi->interval;
	u32 fps = orvanel_frame_rates[0].fps;
	int ret = 0;

	if (tpf->numerator && tpf->denominator)
		fps = min_t(u32, fps, tpf->denominator / tpf->numerator);

	rate = orvanel_find_frame_rate(fps);
	if (!rate)
		rate = &orvanel_frame_rates[ORVANEL_FRAME_RATE_COUNT - 1];

	mutex_lock(&info->lock);
	info->core.frame_rate = rate;
	if (info->streaming)
		ret = orvanel_write_frame_rate(&info->core, rate);
	mutex_unlock(&info->lock);

	tpf->numerator = 1;
	tpf->denominator = rate->fps;
	return ret;
}

/*
 * Streaming.
 */

/*
 * Start: load the whole set-up, then write every control. The first
 * failure ends the start with its error and leaves the sensor stopped.
 * Stopping writes nothing.
 */
static int orvanel_s_stream(struct v4l2_subdev *sd, int enable)
{
	struct orvanel_info *info = to_orvanel(sd);
	int ret = 0;

	mutex_lock(&info->lock);
	if (!enable || info->streaming) {
		info->streaming = enable;
		goto out_unlock;
	}

	dev_info(sd->dev, "init...\n");
	ret = orvanel_load_setup(&info->core);
	if (ret)
		goto out_unlock;

	/* The controls are written from here on. */
	info->streaming = true;
	ret = __v4l2_ctrl_handler_setup(&info->ctrls);
	if (ret)
		info->streaming = false;
out_unlock:
	mutex_unlock(&info->lock);
	return ret;
}

/* ------------------------------------------------------------------ */

static const struct v4l2_subdev_core_ops orvanel_core_ops = {
	.log_status		= v4l2_ctrl_subdev_log_status,
	.subscribe_event	= v4l2_ctrl_subdev_subscribe_event,
	.unsubscribe_event	= v4l2_event_subdev_unsubscribe,
};

static const struct v4l2_subdev_video_ops orvanel_video_ops = {
	.g_frame_interval	= orvanel_g_frame_interval,
	.s_frame_interval	= orvanel_s_frame_interval,
	.s_stream		= orvanel_s_stream,
};

static const struct v4l2_subdev_pad_ops orvanel_pad_ops = {
	.init_cfg		= orvanel_init_cfg,
	.enum_mbus_code		= orvanel_enum_mbus_code,
	.enum_frame_size	= orvanel_enum_frame_size,
	.enum_frame_interval	= orvanel_enum_frame_interval,
	.get_fmt		= orvanel_get_fmt,
	.set_fmt		= orvanel_set_fmt,
};

static const struct v4l2_subdev_ops orvanel_ops = {
	.core	= &orvanel_core_ops,
	.video	= &orvanel_video_ops,
	.pad	= &orvanel_pad_ops,
};

/* ------------------------------------------------------------------ */

/*
 * Bind a sensor: set up the record, take the board's platform data and
 * check the two identification registers, then offer the sub-device to
 * a bridge. Nothing is written to the sensor but the page select of the
 * first read.
 */
static int orvanel_probe(struct i2c_client *client)
{
	const struct orvanel_config *config = dev_get_platdata(&client->dev);
	struct device *dev = &client->dev;
	struct orvanel_info *info;
	int ret;

	info = devm_kzalloc(dev, sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;

	v4l2_i2c_subdev_init(&info->sd, client, &orvanel_ops);
	orvanel_core_init(&info->core, client);
	if (config)
		orvanel_core_config(&info->core, config);

	ret = orvanel_identify(&info->core);
	if (ret) {
		dev_err_probe(dev, ret,
			      "chip found @ 0x%x (%s) is not an orvanel chip.\n",
			      client->addr << 1, client->adapter->name);
		goto err_core;
	}

	mutex_init(&info->lock);
	ret = orvanel_init_controls(info);
	if (ret) {
		dev_err_probe(dev, ret, "cannot create the controls\n");
		goto err_lock;
	}

	info->sd.flags |= V4L2_SUBDEV_FL_HAS_DEVNODE |
			  V4L2_SUBDEV_FL_HAS_EVENTS;
	info->sd.entity.function = MEDIA_ENT_F_CAM_SENSOR;
	info->pad.flags = MEDIA_PAD_FL_SOURCE;
	ret = media_entity_pads_init(&info->sd.entity, 1, &info->pad);
	if (ret) {
		dev_err_probe(dev, ret, "cannot set up the media entity\n");
		goto err_ctrls;
	}

	ret = v4l2_async_register_subdev(&info->sd);
	if (ret) {
		dev_err_probe(dev, ret, "cannot register the sub-device\n");
		goto err_entity;
	}

	dev_info(dev, "chip found @ 0x%02x (%s)\n", client->addr << 1,
		 client->adapter->name);
	return 0;

err_entity:
	media_entity_cleanup(&info->sd.entity);
err_ctrls:
	v4l2_ctrl_handler_free(&info->ctrls);
err_lock:
	mutex_destroy(&info->lock);
err_core:
	mutex_destroy(&info->core.reg_mutex);
	return ret;
}

static void orvanel_remove(struct i2c_client *client)
{
	struct v4l2_subdev *sd = i2c_get_clientdata(client);
	struct orvanel_info *info = to_orvanel(sd);

	v4l2_async_unregister_subdev(sd);
	media_entity_cleanup(&sd->entity);
	v4l2_ctrl_handler_free(&info->ctrls);
	mutex_destroy(&info->lock);
	mutex_destroy(&info->core.reg_mutex);
}

static const struct i2c_device_id orvanel_id[] = {
	{ "orvanel", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, orvanel_id);

static struct i2c_driver orvanel_driver = {
	.driver = {
		.name	= "orvanel",
	},
	.probe_new	= orvanel_probe,
	.remove		= orvanel_remove,
	.id_table	= orvanel_id,
};

module_i2c_driver(orvanel_driver);

MODULE_DESCRIPTION("A low-level driver for ORVANEL sensors");
MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
