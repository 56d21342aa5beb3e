// SPDX-License-Identifier: GPL-2.0-only
/*
 * A V4L2 sub-device driver for the ORVANEL VGA image sensor: the binding
 * to the V4L2 sub-device framework of the Linux 6 series, 6.1 and 6.12.
 * What the two series share lives here; the operation tables, the TRY
 * format helper and the frame-interval entry points, where the kernel's
 * own interface differs, live in orvanel_linux61.c and orvanel_linux612.c.
 *
 * The sensor itself (register access, tables, encodings) is the core's,
 * orvanel_core.c. This binding offers YUYV and RGB565 at 640x480, 320x240
 * and 160x120 on one parallel source pad, six frame intervals from 1/30 to
 * 1/5 s and the image controls in a control handler, with TRY formats kept
 * in the sub-device state. Read-only controls give the frame timing of the
 * current rate and window (pixel rate and blankings).
 *
 * A board describes the sensor in its device tree (compatible
 * "devkit,orvanel": input clock, supplies, powerdown and reset lines, one
 * port with a parallel endpoint) or, without one, with platform data.
 *
 * The sensor is powered under runtime PM: probe powers it up to read the
 * identification and lets it suspend; streaming holds it powered, and
 * stopping powers it down at once. Nothing else reaches the sensor before
 * streaming starts: formats, frame intervals and controls set while it is
 * stopped are recorded, and s_stream(1) loads the whole set-up (the
 * default list, the frame rate, the format's and the window's lists, the
 * start register), then writes every control. While streaming, a control
 * or frame interval is written at once, and the format cannot change.
 * System sleep powers a streaming sensor down and, on resume, up again
 * with the whole set-up, which restarts the stream.
 *
 * Locks: the record's lock (orvanel_linux6.h) serialises the operations
 * and the controls; the core's reg_mutex serialises the register access.
 */

#include <linux/build_bug.h>
#include <linux/clk.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/gpio/consumer.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/media-bus-format.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pm_runtime.h>
#include <linux/property.h>
#include <linux/regulator/consumer.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/videodev2.h>
#include <media/media-entity.h>
#include <media/v4l2-async.h>
#include <media/v4l2-common.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-device.h>
#include <media/v4l2-event.h>
#include <media/v4l2-fwnode.h>
#include <media/v4l2-mediabus.h>
#include <media/v4l2-subdev.h>
#include <media/orvanel.h>

#include "orvanel_linux6.h"

static_assert(ORVANEL_CODE_YUYV8_2X8 == MEDIA_BUS_FMT_YUYV8_2X8);
static_assert(ORVANEL_CODE_RGB565_2X8_LE == MEDIA_BUS_FMT_RGB565_2X8_LE);

/*
 * Nine controls of the sensor, three of its frame timing and two of the
 * board (orientation, rotation).
 */
#define ORVANEL_CTRL_COUNT	14

/* The supplies, switched on in this order and off in the reverse. */
static const char * const orvanel_supply_names[] = {
	"avdd",		/* analog */
	"dovdd",	/* digital I/O */
	"dvdd",		/* digital core */
};

static_assert(ARRAY_SIZE(orvanel_supply_names) == ORVANEL_NUM_SUPPLIES);

/*
 * Power-up timing: supplies and clock stable before the powerdown line is
 * released, then the sensor's start-up before reset is released, then
 * its internal start before the first bus access.
 */
#define ORVANEL_SUPPLY_SETTLE_US	1000
#define ORVANEL_POWERDOWN_SETTLE_US	1000
#define ORVANEL_RESET_SETTLE_US		2000
#define ORVANEL_AUTOSUSPEND_MS		1000

/* The sensor drives the syncs, at the fixed polarities of the core. */
#define ORVANEL_BUS_FLAGS	(V4L2_MBUS_MASTER |			\
				 (ORVANEL_HSYNC_ACTIVE ?		\
				  V4L2_MBUS_HSYNC_ACTIVE_HIGH :		\
				  V4L2_MBUS_HSYNC_ACTIVE_LOW) |		\
				 (ORVANEL_VSYNC_ACTIVE ?		\
				  V4L2_MBUS_VSYNC_ACTIVE_HIGH :		\
				  V4L2_MBUS_VSYNC_ACTIVE_LOW) |		\
				 (ORVANEL_PCLK_SAMPLE ?			\
				  V4L2_MBUS_PCLK_SAMPLE_RISING :	\
				  V4L2_MBUS_PCLK_SAMPLE_FALLING))
