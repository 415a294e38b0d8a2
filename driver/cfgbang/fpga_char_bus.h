/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The configuration device /dev/fpga0 and the passive-serial bit-bang protocol
 * behind it: opening the node starts a configuration cycle, every byte written
 * is shifted into the FPGA most significant bit first, and the release clocks
 * the trailing bits and lets the FPGA settle.
 */
#ifndef FPGA_CHAR_BUS_H
#define FPGA_CHAR_BUS_H

#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/delay.h>
#include <linux/atomic.h>
#include <linux/uaccess.h>
#include <mach/gpio.h>

#define FPGA_DRIVER_NAME	"FPGA_DRIVER"
#define FPGA_REGION_NAME	"fpga"

/* Configuration lines */
#define FPGA_PIN_NCONFIG	AT91_PIN_PD28
#define FPGA_PIN_NSTATUS	AT91_PIN_PD25
#define FPGA_PIN_DCLK		AT91_PIN_PB2
#define FPGA_PIN_DATA0		AT91_PIN_PB1
#define FPGA_PIN_CONF_DONE	AT91_PIN_PB3

/* The FPGA data sheet allows nSTATUS up to this long to follow nCONFIG high. */
#define FPGA_NSTATUS_WAIT_US	240
#define FPGA_RELEASE_WAIT_MS	200
#define FPGA_TRAILING_CLOCKS	3
#define FPGA_BLOCK_SIZE		128

typedef struct {
	dev_t devno;
	struct cdev cdev;
	struct device *device;
} chrdrv_t;

typedef struct {
	chrdrv_t fpga_driver;
	struct class *sysfs_class;
} fpga_device_t;

static fpga_device_t fpga_device_instance;

/*
 * The FPGA takes one configuration at a time: a second opener would pulse
 * nCONFIG in the middle of the first one's bitstream and interleave its bytes
 * with the first one's, so it is refused while the node is open.
 */
static atomic_t fpga_device_in_use = ATOMIC_INIT(0);

static void send1(void)
{
	at91_set_gpio_value(FPGA_PIN_DCLK, 0);
	at91_set_gpio_value(FPGA_PIN_DATA0, 1);
	at91_set_gpio_value(FPGA_PIN_DCLK, 1);
}

static void send0(void)
{
	at91_set_gpio_value(FPGA_PIN_DCLK, 0);
	at91_set_gpio_value(FPGA_PIN_DATA0, 0);
	at91_set_gpio_value(FPGA_PIN_DCLK, 1);
}

static void fpga_writeBytes(const u8 *_data, size_t _count)
{
	size_t i;
	int bit;

	for (i = 0; i < _count; i++) {
		for (bit = 7; bit >= 0; bit--) {
			if (_data[i] & (1u << bit))
				send1();
			else
				send0();
		}
	}
}

static void fpga_startReconfiguration(void)
{
	at91_set_gpio_value(FPGA_PIN_NCONFIG, 0);
	udelay(1);
	at91_set_gpio_value(FPGA_PIN_NCONFIG, 1);
	udelay(FPGA_NSTATUS_WAIT_US);
}

static void fpga_stopReconfiguration(void)
{
	int i;

	for (i = 0; i < FPGA_TRAILING_CLOCKS; i++)
		send0();
}

/*
 * Shifts the user buffer out in blocks of the bounce buffer's size. A block that
 * cannot be copied whole is dropped whole: half a block would leave the FPGA with
 * a bitstream torn at an arbitrary bit, and the caller is told nothing went through
 * for this call anyway.
 */
static ssize_t fpga_copyFromUserToFpga(const char __user *_buf, size_t _size)
{
	u8 buffer[FPGA_BLOCK_SIZE];
	size_t shifted = 0;

	while (_size > 0) {
		size_t blockSize = min_t(size_t, _size, FPGA_BLOCK_SIZE);

		if (copy_from_user(buffer, _buf, blockSize)) {
			if (printk_ratelimit())
				printk("FPGA_DRIVER: copy_from_user_to_fpga: write was not completed\n");
			return -EFAULT;
		}
		fpga_writeBytes(buffer, blockSize);
		shifted += blockSize;
		_buf += blockSize;
		_size -= blockSize;
	}
	return shifted;
}

static int fpga_chrdrv_open(struct inode *inode, struct file *file)
{
	if (atomic_cmpxchg(&fpga_device_in_use, 0, 1) != 0)
		return -EBUSY;

	if (printk_ratelimit())
		printk("FPGA_DRIVER: fpga_bus_open\n");

	at91_set_gpio_output(FPGA_PIN_NCONFIG, 0);
	at91_set_gpio_input(FPGA_PIN_NSTATUS, 0);
	at91_set_gpio_output(FPGA_PIN_DCLK, 0);
	at91_set_gpio_output(FPGA_PIN_DATA0, 0);
	at91_set_gpio_input(FPGA_PIN_CONF_DONE, 0);

	fpga_startReconfiguration();

	/*
	 * One sample decides the message; a late FPGA still gets its bitstream,
	 * the log line tells the operator why it may not have come up.
	 */
	if (at91_get_gpio_value(FPGA_PIN_NSTATUS))
		printk("<6> FPGA_DRIVER: nStatus needs less than %d us\n",
		       FPGA_NSTATUS_WAIT_US);
	else if (printk_ratelimit())
		printk("<3> FPGA_DRIVER: nStatus needs more than %d us\n",
		       FPGA_NSTATUS_WAIT_US);

	udelay(5);
	return 0;
}

