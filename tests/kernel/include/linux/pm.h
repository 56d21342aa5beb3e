/* SPDX-License-Identifier: GPL-2.0-only */
/* Host stand-in: power-management messages. */
#ifndef _LINUX_PM_H
#define _LINUX_PM_H

typedef struct pm_message {
	int event;
} pm_message_t;

#endif /* _LINUX_PM_H */
