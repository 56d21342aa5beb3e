/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: sleeping locks.
 *
 * A mutex is held by one thread at a time; mutex_lock waits without a time
 * limit and is not interrupted by signals. mutex_init() names the lock
 * after its argument as written (e.g. "&info->reg_mutex").
 */
#ifndef __LINUX_MUTEX_H
#define __LINUX_MUTEX_H

#include <linux/compiler.h>
#include <linux/types.h>

/* Identifies a lock class for lock debugging: one per mutex_init() site. */
struct lock_class_key {
	char __one_byte;
};

struct mutex {
	/* 1: unlocked, 0: locked */
	atomic_t		count;
	/* the thread holding the lock, NULL when free */
	void			*owner;
	/* the name given at initialisation */
	const char		*name;
	/* the lock itself, kept by the kernel */
	void			*magic;
};

__KSTANDIN_BEGIN_DECLS
extern void __mutex_init(struct mutex *lock, const char *name,
			 struct lock_class_key *key);
extern void mutex_lock(struct mutex *lock);
extern int __must_check mutex_lock_interruptible(struct mutex *lock);
extern int mutex_trylock(struct mutex *lock);
extern void mutex_unlock(struct mutex *lock);
extern int mutex_is_locked(struct mutex *lock);
extern void mutex_destroy(struct mutex *lock);
__KSTANDIN_END_DECLS

#define mutex_init(mutex)					\
do {								\
	static struct lock_class_key __key;			\
								\
	__mutex_init((mutex), #mutex, &__key);			\
} while (0)

#endif /* __LINUX_MUTEX_H */
