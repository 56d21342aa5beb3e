/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: helpers shared by V4L2 chip drivers: client log lines,
 * control descriptions, chip identification, sub-device set-up.
 */
#ifndef V4L2_COMMON_H_
#define V4L2_COMMON_H_

#include <linux/compiler.h>
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/videodev2.h>

/*
 * Log lines of an I2C chip, prefixed "<driver name> <adapter nr>-<addr>: ".
 * The client must be bound to a driver.
 */
#define v4l_client_printk(level, client, fmt, arg...)			    \
	printk(level "%s %d-%04x: " fmt, (client)->driver->driver.name,	    \
	       i2c_adapter_id((client)->adapter), (client)->addr , ## arg)

#define v4l_err(client, fmt, arg...) \
	v4l_client_printk(KERN_ERR, client, fmt , ## arg)

#define v4l_warn(client, fmt, arg...) \
	v4l_client_printk(KERN_WARNING, client, fmt , ## arg)

#define v4l_info(client, fmt, arg...) \
	v4l_client_printk(KERN_INFO, client, fmt , ## arg)

/* Logs only when debug is at least level. */
#define v4l_dbg(level, debug, client, fmt, arg...)			     \
	do {								     \
		if (debug >= (level))					     \
			v4l_client_printk(KERN_DEBUG, client, fmt , ## arg); \
	} while (0)

struct i2c_driver;
struct i2c_adapter;
struct i2c_client;
struct i2c_device_id;
struct v4l2_device;
struct v4l2_subdev;
struct v4l2_subdev_ops;

__KSTANDIN_BEGIN_DECLS
/*
 * Fills a control description for qctrl->id: the control's name, type
 * and flags as V4L2 defines them, and the given range and default.
 * -EINVAL for an id V4L2 does not know.
 */
int v4l2_ctrl_query_fill(struct v4l2_queryctrl *qctrl,
			 s32 min, s32 max, s32 step, s32 def);

/* The name V4L2 gives a control, NULL for an unknown id. */
const char *v4l2_ctrl_get_name(u32 id);

/* Whether a debug match (by driver name or address) names this client. */
int v4l2_chip_match_i2c_client(struct i2c_client *c,
			       const struct v4l2_dbg_match *match);

/*
 * Answers a chip-identification request for this client with ident and
 * revision when the request names it; returns 0.
 */
int v4l2_chip_ident_i2c_client(struct i2c_client *c,
			       struct v4l2_dbg_chip_ident *chip,
			       u32 ident, u32 revision);

/*
 * Ties a sub-device to its I2C client: sets the operations, the owner
 * and the name "<driver name> <adapter nr>-<addr>", makes the client the
 * sub-device's private data and the sub-device the client's data.
 */
void v4l2_i2c_subdev_init(struct v4l2_subdev *sd, struct i2c_client *client,
			  const struct v4l2_subdev_ops *ops);
__KSTANDIN_END_DECLS

#endif /* V4L2_COMMON_H_ */