static ssize_t fpga_chrdrv_write(struct file *file, const char __user *_buf,
				 size_t _size, loff_t *_offs)
{
	ssize_t shifted;

	if (_size == 0)
		return 0;

	shifted = fpga_copyFromUserToFpga(_buf, _size);
	if (shifted < 0) {
		if (printk_ratelimit())
			printk("FPGA_DRIVER: fault occured, write was not completed\n");
		return shifted;
	}
	*_offs += shifted;
	return shifted;
}

static int fpga_chrdrv_release(struct inode *inode, struct file *file)
{
	int i;

	fpga_stopReconfiguration();
	at91_set_gpio_output(FPGA_PIN_DATA0, 0);
	at91_set_gpio_output(FPGA_PIN_DCLK, 0);

	/*
	 * The FPGA raises CONF_DONE once it has taken a whole, valid bitstream; an
	 * unconfigure cycle leaves it low on purpose, so low is news, not an error.
	 */
	if (at91_get_gpio_value(FPGA_PIN_CONF_DONE))
		printk("<6> FPGA_DRIVER: CONF_DONE high, fpga configured\n");
	else
		printk("<6> FPGA_DRIVER: CONF_DONE low, fpga not configured\n");

	/* The FPGA initialises after the last clock; the next user must not cut in. */
	for (i = 0; i < FPGA_RELEASE_WAIT_MS; i++)
		mdelay(1);

	if (printk_ratelimit())
		printk("FPGA_DRIVER: fpga_bus_release\n");

	atomic_set(&fpga_device_in_use, 0);
	return 0;
}

/*
 * A writer asks with fsync whether the FPGA took the bitstream it wrote: CONF_DONE
 * rises with the last bit of a valid bitstream. A release cannot tell, as the kernel
 * drops its result, and an unconfigure cycle simply does not ask.
 */
static int fpga_confDoneResult(void)
{
	return at91_get_gpio_value(FPGA_PIN_CONF_DONE) ? 0 : -EIO;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 1, 0)
static int fpga_chrdrv_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	return fpga_confDoneResult();
}
#else
static int fpga_chrdrv_fsync(struct file *file, int datasync)
{
	return fpga_confDoneResult();
}
#endif

static loff_t fpga_chrdrv_llseek(struct file *file, loff_t offset, int whence)
{
	if (printk_ratelimit())
		printk("FPGA_DRIVER: fpga_chrdrv_llseek not implemented");
	return 0;
}

static const struct file_operations fpga_user_fops = {
	.llseek = fpga_chrdrv_llseek,
	.write = fpga_chrdrv_write,
	.open = fpga_chrdrv_open,
	.release = fpga_chrdrv_release,
	.fsync = fpga_chrdrv_fsync,
};

static int fpga_chrdrv_create(fpga_device_t *_dev)
{
	chrdrv_t *drv = &_dev->fpga_driver;
	char name[30];
	int err;

	printk("<6> FPGA_DRIVER: install device for fpga programming\n");

	err = alloc_chrdev_region(&drv->devno, 0, 1, FPGA_REGION_NAME);
	if (err) {
		if (printk_ratelimit())
			printk("<3> FPGA_DRIVER: Error allocating Major Number for driver.\n");
		return err;
	}
	if (printk_ratelimit())
		printk("FPGA_DRIVER: Major Number: %d\n", MAJOR(drv->devno));

	cdev_init(&drv->cdev, &fpga_user_fops);
	drv->cdev.owner = THIS_MODULE;
	err = cdev_add(&drv->cdev, drv->devno, 1);
	if (err) {
		/* fixed text that operators' scripts match: keep the spelling */
		if (printk_ratelimit())
			printk("<3> FPGA_DRIVER: cdev_all failed\n");
		goto err_region;
	}
	if (printk_ratelimit())
		printk("FPGA_DRIVER: Char device added\n");
	/* fixed text that operators' scripts match: keep the spelling */
	if (printk_ratelimit())
		printk("FPGA_DRIVER: SPI pin out vorn1a");

	snprintf(name, sizeof(name), "%s0", FPGA_REGION_NAME);
	drv->device = device_create(_dev->sysfs_class, NULL,
				    MKDEV(MAJOR(drv->devno), 0), NULL, "%s", name);
	if (IS_ERR(drv->device)) {
		err = PTR_ERR(drv->device);
		if (printk_ratelimit())
			printk("<3> FPGA_DRIVER: fpga_driver: Error creating sysfs device\n");
		goto err_cdev;
	}
	return 0;

err_cdev:
	cdev_del(&drv->cdev);
err_region:
	unregister_chrdev_region(drv->devno, 1);
	return err;
}

static void fpga_chrdrv_destroy(fpga_device_t *_dev)
{
	chrdrv_t *drv = &_dev->fpga_driver;

	device_destroy(_dev->sysfs_class, MKDEV(MAJOR(drv->devno), 0));
	cdev_del(&drv->cdev);
	unregister_chrdev_region(drv->devno, 1);
}

#endif /* FPGA_CHAR_BUS_H */
