/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: the camera host's V4L2 device, to which it registers the
 * sub-devices it drives.
 */
#ifndef _V4L2_DEVICE_H
#define _V4L2_DEVICE_H

#include <linux/types.h>
#include <linux/device.h>
#include <media/v4l2-subdev.h>

#define V4L2_DEVICE_NAME_SIZE (20 + 16)

struct v4l2_device {
	struct device *dev;
	struct list_head subdevs;	/* the registered sub-devices */
	char name[V4L2_DEVICE_NAME_SIZE];
	void (*notify)(struct v4l2_subdev *sd,
		       unsigned int notification, void *arg);
};

__KSTANDIN_BEGIN_DECLS
/* Adds the sub-device to the host's list; -EINVAL for a NULL argument. */
int __must_check v4l2_device_register_subdev(struct v4l2_device *v4l2_dev,
					     struct v4l2_subdev *sd);
/* Takes it off again; harmless for one that is not registered. */
void v4l2_device_unregister_subdev(struct v4l2_subdev *sd);
__KSTANDIN_END_DECLS

#endif /* _V4L2_DEVICE_H */
