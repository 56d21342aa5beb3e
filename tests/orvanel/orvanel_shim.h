/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Test access to the orvanel driver's record fields, tables and static
 * functions. orvanel_shim.c includes the driver's source, so these reach
 * exactly the code that the module runs; the tests call everything else
 * through the kernel's entry points and the driver's operation tables.
 */
#ifndef ORVANEL_SHIM_H
#define ORVANEL_SHIM_H

#include <linux/types.h>
#include <media/v4l2-mediabus.h>
#include <media/v4l2-subdev.h>

#ifdef __cplusplus
extern "C" {
#endif

struct orvanel_info;

/* Same layout as the driver's register-list entry. */
struct orvanel_shim_reg {
	u16 reg;
	u8 value;
};

/* The record's fields, with the table pointers as indexes (-1: none). */
struct orvanel_shim_state {
	int fmt;		/* index into orvanel_formats */
	int frame_rate;		/* index into orvanel_frame_rates */
	int win_size;		/* index into orvanel_win_sizes */
	int sat;
	int hue;
	int min_width;
	int min_height;
	int autoexp;
	int exposure;
	u8 page;
	u8 clkdiv;
	const char *mutex_name;	/* the name mutex_init gave reg_mutex */
};

/* The record that holds sd, and back. */
struct orvanel_info *orvanel_shim_info(struct v4l2_subdev *sd);
struct v4l2_subdev *orvanel_shim_subdev(struct orvanel_info *info);

void orvanel_shim_get_state(struct orvanel_info *info,
			    struct orvanel_shim_state *state);
void orvanel_shim_set_page(struct orvanel_info *info, u8 page);
void orvanel_shim_set_clkdiv(struct orvanel_info *info, u8 clkdiv);

/* The register layer. */
int orvanel_shim_write_i2c(struct orvanel_info *info, u8 reg, u8 value);
int orvanel_shim_write_register(struct orvanel_info *info, u16 reg, u8 value);
int orvanel_shim_read_register(struct orvanel_info *info, u16 reg, u8 *value);
int orvanel_shim_update_register(struct orvanel_info *info, u16 reg, u8 mask,
				 u8 bits, int *read_done);
int orvanel_shim_write_array(struct orvanel_info *info,
			     const struct orvanel_shim_reg *list);

/* Frame rates, formats and controls. */
int orvanel_shim_set_frame_rate(struct orvanel_info *info, int fps);
int orvanel_shim_try_fmt_internal(struct v4l2_mbus_framefmt *fmt,
				  int *fmt_index, int *win_index);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_SHIM_H */
