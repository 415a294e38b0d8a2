// SPDX-License-Identifier: MIT
/*
 * A small module that lets the stand-in's own tests reach the kernel API from C: thin
 * wrappers with plain types, and one character device "probe0" that keeps what is written
 * to it and reads it back.
 */
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/ioport.h>
#include <linux/io.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "probe_module.h"

// Exposes kernel calls to C++ tests through thin wrappers that take plain integer and pointer
// types, and registers one character device that keeps up to 64 written bytes and hands them back
// on read. The wrappers keep no state of their own. Only the device uses the file-scope buffer,
// device number, cdev and class. probe_init sets these up in order and probe_exit tears them down
// in reverse. The module info lines here are what simk::moduleInfo reports to the tests.
MODULE_LICENSE("Dual BSD/GPL");
MODULE_DESCRIPTION("kernel API probe for the stand-in tests");
MODULE_AUTHOR("daqboard tests");

// Shared by every open of the device. A write overwrites its front and a read returns its front,
// with no copy per file.
static char probe_buffer[64];
static dev_t probe_devno;
static struct cdev probe_cdev;
static struct class *probe_class;

// Stores into the shared buffer starting at offset 0, whatever *pos holds; *pos only advances by
// the stored count.
static ssize_t probe_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	(void)file;
	// Longer writes are cut: writing 100 bytes stores the first 64 and returns 64.
	if (count > sizeof(probe_buffer))
		count = sizeof(probe_buffer);
	// If any byte is left uncopied, the whole write fails with -EFAULT and *pos is not advanced.
	if (copy_from_user(probe_buffer, buf, count))
		return -EFAULT;
	*pos += count;
	return count;
}

static ssize_t probe_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	(void)file;
	// Reads likewise start at offset 0 and return up to 64 bytes on every call, so a read never
	// reports end of file.
	if (count > sizeof(probe_buffer))
		count = sizeof(probe_buffer);
	if (copy_to_user(buf, probe_buffer, count))
		return -EFAULT;
	*pos += count;
	return count;
}

// There is no llseek, open, release or ioctl here, so the VFS defaults apply to those.
static const struct file_operations probe_fops = {
	.owner = THIS_MODULE,
	.read = probe_read,
	.write = probe_write,
};

int probe_claim(uint64_t start, uint64_t length, const char *name)
{
	// Nonzero when the whole range was granted, zero when any byte of it is already owned.
	return request_mem_region(start, length, name) != NULL;
}

void probe_release(uint64_t start, uint64_t length)
{
	release_mem_region(start, length);
}

unsigned long probe_copy_from_user(void *to, uintptr_t from, unsigned long n)
{
	// Returns the number of bytes left uncopied, so zero means the copy was complete.
	return copy_from_user(to, (const void __user *)from, n);
}

unsigned long probe_copy_to_user(uintptr_t to, const void *from, unsigned long n)
{
	return copy_to_user((void __user *)to, from, n);
}

int probe_get_user(uintptr_t from, uint32_t *value)
{
	// Returns 0 or -EFAULT; on a fault get_user sets *value to zero.
	return get_user(*value, (const uint32_t __user *)from);
}

int probe_put_user(uintptr_t to, uint32_t value)
{
	return put_user(value, (uint32_t __user *)to);
}

void probe_printk(const char *text)
{
	printk("%s", text);
}

int probe_printk_ratelimit(void)
{
	return printk_ratelimit();
}

void *probe_ioremap(uint64_t phys, uint64_t size)
{
	return ioremap(phys, size);
}

void probe_iounmap(void *cookie)
{
	iounmap(cookie);
}

uint16_t probe_readw(void *cookie, size_t offset)
{
	// The offset counts bytes, since the cookie is stepped as a byte pointer.
	return readw((u8 __iomem *)cookie + offset);
}

void probe_writel(void *cookie, size_t offset, uint32_t value)
{
	writel(value, (u8 __iomem *)cookie + offset);
}

uint32_t probe_readl(void *cookie, size_t offset)
{
	return readl((u8 __iomem *)cookie + offset);
}

int probe_alloc_chrdev(uint32_t *first, const char *name)
{
	dev_t dev;
	// Asks for one minor, starting at 0, under a dynamically chosen major; *first receives the
	// combined device number.
	int result = alloc_chrdev_region(&dev, 0, 1, name);

	*first = dev;
	return result;
}

int probe_register_chrdev(uint32_t first, unsigned count, const char *name)
{
	return register_chrdev_region(first, count, name);
}

void probe_unregister_chrdev(uint32_t first, unsigned count)
{
	unregister_chrdev_region(first, count);
}

void probe_delays(unsigned long ns, unsigned long us, unsigned long ms, unsigned int sleep_ms)
{
	// The three busy-waits run before the sleep, each in its own unit.
	ndelay(ns);
	udelay(us);
	mdelay(ms);
	msleep(sleep_ms);
}

void *probe_kmalloc(size_t size)
{
	// The memory comes back zeroed.
	return kzalloc(size, GFP_KERNEL);
}

void probe_kfree(void *pointer)
{
	kfree(pointer);
}

static int __init probe_init(void)
{
	int result;

	// Each later failure jumps to the label that undoes the steps already done, in reverse order,
	// so a failed init leaves nothing registered.
	probe_class = class_create(THIS_MODULE, "PROBE");
	if (IS_ERR(probe_class))
		return PTR_ERR(probe_class);
	result = alloc_chrdev_region(&probe_devno, 0, 1, "probe");
	if (result)
		goto fail_class;
	cdev_init(&probe_cdev, &probe_fops);
	probe_cdev.owner = THIS_MODULE;
	result = cdev_add(&probe_cdev, probe_devno, 1);
	if (result)
		goto fail_region;
	// The node appears as probe0. A failure here is reported as -ENODEV rather than the error held
	// in the pointer.
	if (IS_ERR(device_create(probe_class, NULL, probe_devno, NULL, "probe%d", 0))) {
		result = -ENODEV;
		goto fail_cdev;
	}
	return 0;

fail_cdev:
	cdev_del(&probe_cdev);
fail_region:
	unregister_chrdev_region(probe_devno, 1);
fail_class:
	class_destroy(probe_class);
	return result;
}

static void __exit probe_exit(void)
{
	// Mirrors probe_init in reverse: the device node goes first and the class last.
	device_destroy(probe_class, probe_devno);
	cdev_del(&probe_cdev);
	unregister_chrdev_region(probe_devno, 1);
	class_destroy(probe_class);
}

module_init(probe_init);
module_exit(probe_exit);
