/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: V4L2 sub-devices.
 *
 * A sub-device is a chip that a camera host (the bridge) drives through
 * groups of operations. Every operation may be left NULL; the host treats
 * a missing operation as not supported.
 */
#ifndef _V4L2_SUBDEV_H
#define _V4L2_SUBDEV_H

#include <linux/types.h>
#include <linux/errno.h>
#include <linux/videodev2.h>
#include <media/v4l2-common.h>
#include <media/v4l2-mediabus.h>

/* Only pointers to these types are used below, so incomplete declarations are enough. For
   v4l2_device this also avoids a circular include, because media/v4l2-device.h includes this
   header. */
struct v4l2_device;
struct v4l2_subdev;
struct v4l2_subdev_fh;
struct v4l2_ctrl_handler;
struct v4l2_subdev_io_pin_config;
struct v4l2_subdev_frame_interval;
struct v4l2_dv_enum_preset;
struct v4l2_dv_preset;
struct v4l2_dv_timings;
struct tuner_setup;

/* Core operations, common to all kinds of sub-devices. */
struct v4l2_subdev_core_ops {
	/* Like every operation here, it receives the sub-device first. A driver answering through
	   v4l2_chip_ident_i2c_client() needs the I2C client, which v4l2_get_subdevdata(sd) returns
	   once v4l2_i2c_subdev_init() has run. */
	int (*g_chip_ident)(struct v4l2_subdev *sd,
			    struct v4l2_dbg_chip_ident *chip);
	int (*log_status)(struct v4l2_subdev *sd);
	int (*s_io_pin_config)(struct v4l2_subdev *sd, size_t n,
			       struct v4l2_subdev_io_pin_config *pincfg);
	int (*init)(struct v4l2_subdev *sd, u32 val);
	int (*load_fw)(struct v4l2_subdev *sd);
	int (*reset)(struct v4l2_subdev *sd, u32 val);
	int (*s_gpio)(struct v4l2_subdev *sd, u32 val);
	/* The caller sets qc->id and the driver fills in the rest. v4l2_ctrl_query_fill() does this
	   for a control V4L2 knows and gives -EINVAL for other ids. */
	int (*queryctrl)(struct v4l2_subdev *sd, struct v4l2_queryctrl *qc);
	int (*g_ctrl)(struct v4l2_subdev *sd, struct v4l2_control *ctrl);
	int (*s_ctrl)(struct v4l2_subdev *sd, struct v4l2_control *ctrl);
	int (*g_ext_ctrls)(struct v4l2_subdev *sd,
			   struct v4l2_ext_controls *ctrls);
	int (*s_ext_ctrls)(struct v4l2_subdev *sd,
			   struct v4l2_ext_controls *ctrls);
	int (*try_ext_ctrls)(struct v4l2_subdev *sd,
			     struct v4l2_ext_controls *ctrls);
	int (*querymenu)(struct v4l2_subdev *sd, struct v4l2_querymenu *qm);
	int (*g_std)(struct v4l2_subdev *sd, v4l2_std_id *norm);
	int (*s_std)(struct v4l2_subdev *sd, v4l2_std_id norm);
	/* The one operation in this table that returns long, so v4l2_subdev_call() on it yields a long
	   as well. */
	long (*ioctl)(struct v4l2_subdev *sd, unsigned int cmd, void *arg);
	int (*g_register)(struct v4l2_subdev *sd,
			  struct v4l2_dbg_register *reg);
	int (*s_register)(struct v4l2_subdev *sd,
			  struct v4l2_dbg_register *reg);
	int (*s_power)(struct v4l2_subdev *sd, int on);
	int (*interrupt_service_routine)(struct v4l2_subdev *sd,
					 u32 status, bool *handled);
};

/* Tuner, audio, VBI, IR, sensor and pad operations: not used here. */
struct v4l2_subdev_tuner_ops;
/* These groups stay incomplete types: a pointer to one can be stored or compared with NULL, but
   v4l2_subdev_call(sd, tuner, ...) does not compile until the structure is defined. */
struct v4l2_subdev_audio_ops;
struct v4l2_subdev_vbi_ops;
struct v4l2_subdev_ir_ops;
struct v4l2_subdev_sensor_ops;
struct v4l2_subdev_pad_ops;

