// SPDX-License-Identifier: GPL-2.0-only
/*
 * Reference QoS driver behind /dev/tovra.
 *
 * It answers the protocol exactly as libtovra expects a driver to: ids are
 * handed out by create, belong to the file that created them and die with
 * it; every request is checked rule by rule and a malformed one is refused
 * with EINVAL. A session's last accepted request is only recorded: nothing
 * is boosted. A vendor driver starts from here and applies the values in
 * tovra_apply().
 *
 * debugfs (tovra/): "sessions" and "stats" show the state. A build with
 * TOVRA_TEST_KNOBS=1 adds "fail_<command>" and "delay_<command>_ms", which
 * inject faults and delays as tovra-emu's --fail and --delay do; a
 * production build has neither.
 */
#include <linux/compat.h>
#include <linux/delay.h>
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kstrtox.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string_helpers.h>
#include <linux/uaccess.h>
#include <linux/xarray.h>

#include "tovra_protocol.h"

/* Ids index a file's xarray whole, so they must fit an unsigned long. */
#if BITS_PER_LONG != 64
#error "the reference driver needs a 64-bit kernel (32-bit callers are served)"
#endif

/*
 * The library is built on the command values below, which assume the
 * common ioctl encoding (asm-generic/ioctl.h). Architectures with another
 * one would give other numbers, which no libtovra speaks.
 */
#if _IOC_NRBITS != 8 || _IOC_TYPEBITS != 8 || _IOC_SIZEBITS != 14 || \
	_IOC_DIRBITS != 2 || _IOC_WRITE != 1U || _IOC_READ != 2U
#error "this architecture's ioctl encoding differs from the protocol's numbers"
#endif

static unsigned long long first_id = 1;
module_param(first_id, ullong, 0444);
MODULE_PARM_DESC(first_id, "the QoS id of the first create (default 1)");

enum tovra_command { CMD_OPEN, CMD_CREATE, CMD_REQUEST, CMD_DELETE, CMD_COUNT };

static const char *const command_names[CMD_COUNT] = {
	"open", "create", "request", "delete"
};

/* The rules a request can break; each is counted in "stats". */
enum tovra_rule {
	RULE_UNKNOWN_ID,
	RULE_BOOST,
	RULE_THREAD_COUNT,
	RULE_RESERVED,
	RULE_NEGATIVE,
	RULE_ORDER,
	RULE_TAIL,
	RULE_COUNT
};

static const char *const rule_names[RULE_COUNT] = {
	"unknown_id", "boost", "thread_count", "reserved",
	"negative_thread", "thread_order", "tail_not_zero"
};

struct tovra_session {
	u64 id;
	u16 cpu_boost;
	u16 ddr_boost;
	u16 thread_count;
	s32 threads[TOVRA_MAX_THREADS];
	u64 last_request_ns; /* boot time; 0: no request yet */
};

struct tovra_file {
	struct list_head node; /* in tovra_files */
	struct xarray sessions; /* by id */
	unsigned int session_count;
	u64 number; /* 1, 2, ... in the order of opening */
	/* Who opened the file; a child that inherits it is not shown. */
	pid_t opener_tgid;
	char opener_comm[TASK_COMM_LEN];
};

struct tovra_stats {
	u64 opens;
	u64 releases;
	u64 creates;
	u64 requests;
	u64 deletes;
	u64 forgotten; /* ids dropped because their file was released */
	u64 refused_open_mode;
	u64 refused_creates_full;
	u64 refused_requests;
	u64 refused_rule[RULE_COUNT];
	u64 refused_deletes;
	u64 unknown_commands;
	u64 bad_pointers;
	u64 injected[CMD_COUNT];
	u64 interrupted[CMD_COUNT];
};

/* One lock for all of the device's state; it is only taken in process context. */
static DEFINE_MUTEX(tovra_lock);
static LIST_HEAD(tovra_files);
static u64 next_file_number = 1;
static u64 next_id;
static struct tovra_stats stats;
static struct dentry *debug_dir;

