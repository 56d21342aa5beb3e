// SPDX-License-Identifier: GPL-2.0-only
/*
 * A small I2C chip driver for testing the kernel stand-in itself: it binds
 * chips named "kcheck", reads one identification register the way the
 * camera sensors do (address phase, then data phase), keeps a record with
 * a mutex, and offers a few sub-device operations. It touches every
 * interface a chip driver relies on, so it also proves that the headers
 * compile in kernel mode.
 */

#include <linux/init.h>
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/i2c.h>
#include <linux/videodev2.h>
#include <media/v4l2-device.h>
#include <media/v4l2-subdev.h>
#include <media/v4l2-common.h>
#include <media/v4l2-chip-ident.h>
#include <media/v4l2-mediabus.h>

// Binds I2C clients by name and keeps one record per chip, with the v4l2_subdev embedded in it.
// Probe links record and client through that sub-device, then reads an identification register and
// drops the record unless the chip answers with the expected value. Later calls arrive through the
// operation tables with just the sub-device pointer, from which the record and the client are
// recovered. The register helpers need both the client link and the mutex, so probe sets these up
// before its first bus access.
#define KCHECK_CHIP_IDENT	9999
#define KCHECK_REG_ID		0x01
#define KCHECK_ID		0x12

/* Platform data of a kcheck chip. */
struct kcheck_config {
	int id_reg;		/* register to identify by, 0: KCHECK_REG_ID */
};

struct kcheck_info {
	struct v4l2_subdev sd;
	/* serialises the two phases of a read */
	struct mutex lock;
	u8 id_reg;
	// Counts init calls, including those whose register write then fails.
	int inits;
};

// Valid only for a sub-device embedded in a kcheck_info, since it subtracts the member's offset
// from the pointer.
static inline struct kcheck_info *to_kcheck(struct v4l2_subdev *sd)
{
	return container_of(sd, struct kcheck_info, sd);
}

static const u32 kcheck_codes[] = {
	V4L2_MBUS_FMT_YUYV8_2X8,
	V4L2_MBUS_FMT_RGB565_2X8_LE,
};

/* Reads one register: address phase, then data phase. */
static int kcheck_read(struct kcheck_info *info, u8 reg, u8 *value)
{
	struct i2c_client *client = v4l2_get_subdevdata(&info->sd);
	// Serves both phases: it carries the register number out, then receives the data byte.
	u8 buf = reg;
	struct i2c_msg msg = {
		.addr	= client->addr,
		.flags	= 0,
		.len	= 1,
		.buf	= &buf,
	};
	int ret;

	// Held across both transfers, because another access in between would move the chip's register
	// pointer and the data phase would return the wrong register.
	mutex_lock(&info->lock);
	ret = i2c_transfer(client->adapter, &msg, 1);
	if (ret < 0) {
		v4l_err(client, "Error %d on register write\n", ret);
		goto out_unlock;
	}
	// Address, length and buffer still fit the data phase, so turning the message into a read is
	// enough.
	msg.flags = I2C_M_RD;
	ret = i2c_transfer(client->adapter, &msg, 1);
	if (ret < 0)
		goto out_unlock;
	*value = buf;
	// i2c_transfer() returned the message count, 1; callers of this function test for 0. On
	// failure *value is left untouched.
	ret = 0;
out_unlock:
	mutex_unlock(&info->lock);
	return ret;
}

static int kcheck_write(struct kcheck_info *info, u8 reg, u8 value)
{
	struct i2c_client *client = v4l2_get_subdevdata(&info->sd);
	u8 buf[2] = { reg, value };
	struct i2c_msg msg = {
		.addr	= client->addr,
		.flags	= 0,
		.len	= ARRAY_SIZE(buf),
		.buf	= buf,
	};
	int ret;

	// A single message needs no pairing, but the lock keeps this write from landing between the
	// two phases of a read.
	mutex_lock(&info->lock);
	ret = i2c_transfer(client->adapter, &msg, 1);
	mutex_unlock(&info->lock);
	return ret < 0 ? ret : 0;
}

static int kcheck_g_chip_ident(struct v4l2_subdev *sd,
			       struct v4l2_dbg_chip_ident *chip)
{
	struct i2c_client *client = v4l2_get_subdevdata(sd);

	return v4l2_chip_ident_i2c_client(client, chip, KCHECK_CHIP_IDENT, 0);
}

static int kcheck_init(struct v4l2_subdev *sd, u32 val)
{
	struct kcheck_info *info = to_kcheck(sd);
	struct i2c_client *client = v4l2_get_subdevdata(sd);

	info->inits++;
	v4l_client_printk(KERN_DEBUG, client, "init %d\n", info->inits);
	// Only the low byte of val is sent: 0x1234 writes 0x34.
	return kcheck_write(info, 0x03, (u8)val);
}

