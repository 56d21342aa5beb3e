/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The ORVANEL binding shared by the Linux 6 series the driver supports
 * (6.1 and 6.12): the device record, and the operations both series offer
 * alike, for the thin per-series files (orvanel_linux61.c,
 * orvanel_linux612.c) to place in the operation tables of their kernel.
 *
 * The record's lock is described at the record: it serialises the
 * sub-device operations and the controls.
 */

#ifndef __ORVANEL_LINUX6_H
#define __ORVANEL_LINUX6_H

#include <linux/i2c.h>
#include <linux/mod_devicetable.h>
#include <linux/mutex.h>
#include <linux/pm.h>
#include <linux/regulator/consumer.h>
#include <media/media-entity.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-subdev.h>

#include "orvanel_core.h"

/* The supplies: avdd, dovdd, dvdd. */
#define ORVANEL_NUM_SUPPLIES	3

/*
 * The device record, one per bound sensor.
 */
struct orvanel_info {
	struct v4l2_subdev sd;
	struct media_pad pad;
	struct v4l2_ctrl_handler ctrls;
	/* The exposure cluster: automatic exposure, then manual gain. */
	struct v4l2_ctrl *exposure_auto;
	struct v4l2_ctrl *gain;
	struct v4l2_ctrl *ae_bias;
	/* Read only: the frame timing of the current rate and window. */
	struct v4l2_ctrl *pixel_rate;
	struct v4l2_ctrl *hblank;
	struct v4l2_ctrl *vblank;
	struct clk *xclk;			/* input clock, or NULL */
	struct gpio_desc *powerdown;		/* or NULL */
	struct gpio_desc *reset;		/* or NULL */
	struct regulator_bulk_data supplies[ORVANEL_NUM_SUPPLIES];
	/*
	 * Serialises the sub-device operations with each other, with the
	 * controls (it is the control handler's lock) and with system
	 * resume. Guards streaming and the core's fmt, win_size and
	 * frame_rate.
	 */
	struct mutex lock;
	bool streaming;			/* set-up loaded, sensor running */
	struct orvanel_core core;	/* format, rate, window, registers */
};

/* The operation tables of the series the module is built for. */
extern const struct v4l2_subdev_ops orvanel_subdev_ops;
extern const struct v4l2_subdev_internal_ops orvanel_internal_ops;

/* The TRY format of pad in state, by the helper of the series. */
struct v4l2_mbus_framefmt *
orvanel_try_format(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		   unsigned int pad);

/* Operations alike in both series. */
extern const struct v4l2_subdev_core_ops orvanel_core_ops;
int orvanel_init_state(struct v4l2_subdev *sd,
		       struct v4l2_subdev_state *state);
int orvanel_enum_mbus_code(struct v4l2_subdev *sd,
			   struct v4l2_subdev_state *state,
			   struct v4l2_subdev_mbus_code_enum *code);
int orvanel_enum_frame_size(struct v4l2_subdev *sd,
			    struct v4l2_subdev_state *state,
			    struct v4l2_subdev_frame_size_enum *fse);
int orvanel_enum_frame_interval(struct v4l2_subdev *sd,
				struct v4l2_subdev_state *state,
				struct v4l2_subdev_frame_interval_enum *fie);
int orvanel_get_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		    struct v4l2_subdev_format *format);
int orvanel_set_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		    struct v4l2_subdev_format *format);
int orvanel_get_selection(struct v4l2_subdev *sd,
			  struct v4l2_subdev_state *state,
			  struct v4l2_subdev_selection *sel);
int orvanel_set_selection(struct v4l2_subdev *sd,
			  struct v4l2_subdev_state *state,
			  struct v4l2_subdev_selection *sel);
int orvanel_get_mbus_config(struct v4l2_subdev *sd, unsigned int pad,
			    struct v4l2_mbus_config *config);
int orvanel_get_interval(struct v4l2_subdev *sd,
			 struct v4l2_subdev_frame_interval *fi);
int orvanel_set_interval(struct v4l2_subdev *sd,
			 struct v4l2_subdev_frame_interval *fi);
int orvanel_s_stream(struct v4l2_subdev *sd, int enable);

/* The driver's binding to its device. */
extern const struct dev_pm_ops orvanel_pm_ops;
extern const struct i2c_device_id orvanel_id[];
extern const struct of_device_id orvanel_of_match[];
int orvanel_probe(struct i2c_client *client);
void orvanel_remove(struct i2c_client *client);

#endif /* __ORVANEL_LINUX6_H */
