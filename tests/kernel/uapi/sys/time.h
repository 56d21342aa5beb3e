// SPDX-License-Identifier: GPL-2.0-only
/*
 * Host stand-in: the time records that the user-space V4L2 header expects
 * from <sys/time.h>, in their kernel form. Only the kernel build sees this.
 */
#ifndef _KSTANDIN_SYS_TIME_H
#define _KSTANDIN_SYS_TIME_H

#include <linux/types.h>

struct timespec {
	__kernel_time_t	tv_sec;
	long		tv_nsec;
};

struct timeval {
	__kernel_time_t		tv_sec;
	__kernel_suseconds_t	tv_usec;
};

#endif /* _KSTANDIN_SYS_TIME_H */