static_assert(sizeof(struct tovra_request) == 144);
static_assert(offsetof(struct tovra_request, ddr_boost) == 8);
static_assert(offsetof(struct tovra_request, cpu_boost) == 10);
static_assert(offsetof(struct tovra_request, thread_count) == 12);
static_assert(offsetof(struct tovra_request, reserved) == 14);
static_assert(offsetof(struct tovra_request, threads) == 16);
static_assert(TOVRA_IOC_CREATE == 0x80085100u);
static_assert(TOVRA_IOC_REQUEST == 0xC0905101u);
static_assert(TOVRA_IOC_DELETE == 0x40085102u);

#ifdef TOVRA_TEST_KNOBS
/* A fault to inject: every command of its kind, or only the nth one. */
struct tovra_fault {
	int error; /* 0: none */
	u64 only_nth; /* 0: every one */
	u64 seen; /* commands of this kind since the fault was set */
};

static struct tovra_fault faults[CMD_COUNT];
static unsigned int delays_ms[CMD_COUNT];

/* The longest delay a knob takes, as tovra-emu --delay. */
#define TOVRA_MAX_DELAY_MS 600000U

/*
 * The delay of a command, before anything of it is done. A signal that cuts
 * the wait short gives EINTR and the command is not carried out; one that
 * comes after the whole delay leaves the command to run.
 */
static int tovra_delay(enum tovra_command command)
{
	/* Written by debugfs at any time; a torn read cannot happen for a u32. */
	unsigned int ms = READ_ONCE(delays_ms[command]);

	if (ms == 0 || msleep_interruptible(ms) == 0)
		return 0;
	mutex_lock(&tovra_lock);
	stats.interrupted[command]++;
	mutex_unlock(&tovra_lock);
	return -EINTR;
}

/* Counts the command and tells the errno to fail it with, or 0. */
static int tovra_injected_fault(enum tovra_command command)
{
	struct tovra_fault *fault = &faults[command];

	lockdep_assert_held(&tovra_lock);
	if (fault->error == 0)
		return 0;
	fault->seen++;
	if (fault->only_nth != 0 && fault->seen != fault->only_nth)
		return 0;
	stats.injected[command]++;
	return -fault->error;
}
#else
static inline int tovra_delay(enum tovra_command command)
{
	return 0;
}

static inline int tovra_injected_fault(enum tovra_command command)
{
	return 0;
}
#endif

/* The rules that hold without the device's state, as a mask of tovra_rule. */
static unsigned int tovra_record_violations(const struct tovra_request *record)
{
	unsigned int violations = 0, valid, i;

	if (record->ddr_boost > TOVRA_MAX_BOOST ||
	    record->cpu_boost > TOVRA_MAX_BOOST)
		violations |= BIT(RULE_BOOST);
	if (record->thread_count > TOVRA_MAX_THREADS)
		violations |= BIT(RULE_THREAD_COUNT);
	if (record->reserved[0] != 0 || record->reserved[1] != 0)
		violations |= BIT(RULE_RESERVED);
	valid = min_t(unsigned int, record->thread_count, TOVRA_MAX_THREADS);
	for (i = 0; i < valid; i++) {
		if (record->threads[i] < 0)
			violations |= BIT(RULE_NEGATIVE);
		if (i > 0 && record->threads[i] <= record->threads[i - 1])
			violations |= BIT(RULE_ORDER);
	}
	for (i = valid; i < TOVRA_MAX_THREADS; i++)
		if (record->threads[i] != 0)
			violations |= BIT(RULE_TAIL);
	return violations;
}

/*
 * Where a vendor driver applies a session's accepted request to its threads.
 * The reference driver only records it. Called with tovra_lock held.
 */
