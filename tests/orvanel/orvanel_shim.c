// SPDX-License-Identifier: GPL-2.0-only
/*
 * The orvanel driver as the tests see it: its sources (the sensor core and
 * the Linux 3.0 binding), plus functions with external linkage that reach
 * its static functions, tables and record fields. Compiled in kernel mode
 * like the driver itself.
 */
#include "../../drivers/orvanel/orvanel_core.c"
#include "../../drivers/orvanel/orvanel_linux30.c"

#include "orvanel_shim.h"

/* The shim's register entries are handed to the driver as its own. */
typedef char orvanel_shim_reg_size_check
	[sizeof(struct orvanel_shim_reg) == sizeof(struct orvanel_reg) ? 1 : -1];
// Equal sizes alone would miss swapped members, since a u16 and a u8 take 4 bytes in either order.
// A differing offset makes the array size -1, which stops the build.
typedef char orvanel_shim_value_offset_check
	[offsetof(struct orvanel_shim_reg, value) ==
	 offsetof(struct orvanel_reg, value) ? 1 : -1];

struct orvanel_info *orvanel_shim_info(struct v4l2_subdev *sd)
{
	return to_orvanel(sd);
}

struct v4l2_subdev *orvanel_shim_subdev(struct orvanel_info *info)
{
	return &info->sd;
}

// Reads the fields without taking reg_mutex, so call it while no other thread is changing the
// record.
void orvanel_shim_get_state(struct orvanel_info *info,
			    struct orvanel_shim_state *state)
{
	// Subtracting the table's start turns a pointer into an entry number: the third entry gives 2,
	// a null pointer -1.
	state->fmt = info->core.fmt ? info->core.fmt - orvanel_formats : -1;
	state->frame_rate = info->core.frame_rate ?
		info->core.frame_rate - orvanel_frame_rates : -1;
	state->win_size = info->core.win_size ?
		info->core.win_size - orvanel_win_sizes : -1;
	state->sat = info->sat;
	state->hue = info->hue;
	state->min_width = info->core.min_width;
	state->min_height = info->core.min_height;
	state->autoexp = info->autoexp;
	state->exposure = info->exposure;
	state->page = info->core.page;
	state->clkdiv = info->core.clkdiv;
	state->mutex_name = info->core.reg_mutex.name;
}

// Changes only the cached page and sends nothing. With 0xff cached, the next register access
// selects its page first, even page 0.
void orvanel_shim_set_page(struct orvanel_info *info, u8 page)
{
	info->core.page = page;
}

void orvanel_shim_set_clkdiv(struct orvanel_info *info, u8 clkdiv)
{
	info->core.clkdiv = clkdiv;
}

// Here reg is only the low byte: 0x12 reaches 0x0312 while the sensor is on page 3. The page cache
// is neither consulted nor changed.
int orvanel_shim_write_i2c(struct orvanel_info *info, u8 reg, u8 value)
{
	return orvanel_write_i2c(&info->core, reg, value);
}

int orvanel_shim_write_register(struct orvanel_info *info, u16 reg, u8 value)
{
	return orvanel_write_register(&info->core, reg, value);
}

int orvanel_shim_read_register(struct orvanel_info *info, u16 reg, u8 *value)
{
	return orvanel_read_register(&info->core, reg, value);
}

// Both failures return the bus error; read_done tells them apart, 0 for the read and 1 for the
// write.
int orvanel_shim_update_register(struct orvanel_info *info, u16 reg, u8 mask,
				 u8 bits, int *read_done)
{
	return orvanel_update_register(&info->core, reg, mask, bits,
				       read_done);
}

int orvanel_shim_write_array(struct orvanel_info *info,
			     const struct orvanel_shim_reg *list)
{
	// The cast relies on the two layout checks above. The list must contain the entry 0x00ff/0xff,
	// which ends the replay.
	return orvanel_write_array(&info->core,
				   (const struct orvanel_reg *)list);
}

int orvanel_shim_set_frame_rate(struct orvanel_info *info, int fps)
{
	return orvanel_set_frame_rate(&info->core, fps);
}

int orvanel_shim_try_fmt_internal(struct v4l2_mbus_framefmt *fmt,
				  int *fmt_index, int *win_index)
{
	// Starting from NULL lets a result the driver leaves unset come out as -1.
	const struct orvanel_format *ovfmt = NULL;
	const struct orvanel_win_size *wsize = NULL;
	int ret;

	ret = orvanel_try_fmt_internal(fmt, &ovfmt, &wsize);
	if (fmt_index)
		*fmt_index = ovfmt ? ovfmt - orvanel_formats : -1;
	if (win_index)
		*win_index = wsize ? wsize - orvanel_win_sizes : -1;
	return ret;
}
