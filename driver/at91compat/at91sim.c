// SPDX-License-Identifier: GPL-2.0-only
/*
 * at91sim: the AT91 platform our modules need, for an x86 kernel under test.
 *
 * It models what the board's processor offers the drivers and nothing more: the
 * PIO lines (function, direction, level, pull-up) and the registers of the
 * static memory controller. What the drivers did is left for the test to read
 * in debugfs (at91sim/):
 *
 *   pins           every line a driver touched, with its current state
 *   events         the set-up calls and register writes, in the order made
 *   smc            the SETUP/PULSE/CYCLE/MODE registers of each chip select
 *   config         the bytes of the configuration cycle in progress: DATA0
 *                  (PB1) sampled at each rising edge of DCLK (PB2), most
 *                  significant bit first, restarted by a falling nCONFIG (PD28)
 *   config_status  the counters of that recording
 *   input          write "PD25 0" to set the level an input line reads
 *
 * The bus window itself is plain memory of the guest (see <mach/hardware.h> in
 * include/): at the board address by default, or where window_phys
 * says when the guest has no memory there. At load we only make sure the kernel
 * does not use it, since a driver writing registers there would otherwise
 * overwrite live memory.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/debugfs.h>
#include <linux/seq_file.h>
#include <linux/vmalloc.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/ioport.h>
#include <linux/mm.h>
#include <linux/ctype.h>

#include "at91sim.h"

#define PIN_COUNT	(MAX_GPIO_BANKS * AT91_PINS_PER_BANK)
#define PIN_DATA0	(PIN_BASE + 1 * AT91_PINS_PER_BANK + 1)
#define PIN_DCLK	(PIN_BASE + 1 * AT91_PINS_PER_BANK + 2)
#define PIN_NCONFIG	(PIN_BASE + 3 * AT91_PINS_PER_BANK + 28)

#define SMC_PHYS	(AT91_BASE_SYS + AT91_SMC)
#define SMC_CHIPSELECTS	8
#define SMC_REGS_PER_CS	4
#define SMC_BLOCK_SIZE	(SMC_CHIPSELECTS * SMC_REGS_PER_CS * 4)

#define EVENT_CAPACITY	4096

static unsigned long window_phys = AT91SIM_WINDOW_BOARD_PHYS;
module_param(window_phys, ulong, 0444);
MODULE_PARM_DESC(window_phys, "physical address of the memory that stands in for the bus window");

static unsigned long record_max = 4 << 20;
module_param(record_max, ulong, 0444);
MODULE_PARM_DESC(record_max, "bytes of a configuration cycle kept (the rest is counted)");

enum pin_function { PIN_UNTOUCHED, PIN_GPIO_IN, PIN_GPIO_OUT, PIN_PERIPH_A, PIN_PERIPH_B };

struct pin_state {
	u8 function;
	u8 pullup;
	u8 output;	/* level driven while an output */
	u8 input;	/* level the line reads while an input */
};

enum event_kind { EV_PERIPH_A, EV_PERIPH_B, EV_INPUT, EV_OUTPUT, EV_VALUE, EV_SYS_WRITE };

struct event {
	u8 kind;
	u16 pin;
	u32 a;
	u32 b;
};

static DEFINE_SPINLOCK(sim_lock);
static struct pin_state pins[PIN_COUNT];
static u32 smc_regs[SMC_CHIPSELECTS * SMC_REGS_PER_CS];
static struct event events[EVENT_CAPACITY];
static unsigned int event_count;
static unsigned long events_dropped;

static u8 *record;
static unsigned long record_len;
static unsigned long record_overflow;
static unsigned int shift_bits;
static u8 shift_value;
static unsigned long clock_edges;
static unsigned long nconfig_pulses;

static struct dentry *debug_dir;

static int pin_index(unsigned int pin)
{
	if (pin < PIN_BASE || pin >= PIN_BASE + PIN_COUNT)
		return -EINVAL;
	return pin - PIN_BASE;
}

static void pin_name(char *buf, size_t len, unsigned int index)
{
	snprintf(buf, len, "P%c%u", 'A' + index / AT91_PINS_PER_BANK,
		 index % AT91_PINS_PER_BANK);
}

static void add_event(enum event_kind kind, unsigned int pin, u32 a, u32 b)
{
	if (event_count == EVENT_CAPACITY) {
		events_dropped++;
		return;
	}
	events[event_count++] = (struct event){ .kind = kind, .pin = pin, .a = a, .b = b };
}