static void tovra_apply(struct tovra_session *session,
			const struct tovra_request *record)
{
	session->ddr_boost = record->ddr_boost;
	session->cpu_boost = record->cpu_boost;
	session->thread_count = record->thread_count;
	memcpy(session->threads, record->threads, sizeof(session->threads));
	session->last_request_ns = ktime_get_boottime_ns();
}

static int tovra_open(struct inode *inode, struct file *file)
{
	struct tovra_file *tf;
	int error;

	error = tovra_delay(CMD_OPEN);
	if (error)
		return error;
	/* Charged to the caller's memory cgroup, as everything a file holds. */
	tf = kzalloc(sizeof(*tf), GFP_KERNEL_ACCOUNT);
	if (!tf)
		return -ENOMEM;
	xa_init_flags(&tf->sessions, XA_FLAGS_ACCOUNT);
	tf->opener_tgid = task_tgid_nr(current);
	get_task_comm(tf->opener_comm, current);

	mutex_lock(&tovra_lock);
	error = tovra_injected_fault(CMD_OPEN);
	if (!error && (file->f_flags & O_ACCMODE) != O_RDWR) {
		stats.refused_open_mode++;
		error = -EACCES;
	}
	if (!error) {
		tf->number = next_file_number++;
		list_add_tail(&tf->node, &tovra_files);
		stats.opens++;
	}
	mutex_unlock(&tovra_lock);
	if (error) {
		kfree(tf);
		return error;
	}
	/* The misc core left the miscdevice here; the file's state replaces it. */
	file->private_data = tf;
	return nonseekable_open(inode, file);
}

static int tovra_release(struct inode *inode, struct file *file)
{
	struct tovra_file *tf = file->private_data;
	struct tovra_session *session;
	unsigned long id;

	/*
	 * Once off the list nothing else reaches the file's sessions: no
	 * command runs on a file being released, and debugfs walks the list.
	 * So they are freed without the lock, however many there are.
	 */
	mutex_lock(&tovra_lock);
	list_del(&tf->node);
	stats.forgotten += tf->session_count;
	stats.releases++;
	mutex_unlock(&tovra_lock);
	xa_for_each(&tf->sessions, id, session) {
		kfree(session);
		cond_resched();
	}
	xa_destroy(&tf->sessions);
	kfree(tf);
	return 0;
}

static long tovra_create(struct tovra_file *tf, u64 __user *argument)
{
	struct tovra_session *session;
	u64 id;
	int error;

	session = kzalloc(sizeof(*session), GFP_KERNEL_ACCOUNT);
	if (!session)
		return -ENOMEM;
	mutex_lock(&tovra_lock);
	error = tovra_injected_fault(CMD_CREATE);
	if (!error && tf->session_count >= TOVRA_MAX_SESSIONS_PER_FILE) {
		stats.refused_creates_full++;
		error = -ENOSPC;
	}
	if (!error) {
		id = next_id;
		session->id = id;
		error = xa_insert(&tf->sessions, id, session,
				  GFP_KERNEL_ACCOUNT);
	}
	if (error) {
		mutex_unlock(&tovra_lock);
		kfree(session);
		return error;
	}
	next_id++;
	tf->session_count++;
	stats.creates++;
	mutex_unlock(&tovra_lock);

	if (put_user(id, argument) == 0)
		return 0;
	/*
	 * The caller never learnt the id: take it back. Another thread on the
	 * file may have guessed it and deleted it meanwhile; then it is gone
	 * and freed already. Ids are never handed out twice, so finding this
	 * session under its id means it is still ours.
	 */
	mutex_lock(&tovra_lock);
	stats.bad_pointers++;
	if (xa_load(&tf->sessions, id) == session) {
		xa_erase(&tf->sessions, id);
		tf->session_count--;
		stats.creates--;
	} else {
		session = NULL;
	}
	mutex_unlock(&tovra_lock);
	kfree(session);
	return -EFAULT;
}

