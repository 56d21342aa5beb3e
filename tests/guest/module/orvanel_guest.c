// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test module for the orvanel driver in a Linux 6.1 guest: a model of the
 * sensor behind an I2C adapter of its own, and a minimal bridge that binds
 * the sensor's sub-device and registers its device node.
 *
 * The model has four pages of 256 registers reached only through bus
 * messages to address 0x30, as the sensor has:
 *
 *   write 2 bytes  0x00, p    page select: page p (0..3) for later accesses
 *   write 2 bytes  r, v       register r of the selected page := v
 *   write 1 byte   r          address phase: r is the register to read next
 *   read  1 byte              data phase: the register last addressed
 *
 * Registers start at 0 with page 0 selected, except the identification
 * registers 0x0001 = 0x12 and 0x0002 = 0x13; register 0x00 of a page reads
 * back the selected page. A message to another address is not acknowledged
 * (-ENXIO); one of another shape, or a select of a page beyond 3, is
 * refused with -EREMOTEIO. Refused and failed messages change nothing.
 *
 * User space drives it through debugfs, /sys/kernel/debug/orvanel-guest/:
 *
 *   adapter  read: the adapter's number
 *   log      read: every transfer since the last clear, one operation a
 *            line ("P 3", "W 0x0312=0x3d", "R 0x0001", "A 0x0001" for an
 *            address phase without its data phase, "D 0x0001" for a data
 *            phase without one, "? 0x31 W 01 02" for anything else), with
 *            " (-5)" after a failed one; write anything: clear it
 *   regs     the register file, 1024 bytes, page p's register r at offset
 *            0x100 * p + r; read and written at any offset, not logged
 *   fault    write "transfer K ERR" (the K-th transfer from now fails),
 *            "from K ERR" (the K-th and all after it), "all ERR",
 *            "writes ADDR ERR" (every two-byte write reaching the 16-bit
 *            register ADDR), "heal" (no more faults); ERR is a negative
 *            errno, K counts from 1
 *   device   write "add" (an "orvanel" device at 0x30 without platform
 *            data), "add MIN_W MIN_H CLOCK" (with an orvanel_config),
 *            "remove"
 *   stream   write "1" or "0": the bridge calls s_stream on the bound
 *            sub-device; the write fails with its error
 *
 * The bridge is a media device and a v4l2_device whose async notifier
 * waits for the I2C sub-device at the model's adapter and address, and
 * registers the sub-device nodes once it is bound: /dev/media0 and
 * /dev/v4l-subdev0.
 */

#include <linux/debugfs.h>
#include <linux/err.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <media/media-device.h>
#include <media/v4l2-async.h>
#include <media/v4l2-device.h>
#include <media/v4l2-subdev.h>
#include <media/orvanel.h>

#define GUEST_ADDR		0x30
#define GUEST_PAGES		4
#define GUEST_LOG_MAX		8192
#define GUEST_WRITE_FAULTS	8

enum guest_op { OP_PAGE, OP_WRITE, OP_READ, OP_ADDRESS, OP_DATA, OP_OTHER };

/* One logged operation. */
struct guest_entry {
	enum guest_op op;
	u16 reg;		/* paged address, or the page for OP_PAGE */
	u8 value;
	int err;		/* 0 or the negative errno it failed with */
	/* OP_OTHER: the message as it came */
	u16 addr;
	u16 flags;
	u16 len;
	u8 bytes[4];
};

struct guest_model {
	struct mutex lock;	/* guards everything below */
	u8 regs[GUEST_PAGES][256];
	int page;
	u8 pointer;		/* register last addressed */
	struct guest_entry *log;
	unsigned int log_len;
	bool log_overflow;
	unsigned long transfers;	/* transfers since load */
	unsigned long fail_once_at;	/* transfer number, 0: none */
	int fail_once_err;
	unsigned long fail_from;	/* transfer number, 0: none */
	int fail_from_err;
	int fail_all_err;
	unsigned int write_faults;
	u16 write_fault_reg[GUEST_WRITE_FAULTS];
	int write_fault_err[GUEST_WRITE_FAULTS];
};

static struct guest_model model;

struct guest_bridge {
	/*
	 * Guards client and config. Probe and remove run under it and
	 * reach the notifier's callbacks, which take lock below.
	 */
	struct mutex dev_lock;
	struct mutex lock;	/* guards sensor */
	struct platform_device *pdev;
	struct media_device mdev;
	struct v4l2_device v4l2_dev;
	struct v4l2_async_notifier notifier;
	struct v4l2_subdev *sensor;	/* bound sub-device, or NULL */
	struct i2c_client *client;	/* the instantiated device */
	struct orvanel_config config;
};

