// SPDX-License-Identifier: MIT
/*
 * The part of the kernel stand-in that needs the kernel's structures: the calls that build
 * classes, devices, character devices and memory regions, printk's formatting, and the
 * file plumbing the host drives. Everything with state lives on the C++ side; this file only
 * fills in and reads the structures the modules see.
 */
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/ioport.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>
#include <simk/kapi.h>

/* ---- printk ---- */

int vprintk(const char *fmt, va_list args)
{
	/* The kernel formats each printk into a buffer of this size and cuts what is longer. */
	char text[1024];
	int length = vsnprintf(text, sizeof(text), fmt, args);

	simk_log_text(text);
	// vsnprintf reports the untruncated length. A 1500-character message logs its first 1023
	// characters and returns 1023.
	if (length >= (int)sizeof(text))
		length = sizeof(text) - 1;
	return length;
}

int printk(const char *fmt, ...)
{
	va_list args;
	int length;

	va_start(args, fmt);
	length = vprintk(fmt, args);
	va_end(args);
	return length;
}

/* ---- device numbers ---- */

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	// An injected fault returns before any region is reserved, and *dev is written only on
	// success.
	int error = simk_fault_due(SIMK_FAULT_ALLOC_CHRDEV_REGION);
	uint32_t first;

	if (error)
		return error;
	error = simk_alloc_chrdev(&first, baseminor, count, name);
	if (!error)
		*dev = first;
	return error;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	// Shares its fault with alloc_chrdev_region, so one plan hits both calls.
	int error = simk_fault_due(SIMK_FAULT_ALLOC_CHRDEV_REGION);

	if (error)
		return error;
	return simk_register_chrdev(from, count, name);
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
	simk_unregister_chrdev(from, count);
}

/* ---- character devices ---- */

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	// Zeroing clears owner too. The caller must set cdev->owner after this call for the module to
	// be pinned while the device is open.
	memset(cdev, 0, sizeof(*cdev));
	cdev->ops = fops;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned count)
{
	int error = simk_fault_due(SIMK_FAULT_CDEV_ADD);

	if (error)
		return error;
	// The number and count are stored before registration, so they remain in the cdev even if
	// simk_add_cdev refuses it.
	cdev->dev = dev;
	cdev->count = count;
	return simk_add_cdev(cdev, dev, count);
}

void cdev_del(struct cdev *cdev)
{
	simk_remove_cdev(cdev);
}

/* ---- classes and class devices ---- */

struct class *class_create(struct module *owner, const char *name)
{
	int error = simk_fault_due(SIMK_FAULT_CLASS_CREATE);
	struct class *cls;

	if (error)
		return ERR_PTR(error);
	cls = simk_object_alloc(sizeof(*cls));
	cls->name = name;
	cls->owner = owner;
	// On a duplicate name, the just-allocated class is freed and the error comes back as an error
	// pointer, never as NULL.
	error = simk_add_class(cls, name);
	if (error) {
		simk_object_free(cls);
		return ERR_PTR(error);
	}
	return cls;
}

void class_destroy(struct class *cls)
{
	// NULL and error pointers from a failed class_create are accepted and ignored.
	if (IS_ERR_OR_NULL(cls))
		return;
	simk_remove_class(cls);
	simk_object_free(cls);
}

struct device *device_create(struct class *cls, struct device *parent, dev_t devt,
			     void *drvdata, const char *fmt, ...)
{
	int error = simk_fault_due(SIMK_FAULT_DEVICE_CREATE);
	struct device *dev;
	va_list args;

	if (error)
		return ERR_PTR(error);
	if (IS_ERR_OR_NULL(cls))
		return ERR_PTR(-ENODEV);
	dev = simk_object_alloc(sizeof(*dev));
	dev->class = cls;
	dev->parent = parent;
	dev->devt = devt;
	dev->driver_data = drvdata;
	va_start(args, fmt);
	// The formatted name is cut to fit dev->name, and that possibly cut name is what must be
	// unique.
	vsnprintf(dev->name, sizeof(dev->name), fmt, args);
	va_end(args);
	error = simk_add_device(dev, cls, devt, dev->name);
	if (error) {
		simk_object_free(dev);
		return ERR_PTR(error);
	}
	return dev;
}

void device_destroy(struct class *cls, dev_t devt)
{
	// Frees whatever simk_remove_device returns, which is null when no device matches both the
	// class and the number.
	simk_object_free(simk_remove_device(cls, devt));
}

/* ---- I/O memory regions ---- */

struct resource *request_mem_region(resource_size_t start, resource_size_t n, const char *name)
{
	struct resource *res;

	if (simk_fault_due(SIMK_FAULT_REQUEST_MEM_REGION))
		return NULL;
	res = simk_object_alloc(sizeof(*res));
	res->start = start;
	// end is inclusive: start 0x1000 with n 0x100 gives end 0x10ff.
	res->end = start + n - 1;
	res->name = name;
	res->flags = IORESOURCE_MEM;
	// Any refusal, whether overlap or an invalid range, becomes NULL, and the error code is
	// dropped.
	if (simk_claim_iomem(start, n, name, res)) {
		simk_object_free(res);
		return NULL;
	}
	return res;
}

void release_mem_region(resource_size_t start, resource_size_t n)
{
	struct resource *res = simk_release_iomem(start, n);

	if (!res) {
		printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
		       (unsigned long long)start, (unsigned long long)(start + n - 1));
		return;
	}
	simk_object_free(res);
}

/* ---- seeking ---- */