static long tovra_request(struct tovra_file *tf, void __user *argument)
{
	struct tovra_request record;
	struct tovra_session *session;
	unsigned int violations, rule;
	int error;

	if (copy_from_user(&record, argument, sizeof(record))) {
		mutex_lock(&tovra_lock);
		stats.bad_pointers++;
		mutex_unlock(&tovra_lock);
		return -EFAULT;
	}
	violations = tovra_record_violations(&record);
	mutex_lock(&tovra_lock);
	error = tovra_injected_fault(CMD_REQUEST);
	session = xa_load(&tf->sessions, record.qos_id);
	if (!session)
		violations |= BIT(RULE_UNKNOWN_ID);
	if (!error && violations) {
		stats.refused_requests++;
		for (rule = 0; rule < RULE_COUNT; rule++)
			if (violations & BIT(rule))
				stats.refused_rule[rule]++;
		error = -EINVAL;
	}
	if (!error) {
		tovra_apply(session, &record);
		stats.requests++;
	}
	mutex_unlock(&tovra_lock);
	return error;
}

static long tovra_delete(struct tovra_file *tf, u64 __user *argument)
{
	struct tovra_session *session;
	u64 id;
	int error;

	if (get_user(id, argument)) {
		mutex_lock(&tovra_lock);
		stats.bad_pointers++;
		mutex_unlock(&tovra_lock);
		return -EFAULT;
	}
	mutex_lock(&tovra_lock);
	error = tovra_injected_fault(CMD_DELETE);
	session = xa_load(&tf->sessions, id);
	if (!error && !session) {
		stats.refused_deletes++;
		error = -EINVAL;
	}
	if (!error) {
		xa_erase(&tf->sessions, id);
		tf->session_count--;
		stats.deletes++;
	} else {
		session = NULL;
	}
	mutex_unlock(&tovra_lock);
	kfree(session);
	return error;
}

static long tovra_ioctl(struct file *file, unsigned int command,
			unsigned long argument)
{
	struct tovra_file *tf = file->private_data;
	void __user *user = (void __user *)argument;
	enum tovra_command which;
	int error;

	/* The size is part of the command: a wrong _IOC_SIZE is unknown too. */
	switch (command) {
	case TOVRA_IOC_CREATE:
		which = CMD_CREATE;
		break;
	case TOVRA_IOC_REQUEST:
		which = CMD_REQUEST;
		break;
	case TOVRA_IOC_DELETE:
		which = CMD_DELETE;
		break;
	default:
		mutex_lock(&tovra_lock);
		stats.unknown_commands++;
		mutex_unlock(&tovra_lock);
		return -ENOTTY;
	}
	error = tovra_delay(which);
	if (error)
		return error;
	switch (which) {
	case CMD_CREATE:
		return tovra_create(tf, user);
	case CMD_REQUEST:
		return tovra_request(tf, user);
	default:
		return tovra_delete(tf, user);
	}
}

static const struct file_operations tovra_fops = {
	.owner = THIS_MODULE,
	.open = tovra_open,
	.release = tovra_release,
	.unlocked_ioctl = tovra_ioctl,
	/* The record has the same layout for 32-bit callers. */
	.compat_ioctl = compat_ptr_ioctl,
};

static struct miscdevice tovra_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "tovra",
	.fops = &tovra_fops,
	.mode = 0660,
};

/* debugfs */