static struct guest_bridge bridge;
static struct i2c_adapter guest_adapter;
static struct dentry *guest_dir;

/* ---- the model ---- */

static void guest_log(const struct guest_entry *entry)
{
	if (model.log_len >= GUEST_LOG_MAX) {
		model.log_overflow = true;
		return;
	}
	model.log[model.log_len++] = *entry;
}

static void guest_log_other(const struct i2c_msg *msg, int err)
{
	struct guest_entry e = {
		.op = OP_OTHER, .addr = msg->addr, .flags = msg->flags,
		.len = msg->len, .err = err,
	};

	memcpy(e.bytes, msg->buf, min_t(u16, msg->len, sizeof(e.bytes)));
	guest_log(&e);
}

/* The injected error for this message of the current transfer, or 0. */
static int guest_injected(const struct i2c_msg *msg)
{
	unsigned int i;
	u16 reg;

	if (model.fail_all_err)
		return model.fail_all_err;
	if (model.fail_once_at && model.transfers == model.fail_once_at)
		return model.fail_once_err;
	if (model.fail_from && model.transfers >= model.fail_from)
		return model.fail_from_err;
	if (msg->addr != GUEST_ADDR || (msg->flags & I2C_M_RD) ||
	    msg->len != 2)
		return 0;
	reg = (model.page << 8) | msg->buf[0];
	for (i = 0; i < model.write_faults; i++)
		if (model.write_fault_reg[i] == reg)
			return model.write_fault_err[i];
	return 0;
}

/* Performs and logs one message; 0 or a negative errno. */
static int guest_perform(struct i2c_msg *msg)
{
	struct guest_entry e = { .err = 0 };
	struct guest_entry *last;
	bool read = msg->flags & I2C_M_RD;
	int err;

	if (msg->addr != GUEST_ADDR) {
		guest_log_other(msg, -ENXIO);
		return -ENXIO;
	}
	if (msg->flags & ~I2C_M_RD || (read && msg->len != 1) ||
	    (!read && msg->len != 1 && msg->len != 2) ||
	    (!read && msg->len == 2 && msg->buf[0] == 0 &&
	     msg->buf[1] >= GUEST_PAGES)) {
		guest_log_other(msg, -EREMOTEIO);
		return -EREMOTEIO;
	}

	err = guest_injected(msg);
	e.err = err;
	if (read) {
		e.op = OP_DATA;
		e.reg = (model.page << 8) | model.pointer;
		last = model.log_len ? &model.log[model.log_len - 1] : NULL;
		if (last && last->op == OP_ADDRESS && !last->err &&
		    last->reg == e.reg) {
			last->op = OP_READ;
			last->err = err;
			if (err)
				return err;
			msg->buf[0] = model.pointer ?
				model.regs[model.page][model.pointer] :
				model.page;
			last->value = msg->buf[0];
			return 0;
		}
		if (!err) {
			msg->buf[0] = model.pointer ?
				model.regs[model.page][model.pointer] :
				model.page;
			e.value = msg->buf[0];
		}
		guest_log(&e);
		return err;
	}
	if (msg->len == 1) {
		e.op = OP_ADDRESS;
		e.reg = (model.page << 8) | msg->buf[0];
		if (!err)
			model.pointer = msg->buf[0];
		guest_log(&e);
		return err;
	}
	if (msg->buf[0] == 0) {
		e.op = OP_PAGE;
		e.reg = msg->buf[1];
		if (!err) {
			model.page = msg->buf[1];
			model.pointer = 0;
		}
		guest_log(&e);
		return err;
	}
	e.op = OP_WRITE;
	e.reg = (model.page << 8) | msg->buf[0];
	e.value = msg->buf[1];
	if (!err) {
		model.regs[model.page][msg->buf[0]] = msg->buf[1];
		model.pointer = msg->buf[0];
	}
	guest_log(&e);
	return err;
}

static int guest_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	int i, err = 0;

	mutex_lock(&model.lock);
	model.transfers++;
	for (i = 0; i < num && !err; i++)
		err = guest_perform(&msgs[i]);
	mutex_unlock(&model.lock);
	return err ? err : num;
}

static u32 guest_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C;
}

static const struct i2c_algorithm guest_algo = {
	.master_xfer	= guest_xfer,
	.functionality	= guest_functionality,
};

static void guest_model_reset(void)
{
	memset(model.regs, 0, sizeof(model.regs));
	model.regs[0][0x01] = 0x12;
	model.regs[0][0x02] = 0x13;
	model.page = 0;
	model.pointer = 0;
}

