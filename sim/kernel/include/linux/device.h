/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_DEVICE_H
#define _SIMK_LINUX_DEVICE_H

#include <linux/types.h>
#include <linux/kdev_t.h>
#include <linux/err.h>

struct module;

/* C++ reserves the word the kernel names this structure with; the stand-in's own C++ code
 * never includes these headers, so only C sees the kernel's spelling. */
struct class {
	const char *name;
	struct module *owner;
};

struct device {
	struct class *class;
	struct device *parent;
	dev_t devt;
	void *driver_data;
	char name[64];
};

struct class *class_create(struct module *owner, const char *name);
void class_destroy(struct class *cls);

__attribute__((format(printf, 5, 6)))
struct device *device_create(struct class *cls, struct device *parent, dev_t devt,
			     void *drvdata, const char *fmt, ...);
void device_destroy(struct class *cls, dev_t devt);

static inline void *dev_get_drvdata(const struct device *dev)
{
	return dev->driver_data;
}

static inline void dev_set_drvdata(struct device *dev, void *data)
{
	dev->driver_data = data;
}

#endif
