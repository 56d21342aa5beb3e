/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: the I2C core's interface for chip drivers.
 *
 * Adapters carry numbered buses; clients are the chips declared on them
 * (by board information or by the camera host). A driver registered with
 * i2c_add_driver() is probed for every client whose name appears in its
 * id_table, and its remove is called for every bound client when the
 * driver or the client goes away.
 */
#ifndef _LINUX_I2C_H
#define _LINUX_I2C_H

#include <linux/compiler.h>
#include <linux/types.h>
#include <linux/mod_devicetable.h>
#include <linux/device.h>
#include <linux/pm.h>

struct module;
struct i2c_adapter;
struct i2c_client;
struct i2c_driver;
struct i2c_board_info;

/*
 * One message of a transfer. addr is the 7-bit address; a message with
 * I2C_M_RD in flags reads len bytes into buf, any other writes them.
 */
struct i2c_msg {
	__u16 addr;
	__u16 flags;
#define I2C_M_TEN		0x0010
#define I2C_M_RD		0x0001
#define I2C_M_NOSTART		0x4000
#define I2C_M_REV_DIR_ADDR	0x2000
#define I2C_M_IGNORE_NAK	0x1000
#define I2C_M_NO_RD_ACK		0x0800
#define I2C_M_RECV_LEN		0x0400
	__u16 len;
	__u8 *buf;
};

__KSTANDIN_BEGIN_DECLS
/*
 * Performs the num messages as one bus transaction. Returns num on success
 * or a negative errno value. May sleep.
 */
extern int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs,
			int num);
__KSTANDIN_END_DECLS

struct i2c_algorithm {
	int (*master_xfer)(struct i2c_adapter *adap, struct i2c_msg *msgs,
			   int num);
	u32 (*functionality)(struct i2c_adapter *adap);
};

#define I2C_FUNC_I2C		0x00000001
#define I2C_FUNC_10BIT_ADDR	0x00000002

struct i2c_adapter {
	struct module *owner;
#ifdef __cplusplus
	unsigned int class_;	/* "class" for the C side */
#else
	unsigned int class;
#endif
	const struct i2c_algorithm *algo;	/* moves the messages */
	void *algo_data;

	int timeout;
	int retries;			/* further tries after -EAGAIN */
	struct device dev;

	int nr;
	char name[48];
	struct list_head userspace_clients;
};

static inline int i2c_adapter_id(struct i2c_adapter *adap)
{
	return adap->nr;
}

/* One chip on a bus. */
struct i2c_client {
	unsigned short flags;		/* I2C_CLIENT_* */
	unsigned short addr;		/* 7-bit address, in bits 6:0 */
	char name[I2C_NAME_SIZE];
	struct i2c_adapter *adapter;	/* the bus */
	struct i2c_driver *driver;	/* the bound driver, or NULL */
	struct device dev;		/* platform data, driver data */
	int irq;
	struct list_head detected;
};

#define I2C_CLIENT_TEN		0x10

/* Declares one chip for a bus: name, address, platform data. */
struct i2c_board_info {
	char		type[I2C_NAME_SIZE];
	unsigned short	flags;
	unsigned short	addr;
	void		*platform_data;
	void		*archdata;
	void		*of_node;
	int		irq;
};

#define I2C_BOARD_INFO(dev_type, dev_addr) \
	.type = dev_type, .addr = (dev_addr)

struct i2c_driver {
#ifdef __cplusplus
	unsigned int class_;	/* "class" for the C side */
#else
	unsigned int class;
#endif

	/* Legacy callbacks, unused by new-style drivers. */
	int (*attach_adapter)(struct i2c_adapter *);
	int (*detach_adapter)(struct i2c_adapter *);

	/* Binding to a client named in id_table, and unbinding. */
	int (*probe)(struct i2c_client *, const struct i2c_device_id *);
	int (*remove)(struct i2c_client *);

	/* Power and shutdown. */
	void (*shutdown)(struct i2c_client *);
	int (*suspend)(struct i2c_client *, pm_message_t mesg);
	int (*resume)(struct i2c_client *);

	void (*alert)(struct i2c_client *, unsigned int data);

	int (*command)(struct i2c_client *client, unsigned int cmd, void *arg);

	struct device_driver driver;
	const struct i2c_device_id *id_table;

	/* Probing addresses on its own (unused by board-declared chips). */
	int (*detect)(struct i2c_client *, struct i2c_board_info *);
	const unsigned short *address_list;
	struct list_head clients;
};

#define to_i2c_driver(d) container_of(d, struct i2c_driver, driver)

__KSTANDIN_BEGIN_DECLS
extern int i2c_register_driver(struct module *, struct i2c_driver *);
extern void i2c_del_driver(struct i2c_driver *);

extern struct i2c_client *
i2c_new_device(struct i2c_adapter *adap, struct i2c_board_info const *info);
extern void i2c_unregister_device(struct i2c_client *);

extern int i2c_register_board_info(int busnum, struct i2c_board_info const *info,
				   unsigned n);

extern struct i2c_adapter *i2c_get_adapter(int nr);
extern void i2c_put_adapter(struct i2c_adapter *adap);
__KSTANDIN_END_DECLS

/* Registers the driver on behalf of the module being built. */
#define i2c_add_driver(driver) \
	i2c_register_driver(THIS_MODULE, driver)

static inline void *i2c_get_clientdata(const struct i2c_client *dev)
{
	return dev_get_drvdata(&dev->dev);
}

static inline void i2c_set_clientdata(struct i2c_client *dev, void *data)
{
	dev_set_drvdata(&dev->dev, data);
}

#endif /* _LINUX_I2C_H */