/* ---- debugfs: adapter, log, regs, fault ---- */

static int guest_adapter_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%d\n", i2c_adapter_id(&guest_adapter));
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(guest_adapter);

static void guest_show_entry(struct seq_file *m, const struct guest_entry *e)
{
	unsigned int i;

	switch (e->op) {
	case OP_PAGE:
		seq_printf(m, "P %u", e->reg);
		break;
	case OP_WRITE:
		seq_printf(m, "W 0x%04x=0x%02x", e->reg, e->value);
		break;
	case OP_READ:
		seq_printf(m, "R 0x%04x", e->reg);
		break;
	case OP_ADDRESS:
		seq_printf(m, "A 0x%04x", e->reg);
		break;
	case OP_DATA:
		seq_printf(m, "D 0x%04x", e->reg);
		break;
	case OP_OTHER:
		seq_printf(m, "? 0x%02x %c", e->addr,
			   (e->flags & I2C_M_RD) ? 'R' : 'W');
		for (i = 0; i < min_t(u16, e->len, sizeof(e->bytes)); i++)
			if (!(e->flags & I2C_M_RD))
				seq_printf(m, " %02x", e->bytes[i]);
		break;
	}
	if (e->err)
		seq_printf(m, " (%d)", e->err);
	seq_putc(m, '\n');
}

static int guest_log_show(struct seq_file *m, void *v)
{
	unsigned int i;

	mutex_lock(&model.lock);
	for (i = 0; i < model.log_len; i++)
		guest_show_entry(m, &model.log[i]);
	if (model.log_overflow)
		seq_puts(m, "overflow\n");
	mutex_unlock(&model.lock);
	return 0;
}

static int guest_log_open(struct inode *inode, struct file *file)
{
	return single_open_size(file, guest_log_show, NULL,
				GUEST_LOG_MAX * 32);
}

static ssize_t guest_log_write(struct file *file, const char __user *buf,
			       size_t count, loff_t *ppos)
{
	mutex_lock(&model.lock);
	model.log_len = 0;
	model.log_overflow = false;
	mutex_unlock(&model.lock);
	return count;
}

static const struct file_operations guest_log_fops = {
	.owner		= THIS_MODULE,
	.open		= guest_log_open,
	.read		= seq_read,
	.write		= guest_log_write,
	.llseek		= seq_lseek,
	.release	= single_release,
};

/* The register file is copied to and from user space under the lock. */
static ssize_t guest_regs_read(struct file *file, char __user *buf,
			       size_t count, loff_t *ppos)
{
	ssize_t ret;

	mutex_lock(&model.lock);
	ret = simple_read_from_buffer(buf, count, ppos, model.regs,
				      sizeof(model.regs));
	mutex_unlock(&model.lock);
	return ret;
}

static ssize_t guest_regs_write(struct file *file, const char __user *buf,
				size_t count, loff_t *ppos)
{
	ssize_t ret;

	mutex_lock(&model.lock);
	ret = simple_write_to_buffer(model.regs, sizeof(model.regs), ppos, buf,
				     count);
	mutex_unlock(&model.lock);
	return ret;
}

static const struct file_operations guest_regs_fops = {
	.owner		= THIS_MODULE,
	.read		= guest_regs_read,
	.write		= guest_regs_write,
	.llseek		= default_llseek,
};

/* Copies a short command from user space, without its newline. */
static int guest_command(char *cmd, size_t size, const char __user *buf,
			 size_t count)
{
	if (count >= size)
		return -EINVAL;
	if (copy_from_user(cmd, buf, count))
		return -EFAULT;
	cmd[count] = '\0';
	strim(cmd);
	return 0;
}

static ssize_t guest_fault_write(struct file *file, const char __user *buf,
				 size_t count, loff_t *ppos)
{
	char cmd[64];
	unsigned long k;
	unsigned int reg;
	int err, ret;

	ret = guest_command(cmd, sizeof(cmd), buf, count);
	if (ret)
		return ret;

	mutex_lock(&model.lock);
	if (!strcmp(cmd, "heal")) {
		model.fail_once_at = 0;
		model.fail_from = 0;
		model.fail_all_err = 0;
		model.write_faults = 0;
	} else if (sscanf(cmd, "transfer %lu %d", &k, &err) == 2 &&
		   k > 0 && err < 0) {
		model.fail_once_at = model.transfers + k;
		model.fail_once_err = err;
	} else if (sscanf(cmd, "from %lu %d", &k, &err) == 2 &&
		   k > 0 && err < 0) {
		model.fail_from = model.transfers + k;
		model.fail_from_err = err;
	} else if (sscanf(cmd, "all %d", &err) == 1 && err < 0) {
		model.fail_all_err = err;
	} else if (sscanf(cmd, "writes %x %d", &reg, &err) == 2 &&
		   reg <= 0xffff && err < 0 &&
		   model.write_faults < GUEST_WRITE_FAULTS) {
		model.write_fault_reg[model.write_faults] = reg;
		model.write_fault_err[model.write_faults++] = err;
	} else {
		ret = -EINVAL;
	}
	mutex_unlock(&model.lock);
	return ret ? ret : count;
}

