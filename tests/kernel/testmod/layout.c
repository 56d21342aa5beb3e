// SPDX-License-Identifier: GPL-2.0-only
/*
 * Sizes and member offsets of the kernel records as the kernel-mode C
 * compiler lays them out, for comparison with the C++ side.
 */
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/mutex.h>
#include <linux/module.h>
#include <linux/i2c.h>
#include <linux/videodev2.h>
#include <media/v4l2-subdev.h>
#include <media/v4l2-mediabus.h>

// Builds a constant table of labelled numbers from the struct definitions this C compiler sees.
// Two macros turn a type, or a type and a member, into an entry whose text comes from the same
// tokens as its value, so label and measurement cannot drift apart. A reader matches entries by
// label and stops at the null one. KSTANDIN_LAYOUT(i2c_client, addr), for instance, gives the
// label "i2c_client.addr" and that member's byte offset.
#define KSTANDIN_LAYOUT(type, member) \
	{ #type "." #member, offsetof(struct type, member) }
// A label without a dot is a size in bytes. The macro adds the struct keyword itself, so the
// argument must be a bare tag.
#define KSTANDIN_SIZE(type) { #type, sizeof(struct type) }

struct kstandin_layout_entry {
	const char *what;
	unsigned long value;
};

// Declares the array ahead of its definition, with external linkage, so other translation units
// can link to it.
extern const struct kstandin_layout_entry kstandin_c_layout[];

// The declaration gives no length, so the closing null label is what bounds a walk; new entries go
// before it.
const struct kstandin_layout_entry kstandin_c_layout[] = {
	KSTANDIN_SIZE(mutex),
	KSTANDIN_SIZE(module),
	KSTANDIN_SIZE(device),
	KSTANDIN_SIZE(i2c_msg),
	KSTANDIN_SIZE(i2c_adapter),
	KSTANDIN_SIZE(i2c_client),
	KSTANDIN_SIZE(i2c_driver),
	KSTANDIN_SIZE(i2c_device_id),
	KSTANDIN_SIZE(i2c_board_info),
	KSTANDIN_SIZE(v4l2_subdev),
	KSTANDIN_SIZE(v4l2_subdev_ops),
	KSTANDIN_SIZE(v4l2_subdev_core_ops),
	KSTANDIN_SIZE(v4l2_subdev_video_ops),
	KSTANDIN_SIZE(v4l2_mbus_framefmt),
	KSTANDIN_SIZE(v4l2_dbg_chip_ident),
	KSTANDIN_SIZE(v4l2_queryctrl),
	KSTANDIN_SIZE(v4l2_control),
	KSTANDIN_SIZE(v4l2_streamparm),
	KSTANDIN_SIZE(v4l2_frmsizeenum),
	KSTANDIN_SIZE(v4l2_frmivalenum),
	KSTANDIN_LAYOUT(i2c_client, addr),
	KSTANDIN_LAYOUT(i2c_client, adapter),
	KSTANDIN_LAYOUT(i2c_client, driver),
	KSTANDIN_LAYOUT(i2c_client, dev),
	KSTANDIN_LAYOUT(i2c_adapter, nr),
	KSTANDIN_LAYOUT(i2c_adapter, name),
	KSTANDIN_LAYOUT(i2c_driver, probe),
	KSTANDIN_LAYOUT(i2c_driver, remove),
	KSTANDIN_LAYOUT(i2c_driver, driver),
	KSTANDIN_LAYOUT(i2c_driver, id_table),
	KSTANDIN_LAYOUT(device, platform_data),
	KSTANDIN_LAYOUT(device, driver_data),
	KSTANDIN_LAYOUT(v4l2_subdev, ops),
	KSTANDIN_LAYOUT(v4l2_subdev, name),
	KSTANDIN_LAYOUT(v4l2_subdev, dev_priv),
	KSTANDIN_LAYOUT(v4l2_subdev_core_ops, init),
	KSTANDIN_LAYOUT(v4l2_subdev_core_ops, reset),
	KSTANDIN_LAYOUT(v4l2_subdev_core_ops, queryctrl),
	KSTANDIN_LAYOUT(v4l2_subdev_core_ops, s_ctrl),
	KSTANDIN_LAYOUT(v4l2_subdev_core_ops, interrupt_service_routine),
	KSTANDIN_LAYOUT(v4l2_subdev_video_ops, g_parm),
	KSTANDIN_LAYOUT(v4l2_subdev_video_ops, enum_frameintervals),
	KSTANDIN_LAYOUT(v4l2_subdev_video_ops, s_mbus_fmt),
	KSTANDIN_LAYOUT(v4l2_subdev_ops, video),
	KSTANDIN_LAYOUT(v4l2_mbus_framefmt, colorspace),
	KSTANDIN_LAYOUT(v4l2_dbg_chip_ident, ident),
	KSTANDIN_LAYOUT(v4l2_streamparm, parm),
	{ NULL, 0 }
};
