// SPDX-License-Identifier: GPL-2.0-only
/*
 * smcbus_client: a module that uses the bus module's exported accessors the way
 * another driver on the board would, so a test can drive them from user space:
 * write one command to /proc/smcbus_client, read the result back.
 *
 *   start                  -> "0x30000000"
 *   rd16 <offset>          -> the word read
 *   rd32 <offset>          -> the 32-bit value read
 *   wr16 <offset> <value>  -> "ok"
 *   wr32 <offset> <value>  -> "ok"
 *
 * Offsets and values in C notation (0x... for hex). The accessors check nothing,
 * so neither does this: the test keeps inside the window.
 *
 * Its licence is deliberately not GPL: the accessors must be open to any module.
 * That is also why it sits in /proc and not in debugfs, which is GPL-only.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/proc_fs.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>
#include <linux/fs.h>

/* The accessors membridge exports (plain EXPORT_SYMBOL, open to any licence). */
uint32_t smcbusstart(void);
void smcbuswr32(size_t offset, uint32_t data);
void smcbuswr16(size_t offset, uint16_t data);
uint32_t smcbusrd32(size_t offset);
uint16_t smcbusrd16(size_t offset);

static DEFINE_MUTEX(client_lock);
static char result[32];

static int run_command(const char *text)
{
	char name[8];
	unsigned long offset = 0;
	unsigned int value = 0;
	int fields;

	fields = sscanf(text, "%7s %li %i", name, &offset, &value);
	if (fields < 1)
		return -EINVAL;

	if (!strcmp(name, "start") && fields == 1) {
		snprintf(result, sizeof(result), "0x%08x\n", smcbusstart());
	} else if (!strcmp(name, "rd16") && fields == 2) {
		snprintf(result, sizeof(result), "0x%04x\n", smcbusrd16(offset));
	} else if (!strcmp(name, "rd32") && fields == 2) {
		snprintf(result, sizeof(result), "0x%08x\n", smcbusrd32(offset));
	} else if (!strcmp(name, "wr16") && fields == 3 && value <= 0xffff) {
		smcbuswr16(offset, value);
		snprintf(result, sizeof(result), "ok\n");
	} else if (!strcmp(name, "wr32") && fields == 3) {
		smcbuswr32(offset, value);
		snprintf(result, sizeof(result), "ok\n");
	} else {
		return -EINVAL;
	}
	return 0;
}

static ssize_t command_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	char text[64];
	int err;

	if (count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	text[count] = '\0';

	mutex_lock(&client_lock);
	err = run_command(text);
	mutex_unlock(&client_lock);
	return err ? err : count;
}

static ssize_t command_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	char copy[sizeof(result)];

	mutex_lock(&client_lock);
	memcpy(copy, result, sizeof(copy));
	mutex_unlock(&client_lock);
	return simple_read_from_buffer(buf, count, pos, copy, strnlen(copy, sizeof(copy)));
}

static const struct proc_ops command_ops = {
	.proc_write = command_write,
	.proc_read = command_read,
	.proc_lseek = default_llseek,
};

static int __init smcbus_client_init(void)
{
	return proc_create("smcbus_client", 0600, NULL, &command_ops) ? 0 : -ENOMEM;
}

static void __exit smcbus_client_exit(void)
{
	remove_proc_entry("smcbus_client", NULL);
}

module_init(smcbus_client_init);
module_exit(smcbus_client_exit);

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("test user of the smc bus accessors");