static int kcheck_queryctrl(struct v4l2_subdev *sd, struct v4l2_queryctrl *qc)
{
	switch (qc->id) {
	case V4L2_CID_BRIGHTNESS:
		return v4l2_ctrl_query_fill(qc, -127, 127, 1, 0);
	case V4L2_CID_HFLIP:
		return v4l2_ctrl_query_fill(qc, 0, 1, 1, 0);
	}
	return -EINVAL;
}

static int kcheck_enum_mbus_fmt(struct v4l2_subdev *sd, unsigned int index,
				enum v4l2_mbus_pixelcode *code)
{
	// Callers count up from 0 until the error; with two codes, index 2 ends the enumeration.
	if (index >= ARRAY_SIZE(kcheck_codes))
		return -EINVAL;
	*code = kcheck_codes[index];
	return 0;
}

static int kcheck_try_mbus_fmt(struct v4l2_subdev *sd,
			       struct v4l2_mbus_framefmt *fmt)
{
	// The requested size is overridden, not rejected, so a request for 320x240 comes back as
	// 640x480. The pixel code is left as the caller set it.
	fmt->width = 640;
	fmt->height = 480;
	fmt->field = V4L2_FIELD_NONE;
	fmt->colorspace = V4L2_COLORSPACE_JPEG;
	return 0;
}

static int kcheck_g_parm(struct v4l2_subdev *sd, struct v4l2_streamparm *parms)
{
	if (parms->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
		return -EINVAL;
	parms->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
	// The interval is a fraction of a second: 1/30 s per frame, or 30 frames per second.
	parms->parm.capture.timeperframe.numerator = 1;
	parms->parm.capture.timeperframe.denominator = 30;
	return 0;
}

/* ----------------------------------------------------------------------- */

static const struct v4l2_subdev_core_ops kcheck_core_ops = {
	.g_chip_ident	= kcheck_g_chip_ident,
	.init		= kcheck_init,
	.queryctrl	= kcheck_queryctrl,
};

static const struct v4l2_subdev_video_ops kcheck_video_ops = {
	.g_parm		= kcheck_g_parm,
	.enum_mbus_fmt	= kcheck_enum_mbus_fmt,
	.try_mbus_fmt	= kcheck_try_mbus_fmt,
};

static const struct v4l2_subdev_ops kcheck_ops = {
	.core	= &kcheck_core_ops,
	.video	= &kcheck_video_ops,
};

/* ----------------------------------------------------------------------- */

static int __devinit kcheck_probe(struct i2c_client *client,
				  const struct i2c_device_id *id)
{
	struct kcheck_config *config = client->dev.platform_data;
	struct kcheck_info *info;
	u8 value = 0;
	int ret;

	info = kzalloc(sizeof(*info), GFP_KERNEL);
	if (info == NULL)
		return -ENOMEM;
	// Stores the client in the sub-device and the sub-device in the client; kcheck_read() relies
	// on the first link, kcheck_remove() on the second.
	v4l2_i2c_subdev_init(&info->sd, client, &kcheck_ops);
	mutex_init(&info->lock);
	info->id_reg = KCHECK_REG_ID;
	if (config != NULL && config->id_reg != 0)
		info->id_reg = (u8)config->id_reg;

	ret = kcheck_read(info, info->id_reg, &value);
	// A bus error keeps its own code; a chip that answers with another value gives -ENODEV.
	if (ret == 0 && value != KCHECK_ID)
		ret = -ENODEV;
	if (ret) {
		kfree(info);
		return ret;
	}
	// The shift prints the 7-bit address in its 8-bit form, so 0x30 shows as 0x60.
	v4l_info(client, "%s found @ 0x%02x (%s), id %lu\n", id->name,
		 client->addr << 1, client->adapter->name, id->driver_data);
	return 0;
}

static int __devexit kcheck_remove(struct i2c_client *client)
{
	struct v4l2_subdev *sd = i2c_get_clientdata(client);

	v4l_info(client, "removed\n");
	// Must come before kfree(), as the sub-device lies inside the record being freed.
	v4l2_device_unregister_subdev(sd);
	kfree(to_kcheck(sd));
	return 0;
}

// The second value reaches probe as driver_data; the empty entry ends the table.
static const struct i2c_device_id kcheck_id[] = {
	{ "kcheck", 0 },
	{ "kcheck2", 2 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, kcheck_id);

static struct i2c_driver kcheck_driver = {
	.driver = {
		.owner	= THIS_MODULE,
		.name	= "kcheck",
	},
	.probe		= kcheck_probe,
	.remove		= __devexit_p(kcheck_remove),
	.id_table	= kcheck_id,
};

static __init int init_kcheck(void)
{
	return i2c_add_driver(&kcheck_driver);
}

static __exit void exit_kcheck(void)
{
	// Unbinds the chips still attached, which runs kcheck_remove() for each of them.
	i2c_del_driver(&kcheck_driver);
}

module_init(init_kcheck);
module_exit(exit_kcheck);

MODULE_DESCRIPTION("A test driver for the kernel stand-in");
MODULE_LICENSE("GPL");
