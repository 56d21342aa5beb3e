/* SPDX-License-Identifier: GPL-2.0-only */
/* Host stand-in: calling-convention markers (nothing to say on ARM). */
#ifndef _LINUX_LINKAGE_H
#define _LINUX_LINKAGE_H

#include <linux/compiler.h>

#define asmlinkage

#endif /* _LINUX_LINKAGE_H */
