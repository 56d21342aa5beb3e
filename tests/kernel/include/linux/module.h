/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: loadable module support.
 *
 * The MODULE_* tags land in the .modinfo section as "tag=value" strings,
 * where the loader and modinfo read them. MODULE_DEVICE_TABLE exports the
 * id table as __mod_<type>_device_table, from which the module's aliases
 * are derived. THIS_MODULE is the module's own record, __this_module,
 * which the module build generates beside the module's sources.
 */
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <linux/compiler.h>
#include <linux/stringify.h>
#include <linux/types.h>
#include <linux/init.h>
#include <linux/mod_devicetable.h>

#define MODULE_NAME_LEN	(64 - sizeof(unsigned long))

struct module {
	char name[MODULE_NAME_LEN];
	int (*init)(void);
	void (*exit)(void);
};

__KSTANDIN_BEGIN_DECLS
extern struct module __this_module;
__KSTANDIN_END_DECLS
#define THIS_MODULE (&__this_module)

#ifdef __KERNEL__
#define ___module_cat(a, b) __mod_ ## a ## b
#define __module_cat(a, b) ___module_cat(a, b)
#define __MODULE_INFO(tag, name, info)					  \
	static const char __module_cat(name, __LINE__)[]		  \
	__used __attribute__((section(".modinfo"), unused, aligned(1))) \
	= __stringify(tag) "=" info

#define MODULE_INFO(tag, info) __MODULE_INFO(tag, tag, info)
#define MODULE_ALIAS(_alias) MODULE_INFO(alias, _alias)
#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_description) MODULE_INFO(description, _description)
#define MODULE_VERSION(_version) MODULE_INFO(version, _version)
#define MODULE_FIRMWARE(_firmware) MODULE_INFO(firmware, _firmware)

/* The alias has the table's own type, so that its size is the table's. */
#define MODULE_GENERIC_TABLE(gtype, name)			\
	extern __typeof__(name) __mod_##gtype##_table		\
	__attribute__((unused, alias(__stringify(name))))
#define MODULE_DEVICE_TABLE(type, name)		\
	MODULE_GENERIC_TABLE(type##_device, name)

#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)
#endif /* __KERNEL__ */

#endif /* _LINUX_MODULE_H */