static const struct file_operations guest_fault_fops = {
	.owner	= THIS_MODULE,
	.write	= guest_fault_write,
};

/* ---- the device and the bridge ---- */

static int guest_bound(struct v4l2_async_notifier *notifier,
		       struct v4l2_subdev *sd, struct v4l2_async_subdev *asd)
{
	mutex_lock(&bridge.lock);
	bridge.sensor = sd;
	mutex_unlock(&bridge.lock);
	return 0;
}

static void guest_unbind(struct v4l2_async_notifier *notifier,
			 struct v4l2_subdev *sd, struct v4l2_async_subdev *asd)
{
	mutex_lock(&bridge.lock);
	bridge.sensor = NULL;
	mutex_unlock(&bridge.lock);
}

static int guest_complete(struct v4l2_async_notifier *notifier)
{
	return v4l2_device_register_subdev_nodes(&bridge.v4l2_dev);
}

static const struct v4l2_async_notifier_operations guest_notifier_ops = {
	.bound		= guest_bound,
	.unbind		= guest_unbind,
	.complete	= guest_complete,
};

static int guest_add_device(const char *cmd)
{
	struct i2c_board_info info = { I2C_BOARD_INFO("orvanel", GUEST_ADDR) };
	struct orvanel_config *config = &bridge.config;
	struct i2c_client *client;

	if (bridge.client)
		return -EBUSY;
	if (strcmp(cmd, "add")) {
		if (sscanf(cmd, "add %d %d %d", &config->min_width,
			   &config->min_height, &config->clock_speed) != 3)
			return -EINVAL;
		info.platform_data = config;
	}
	/* Probe runs here; a failed probe leaves the device unbound. */
	client = i2c_new_client_device(&guest_adapter, &info);
	if (IS_ERR(client))
		return PTR_ERR(client);
	bridge.client = client;
	return 0;
}

static ssize_t guest_device_write(struct file *file, const char __user *buf,
				  size_t count, loff_t *ppos)
{
	struct i2c_client *client;
	char cmd[64];
	int ret;

	ret = guest_command(cmd, sizeof(cmd), buf, count);
	if (ret)
		return ret;

	if (!strcmp(cmd, "remove")) {
		mutex_lock(&bridge.dev_lock);
		client = bridge.client;
		bridge.client = NULL;
		if (client)
			i2c_unregister_device(client);
		mutex_unlock(&bridge.dev_lock);
		return client ? count : -ENODEV;
	}
	if (strncmp(cmd, "add", 3))
		return -EINVAL;
	mutex_lock(&bridge.dev_lock);
	ret = guest_add_device(cmd);
	mutex_unlock(&bridge.dev_lock);
	return ret ? ret : count;
}

static const struct file_operations guest_device_fops = {
	.owner	= THIS_MODULE,
	.write	= guest_device_write,
};

static ssize_t guest_stream_write(struct file *file, const char __user *buf,
				  size_t count, loff_t *ppos)
{
	char cmd[8];
	int ret;

	ret = guest_command(cmd, sizeof(cmd), buf, count);
	if (ret)
		return ret;
	if (strcmp(cmd, "0") && strcmp(cmd, "1"))
		return -EINVAL;

	mutex_lock(&bridge.lock);
	if (bridge.sensor)
		ret = v4l2_subdev_call(bridge.sensor, video, s_stream,
				       cmd[0] == '1');
	else
		ret = -ENODEV;
	mutex_unlock(&bridge.lock);
	return ret ? ret : count;
}

static const struct file_operations guest_stream_fops = {
	.owner	= THIS_MODULE,
	.write	= guest_stream_write,
};

/*
 * The bridge is a platform driver bound to a platform device of this
 * module's, so that the media and V4L2 devices have a driver to name.
 */