static void record_bit(int bit)
{
	clock_edges++;
	shift_value = (shift_value << 1) | (bit ? 1 : 0);
	if (++shift_bits < 8)
		return;
	if (record_len < record_max)
		record[record_len++] = shift_value;
	else
		record_overflow++;
	shift_bits = 0;
	shift_value = 0;
}

static void restart_recording(void)
{
	nconfig_pulses++;
	record_len = 0;
	record_overflow = 0;
	shift_bits = 0;
	shift_value = 0;
	clock_edges = 0;
}

/*
 * The FPGA sees the lines, not the calls: a new driven level is what counts,
 * whether it came from set_gpio_output or set_gpio_value.
 */
static void drive(int index, int value)
{
	struct pin_state *p = &pins[index];
	int old = p->output;
	unsigned int pin = index + PIN_BASE;

	p->output = value ? 1 : 0;
	if (pin == PIN_DCLK && !old && p->output && pins[PIN_DATA0 - PIN_BASE].function == PIN_GPIO_OUT)
		record_bit(pins[PIN_DATA0 - PIN_BASE].output);
	else if (pin == PIN_NCONFIG && old && !p->output)
		restart_recording();
}

int at91sim_set_periph(unsigned int pin, int periph, int use_pullup)
{
	int index = pin_index(pin);
	unsigned long flags;

	if (index < 0)
		return index;
	spin_lock_irqsave(&sim_lock, flags);
	pins[index].function = periph ? PIN_PERIPH_B : PIN_PERIPH_A;
	pins[index].pullup = use_pullup ? 1 : 0;
	add_event(periph ? EV_PERIPH_B : EV_PERIPH_A, index, pins[index].pullup, 0);
	spin_unlock_irqrestore(&sim_lock, flags);
	return 0;
}
EXPORT_SYMBOL(at91sim_set_periph);

int at91sim_set_gpio_input(unsigned int pin, int use_pullup)
{
	int index = pin_index(pin);
	unsigned long flags;

	if (index < 0)
		return index;
	spin_lock_irqsave(&sim_lock, flags);
	pins[index].function = PIN_GPIO_IN;
	pins[index].pullup = use_pullup ? 1 : 0;
	add_event(EV_INPUT, index, pins[index].pullup, 0);
	spin_unlock_irqrestore(&sim_lock, flags);
	return 0;
}
EXPORT_SYMBOL(at91sim_set_gpio_input);

int at91sim_set_gpio_output(unsigned int pin, int value)
{
	int index = pin_index(pin);
	unsigned long flags;

	if (index < 0)
		return index;
	spin_lock_irqsave(&sim_lock, flags);
	pins[index].function = PIN_GPIO_OUT;
	pins[index].pullup = 0;
	drive(index, value);
	add_event(EV_OUTPUT, index, pins[index].output, 0);
	spin_unlock_irqrestore(&sim_lock, flags);
	return 0;
}
EXPORT_SYMBOL(at91sim_set_gpio_output);

int at91sim_set_gpio_value(unsigned int pin, int value)
{
	int index = pin_index(pin);
	unsigned long flags;

	if (index < 0)
		return index;
	spin_lock_irqsave(&sim_lock, flags);
	drive(index, value);
	/* the bit-bang lines would flood the log: their record is the configuration */
	if (pin != PIN_DCLK && pin != PIN_DATA0)
		add_event(EV_VALUE, index, pins[index].output, 0);
	spin_unlock_irqrestore(&sim_lock, flags);
	return 0;
}
EXPORT_SYMBOL(at91sim_set_gpio_value);

int at91sim_get_gpio_value(unsigned int pin)
{
	int index = pin_index(pin);
	unsigned long flags;
	int level;

	if (index < 0)
		return index;
	spin_lock_irqsave(&sim_lock, flags);
	level = pins[index].function == PIN_GPIO_OUT ? pins[index].output : pins[index].input;
	spin_unlock_irqrestore(&sim_lock, flags);
	return level;
}
EXPORT_SYMBOL(at91sim_get_gpio_value);

/* Only the SMC is modelled; elsewhere a read gives 0 and a write is just logged. */
static u32 *smc_reg(unsigned int reg_offset)
{
	u64 phys = (u64)AT91_BASE_SYS + reg_offset;

	if (phys < SMC_PHYS || phys >= SMC_PHYS + SMC_BLOCK_SIZE || (phys & 3))
		return NULL;
	return &smc_regs[(phys - SMC_PHYS) / 4];
}