loff_t no_llseek(struct file *file, loff_t offset, int whence)
{
	(void)file;
	(void)offset;
	(void)whence;
	return -ESPIPE;
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence)
{
	(void)offset;
	(void)whence;
	return file->f_pos;
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	switch (whence) {
	case SEEK_END:
		// Relative to i_size, so it only means something if the driver set the inode's size.
		offset += file->f_inode->i_size;
		break;
	case SEEK_CUR:
		// A zero offset returns the position without writing it.
		if (offset == 0)
			return file->f_pos;
		offset += file->f_pos;
		break;
	case SEEK_SET:
		break;
	default:
		return -EINVAL;
	}
	// A result below zero is refused and f_pos is left as it was. From f_pos 10, SEEK_CUR -4 gives
	// 6, but SEEK_CUR -20 gives -EINVAL.
	if (offset < 0)
		return -EINVAL;
	file->f_pos = offset;
	return offset;
}

int nonseekable_open(struct inode *inode, struct file *file)
{
	(void)inode;
	// With FMODE_LSEEK cleared, simk_kapi_llseek answers -ESPIPE and never reaches the driver's
	// llseek.
	file->f_mode &= ~FMODE_LSEEK;
	return 0;
}

/* ---- what the C++ side drives ---- */

int simk_kapi_module_init(struct module *m)
{
	// A module without init counts as initialised successfully.
	return m->init ? m->init() : 0;
}

int simk_kapi_module_has_exit(const struct module *m)
{
	return m->exit != NULL;
}

void simk_kapi_module_exit(struct module *m)
{
	m->exit();
}

const char *simk_kapi_module_info(const struct module *m, const char *tag)
{
	if (!strcmp(tag, "name"))
		return m->name;
	if (!strcmp(tag, "license"))
		return m->license;
	if (!strcmp(tag, "description"))
		return m->description;
	if (!strcmp(tag, "author"))
		return m->author;
	return NULL;
}

struct module *simk_kapi_cdev_owner(const struct cdev *cdev)
{
	return cdev->owner;
}

/* As the VFS opens a character device: the cdev's owner first, then the owner the file
 * operations name, then the driver's open. */
int simk_kapi_open(struct cdev *cdev, uint32_t devt, int flags, struct file **result)
{
	const struct file_operations *fops = cdev->ops;
	struct inode *inode;
	struct file *file;
	int error;

	if (!simk_module_get(cdev->owner))
		return -ENXIO;
	if (fops && !simk_module_get(fops->owner)) {
		simk_module_put(cdev->owner);
		return -ENXIO;
	}
	inode = simk_object_alloc(sizeof(*inode));
	inode->i_rdev = devt;
	inode->i_cdev = cdev;
	file = simk_object_alloc(sizeof(*file));
	file->f_op = fops;
	file->f_flags = flags;
	/* O_RDONLY, O_WRONLY, O_RDWR (0, 1, 2) become FMODE_READ, FMODE_WRITE, both. */
	file->f_mode = ((fmode_t)(flags + 1) & 3) | FMODE_LSEEK;
	file->f_inode = inode;
	if (fops && fops->open) {
		error = fops->open(inode, file);
		if (error) {
			simk_object_free(file);
			simk_object_free(inode);
			if (fops)
				simk_module_put(fops->owner);
			simk_module_put(cdev->owner);
			return error;
		}
	}
	*result = file;
	return 0;
}

long simk_kapi_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (!file->f_op || !file->f_op->unlocked_ioctl)
		return -ENOTTY;
	return file->f_op->unlocked_ioctl(file, cmd, arg);
}

long simk_kapi_write(struct file *file, uintptr_t buffer, size_t count)
{
	// Works on a copy of f_pos and stores back whatever the driver left in it, even when the
	// driver returns an error.
	loff_t pos = file->f_pos;
	ssize_t result;

	// The mode check comes before the operation check, so a read-only file gets -EBADF even when
	// there is no write handler.
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!file->f_op || !file->f_op->write)
		return -EINVAL;
	result = file->f_op->write(file, (const char __user *)buffer, count, &pos);
	file->f_pos = pos;
	return result;
}

long simk_kapi_read(struct file *file, uintptr_t buffer, size_t count)
{
	loff_t pos = file->f_pos;
	ssize_t result;

	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!file->f_op || !file->f_op->read)
		return -EINVAL;
	result = file->f_op->read(file, (char __user *)buffer, count, &pos);
	file->f_pos = pos;
	return result;
}

long long simk_kapi_llseek(struct file *file, long long offset, int whence)
{
	// Checked in this order: a non-seekable file, then the driver's own llseek, then
	// default_llseek.
	if (!(file->f_mode & FMODE_LSEEK))
		return no_llseek(file, offset, whence);
	if (file->f_op && file->f_op->llseek)
		return file->f_op->llseek(file, offset, whence);
	return default_llseek(file, offset, whence);
}

long long simk_kapi_position(const struct file *file)
{
	return file->f_pos;
}

int simk_kapi_fsync(struct file *file, int datasync)
{
	if (file->f_op && file->f_op->fsync)
		return file->f_op->fsync(file, datasync);
	return -EINVAL;
}

// The driver's result is returned, but the file and inode are freed and both references dropped
// regardless. The references go in reverse of the order simk_kapi_open took them.
int simk_kapi_release(struct file *file)
{
	struct inode *inode = file->f_inode;
	const struct file_operations *fops = file->f_op;
	int result = 0;

	if (fops && fops->release)
		result = fops->release(inode, file);
	if (fops)
		simk_module_put(fops->owner);
	simk_module_put(inode->i_cdev->owner);
	simk_object_free(file);
	simk_object_free(inode);
	return result;
}

// Frees the file without calling release or putting module references. It is used only by
// resetDevices, where the module table is cleared anyway.
void simk_kapi_discard_file(struct file *file)
{
	simk_object_free(file->f_inode);
	simk_object_free(file);
}
