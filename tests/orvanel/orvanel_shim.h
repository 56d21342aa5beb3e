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

/* The driver's register lists, by name. */
enum orvanel_shim_list {
	ORVANEL_SHIM_DEFAULT_REGS,
	ORVANEL_SHIM_YUV422_REGS,
	ORVANEL_SHIM_RGB565_REGS,
	ORVANEL_SHIM_VGA_REGS,
	ORVANEL_SHIM_QVGA_REGS,
	ORVANEL_SHIM_QQVGA_REGS,
	ORVANEL_SHIM_LIST_COUNT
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

struct orvanel_shim_format {
	u32 code;
	u32 colorspace;
	int regs;		/* enum orvanel_shim_list */
};

struct orvanel_shim_win_size {
	int width;
	int height;
	int regs;		/* enum orvanel_shim_list */
};

struct orvanel_shim_frame_rate {
	int fps;
	u32 vblank;
	u32 hblank;
	u32 clkdiv;
	u8 reg134;
};

/* The record that holds sd, and back. */
struct orvanel_info *orvanel_shim_info(struct v4l2_subdev *sd);
struct v4l2_subdev *orvanel_shim_subdev(struct orvanel_info *info);

void orvanel_shim_get_state(struct orvanel_info *info,
			    struct orvanel_shim_state *state);
void orvanel_shim_set_page(struct orvanel_info *info, u8 page);
void orvanel_shim_set_clkdiv(struct orvanel_info *info, u8 clkdiv);

/* Tables: the entry count of each and their entries. */
const struct orvanel_shim_reg *orvanel_shim_list(int list);
int orvanel_shim_format_count(void);
int orvanel_shim_win_size_count(void);
int orvanel_shim_frame_rate_count(void);
int orvanel_shim_sin_table_count(void);
void orvanel_shim_get_format(int index, struct orvanel_shim_format *fmt);
void orvanel_shim_get_win_size(int index, struct orvanel_shim_win_size *ws);
void orvanel_shim_get_frame_rate(int index,
				 struct orvanel_shim_frame_rate *rate);
u8 orvanel_shim_sin_table(int index);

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
u8 orvanel_shim_sine(int angle);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_SHIM_H */