unsigned int at91sim_sys_read(unsigned int reg_offset)
{
	unsigned long flags;
	u32 *reg;
	u32 value;

	spin_lock_irqsave(&sim_lock, flags);
	reg = smc_reg(reg_offset);
	value = reg ? *reg : 0;
	spin_unlock_irqrestore(&sim_lock, flags);
	return value;
}
EXPORT_SYMBOL(at91sim_sys_read);

void at91sim_sys_write(unsigned int reg_offset, unsigned int value)
{
	unsigned long flags;
	u32 *reg;

	spin_lock_irqsave(&sim_lock, flags);
	reg = smc_reg(reg_offset);
	if (reg)
		*reg = value;
	add_event(EV_SYS_WRITE, 0, AT91_BASE_SYS + reg_offset, value);
	spin_unlock_irqrestore(&sim_lock, flags);
}
EXPORT_SYMBOL(at91sim_sys_write);

/* Where this machine has the board's bus window; other addresses are left as they are. */
resource_size_t at91sim_bus_phys(resource_size_t board_phys)
{
	if (board_phys >= AT91SIM_WINDOW_BOARD_PHYS &&
	    board_phys - AT91SIM_WINDOW_BOARD_PHYS < AT91SIM_WINDOW_SIZE)
		return board_phys - AT91SIM_WINDOW_BOARD_PHYS + window_phys;
	return board_phys;
}
EXPORT_SYMBOL(at91sim_bus_phys);

static const char *const function_names[] = {
	[PIN_UNTOUCHED] = "untouched",
	[PIN_GPIO_IN] = "input",
	[PIN_GPIO_OUT] = "output",
	[PIN_PERIPH_A] = "periph-A",
	[PIN_PERIPH_B] = "periph-B",
};