#define ORVANEL_BUS_WIDTH	8

/*
 * The endpoint's polarity properties, each with the flag that the value
 * the sensor does not drive parses to.
 */
struct orvanel_polarity {
	const char *property;
	unsigned int other;
	u32 value;		/* the sensor's own */
};

/* Closes orvanel_polarities. */
#define ORVANEL_POLARITY_END	{ .property = NULL }

static const struct orvanel_polarity orvanel_polarities[] = {
	{ "hsync-active", ORVANEL_HSYNC_ACTIVE ? V4L2_MBUS_HSYNC_ACTIVE_LOW :
		V4L2_MBUS_HSYNC_ACTIVE_HIGH, ORVANEL_HSYNC_ACTIVE },
	{ "vsync-active", ORVANEL_VSYNC_ACTIVE ? V4L2_MBUS_VSYNC_ACTIVE_LOW :
		V4L2_MBUS_VSYNC_ACTIVE_HIGH, ORVANEL_VSYNC_ACTIVE },
	{ "pclk-sample", ORVANEL_PCLK_SAMPLE ? V4L2_MBUS_PCLK_SAMPLE_FALLING :
		V4L2_MBUS_PCLK_SAMPLE_RISING, ORVANEL_PCLK_SAMPLE },
	ORVANEL_POLARITY_END
};

/*
 * The automatic exposure's target level (registers 0x0112 to 0x0114),
 * offered as its bias in thousandths of an EV: 128, the sensor's own
 * target, is 0 EV, and each EV doubles the target.
 */
static const s64 orvanel_ae_bias_menu[] = {
	-4000, -3500, -3000, -2500, -2000, -1500, -1000, -500, 0, 500, 1000,
};

static const u8 orvanel_ae_targets[] = {
	8, 11, 16, 23, 32, 45, 64, 91, 128, 181, 255,
};

static_assert(ARRAY_SIZE(orvanel_ae_bias_menu) ==
	      ARRAY_SIZE(orvanel_ae_targets));
#define ORVANEL_AE_BIAS_DEFAULT	8	/* 0 EV, target 128 */

static inline struct orvanel_info *to_orvanel(struct v4l2_subdev *sd)
{
	return container_of(sd, struct orvanel_info, sd);
}

/*
 * Power. The sensor keeps nothing while it is off: every start of
 * streaming loads the whole set-up.
 */

/* The supplies one after another, in their order. */
static int orvanel_enable_supplies(struct orvanel_info *info)
{
	unsigned int i;
	int ret;

	for (i = 0; i < ORVANEL_NUM_SUPPLIES; i++) {
		ret = regulator_enable(info->supplies[i].consumer);
		if (ret) {
			while (i--)
				regulator_disable(info->supplies[i].consumer);
			return ret;
		}
	}
	return 0;
}

static int orvanel_power_on(struct orvanel_info *info)
{
	int ret;

	ret = orvanel_enable_supplies(info);
	if (ret)
		return ret;
	ret = clk_prepare_enable(info->xclk);
	if (ret) {
		regulator_bulk_disable(ORVANEL_NUM_SUPPLIES, info->supplies);
		return ret;
	}
	usleep_range(ORVANEL_SUPPLY_SETTLE_US, 2 * ORVANEL_SUPPLY_SETTLE_US);
	gpiod_set_value_cansleep(info->powerdown, 0);
	usleep_range(ORVANEL_POWERDOWN_SETTLE_US,
		     2 * ORVANEL_POWERDOWN_SETTLE_US);
	gpiod_set_value_cansleep(info->reset, 0);
	usleep_range(ORVANEL_RESET_SETTLE_US, 2 * ORVANEL_RESET_SETTLE_US);

	/* A sensor that was powered down has forgotten its page. */
	mutex_lock(&info->core.reg_mutex);
	info->core.page = ORVANEL_PAGE_INVALID;
	mutex_unlock(&info->core.reg_mutex);
	return 0;
}