static int sessions_show(struct seq_file *out, void *unused)
{
	struct tovra_file *tf;
	struct tovra_session *session;
	unsigned long id;
	unsigned int i, valid;

	mutex_lock(&tovra_lock);
	list_for_each_entry(tf, &tovra_files, node) {
		xa_for_each(&tf->sessions, id, session) {
			/* A name is any bytes: escaped, it cannot forge a line. */
			seq_printf(out, "file=%llu opener_pid=%d opener_comm=",
				   tf->number, tf->opener_tgid);
			seq_escape_str(out, tf->opener_comm,
				       ESCAPE_OCTAL | ESCAPE_NP | ESCAPE_APPEND,
				       " =\\");
			seq_printf(out, " id=0x%llx", session->id);
			if (session->last_request_ns == 0) {
				seq_puts(out, " cpu=0 ddr=0 threads= last_request_ms=-\n");
				continue;
			}
			seq_printf(out, " cpu=%u ddr=%u threads=", session->cpu_boost,
				   session->ddr_boost);
			valid = min_t(unsigned int, session->thread_count,
				      TOVRA_MAX_THREADS);
			for (i = 0; i < valid; i++)
				seq_printf(out, i ? ",%d" : "%d", session->threads[i]);
			seq_printf(out, " last_request_ms=%llu\n",
				   div_u64(session->last_request_ns, NSEC_PER_MSEC));
		}
	}
	mutex_unlock(&tovra_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(sessions);

static int stats_show(struct seq_file *out, void *unused)
{
	struct tovra_file *tf;
	u64 files = 0, live = 0;
	unsigned int i;

	mutex_lock(&tovra_lock);
	list_for_each_entry(tf, &tovra_files, node) {
		files++;
		live += tf->session_count;
	}
	seq_printf(out, "open_files %llu\nlive_sessions %llu\n", files, live);
	seq_printf(out, "opens %llu\nreleases %llu\n", stats.opens,
		   stats.releases);
	seq_printf(out, "creates %llu\nrequests %llu\ndeletes %llu\n",
		   stats.creates, stats.requests, stats.deletes);
	seq_printf(out, "forgotten_at_release %llu\n", stats.forgotten);
	seq_printf(out, "refused_open_mode %llu\n", stats.refused_open_mode);
	seq_printf(out, "refused_creates_full %llu\n",
		   stats.refused_creates_full);
	seq_printf(out, "refused_requests %llu\n", stats.refused_requests);
	for (i = 0; i < RULE_COUNT; i++)
		seq_printf(out, "refused_request_%s %llu\n", rule_names[i],
			   stats.refused_rule[i]);
	seq_printf(out, "refused_deletes %llu\n", stats.refused_deletes);
	seq_printf(out, "unknown_commands %llu\n", stats.unknown_commands);
	seq_printf(out, "bad_pointers %llu\n", stats.bad_pointers);
	for (i = 0; i < CMD_COUNT; i++)
		seq_printf(out, "injected_%s %llu\ninterrupted_%s %llu\n",
			   command_names[i], stats.injected[i], command_names[i],
			   stats.interrupted[i]);
	mutex_unlock(&tovra_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(stats);

#ifdef TOVRA_TEST_KNOBS
/*
 * Whether a client can see this errno from this command. The knobs take
 * exactly what tovra-emu --fail takes, so that one test serves both:
 * 512 and up are the kernel's own (ERESTARTSYS and the like) and never meant
 * for user space; ENOSYS is "no such system call"; a failed open with
 * ECHILD or ESTALE is retried by the path walk, so the client never sees it.
 */
static bool tovra_deliverable(enum tovra_command command, unsigned int error)
{
	if (error == 0)
		return true;
	if (error > 511 || error == ENOSYS)
		return false;
	return command != CMD_OPEN || (error != ECHILD && error != ESTALE);
}

/* fail_<command>: "ERRNO" fails every such command, "ERRNO@N" only the Nth
 * after the write; "0" clears. Errnos are decimal numbers.
 */
static int fault_show(struct seq_file *out, void *unused)
{
	const struct tovra_fault *fault = out->private;

	mutex_lock(&tovra_lock);
	if (fault->only_nth)
		seq_printf(out, "%d@%llu\n", fault->error, fault->only_nth);
	else
		seq_printf(out, "%d\n", fault->error);
	mutex_unlock(&tovra_lock);
	return 0;
}

static int fault_open(struct inode *inode, struct file *file)
{
	return single_open(file, fault_show, inode->i_private);
}

static ssize_t fault_write(struct file *file, const char __user *buffer,
			   size_t length, loff_t *position)
{
	struct tovra_fault *fault =
		((struct seq_file *)file->private_data)->private;
	enum tovra_command command = fault - faults;
	char text[48], *value, *at;
	unsigned int error;
	unsigned long long only_nth = 0;
	int result;

	if (length == 0 || length >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buffer, length))
		return -EFAULT;
	text[length] = '\0';
	value = strim(text);
	at = strchr(value, '@');
	if (at) {
		*at = '\0';
		result = kstrtoull(at + 1, 10, &only_nth);
		if (result || only_nth == 0)
			return -EINVAL;
	}
	result = kstrtouint(value, 10, &error);
	if (result || !tovra_deliverable(command, error))
		return -EINVAL;
	mutex_lock(&tovra_lock);
	fault->error = error;
	fault->only_nth = error ? only_nth : 0;
	fault->seen = 0;
	mutex_unlock(&tovra_lock);
	return length;
}

static const struct file_operations fault_fops = {
	.owner = THIS_MODULE,
	.open = fault_open,
	.read = seq_read,
	.write = fault_write,
	.llseek = seq_lseek,
	.release = single_release,
};

/* delay_<command>_ms: decimal milliseconds, 0 to TOVRA_MAX_DELAY_MS. */
static int delay_show(struct seq_file *out, void *unused)
{
	const unsigned int *ms = out->private;

	seq_printf(out, "%u\n", READ_ONCE(*ms));
	return 0;
}

static int delay_open(struct inode *inode, struct file *file)
{
	return single_open(file, delay_show, inode->i_private);
}

static ssize_t delay_write(struct file *file, const char __user *buffer,
			   size_t length, loff_t *position)
{
	unsigned int *ms = ((struct seq_file *)file->private_data)->private;
	unsigned int value;
	int result;

	/* Base 10 and no more: "010" is ten, 2^32 is an overflow. */
	result = kstrtouint_from_user(buffer, length, 10, &value);
	if (result)
		return result == -ERANGE ? -EINVAL : result;
	if (value > TOVRA_MAX_DELAY_MS)
		return -EINVAL;
	WRITE_ONCE(*ms, value);
	return length;
}

static const struct file_operations delay_fops = {
	.owner = THIS_MODULE,
	.open = delay_open,
	.read = seq_read,
	.write = delay_write,
	.llseek = seq_lseek,
	.release = single_release,
};

static void tovra_create_knobs(void)
{
	char name[32];
	int i;

	for (i = 0; i < CMD_COUNT; i++) {
		snprintf(name, sizeof(name), "fail_%s", command_names[i]);
		debugfs_create_file(name, 0600, debug_dir, &faults[i], &fault_fops);
		snprintf(name, sizeof(name), "delay_%s_ms", command_names[i]);
		debugfs_create_file(name, 0600, debug_dir, &delays_ms[i],
				    &delay_fops);
	}
}
#else
static inline void tovra_create_knobs(void)
{
}
#endif

static int __init tovra_init(void)
{
	int error;

	next_id = first_id;
	error = misc_register(&tovra_misc);
	if (error)
		return error;
	/* debugfs is for people; the driver works without it. */
	debug_dir = debugfs_create_dir("tovra", NULL);
	debugfs_create_file("sessions", 0400, debug_dir, NULL, &sessions_fops);
	debugfs_create_file("stats", 0400, debug_dir, NULL, &stats_fops);
	tovra_create_knobs();
	return 0;
}

static void __exit tovra_exit(void)
{
	debugfs_remove_recursive(debug_dir);
	misc_deregister(&tovra_misc);
}

module_init(tovra_init);
module_exit(tovra_exit);

MODULE_DESCRIPTION("Reference QoS driver for libtovra: /dev/tovra");
MODULE_LICENSE("GPL");
