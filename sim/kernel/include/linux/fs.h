/* SPDX-License-Identifier: MIT */
#ifndef __KERNEL__
#include_next <linux/fs.h>
#else
#ifndef _SIMK_LINUX_FS_H
#define _SIMK_LINUX_FS_H

#include <linux/types.h>
#include <linux/kdev_t.h>
#include <linux/errno.h>

struct module;
struct cdev;
struct file;
struct inode;

/* Distinct bits, so a file's f_mode combines them with OR. */
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)

/* The whence values that llseek handlers receive. */
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

/* The handlers a driver provides; members a C designated initializer leaves out are null. */
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, int datasync); /* the 3.0 form, without a byte range */
};

struct inode {
	dev_t i_rdev;
	loff_t i_size;
	struct cdev *i_cdev;
};

/* f_pos is the offset that read and write handlers receive by pointer; private_data is the
   driver's own per-open state. */
struct file {
	const struct file_operations *f_op;
	fmode_t f_mode;
	unsigned int f_flags;
	loff_t f_pos;
	void *private_data;
	struct inode *f_inode; /* the inode the file was opened on */
};

/* Splits the device number with the MINOR and MAJOR macros of linux/kdev_t.h. */
static inline unsigned iminor(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}

static inline unsigned imajor(const struct inode *inode)
{
	return MAJOR(inode->i_rdev);
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
int register_chrdev_region(dev_t from, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);

/* Ready-made llseek handlers that a driver can put in file_operations.llseek. */
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *file);

#endif
#endif /* __KERNEL__ */