static void orvanel_power_off(struct orvanel_info *info)
{
	gpiod_set_value_cansleep(info->reset, 1);
	gpiod_set_value_cansleep(info->powerdown, 1);
	clk_disable_unprepare(info->xclk);
	/* In the reverse order. */
	regulator_bulk_disable(ORVANEL_NUM_SUPPLIES, info->supplies);
}

static int orvanel_runtime_suspend(struct device *dev)
{
	orvanel_power_off(to_orvanel(dev_get_drvdata(dev)));
	return 0;
}

static int orvanel_runtime_resume(struct device *dev)
{
	return orvanel_power_on(to_orvanel(dev_get_drvdata(dev)));
}

/* Load the whole set-up, then write every control. */
static int orvanel_start(struct orvanel_info *info)
{
	int ret;

	ret = orvanel_load_setup(&info->core);
	if (ret)
		return ret;
	return __v4l2_ctrl_handler_setup(&info->ctrls);
}

/*
 * System sleep. Suspend powers a powered sensor down, streaming or not;
 * one that was streaming is powered up again at resume, and the whole
 * set-up restarts its stream. A sensor that was not in use stays
 * suspended. A restart that fails ends the stream as a failed start
 * does: stopped, the hold of streaming dropped.
 */
static int orvanel_suspend(struct device *dev)
{
	return pm_runtime_force_suspend(dev);
}

static int orvanel_resume(struct device *dev)
{
	struct orvanel_info *info = to_orvanel(dev_get_drvdata(dev));
	int ret;

	ret = pm_runtime_force_resume(dev);
	if (ret)
		return ret;

	mutex_lock(&info->lock);
	if (info->streaming) {
		ret = orvanel_start(info);
		if (ret) {
			info->streaming = false;
			pm_runtime_put(dev);
		}
	}
	mutex_unlock(&info->lock);
	return ret;
}

const struct dev_pm_ops orvanel_pm_ops = {
	SYSTEM_SLEEP_PM_OPS(orvanel_suspend, orvanel_resume)
	RUNTIME_PM_OPS(orvanel_runtime_suspend, orvanel_runtime_resume, NULL)
};

/*
 * Controls. The handler keeps every value; a value reaches the sensor
 * when it is set while the sensor is powered, and at every start of
 * streaming.
 */

/*
 * The exposure cluster: the automatic exposure mode and the manual gain
 * it governs. The gain is written while automatic exposure is off; one
 * set while it is on is kept for when it goes off.
 */
static int orvanel_write_exposure_mode(struct orvanel_info *info)
{
	bool autoexp = info->exposure_auto->val == V4L2_EXPOSURE_AUTO;
	int ret;

	if (info->exposure_auto->is_new) {
		ret = orvanel_write_autoexp(&info->core, autoexp, NULL);
		if (ret)
			return ret;
	}
	if (autoexp || !(info->exposure_auto->is_new || info->gain->is_new))
		return 0;
	return orvanel_write_gain(&info->core, info->gain->val);
}

/* Write one control (a cluster: its master) to the powered sensor. */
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
	case V4L2_CID_HFLIP:
		return orvanel_write_flip(core, ORVANEL_MISC_HFLIP, ctrl->val);
	case V4L2_CID_VFLIP:
		return orvanel_write_flip(core, ORVANEL_MISC_VFLIP, ctrl->val);
	case V4L2_CID_EXPOSURE_AUTO:
		return orvanel_write_exposure_mode(info);
	case V4L2_CID_AUTO_EXPOSURE_BIAS:
		return orvanel_write_exposure(core,
					      orvanel_ae_targets[ctrl->val]);
	}
	return -EINVAL;
}

static int orvanel_s_ctrl(struct v4l2_ctrl *ctrl)
{
	struct orvanel_info *info =
		container_of(ctrl->handler, struct orvanel_info, ctrls);
	struct device *dev = info->sd.dev;
	int ret = 0;

	/* A suspended sensor gets its values at the next start. */
	if (pm_runtime_get_if_in_use(dev) > 0) {
		ret = orvanel_write_ctrl(info, ctrl);
		pm_runtime_put(dev);
	}
	/* The bias acts only on automatic exposure. */
	if (!ret && ctrl->id == V4L2_CID_EXPOSURE_AUTO)
		v4l2_ctrl_activate(info->ae_bias,
				   ctrl->val == V4L2_EXPOSURE_AUTO);
	return ret;
}

