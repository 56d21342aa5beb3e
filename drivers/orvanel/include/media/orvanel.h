/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Platform data for the ORVANEL VGA image sensor.
 *
 * A board attaches a struct orvanel_config as the platform data of the
 * sensor's I2C client (i2c_board_info "orvanel"). It is optional: without
 * it every frame size is offered and the clock divider base is 0.
 *
 * This program is free software; you can redistribute it and/or modify
 * it under the terms of the GNU General Public License version 2 as
 * published by the Free Software Foundation.
 */

#ifndef __MEDIA_ORVANEL_H
#define __MEDIA_ORVANEL_H

struct orvanel_config {
	int min_width;		/* smallest frame width offered, 0: no bound */
	int min_height;		/* smallest frame height offered, 0: no bound */
	int clock_speed;	/* input clock in MHz: 24 or 48, 0: unknown */
};

#endif /* __MEDIA_ORVANEL_H */
