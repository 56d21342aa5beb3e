/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: the driver model's device and driver records, trimmed to
 * what I2C drivers reach.
 */
#ifndef _DEVICE_H_
#define _DEVICE_H_

#include <linux/compiler.h>
#include <linux/types.h>
#include <linux/pm.h>

struct module;
struct bus_type;
struct device_driver;

struct device {
	struct device		*parent;
	const char		*init_name;	/* "<bus>-<address>" for I2C */
	struct bus_type		*bus;
	struct device_driver	*driver;	/* the bound driver, or NULL */
	void			*platform_data;	/* from the board */
	void			*driver_data;	/* dev_set_drvdata/dev_get_drvdata */
	void	(*release)(struct device *dev);
};

struct device_driver {
	const char		*name;
	struct bus_type		*bus;
	struct module		*owner;
	const char		*mod_name;
	bool			suppress_bind_attrs;
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
};

__KSTANDIN_BEGIN_DECLS
extern void *dev_get_drvdata(const struct device *dev);
extern int dev_set_drvdata(struct device *dev, void *data);
extern const char *dev_name(const struct device *dev);
__KSTANDIN_END_DECLS

#endif /* _DEVICE_H_ */