/* "PB20 84 output level=0 pullup=0" */
static int pins_show(struct seq_file *s, void *unused)
{
	unsigned long flags;
	unsigned int i;
	char name[8];

	spin_lock_irqsave(&sim_lock, flags);
	for (i = 0; i < PIN_COUNT; i++) {
		const struct pin_state *p = &pins[i];

		if (p->function == PIN_UNTOUCHED)
			continue;
		pin_name(name, sizeof(name), i);
		seq_printf(s, "%s %u %s level=%u pullup=%u\n", name, i + PIN_BASE,
			   function_names[p->function],
			   p->function == PIN_GPIO_OUT ? p->output : p->input, p->pullup);
	}
	spin_unlock_irqrestore(&sim_lock, flags);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(pins);

/* "periph-A PC13 pullup=1", "output PB20 0", "value PD28 1", "sys-write 0xffffe820 0x02020102" */
static int events_show(struct seq_file *s, void *unused)
{
	unsigned long flags;
	unsigned int i;
	char name[8];

	spin_lock_irqsave(&sim_lock, flags);
	for (i = 0; i < event_count; i++) {
		const struct event *e = &events[i];

		pin_name(name, sizeof(name), e->pin);
		switch (e->kind) {
		case EV_PERIPH_A:
		case EV_PERIPH_B:
		case EV_INPUT:
			seq_printf(s, "%s %s pullup=%u\n",
				   e->kind == EV_INPUT ? "input" :
				   e->kind == EV_PERIPH_A ? "periph-A" : "periph-B", name, e->a);
			break;
		case EV_OUTPUT:
		case EV_VALUE:
			seq_printf(s, "%s %s %u\n", e->kind == EV_OUTPUT ? "output" : "value",
				   name, e->a);
			break;
		case EV_SYS_WRITE:
			seq_printf(s, "sys-write 0x%08x 0x%08x\n", e->a, e->b);
			break;
		}
	}
	if (events_dropped)
		seq_printf(s, "dropped %lu\n", events_dropped);
	spin_unlock_irqrestore(&sim_lock, flags);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(events);

/* "cs2 setup=0x02020102 pulse=0x08080605 cycle=0x000a0009 mode=0x00001033" */
static int smc_show(struct seq_file *s, void *unused)
{
	unsigned long flags;
	unsigned int cs;

	spin_lock_irqsave(&sim_lock, flags);
	for (cs = 0; cs < SMC_CHIPSELECTS; cs++) {
		const u32 *r = &smc_regs[cs * SMC_REGS_PER_CS];

		seq_printf(s, "cs%u setup=0x%08x pulse=0x%08x cycle=0x%08x mode=0x%08x\n",
			   cs, r[0], r[1], r[2], r[3]);
	}
	spin_unlock_irqrestore(&sim_lock, flags);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(smc);

static int config_status_show(struct seq_file *s, void *unused)
{
	unsigned long flags;

	spin_lock_irqsave(&sim_lock, flags);
	seq_printf(s, "bytes=%lu overflow=%lu pending_bits=%u pending_value=0x%02x clocks=%lu nconfig_pulses=%lu\n",
		   record_len, record_overflow, shift_bits, shift_value, clock_edges,
		   nconfig_pulses);
	spin_unlock_irqrestore(&sim_lock, flags);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(config_status);

/* The recording may be megabytes: copied out a page at a time, never under the lock. */
static ssize_t config_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	unsigned long flags;
	size_t chunk;
	u8 *bounce;
	ssize_t ret;

	bounce = kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!bounce)
		return -ENOMEM;
	spin_lock_irqsave(&sim_lock, flags);
	if (*pos >= record_len) {
		chunk = 0;
	} else {
		chunk = min_t(size_t, count, PAGE_SIZE);
		chunk = min_t(size_t, chunk, record_len - *pos);
		memcpy(bounce, record + *pos, chunk);
	}
	spin_unlock_irqrestore(&sim_lock, flags);

	if (chunk && copy_to_user(buf, bounce, chunk)) {
		ret = -EFAULT;
	} else {
		*pos += chunk;
		ret = chunk;
	}
	kfree(bounce);
	return ret;
}

static const struct file_operations config_fops = {
	.owner = THIS_MODULE,
	.read = config_read,
	.llseek = default_llseek,
};

/* "PD25 0" or "153 0": the level the line reads while it is an input. */
static ssize_t input_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	unsigned long flags;
	unsigned int line, level;
	char text[32];
	char port;
	int index;

	if (count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	text[count] = '\0';

	if (sscanf(text, "P%c%u %u", &port, &line, &level) == 3) {
		port = toupper(port);
		if (port < 'A' || port >= 'A' + MAX_GPIO_BANKS || line >= AT91_PINS_PER_BANK)
			return -EINVAL;
		index = (port - 'A') * AT91_PINS_PER_BANK + line;
	} else if (sscanf(text, "%u %u", &line, &level) == 2) {
		index = pin_index(line);
		if (index < 0)
			return index;
	} else {
		return -EINVAL;
	}
	if (level > 1)
		return -EINVAL;

	spin_lock_irqsave(&sim_lock, flags);
	pins[index].input = level;
	spin_unlock_irqrestore(&sim_lock, flags);
	return count;
}

static const struct file_operations input_fops = {
	.owner = THIS_MODULE,
	.write = input_write,
	.llseek = noop_llseek,
};

static int __init at91sim_init(void)
{
	unsigned int i;

	if (!PAGE_ALIGNED(window_phys)) {
		pr_err("at91sim: bus window 0x%lx is not page aligned\n", window_phys);
		return -EINVAL;
	}
	/*
	 * Drivers map the bus window; if the kernel owns that memory (the guest was
	 * started without mem= below it), their register writes would land in live
	 * pages, so refuse before any of them can load.
	 */
	if (region_intersects(window_phys, AT91SIM_WINDOW_SIZE, IORESOURCE_SYSTEM_RAM,
			      IORES_DESC_NONE) != REGION_DISJOINT) {
		pr_err("at91sim: bus window 0x%lx+0x%x is kernel memory; boot with mem= below it\n",
		       window_phys, AT91SIM_WINDOW_SIZE);
		return -EADDRINUSE;
	}

	record = vmalloc(record_max);
	if (!record)
		return -ENOMEM;

	/* An unconnected input floats high here, as the FPGA's status lines idle. */
	for (i = 0; i < PIN_COUNT; i++)
		pins[i].input = 1;

	debug_dir = debugfs_create_dir("at91sim", NULL);
	debugfs_create_file("pins", 0444, debug_dir, NULL, &pins_fops);
	debugfs_create_file("events", 0444, debug_dir, NULL, &events_fops);
	debugfs_create_file("smc", 0444, debug_dir, NULL, &smc_fops);
	debugfs_create_file("config_status", 0444, debug_dir, NULL, &config_status_fops);
	debugfs_create_file("config", 0444, debug_dir, NULL, &config_fops);
	debugfs_create_file("input", 0200, debug_dir, NULL, &input_fops);

	pr_info("at91sim: PIO lines and SMC modelled, bus window at 0x%lx\n", window_phys);
	return 0;
}

static void __exit at91sim_exit(void)
{
	debugfs_remove_recursive(debug_dir);
	vfree(record);
}

module_init(at91sim_init);
module_exit(at91sim_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("AT91 PIO lines and static memory controller for testing drivers on other machines");