static const struct v4l2_ctrl_ops orvanel_ctrl_ops = {
	.s_ctrl = orvanel_s_ctrl,
};

/*
 * The frame timing of the current rate and window, for camera stacks that
 * compute the frame interval from it: the rate's blankings (in pixels and
 * lines) and the pixel rate at which a frame of the window with those
 * blankings takes the rate's interval. Each is a read-only control whose
 * range is its one value. Called with the lock held.
 */
static int orvanel_update_timing(struct orvanel_info *info)
{
	const struct orvanel_frame_rate *rate = info->core.frame_rate;
	const struct orvanel_win_size *wsize = info->core.win_size;
	s64 pixel_rate;
	int ret;

	/* At most (640 + 4095) x (480 + 4095) x 30: 64 bits. */
	pixel_rate = (s64)(wsize->width + rate->hblank) *
		     (wsize->height + rate->vblank) * rate->fps;
	ret = __v4l2_ctrl_modify_range(info->pixel_rate, pixel_rate,
				       pixel_rate, 1, pixel_rate);
	if (ret)
		return ret;
	ret = __v4l2_ctrl_modify_range(info->hblank, rate->hblank,
				       rate->hblank, 1, rate->hblank);
	if (ret)
		return ret;
	return __v4l2_ctrl_modify_range(info->vblank, rate->vblank,
					rate->vblank, 1, rate->vblank);
}

/*
 * The sensor's controls at the ranges, steps and defaults it has always
 * reported, the read-only frame timing and the board's orientation and
 * rotation. Created in the order of their ids, which is the order the
 * start of streaming writes them in (the timing is not written).
 */
static int
orvanel_init_controls(struct orvanel_info *info,
		      const struct v4l2_fwnode_device_properties *props)
{
	struct v4l2_ctrl_handler *hdl = &info->ctrls;
	const struct v4l2_ctrl_ops *ops = &orvanel_ctrl_ops;
	int ret;

	v4l2_ctrl_handler_init(hdl, ORVANEL_CTRL_COUNT);
	hdl->lock = &info->lock;

	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_BRIGHTNESS, -127, 127, 1, 0);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_CONTRAST, 0, 63, 1, 16);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_SATURATION, 0, 63, 1, 32);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_HUE, -180, 180, 5, 0);
	info->gain = v4l2_ctrl_new_std(hdl, ops, V4L2_CID_GAIN, 0, 159, 1, 8);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_HFLIP, 0, 1, 1, 0);
	v4l2_ctrl_new_std(hdl, ops, V4L2_CID_VFLIP, 0, 1, 1, 0);
	info->exposure_auto =
		v4l2_ctrl_new_std_menu(hdl, ops, V4L2_CID_EXPOSURE_AUTO,
				       V4L2_EXPOSURE_MANUAL, 0,
				       V4L2_EXPOSURE_MANUAL);
	info->ae_bias =
		v4l2_ctrl_new_int_menu(hdl, ops, V4L2_CID_AUTO_EXPOSURE_BIAS,
				       ARRAY_SIZE(orvanel_ae_bias_menu) - 1,
				       ORVANEL_AE_BIAS_DEFAULT,
				       orvanel_ae_bias_menu);
	/* Nothing to write: no operations. */
	info->pixel_rate = v4l2_ctrl_new_std(hdl, NULL, V4L2_CID_PIXEL_RATE,
					     1, 1, 1, 1);
	info->hblank = v4l2_ctrl_new_std(hdl, NULL, V4L2_CID_HBLANK,
					 0, 0, 1, 0);
	info->vblank = v4l2_ctrl_new_std(hdl, NULL, V4L2_CID_VBLANK,
					 0, 0, 1, 0);
	v4l2_ctrl_new_fwnode_properties(hdl, ops, props);

	if (hdl->error) {
		ret = hdl->error;
		v4l2_ctrl_handler_free(hdl);
		return ret;
	}

	info->pixel_rate->flags |= V4L2_CTRL_FLAG_READ_ONLY;
	info->hblank->flags |= V4L2_CTRL_FLAG_READ_ONLY;
	info->vblank->flags |= V4L2_CTRL_FLAG_READ_ONLY;
	v4l2_ctrl_auto_cluster(2, &info->exposure_auto, V4L2_EXPOSURE_MANUAL,
			       false);
	mutex_lock(&info->lock);
	v4l2_ctrl_activate(info->ae_bias,
			   info->exposure_auto->val == V4L2_EXPOSURE_AUTO);
	ret = orvanel_update_timing(info);
	mutex_unlock(&info->lock);
	if (ret) {
		v4l2_ctrl_handler_free(hdl);
		return ret;
	}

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