/* Video operations: inputs, streaming, cropping, frame timing, formats. */
struct v4l2_subdev_video_ops {
	int (*s_routing)(struct v4l2_subdev *sd, u32 input, u32 output,
			 u32 config);
	int (*s_crystal_freq)(struct v4l2_subdev *sd, u32 freq, u32 flags);
	int (*s_std_output)(struct v4l2_subdev *sd, v4l2_std_id std);
	int (*g_std_output)(struct v4l2_subdev *sd, v4l2_std_id *std);
	int (*querystd)(struct v4l2_subdev *sd, v4l2_std_id *std);
	int (*g_tvnorms_output)(struct v4l2_subdev *sd, v4l2_std_id *std);
	int (*g_input_status)(struct v4l2_subdev *sd, u32 *status);
	/* A nonzero enable starts the video stream and 0 stops it. */
	int (*s_stream)(struct v4l2_subdev *sd, int enable);
	int (*cropcap)(struct v4l2_subdev *sd, struct v4l2_cropcap *cc);
	int (*g_crop)(struct v4l2_subdev *sd, struct v4l2_crop *crop);
	int (*s_crop)(struct v4l2_subdev *sd, struct v4l2_crop *crop);
	int (*g_parm)(struct v4l2_subdev *sd, struct v4l2_streamparm *param);
	int (*s_parm)(struct v4l2_subdev *sd, struct v4l2_streamparm *param);
	int (*g_frame_interval)(struct v4l2_subdev *sd,
				struct v4l2_subdev_frame_interval *interval);
	int (*s_frame_interval)(struct v4l2_subdev *sd,
				struct v4l2_subdev_frame_interval *interval);
	int (*enum_framesizes)(struct v4l2_subdev *sd,
			       struct v4l2_frmsizeenum *fsize);
	int (*enum_frameintervals)(struct v4l2_subdev *sd,
				   struct v4l2_frmivalenum *fival);
	int (*enum_dv_presets)(struct v4l2_subdev *sd,
			       struct v4l2_dv_enum_preset *preset);
	int (*s_dv_preset)(struct v4l2_subdev *sd,
			   struct v4l2_dv_preset *preset);
	int (*query_dv_preset)(struct v4l2_subdev *sd,
			       struct v4l2_dv_preset *preset);
	int (*s_dv_timings)(struct v4l2_subdev *sd,
			    struct v4l2_dv_timings *timings);
	int (*g_dv_timings)(struct v4l2_subdev *sd,
			    struct v4l2_dv_timings *timings);
	/* The host counts index up from 0 and receives one pixel code per call through code; an error
	   such as -EINVAL marks the end of the list. */
	int (*enum_mbus_fmt)(struct v4l2_subdev *sd, unsigned int index,
			     enum v4l2_mbus_pixelcode *code);
	int (*g_mbus_fmt)(struct v4l2_subdev *sd,
			  struct v4l2_mbus_framefmt *fmt);
	/* Adjusts fmt to what the chip can deliver but leaves the chip's current format alone;
	   s_mbus_fmt makes the same kind of adjustment and applies the result. */
	int (*try_mbus_fmt)(struct v4l2_subdev *sd,
			    struct v4l2_mbus_framefmt *fmt);
	int (*s_mbus_fmt)(struct v4l2_subdev *sd,
			  struct v4l2_mbus_framefmt *fmt);
};

/* Operations are found in two steps, first the group and then the function. v4l2_subdev_call()
   tests both, so a driver can leave a whole group NULL and each call into it gives -ENOIOCTLCMD.
   The macro checks sd itself (-ENODEV when NULL) but not sd->ops, which must therefore be set
   before the first call. It also evaluates sd several times, so the argument must have no side
   effects. */
struct v4l2_subdev_ops {
	const struct v4l2_subdev_core_ops	*core;
	const struct v4l2_subdev_tuner_ops	*tuner;
	const struct v4l2_subdev_audio_ops	*audio;
	const struct v4l2_subdev_video_ops	*video;
	const struct v4l2_subdev_vbi_ops	*vbi;
	const struct v4l2_subdev_ir_ops		*ir;
	const struct v4l2_subdev_sensor_ops	*sensor;
	const struct v4l2_subdev_pad_ops	*pad;
};

struct v4l2_subdev_internal_ops;

#define V4L2_SUBDEV_NAME_SIZE 32

/* Set on a sub-device that is an I2C chip. */
#define V4L2_SUBDEV_FL_IS_I2C		(1U << 0)
/* Each flag is a separate bit of v4l2_subdev.flags, so flags are combined with | and tested with
   &. */
#define V4L2_SUBDEV_FL_IS_SPI		(1U << 1)
#define V4L2_SUBDEV_FL_HAS_DEVNODE	(1U << 2)
#define V4L2_SUBDEV_FL_HAS_EVENTS	(1U << 3)

/* A chip driver can embed this record in its own state and get back from sd to that state with
   container_of(), which works wherever the member sits in the structure. */
struct v4l2_subdev {
	/* Links the sub-device into the subdevs list of its v4l2_device, so it can be on one host's
	   list at a time. */
	struct list_head list;
	struct module *owner;
	u32 flags;
	struct v4l2_device *v4l2_dev;	/* the host's device, or NULL */
	const struct v4l2_subdev_ops *ops;
	const struct v4l2_subdev_internal_ops *internal_ops;
	struct v4l2_ctrl_handler *ctrl_handler;
	char name[V4L2_SUBDEV_NAME_SIZE];
	u32 grp_id;
	/* Kept apart from host_priv so that the chip driver and the host can each attach a pointer
	   without overwriting the other's. */
	void *dev_priv;		/* the chip driver's: the I2C client */
	void *host_priv;	/* the host's */
	unsigned int nevents;
};

/* Stores the pointer alone: nothing is copied or freed, so the object must outlive its use through
   sd. v4l2_i2c_subdev_init() already puts the I2C client here, and a later call replaces it. */
static inline void v4l2_set_subdevdata(struct v4l2_subdev *sd, void *p)
{
	sd->dev_priv = p;
}

static inline void *v4l2_get_subdevdata(const struct v4l2_subdev *sd)
{
	return sd->dev_priv;
}

static inline void v4l2_set_subdev_hostdata(struct v4l2_subdev *sd, void *p)
{
	sd->host_priv = p;
}

static inline void *v4l2_get_subdev_hostdata(const struct v4l2_subdev *sd)
{
	return sd->host_priv;
}

__KSTANDIN_BEGIN_DECLS
void v4l2_subdev_init(struct v4l2_subdev *sd,
		      const struct v4l2_subdev_ops *ops);
__KSTANDIN_END_DECLS

/* Calls an operation if the sub-device has it, else -ENOIOCTLCMD. */
#define v4l2_subdev_call(sd, o, f, args...)				\
	(!(sd) ? -ENODEV : (((sd)->ops->o && (sd)->ops->o->f) ?	\
		(sd)->ops->o->f((sd) , ##args) : -ENOIOCTLCMD))

#endif /* _V4L2_SUBDEV_H */
