/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_CDEV_H
#define _SIMK_LINUX_CDEV_H

#include <linux/types.h>

struct module;
struct file_operations;

/* Holds what cdev_init takes (the operations) and what cdev_add takes: the first device number and
   the count of numbers. */
struct cdev {
	struct module *owner;
	const struct file_operations *ops;
	dev_t dev;
	unsigned int count;
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned count);
void cdev_del(struct cdev *cdev);

#endif