/*
 * The offered window nearest to width x height. The windows run from the
 * largest down, so those at or above the board's minimums are the first
 * ones; with none offered, the smallest.
 */
static const struct orvanel_win_size *
orvanel_nearest_win_size(struct orvanel_info *info, u32 width, u32 height)
{
	const struct orvanel_win_size *largest = &orvanel_win_sizes[0];
	unsigned int count = 0;

	while (orvanel_offered_win_size(&info->core, count))
		count++;
	if (!count)
		return &orvanel_win_sizes[ORVANEL_WIN_SIZE_COUNT - 1];

	/* Nothing is larger than the largest window. */
	width = min_t(u32, width, largest->width);
	height = min_t(u32, height, largest->height);
	return v4l2_find_nearest_size(orvanel_win_sizes, count, width, height,
				      width, height);
}

/* A new TRY state: the default format, YUYV at 640x480. */
int orvanel_init_state(struct v4l2_subdev *sd, struct v4l2_subdev_state *state)
{
	orvanel_fill_fmt(&orvanel_formats[0], &orvanel_win_sizes[0],
			 orvanel_try_format(sd, state, 0));
	return 0;
}

int orvanel_enum_mbus_code(struct v4l2_subdev *sd,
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
int orvanel_enum_frame_size(struct v4l2_subdev *sd,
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
int orvanel_enum_frame_interval(struct v4l2_subdev *sd,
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

int orvanel_get_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		    struct v4l2_subdev_format *format)
{
	struct orvanel_info *info = to_orvanel(sd);

	mutex_lock(&info->lock);
	if (format->which == V4L2_SUBDEV_FORMAT_TRY)
		format->format = *orvanel_try_format(sd, state, format->pad);
	else
		orvanel_fill_fmt(info->core.fmt, info->core.win_size,
				 &format->format);
	mutex_unlock(&info->lock);
	return 0;
}

/*
 * Adjust the format: an unknown code becomes YUYV, the size the nearest
 * one offered. The active format is recorded for the next start of
 * streaming, with the frame timing of its window; while streaming only
 * the current one can be set.
 */
int orvanel_set_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		    struct v4l2_subdev_format *format)
{
	struct orvanel_info *info = to_orvanel(sd);
	const struct orvanel_format *ovfmt;
	const struct orvanel_win_size *wsize;
	int ret = 0;

	ovfmt = orvanel_find_format(format->format.code);
	wsize = orvanel_nearest_win_size(info, format->format.width,
					 format->format.height);

	mutex_lock(&info->lock);
	if (format->which == V4L2_SUBDEV_FORMAT_TRY) {
		orvanel_fill_fmt(ovfmt, wsize, &format->format);
		*orvanel_try_format(sd, state, format->pad) = format->format;
	} else if (info->streaming &&
		   (ovfmt != info->core.fmt || wsize != info->core.win_size)) {
		ret = -EBUSY;
	} else {
		orvanel_fill_fmt(ovfmt, wsize, &format->format);
		info->core.fmt = ovfmt;
		info->core.win_size = wsize;
		ret = orvanel_update_timing(info);
	}
	mutex_unlock(&info->lock);
	return ret;
}

/*
 * The pixel array: 640x480, all of it read out at every window size, so
 * the crop is the whole array too and fixed.
 */
int orvanel_get_selection(struct v4l2_subdev *sd,
			  struct v4l2_subdev_state *state,
			  struct v4l2_subdev_selection *sel)
{
	switch (sel->target) {
	case V4L2_SEL_TGT_CROP:
	case V4L2_SEL_TGT_NATIVE_SIZE:
	case V4L2_SEL_TGT_CROP_BOUNDS:
	case V4L2_SEL_TGT_CROP_DEFAULT:
		sel->r.left = 0;
		sel->r.top = 0;
		sel->r.width = orvanel_win_sizes[0].width;
		sel->r.height = orvanel_win_sizes[0].height;
		return 0;
	}
	return -EINVAL;
}

/*
 * Only the crop can be set, and only to what it is: any rectangle asked
 * for becomes the whole array.
 */
int orvanel_set_selection(struct v4l2_subdev *sd,
			  struct v4l2_subdev_state *state,
			  struct v4l2_subdev_selection *sel)
{
	if (sel->target != V4L2_SEL_TGT_CROP)
		return -EINVAL;
	return orvanel_get_selection(sd, state, sel);
}

/* The sensor's own bus, whatever the board: probe refuses another. */
int orvanel_get_mbus_config(struct v4l2_subdev *sd, unsigned int pad,
			    struct v4l2_mbus_config *config)
{
	config->type = V4L2_MBUS_PARALLEL;
	config->bus.parallel.flags = ORVANEL_BUS_FLAGS;
	config->bus.parallel.bus_width = ORVANEL_BUS_WIDTH;
	return 0;
}

int orvanel_get_interval(struct v4l2_subdev *sd,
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
 * handed back and the frame timing follows it; while streaming it is
 * programmed at once.
 */
int orvanel_set_interval(struct v4l2_subdev *sd,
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
	ret = orvanel_update_timing(info);
	if (!ret && info->streaming)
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
 * Start: power up, load the whole set-up, then write every control. The
 * first failure ends the start with its error and powers the sensor down
 * at once, since it may already be running. Stopping powers the sensor
 * down at once too, not after the autosuspend delay: the sensor has no
 * register that stops its output, and only switching it off ends its
 * driving the bus.
 */
int orvanel_s_stream(struct v4l2_subdev *sd, int enable)
{
	struct orvanel_info *info = to_orvanel(sd);
	struct device *dev = sd->dev;
	int ret = 0;

	mutex_lock(&info->lock);
	if (!enable == !info->streaming)
		goto out_unlock;

	if (!enable) {
		info->streaming = false;
		pm_runtime_put_sync_suspend(dev);
		goto out_unlock;
	}

	ret = pm_runtime_resume_and_get(dev);
	if (ret)
		goto out_unlock;
	dev_dbg(dev, "init...\n");
	ret = orvanel_start(info);
	if (ret)
		pm_runtime_put_sync_suspend(dev);
	else
		info->streaming = true;
out_unlock:
	mutex_unlock(&info->lock);
	return ret;
}

/* ------------------------------------------------------------------ */

const struct v4l2_subdev_core_ops orvanel_core_ops = {
	.log_status		= v4l2_ctrl_subdev_log_status,
	.subscribe_event	= v4l2_ctrl_subdev_subscribe_event,
	.unsubscribe_event	= v4l2_event_subdev_unsubscribe,
};

/* ------------------------------------------------------------------ */

/*
 * A minimum frame dimension from the firmware node, if it gives one: at
 * most the largest window's, largest (0 when absent: no bound).
 */
static int orvanel_read_minimum(struct device *dev, const char *property,
				const char *what, int largest, int *minimum)
{
	u32 value;

	if (device_property_read_u32(dev, property, &value))
		return 0;
	if (value > largest)
		return dev_err_probe(dev, -EINVAL,
				     "%s = <%u>: the largest %s is %d\n",
				     property, value, what, largest);
	*minimum = value;
	return 0;
}

/*
 * The board's configuration without platform data: the minimum frame
 * size from the firmware node, at most the largest window, the clock
 * divider base from the input clock's rate (no clock: base 0).
 */
static int orvanel_firmware_config(struct orvanel_info *info)
{
	const struct orvanel_win_size *largest = &orvanel_win_sizes[0];
	struct device *dev = info->sd.dev;
	struct orvanel_config config = { 0 };
	unsigned long rate;
	int ret;

	ret = orvanel_read_minimum(dev, "devkit,min-width", "width",
				   largest->width, &config.min_width);
	if (ret)
		return ret;
	ret = orvanel_read_minimum(dev, "devkit,min-height", "height",
				   largest->height, &config.min_height);
	if (ret)
		return ret;

	if (info->xclk) {
		rate = clk_get_rate(info->xclk);
		switch (rate) {
		case 24000000:
			config.clock_speed = 24;
			break;
		case 48000000:
			config.clock_speed = 48;
			break;
		default:
			return dev_err_probe(dev, -EINVAL,
					     "input clock of %lu Hz: the sensor takes 24 or 48 MHz\n",
					     rate);
		}
	}
	orvanel_core_config(&info->core, &config);
	return 0;
}

/*
 * The input clock, the supplies and the two lines. The clock is required
 * on a board with a firmware node (the sensor cannot run without it) and
 * optional with platform data or without either; the rest is optional.
 */
static int orvanel_get_resources(struct orvanel_info *info,
				 const struct orvanel_config *config)
{
	struct device *dev = info->sd.dev;
	unsigned int i;
	int ret;

	if (config || !dev_fwnode(dev))
		info->xclk = devm_clk_get_optional(dev, NULL);
	else
		info->xclk = devm_clk_get(dev, NULL);
	if (IS_ERR(info->xclk))
		return dev_err_probe(dev, PTR_ERR(info->xclk),
				     "cannot get the input clock\n");

	for (i = 0; i < ORVANEL_NUM_SUPPLIES; i++)
		info->supplies[i].supply = orvanel_supply_names[i];
	ret = devm_regulator_bulk_get(dev, ORVANEL_NUM_SUPPLIES,
				      info->supplies);
	if (ret)
		return dev_err_probe(dev, ret, "cannot get the supplies\n");

	/* Both lines are held asserted until the sensor is powered. */
	info->powerdown = devm_gpiod_get_optional(dev, "powerdown",
						  GPIOD_OUT_HIGH);
	if (IS_ERR(info->powerdown))
		return dev_err_probe(dev, PTR_ERR(info->powerdown),
				     "cannot get the powerdown line\n");
	info->reset = devm_gpiod_get_optional(dev, "reset", GPIOD_OUT_HIGH);
	if (IS_ERR(info->reset))
		return dev_err_probe(dev, PTR_ERR(info->reset),
				     "cannot get the reset line\n");
	return 0;
}

/*
 * The port's endpoint, where the board has one: it must be a parallel bus
 * of 8 data lines, and a polarity it gives must be the sensor's own.
 */
static int orvanel_parse_endpoint(struct orvanel_info *info)
{
	struct v4l2_fwnode_endpoint vep = { .bus_type = V4L2_MBUS_PARALLEL };
	const struct orvanel_polarity *pol;
	struct device *dev = info->sd.dev;
	struct fwnode_handle *ep;
	int ret;

	ep = fwnode_graph_get_next_endpoint(dev_fwnode(dev), NULL);
	if (!ep)
		return 0;
	ret = v4l2_fwnode_endpoint_parse(ep, &vep);
	fwnode_handle_put(ep);
	if (ret)
		return dev_err_probe(dev, ret,
				     "the endpoint is not a parallel bus, the only one the sensor drives\n");
	if (vep.bus.parallel.bus_width &&
	    vep.bus.parallel.bus_width != ORVANEL_BUS_WIDTH)
		return dev_err_probe(dev, -EINVAL,
				     "bus-width %u: the sensor drives %u data lines\n",
				     vep.bus.parallel.bus_width,
				     ORVANEL_BUS_WIDTH);

	for (pol = orvanel_polarities; pol->property; pol++)
		if (vep.bus.parallel.flags & pol->other)
			return dev_err_probe(dev, -EINVAL,
					     "%s = <%u>: the sensor drives only %s = <%u>\n",
					     pol->property, !pol->value,
					     pol->property, pol->value);
	return 0;
}

/*
 * Bind a sensor: set up the record, take the board's configuration, power
 * the sensor up and check the two identification registers, then offer
 * the sub-device to a bridge and let the sensor suspend. Nothing is
 * written to the sensor but the page select of the first read.
 */
int orvanel_probe(struct i2c_client *client)
{
	const struct orvanel_config *config = dev_get_platdata(&client->dev);
	struct v4l2_fwnode_device_properties props;
	struct device *dev = &client->dev;
	struct orvanel_info *info;
	int ret;

	info = devm_kzalloc(dev, sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;

	v4l2_i2c_subdev_init(&info->sd, client, &orvanel_subdev_ops);
	info->sd.internal_ops = &orvanel_internal_ops;
	orvanel_core_init(&info->core, client);
	mutex_init(&info->lock);

	ret = orvanel_get_resources(info, config);
	if (ret)
		goto err_lock;
	if (config)
		orvanel_core_config(&info->core, config);
	else
		ret = orvanel_firmware_config(info);
	if (ret)
		goto err_lock;
	ret = orvanel_parse_endpoint(info);
	if (ret)
		goto err_lock;
	ret = v4l2_fwnode_device_parse(dev, &props);
	if (ret) {
		dev_err_probe(dev, ret, "cannot read the orientation\n");
		goto err_lock;
	}

	ret = orvanel_power_on(info);
	if (ret) {
		dev_err_probe(dev, ret, "cannot power the sensor up\n");
		goto err_lock;
	}
	ret = orvanel_identify(&info->core);
	if (ret == -ENODEV) {
		dev_err_probe(dev, ret,
			      "chip found @ 0x%02x (%s) is not an orvanel chip.\n",
			      client->addr << 1, client->adapter->name);
		goto err_power;
	}
	if (ret) {
		dev_err_probe(dev, ret,
			      "cannot read the identification of the chip @ 0x%02x (%s)\n",
			      client->addr << 1, client->adapter->name);
		goto err_power;
	}

	ret = orvanel_init_controls(info, &props);
	if (ret) {
		dev_err_probe(dev, ret, "cannot create the controls\n");
		goto err_power;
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

	/* Powered and held until the end of probe. */
	pm_runtime_set_active(dev);
	pm_runtime_get_noresume(dev);
	pm_runtime_enable(dev);

	/* The sub-device keeps the device's own firmware node. */
	ret = v4l2_async_register_subdev_sensor(&info->sd);
	if (ret) {
		dev_err_probe(dev, ret, "cannot register the sub-device\n");
		goto err_pm;
	}

	dev_info(dev, "chip found @ 0x%02x (%s)\n", client->addr << 1,
		 client->adapter->name);

	pm_runtime_set_autosuspend_delay(dev, ORVANEL_AUTOSUSPEND_MS);
	pm_runtime_use_autosuspend(dev);
	pm_runtime_mark_last_busy(dev);
	pm_runtime_put_autosuspend(dev);
	return 0;

err_pm:
	pm_runtime_disable(dev);
	pm_runtime_set_suspended(dev);
	pm_runtime_put_noidle(dev);
	media_entity_cleanup(&info->sd.entity);
err_ctrls:
	v4l2_ctrl_handler_free(&info->ctrls);
err_power:
	orvanel_power_off(info);
err_lock:
	mutex_destroy(&info->lock);
	mutex_destroy(&info->core.reg_mutex);
	return ret;
}

void orvanel_remove(struct i2c_client *client)
{
	struct v4l2_subdev *sd = i2c_get_clientdata(client);
	struct orvanel_info *info = to_orvanel(sd);
	struct device *dev = &client->dev;

	v4l2_async_unregister_subdev(sd);
	media_entity_cleanup(&sd->entity);
	v4l2_ctrl_handler_free(&info->ctrls);

	/* A bridge that did not stop streaming leaves its hold behind. */
	if (info->streaming)
		pm_runtime_put_noidle(dev);
	pm_runtime_dont_use_autosuspend(dev);
	pm_runtime_disable(dev);
	if (!pm_runtime_status_suspended(dev))
		orvanel_power_off(info);
	pm_runtime_set_suspended(dev);

	mutex_destroy(&info->lock);
	mutex_destroy(&info->core.reg_mutex);
}

const struct i2c_device_id orvanel_id[] = {
	{ "orvanel", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, orvanel_id);

const struct of_device_id orvanel_of_match[] = {
	{ .compatible = "devkit,orvanel" },
	{ }
};
MODULE_DEVICE_TABLE(of, orvanel_of_match);

MODULE_DESCRIPTION("A low-level driver for ORVANEL sensors");
MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