static int guest_probe(struct platform_device *pdev)
{
	struct v4l2_async_subdev *asd;
	int ret;

	bridge.pdev = pdev;
	guest_adapter.owner = THIS_MODULE;
	guest_adapter.algo = &guest_algo;
	guest_adapter.dev.parent = &pdev->dev;
	strscpy(guest_adapter.name, "orvanel-model", sizeof(guest_adapter.name));
	ret = i2c_add_adapter(&guest_adapter);
	if (ret)
		return ret;

	bridge.mdev.dev = &pdev->dev;
	strscpy(bridge.mdev.model, "orvanel-bridge", sizeof(bridge.mdev.model));
	strscpy(bridge.mdev.bus_info, "platform:orvanel-bridge",
		sizeof(bridge.mdev.bus_info));
	media_device_init(&bridge.mdev);
	ret = media_device_register(&bridge.mdev);
	if (ret)
		goto err_mdev;

	bridge.v4l2_dev.mdev = &bridge.mdev;
	ret = v4l2_device_register(&pdev->dev, &bridge.v4l2_dev);
	if (ret)
		goto err_media;

	v4l2_async_nf_init(&bridge.notifier);
	asd = v4l2_async_nf_add_i2c(&bridge.notifier,
				    i2c_adapter_id(&guest_adapter), GUEST_ADDR,
				    struct v4l2_async_subdev);
	if (IS_ERR(asd)) {
		ret = PTR_ERR(asd);
		goto err_notifier;
	}
	bridge.notifier.ops = &guest_notifier_ops;
	ret = v4l2_async_nf_register(&bridge.v4l2_dev, &bridge.notifier);
	if (ret)
		goto err_notifier;

	guest_dir = debugfs_create_dir("orvanel-guest", NULL);
	debugfs_create_file("adapter", 0444, guest_dir, NULL,
			    &guest_adapter_fops);
	debugfs_create_file("log", 0644, guest_dir, NULL, &guest_log_fops);
	debugfs_create_file("regs", 0644, guest_dir, NULL, &guest_regs_fops);
	debugfs_create_file("fault", 0200, guest_dir, NULL, &guest_fault_fops);
	debugfs_create_file("device", 0200, guest_dir, NULL,
			    &guest_device_fops);
	debugfs_create_file("stream", 0200, guest_dir, NULL,
			    &guest_stream_fops);
	return 0;

err_notifier:
	v4l2_async_nf_cleanup(&bridge.notifier);
	v4l2_device_unregister(&bridge.v4l2_dev);
err_media:
	media_device_unregister(&bridge.mdev);
err_mdev:
	media_device_cleanup(&bridge.mdev);
	i2c_del_adapter(&guest_adapter);
	return ret;
}

static int guest_remove(struct platform_device *pdev)
{
	debugfs_remove_recursive(guest_dir);
	if (bridge.client)
		i2c_unregister_device(bridge.client);
	v4l2_async_nf_unregister(&bridge.notifier);
	v4l2_async_nf_cleanup(&bridge.notifier);
	v4l2_device_unregister(&bridge.v4l2_dev);
	media_device_unregister(&bridge.mdev);
	media_device_cleanup(&bridge.mdev);
	i2c_del_adapter(&guest_adapter);
	return 0;
}

static struct platform_driver guest_driver = {
	.driver = {
		.name	= "orvanel-bridge",
	},
	.probe	= guest_probe,
	.remove	= guest_remove,
};

static int __init guest_init(void)
{
	struct platform_device *pdev;
	int ret;

	mutex_init(&model.lock);
	mutex_init(&bridge.dev_lock);
	mutex_init(&bridge.lock);
	guest_model_reset();
	model.log = kvcalloc(GUEST_LOG_MAX, sizeof(*model.log), GFP_KERNEL);
	if (!model.log)
		return -ENOMEM;

	ret = platform_driver_register(&guest_driver);
	if (ret)
		goto err_log;
	pdev = platform_device_register_simple("orvanel-bridge", -1, NULL, 0);
	if (IS_ERR(pdev)) {
		ret = PTR_ERR(pdev);
		goto err_driver;
	}
	if (!bridge.pdev) {
		/* The bridge's probe failed; its error is in the log. */
		platform_device_unregister(pdev);
		ret = -ENODEV;
		goto err_driver;
	}
	return 0;

err_driver:
	platform_driver_unregister(&guest_driver);
err_log:
	kvfree(model.log);
	return ret;
}

static void __exit guest_exit(void)
{
	platform_device_unregister(bridge.pdev);
	platform_driver_unregister(&guest_driver);
	kvfree(model.log);
}

module_init(guest_init);
module_exit(guest_exit);

MODULE_DESCRIPTION("Sensor model and bridge for testing the orvanel driver");
MODULE_LICENSE("GPL");
