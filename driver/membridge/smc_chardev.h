/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The character device "/dev/smcbus0": class, device number, cdev and class device, and the
 * file operations through which user space reads and writes the bus window.
 */
#ifndef SMC_CHARDEV_H
#define SMC_CHARDEV_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/version.h>
#include <linux/uaccess.h>

#include "smc_ioctl_defines.h"
#include "smcif.h"

#define SMC_CLASS_NAME "SMC_DRIVER"
#define SMC_CHRDEV_NAME "smcbus"
#define SMC_DEVICE_NAME_LENGTH 30

typedef struct {
	dev_t devno;
	struct cdev cdev;
	struct device *device;
} chrdrv_t;

typedef struct {
	chrdrv_t chrdrv;
	struct class *sysfs_class;
} smc_device_t;

static int smc_chrdrv_open(struct inode *inode, struct file *file)
{
	file->private_data = container_of(inode->i_cdev, smc_device_t, chrdrv.cdev);
	return 0;
}

static int smc_chrdrv_release(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	return 0;
}

static bool smc_is_write_command(unsigned int cmd)
{
	return cmd == IOCTL_SMC_WR16 || cmd == IOCTL_SMC_WR32;
}

static long smc_chrdrv_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *user_rdwr = (void __user *)arg;
	ioctl_smc_rdwr_t rdwr;
	u64 width;

	switch (cmd) {
	case IOCTL_SMC_RD16:
	case IOCTL_SMC_WR16:
		width = 2;
		break;
	case IOCTL_SMC_RD32:
	case IOCTL_SMC_WR32:
		width = 4;
		break;
	default:
		if (printk_ratelimit())
			printk(KERN_ERR " SMC_DRIVER: invalid ioctl cmd: %d\n", (int)cmd);
		return -EFAULT;
	}

	/*
	 * A descriptor opened read-only must not change the hardware. EBADF is what write(2)
	 * answers on such a descriptor, so callers see the error they know; the bus library
	 * opens read-write, so none of its users is affected.
	 */
	if (smc_is_write_command(cmd) && !(file->f_mode & FMODE_WRITE))
		return -EBADF;

	if (copy_from_user(&rdwr, user_rdwr, sizeof(rdwr)))
		return -EFAULT;

	/*
	 * Registers are 16-bit words at even addresses; an odd one would split a word across
	 * two bus cycles, so it is refused like any other address the bus cannot serve.
	 */
	if (rdwr.address & 1)
		return -EFAULT;
	/* Summed in 64 bits: an address near 4 GiB must not wrap round into the window. */
	if ((u64)rdwr.address + width > SMC_BUS_SIZE)
		return -EFAULT;

	switch (cmd) {
	case IOCTL_SMC_RD16:
		rdwr.value = smc_bus_read16(rdwr.address);
		break;
	case IOCTL_SMC_RD32:
		rdwr.value = smc_bus_read32(rdwr.address);
		break;
	case IOCTL_SMC_WR16:
		smc_bus_write16(rdwr.address, (u16)(rdwr.value & 0xffff));
		return 0;
	case IOCTL_SMC_WR32:
		smc_bus_write32(rdwr.address, rdwr.value);
		return 0;
	}

	if (copy_to_user(user_rdwr, &rdwr, sizeof(rdwr)))
		return -EFAULT;
	return 0;
}

static const struct file_operations smc_user_fops = {
	.open = smc_chrdrv_open,
	.release = smc_chrdrv_release,
	.unlocked_ioctl = smc_chrdrv_ioctl,
};

static int smc_chrdrv_create(smc_device_t *smc_device)
{
	chrdrv_t *chrdrv = &smc_device->chrdrv;
	char device_name[SMC_DEVICE_NAME_LENGTH];
	int result;

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 4, 0)
	smc_device->sysfs_class = class_create(THIS_MODULE, SMC_CLASS_NAME);
#else
	smc_device->sysfs_class = class_create(SMC_CLASS_NAME);
#endif
	if (IS_ERR(smc_device->sysfs_class)) {
		result = PTR_ERR(smc_device->sysfs_class);
		smc_device->sysfs_class = NULL;
		if (printk_ratelimit())
			printk(KERN_ERR " SMC_DRIVER: Error creating driver class %d.\n", result);
		return result;
	}

	result = alloc_chrdev_region(&chrdrv->devno, 0, 1, SMC_CHRDEV_NAME);
	if (result) {
		if (printk_ratelimit())
			printk(KERN_ERR " SMC_DRIVER: Error allocating Major Number for driver.\n");
		goto fail_class;
	}
	if (printk_ratelimit())
		printk("SMC_DRIVER: Major Number: %d\n", MAJOR(chrdrv->devno));

	cdev_init(&chrdrv->cdev, &smc_user_fops);
	chrdrv->cdev.owner = THIS_MODULE;
	result = cdev_add(&chrdrv->cdev, chrdrv->devno, 1);
	if (result) {
		/* fixed text that operators' scripts match: keep the spelling */
		if (printk_ratelimit())
			printk(KERN_ERR " SMC_DRIVER: cdev_all failed\n");
		goto fail_chrdev_region;
	}
	if (printk_ratelimit())
		printk("SMC_DRIVER: Char device added\n");

	snprintf(device_name, sizeof(device_name), "%s0", SMC_CHRDEV_NAME);
	chrdrv->device = device_create(smc_device->sysfs_class, NULL,
				       MKDEV(MAJOR(chrdrv->devno), 0), NULL, "%s", device_name);
	if (IS_ERR(chrdrv->device)) {
		result = PTR_ERR(chrdrv->device);
		chrdrv->device = NULL;
		if (printk_ratelimit())
			printk(KERN_ERR " SMC_DRIVER: %s: Error creating sysfs device\n",
			       SMC_CLASS_NAME);
		goto fail_cdev;
	}
	return 0;

fail_cdev:
	cdev_del(&chrdrv->cdev);
fail_chrdev_region:
	unregister_chrdev_region(chrdrv->devno, 1);
fail_class:
	class_destroy(smc_device->sysfs_class);
	smc_device->sysfs_class = NULL;
	return result;
}

static void smc_chrdrv_destroy(smc_device_t *smc_device)
{
	chrdrv_t *chrdrv = &smc_device->chrdrv;

	device_destroy(smc_device->sysfs_class, MKDEV(MAJOR(chrdrv->devno), 0));
	cdev_del(&chrdrv->cdev);
	unregister_chrdev_region(chrdrv->devno, 1);
	class_destroy(smc_device->sysfs_class);
	smc_device->sysfs_class = NULL;
}

#endif /* SMC_CHARDEV_H */
