// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test module for the orvanel driver in a Linux 6.1 or 6.12 guest: a model
 * of the sensor behind an I2C adapter of its own, and a minimal bridge that
 * binds the sensor's sub-device and registers its device node. Where the
 * two kernels' interfaces differ (GPIO chip lookup, platform remove, async
 * notifier), GUEST_612 below selects the newer form.
 *
 * The model has four pages of 256 registers reached only through bus
 * messages to address 0x30, as the sensor has:
 *
 *   write 2 bytes  0x00, p    page select: page p (0..3) for later accesses
 *   write 2 bytes  r, v       register r of the selected page := v
 *   write 1 byte   r          address phase: r is the register to read next
 *   read  1 byte              data phase: the register last addressed
 *
 * Register 0x00 of a page reads back the selected page. A message to
 * another address is not acknowledged (-ENXIO); one of another shape, or
 * a select of a page beyond 3, is refused with -EREMOTEIO. Refused and
 * failed messages change nothing.
 *
 * The model is powered as the board's device tree wires it: it answers
 * only while its three supplies and one of its clocks are on, powerdown
 * is low and reset (nreset) high, and a message to an unpowered sensor is
 * not acknowledged (-ENXIO). Powering up loads its power-on register file
 * (zeros and the identification registers 0x0001 = 0x12, 0x0002 = 0x13
 * unless user space wrote others) and selects page 0. The lines are those
 * of the virt machine's PL061 GPIO controller named in its
 * gpio-line-names; the model sees every change of them (the supplies' and
 * clock gates' enables included) by wrapping the controller's operations,
 * and logs it. A sensor on the "bare" adapter (a board with nothing to
 * switch) is always powered.
 *
 * User space drives it through debugfs, /sys/kernel/debug/orvanel-guest/:
 *
 *   adapter  read: the number of the adapter of the current device
 *   log      read: every transfer and line change since the last clear, one
 *            a line ("P 3", "W 0x0312=0x3d", "R 0x0001", "A 0x0001" for an
 *            address phase without its data phase, "D 0x0001" for a data
 *            phase without one, "? 0x31 W 01 02" for anything else, "L
 *            avdd=1" for a line going high), with " (-5)" after a failed
 *            transfer; write anything: clear it
 *   regs     the register file, 1024 bytes, page p's register r at offset
 *            0x100 * p + r; read and written at any offset, not logged; a
 *            write also sets the power-on register file
 *   fault    write "transfer K ERR" (the K-th transfer from now fails),
 *            "from K ERR" (the K-th and all after it), "all ERR",
 *            "writes ADDR ERR" (every two-byte write reaching the 16-bit
 *            register ADDR), "heal" (no more faults); ERR is a negative
 *            errno, K counts from 1
 *   device   write "add NAME": register the test I2C adapter of the device
 *            tree node /NAME (compatible "devkit,orvanel-test-i2c"), whose
 *            child node makes the sensor's client; "add" for
 *            "orvanel-i2c-24"; "pdata MIN_W MIN_H CLOCK": an "orvanel"
 *            client at 0x30 on the bare adapter with an orvanel_config
 *            (and the firmware node /orvanel-pdata-camera, which has no
 *            property of a board); "remove"
 *   stream   write "1" or "0": the bridge calls s_stream on the bound
 *            sub-device, as a bridge does, only to change its state (6.12
 *            warns of a repeated call); the write fails with its error
 *   bus      read: the bound sub-device's get_mbus_config, "type T flags
 *            0xF bus-width W"
 *
 * The bridge (compatible "devkit,orvanel-test-bridge") is a media device
 * and a v4l2_device whose async notifier waits for the sensor at the
 * remote end of each endpoint of its port, and for the client at 0x30 of
 * the bare adapter. It registers the sub-device nodes as each sensor is
 * bound, /dev/v4l-subdev0 and /dev/media0, and links the media device
 * into the sensor's device folder in sysfs (media0), where
 * v4l2-compliance looks for the media device of a sub-device node.
 */

#include <linux/debugfs.h>
#include <linux/err.h>
#include <linux/gpio/driver.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/uaccess.h>
#include <media/media-device.h>
#include <media/v4l2-async.h>
#include <media/v4l2-device.h>
#include <media/v4l2-fwnode.h>
#include <media/v4l2-subdev.h>
#include <media/orvanel.h>
#include <linux/version.h>

#define GUEST_612	(LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0))

#if GUEST_612
#define guest_asc	v4l2_async_connection
#else
#define guest_asc	v4l2_async_subdev
#endif

#define GUEST_ADDR		0x30
#define GUEST_PAGES		4
#define GUEST_LOG_MAX		8192
#define GUEST_WRITE_FAULTS	8
#define GUEST_LINES		32	/* lines of the GPIO controller seen */
#define GUEST_LINE_EVENTS	64	/* line changes not yet logged */
#define GUEST_ADAPTERS		16

enum guest_op { OP_PAGE, OP_WRITE, OP_READ, OP_ADDRESS, OP_DATA, OP_OTHER,
		OP_LINE };

/* One logged operation. */
struct guest_entry {
	enum guest_op op;
	u16 reg;		/* paged address, the page, or the line */
	u8 value;
	int err;		/* 0 or the negative errno it failed with */
	/* OP_OTHER: the message as it came */
	u16 addr;
	u16 flags;
	u16 len;
	u8 bytes[4];
};

/* The lines that power the sensor, by their names in gpio-line-names. */
enum guest_line { LINE_AVDD, LINE_DOVDD, LINE_DVDD, LINE_CLK24, LINE_CLK48,
		  LINE_POWERDOWN, LINE_NRESET, LINE_COUNT };

static const char * const guest_line_names[LINE_COUNT] = {
	"avdd", "dovdd", "dvdd", "clk24", "clk48", "powerdown", "nreset",
};

struct guest_model {
	struct mutex lock;	/* guards everything below */
	u8 regs[GUEST_PAGES][256];
	u8 power_on_regs[GUEST_PAGES][256];
	int page;
	u8 pointer;		/* register last addressed */
	bool powered;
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
	/* the GPIO controller's lines: names and levels as logged */
	const char *line_name[GUEST_LINES];
	int line[LINE_COUNT];		/* offset of each power line */
	bool level[GUEST_LINES];
};

static struct guest_model model;

/*
 * The GPIO controller, its operations wrapped: each change of a line is
 * queued here (the operations may run in atomic context) and logged
 * before the next transfer or read of the log.
 */
static struct {
	spinlock_t lock;		/* guards the queue */
	struct gpio_chip *chip;
#if GUEST_612
	struct gpio_device *gdev;	/* held while the chip is wrapped */
#endif
	void (*set)(struct gpio_chip *gc, unsigned int offset, int value);
	int (*direction_output)(struct gpio_chip *gc, unsigned int offset,
				int value);
	unsigned int count;
	bool overflow;
	struct { u8 offset; bool value; } queue[GUEST_LINE_EVENTS];
} lines;

struct guest_bridge {
	/*
	 * Guards the adapters and the client. Probe and remove run under
	 * it and reach the notifier's callbacks, which take lock below.
	 */
	struct mutex dev_lock;
	struct mutex lock;	/* guards sensor and streaming */
	struct device *dev;
	struct media_device mdev;
	struct v4l2_device v4l2_dev;
	struct v4l2_async_notifier notifier;
	struct v4l2_subdev *sensor;	/* bound sub-device, or NULL */
	bool streaming;			/* its last s_stream succeeded with 1 */
	bool sensor_linked;		/* media0 link in its folder */
	struct i2c_adapter *bare;	/* always powered, no device tree */
	struct i2c_adapter *adapter;	/* of the current device, or NULL */
	struct i2c_client *client;	/* on the bare adapter, or NULL */
	struct orvanel_config config;
	unsigned int nodes;		/* test adapter nodes */
	struct platform_device *node[GUEST_ADAPTERS];
};

static struct guest_bridge bridge;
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

static bool guest_line_high(enum guest_line line)
{
	return model.line[line] >= 0 && model.level[model.line[line]];
}

/* Supplies and a clock on, powerdown low, reset released. */
static bool guest_power_good(void)
{
	return guest_line_high(LINE_AVDD) && guest_line_high(LINE_DOVDD) &&
	       guest_line_high(LINE_DVDD) &&
	       (guest_line_high(LINE_CLK24) || guest_line_high(LINE_CLK48)) &&
	       !guest_line_high(LINE_POWERDOWN) && guest_line_high(LINE_NRESET);
}

/* Logs the queued line changes and follows the power state. */
static void guest_drain_lines(void)
{
	struct guest_entry e = { .op = OP_LINE };
	unsigned long flags;
	unsigned int i;
	bool powered;

	spin_lock_irqsave(&lines.lock, flags);
	for (i = 0; i < lines.count; i++) {
		if (model.level[lines.queue[i].offset] == lines.queue[i].value)
			continue;
		model.level[lines.queue[i].offset] = lines.queue[i].value;
		e.reg = lines.queue[i].offset;
		e.value = lines.queue[i].value;
		guest_log(&e);
	}
	lines.count = 0;
	if (lines.overflow)
		model.log_overflow = true;
	lines.overflow = false;
	spin_unlock_irqrestore(&lines.lock, flags);

	powered = guest_power_good();
	if (powered && !model.powered) {
		memcpy(model.regs, model.power_on_regs, sizeof(model.regs));
		model.page = 0;
		model.pointer = 0;
	}
	model.powered = powered;
}

static void guest_queue_line(unsigned int offset, int value)
{
	unsigned long flags;

	if (offset >= GUEST_LINES || !model.line_name[offset])
		return;
	spin_lock_irqsave(&lines.lock, flags);
	if (lines.count < GUEST_LINE_EVENTS) {
		lines.queue[lines.count].offset = offset;
		lines.queue[lines.count++].value = value;
	} else {
		lines.overflow = true;
	}
	spin_unlock_irqrestore(&lines.lock, flags);
}

static void guest_gpio_set(struct gpio_chip *gc, unsigned int offset,
			   int value)
{
	lines.set(gc, offset, value);
	guest_queue_line(offset, value);
}

static int guest_gpio_direction_output(struct gpio_chip *gc,
				       unsigned int offset, int value)
{
	int ret = lines.direction_output(gc, offset, value);

	if (!ret)
		guest_queue_line(offset, value);
	return ret;
}

#if !GUEST_612
static int guest_match_chip(struct gpio_chip *gc, void *data)
{
	return gc->parent && dev_fwnode(gc->parent) == data;
}
#endif

/* The GPIO chip of firmware node fwnode, or NULL. */
static struct gpio_chip *guest_find_chip(struct fwnode_handle *fwnode)
{
#if GUEST_612
	lines.gdev = gpio_device_find_by_fwnode(fwnode);
	return lines.gdev ? gpio_device_get_chip(lines.gdev) : NULL;
#else
	return gpiochip_find(fwnode, guest_match_chip);
#endif
}

/*
 * Finds the GPIO controller of the lines, names its lines from its
 * gpio-line-names and wraps its operations. The board holds powerdown
 * high and reset low while nothing drives them.
 */
static int guest_watch_lines(void)
{
	struct device_node *np;
	struct gpio_chip *gc;
	unsigned int i, n;
	int ret, line;

	np = of_find_compatible_node(NULL, NULL, "arm,pl061");
	if (!np)
		return -ENODEV;
	gc = guest_find_chip(of_fwnode_handle(np));
	ret = of_property_count_strings(np, "gpio-line-names");
	n = ret > 0 ? min_t(unsigned int, ret, GUEST_LINES) : 0;
	for (i = 0; i < n; i++)
		if (of_property_read_string_index(np, "gpio-line-names", i,
						  &model.line_name[i]) ||
		    !*model.line_name[i])
			model.line_name[i] = NULL;
	of_node_put(np);
	if (!gc)
		return -EPROBE_DEFER;

	for (line = 0; line < LINE_COUNT; line++) {
		model.line[line] = -1;
		for (i = 0; i < n; i++)
			if (model.line_name[i] &&
			    !strcmp(model.line_name[i], guest_line_names[line]))
				model.line[line] = i;
	}
	for (i = 0; i < n; i++)
		if (model.line_name[i])
			model.level[i] = gc->get(gc, i) > 0;

	lines.chip = gc;
	lines.set = gc->set;
	lines.direction_output = gc->direction_output;
	if (model.line[LINE_POWERDOWN] >= 0)
		gc->direction_output(gc, model.line[LINE_POWERDOWN], 1);
	if (model.line[LINE_NRESET] >= 0)
		gc->direction_output(gc, model.line[LINE_NRESET], 0);
	gc->set = guest_gpio_set;
	gc->direction_output = guest_gpio_direction_output;
	mutex_lock(&model.lock);
	for (i = 0; i < n; i++)
		if (model.line_name[i])
			model.level[i] = gc->get(gc, i) > 0;
	model.powered = guest_power_good();
	mutex_unlock(&model.lock);
	return 0;
}

static void guest_unwatch_lines(void)
{
	if (!lines.chip)
		return;
	lines.chip->set = lines.set;
	lines.chip->direction_output = lines.direction_output;
#if GUEST_612
	gpio_device_put(lines.gdev);
#endif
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
static int guest_perform(struct i2c_msg *msg, bool powered)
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

	/* An unpowered sensor acknowledges nothing. */
	err = powered ? guest_injected(msg) : -ENXIO;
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
	bool powered;
	int i, err = 0;

	mutex_lock(&model.lock);
	guest_drain_lines();
	powered = model.powered || adap == bridge.bare;
	model.transfers++;
	for (i = 0; i < num && !err; i++)
		err = guest_perform(&msgs[i], powered);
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
	memset(model.power_on_regs, 0, sizeof(model.power_on_regs));
	model.power_on_regs[0][0x01] = 0x12;
	model.power_on_regs[0][0x02] = 0x13;
	memcpy(model.regs, model.power_on_regs, sizeof(model.regs));
	model.page = 0;
	model.pointer = 0;
}

/* ---- debugfs: adapter, log, regs, fault ---- */

static int guest_adapter_show(struct seq_file *m, void *v)
{
	struct i2c_adapter *adap;

	mutex_lock(&bridge.dev_lock);
	adap = bridge.client ? bridge.bare : bridge.adapter;
	if (adap)
		seq_printf(m, "%d\n", i2c_adapter_id(adap));
	mutex_unlock(&bridge.dev_lock);
	return adap ? 0 : -ENODEV;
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
	case OP_LINE:
		seq_printf(m, "L %s=%u", model.line_name[e->reg], e->value);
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
	guest_drain_lines();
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
	guest_drain_lines();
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
	loff_t pos = *ppos;
	ssize_t ret;

	mutex_lock(&model.lock);
	ret = simple_write_to_buffer(model.regs, sizeof(model.regs), ppos, buf,
				     count);
	if (ret > 0)
		memcpy((u8 *)model.power_on_regs + pos,
		       (u8 *)model.regs + pos, ret);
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

/* ---- the adapters and the device ---- */

/*
 * Registers a test adapter, as a child of parent and with its firmware
 * node, so that the I2C core makes the clients of its child nodes.
 */
static struct i2c_adapter *guest_new_adapter(struct device *parent,
					     struct device_node *np)
{
	struct i2c_adapter *adap;
	int ret;

	adap = kzalloc(sizeof(*adap), GFP_KERNEL);
	if (!adap)
		return ERR_PTR(-ENOMEM);
	adap->owner = THIS_MODULE;
	adap->algo = &guest_algo;
	adap->dev.parent = parent;
	adap->dev.of_node = np;
	strscpy(adap->name, "orvanel-model", sizeof(adap->name));
	ret = i2c_add_adapter(adap);
	if (ret) {
		kfree(adap);
		return ERR_PTR(ret);
	}
	return adap;
}

static void guest_del_adapter(struct i2c_adapter *adap)
{
	i2c_del_adapter(adap);
	kfree(adap);
}

static struct platform_device *guest_find_node(const char *name)
{
	unsigned int i;

	for (i = 0; i < bridge.nodes; i++)
		if (!strcmp(bridge.node[i]->dev.of_node->name, name))
			return bridge.node[i];
	return NULL;
}

/* Called with dev_lock held. */
static int guest_add_device(const char *cmd)
{
	struct i2c_board_info info = { I2C_BOARD_INFO("orvanel", GUEST_ADDR) };
	struct orvanel_config *config = &bridge.config;
	struct platform_device *pdev;
	struct device_node *np;
	struct i2c_adapter *adap;
	struct i2c_client *client;
	char name[32];

	if (bridge.adapter || bridge.client)
		return -EBUSY;
	if (sscanf(cmd, "pdata %d %d %d", &config->min_width,
		   &config->min_height, &config->clock_speed) == 3) {
		/*
		 * A firmware node without any property of a board: 6.1's
		 * async matching takes every sub-device's fwnode for one.
		 */
		np = of_find_node_by_path("/orvanel-pdata-camera");
		if (!np)
			return -ENOENT;
		info.fwnode = of_fwnode_handle(np);
		info.platform_data = config;
		/* Probe runs here; a failed probe leaves it unbound. */
		client = i2c_new_client_device(bridge.bare, &info);
		of_node_put(np);
		if (IS_ERR(client))
			return PTR_ERR(client);
		bridge.client = client;
		return 0;
	}
	if (!strcmp(cmd, "add"))
		strscpy(name, "orvanel-i2c-24", sizeof(name));
	else if (sscanf(cmd, "add %31s", name) != 1)
		return -EINVAL;
	pdev = guest_find_node(name);
	if (!pdev)
		return -ENOENT;
	adap = guest_new_adapter(&pdev->dev, pdev->dev.of_node);
	if (IS_ERR(adap))
		return PTR_ERR(adap);
	bridge.adapter = adap;
	return 0;
}

static ssize_t guest_device_write(struct file *file, const char __user *buf,
				  size_t count, loff_t *ppos)
{
	char cmd[64];
	int ret;

	ret = guest_command(cmd, sizeof(cmd), buf, count);
	if (ret)
		return ret;

	mutex_lock(&bridge.dev_lock);
	if (!strcmp(cmd, "remove")) {
		ret = -ENODEV;
		if (bridge.client) {
			i2c_unregister_device(bridge.client);
			bridge.client = NULL;
			ret = 0;
		}
		if (bridge.adapter) {
			guest_del_adapter(bridge.adapter);
			bridge.adapter = NULL;
			ret = 0;
		}
	} else {
		ret = guest_add_device(cmd);
	}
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
	if (!bridge.sensor) {
		ret = -ENODEV;
	} else if (bridge.streaming != (cmd[0] == '1')) {
		ret = v4l2_subdev_call(bridge.sensor, video, s_stream,
				       cmd[0] == '1');
		if (!ret)
			bridge.streaming = cmd[0] == '1';
	}
	mutex_unlock(&bridge.lock);
	return ret ? ret : count;
}

static const struct file_operations guest_stream_fops = {
	.owner	= THIS_MODULE,
	.write	= guest_stream_write,
};

/* The bound sub-device's media bus, as get_mbus_config reports it. */
static int guest_bus_show(struct seq_file *m, void *v)
{
	struct v4l2_mbus_config cfg = { 0 };
	int ret;

	mutex_lock(&bridge.lock);
	ret = bridge.sensor ? v4l2_subdev_call(bridge.sensor, pad,
					       get_mbus_config, 0, &cfg) :
			      -ENODEV;
	mutex_unlock(&bridge.lock);
	if (ret)
		return ret;
	seq_printf(m, "type %u flags 0x%x bus-width %u\n", cfg.type,
		   cfg.bus.parallel.flags, cfg.bus.parallel.bus_width);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(guest_bus);

/*
 * The test adapters' nodes: a platform driver of their own keeps them,
 * for "add NAME" to register an adapter on.
 */
static int guest_node_probe(struct platform_device *pdev)
{
	mutex_lock(&bridge.dev_lock);
	if (bridge.nodes < GUEST_ADAPTERS)
		bridge.node[bridge.nodes++] = pdev;
	mutex_unlock(&bridge.dev_lock);
	return 0;
}

static void guest_node_detach(struct platform_device *pdev)
{
	unsigned int i;

	mutex_lock(&bridge.dev_lock);
	if (bridge.adapter && bridge.adapter->dev.parent == &pdev->dev) {
		guest_del_adapter(bridge.adapter);
		bridge.adapter = NULL;
	}
	for (i = 0; i < bridge.nodes; i++)
		if (bridge.node[i] == pdev)
			bridge.node[i] = bridge.node[--bridge.nodes];
	mutex_unlock(&bridge.dev_lock);
}

#if GUEST_612
#define guest_node_remove	guest_node_detach
#else
static int guest_node_remove(struct platform_device *pdev)
{
	guest_node_detach(pdev);
	return 0;
}
#endif

static const struct of_device_id guest_node_of_match[] = {
	{ .compatible = "devkit,orvanel-test-i2c" },
	{ }
};

static struct platform_driver guest_node_driver = {
	.driver = {
		.name		= "orvanel-test-i2c",
		.of_match_table	= guest_node_of_match,
	},
	.probe	= guest_node_probe,
	.remove	= guest_node_remove,
};

/* ---- the bridge ---- */

static int guest_bound(struct v4l2_async_notifier *notifier,
		       struct v4l2_subdev *sd, struct guest_asc *asd)
{
	struct media_devnode *devnode = bridge.mdev.devnode;
	int ret;

	/* One sensor is bound at a time: its nodes come at once. */
	ret = v4l2_device_register_subdev_nodes(&bridge.v4l2_dev);
	if (ret)
		return ret;
	mutex_lock(&bridge.lock);
	bridge.sensor = sd;
	bridge.sensor_linked = !sysfs_create_link(&sd->dev->kobj,
						  &devnode->dev.kobj,
						  dev_name(&devnode->dev));
	mutex_unlock(&bridge.lock);
	return 0;
}

static void guest_unbind(struct v4l2_async_notifier *notifier,
			 struct v4l2_subdev *sd, struct guest_asc *asd)
{
	mutex_lock(&bridge.lock);
	if (bridge.sensor_linked)
		sysfs_remove_link(&sd->dev->kobj,
				  dev_name(&bridge.mdev.devnode->dev));
	bridge.sensor_linked = false;
	bridge.sensor = NULL;
	bridge.streaming = false;
	mutex_unlock(&bridge.lock);
}

static const struct v4l2_async_notifier_operations guest_notifier_ops = {
	.bound		= guest_bound,
	.unbind		= guest_unbind,
};

/* A sensor at the remote end of each endpoint, and the bare adapter's. */
static int guest_add_subdevs(struct device *dev)
{
	struct guest_asc *asd;
	struct fwnode_handle *ep;

	fwnode_graph_for_each_endpoint(dev_fwnode(dev), ep) {
		asd = v4l2_async_nf_add_fwnode_remote(&bridge.notifier, ep,
						      struct guest_asc);
		if (IS_ERR(asd)) {
			fwnode_handle_put(ep);
			return PTR_ERR(asd);
		}
	}
	asd = v4l2_async_nf_add_i2c(&bridge.notifier,
				    i2c_adapter_id(bridge.bare), GUEST_ADDR,
				    struct guest_asc);
	return PTR_ERR_OR_ZERO(asd);
}

static int guest_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	int ret;

	ret = guest_watch_lines();
	if (ret)
		return dev_err_probe(dev, ret, "no GPIO controller\n");

	bridge.bare = guest_new_adapter(dev, NULL);
	if (IS_ERR(bridge.bare)) {
		ret = PTR_ERR(bridge.bare);
		goto err_lines;
	}

	bridge.dev = dev;
	bridge.mdev.dev = dev;
	strscpy(bridge.mdev.model, "orvanel-bridge", sizeof(bridge.mdev.model));
	strscpy(bridge.mdev.bus_info, "platform:orvanel-bridge",
		sizeof(bridge.mdev.bus_info));
	media_device_init(&bridge.mdev);
	ret = media_device_register(&bridge.mdev);
	if (ret)
		goto err_mdev;

	bridge.v4l2_dev.mdev = &bridge.mdev;
	ret = v4l2_device_register(dev, &bridge.v4l2_dev);
	if (ret)
		goto err_media;

#if GUEST_612
	v4l2_async_nf_init(&bridge.notifier, &bridge.v4l2_dev);
#else
	v4l2_async_nf_init(&bridge.notifier);
#endif
	ret = guest_add_subdevs(dev);
	if (ret)
		goto err_notifier;
	bridge.notifier.ops = &guest_notifier_ops;
#if GUEST_612
	ret = v4l2_async_nf_register(&bridge.notifier);
#else
	ret = v4l2_async_nf_register(&bridge.v4l2_dev, &bridge.notifier);
#endif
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
	debugfs_create_file("bus", 0444, guest_dir, NULL, &guest_bus_fops);
	return 0;

err_notifier:
	v4l2_async_nf_cleanup(&bridge.notifier);
	v4l2_device_unregister(&bridge.v4l2_dev);
err_media:
	media_device_unregister(&bridge.mdev);
err_mdev:
	media_device_cleanup(&bridge.mdev);
	guest_del_adapter(bridge.bare);
err_lines:
	guest_unwatch_lines();
	return ret;
}

static void guest_detach(struct platform_device *pdev)
{
	debugfs_remove_recursive(guest_dir);
	mutex_lock(&bridge.dev_lock);
	if (bridge.client)
		i2c_unregister_device(bridge.client);
	bridge.client = NULL;
	mutex_unlock(&bridge.dev_lock);
	v4l2_async_nf_unregister(&bridge.notifier);
	v4l2_async_nf_cleanup(&bridge.notifier);
	v4l2_device_unregister(&bridge.v4l2_dev);
	media_device_unregister(&bridge.mdev);
	media_device_cleanup(&bridge.mdev);
	guest_del_adapter(bridge.bare);
	guest_unwatch_lines();
}

#if GUEST_612
#define guest_remove	guest_detach
#else
static int guest_remove(struct platform_device *pdev)
{
	guest_detach(pdev);
	return 0;
}
#endif

static const struct of_device_id guest_of_match[] = {
	{ .compatible = "devkit,orvanel-test-bridge" },
	{ }
};

static struct platform_driver guest_driver = {
	.driver = {
		.name		= "orvanel-bridge",
		.of_match_table	= guest_of_match,
	},
	.probe	= guest_probe,
	.remove	= guest_remove,
};

static int __init guest_init(void)
{
	int ret;

	mutex_init(&model.lock);
	spin_lock_init(&lines.lock);
	mutex_init(&bridge.dev_lock);
	mutex_init(&bridge.lock);
	guest_model_reset();
	model.log = kvcalloc(GUEST_LOG_MAX, sizeof(*model.log), GFP_KERNEL);
	if (!model.log)
		return -ENOMEM;

	ret = platform_driver_register(&guest_node_driver);
	if (ret)
		goto err_log;
	ret = platform_driver_register(&guest_driver);
	if (ret)
		goto err_nodes;
	if (!bridge.dev) {
		/* No bridge node, or its probe failed: see the log. */
		ret = -ENODEV;
		goto err_driver;
	}
	return 0;

err_driver:
	platform_driver_unregister(&guest_driver);
err_nodes:
	platform_driver_unregister(&guest_node_driver);
err_log:
	kvfree(model.log);
	return ret;
}

static void __exit guest_exit(void)
{
	platform_driver_unregister(&guest_driver);
	platform_driver_unregister(&guest_node_driver);
	kvfree(model.log);
}

module_init(guest_init);
module_exit(guest_exit);

MODULE_DESCRIPTION("Sensor model and bridge for testing the orvanel driver");
MODULE_LICENSE("GPL");
