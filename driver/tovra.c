// SPDX-License-Identifier: GPL-2.0-only
/*
 * Reference QoS driver behind /dev/tovra.
 *
 * It answers the protocol exactly as libtovra expects a driver to: ids are
 * handed out by create, belong to the file that created them and die with
 * it; every request is checked rule by rule and a malformed one is refused
 * with EINVAL. What a boost means is in docs/driver-protocol.md: with
 * CONFIG_UCLAMP_TASK, each listed thread's uclamp.min is raised to the
 * largest CPU boost of the live sessions that name it, and restored when
 * none does any more; without it, requests are only recorded. The DDR floor
 * (the largest DDR boost of all live sessions) is handed to
 * tovra_set_ddr_floor(), which a vendor driver fills in.
 *
 * debugfs (tovra/): "sessions" and "stats" show the state. A build with
 * TOVRA_TEST_KNOBS=1 adds "fail_<command>" and "delay_<command>_ms", which
 * inject faults and delays as tovra-emu's --fail and --delay do; a
 * production build has neither.
 */
#include <linux/compat.h>
#include <linux/delay.h>
#include <linux/debugfs.h>
#include <linux/cred.h>
#include <linux/fs.h>
#include <linux/hashtable.h>
#include <linux/kstrtox.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/atomic.h>
#include <linux/pid.h>
#include <linux/sched.h>
#include <linux/sched/rt.h>
#include <linux/sched/signal.h>
#include <linux/sched/task.h>
#include <uapi/linux/sched/types.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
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

/* Kernels before 6.0 have no such attribute: their stacks are cleared. */
#ifndef __uninitialized
#define __uninitialized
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

struct tovra_link;

struct tovra_session {
	u64 id;
	u16 cpu_boost;
	u16 ddr_boost;
	u16 thread_count;
	s32 threads[TOVRA_MAX_THREADS];
	u64 last_request_ns; /* boot time; 0: no request yet */
	/*
	 * The listed threads that are user threads, one link to each. The
	 * storage is kept for the session's later lists: one as long or
	 * shorter needs no allocation.
	 */
	struct tovra_link *links;
	unsigned int link_count;
	unsigned int link_capacity;
	/*
	 * The process that looked the links up, when they are all its own
	 * threads (else NULL): a repeated request of its own finds them again.
	 */
	struct pid *links_owner;
	/*
	 * The list before the current one, its links parked: they hold their
	 * threads' entries but give no boost. A request that goes back to it,
	 * as one that switches between two lists does, takes them up again
	 * without a lookup or an allocation.
	 */
	struct tovra_link *parked;
	unsigned int parked_count;
	unsigned int parked_capacity;
	struct pid *parked_owner;
	u16 parked_thread_count;
	s32 parked_threads[TOVRA_MAX_THREADS];
	/* Set once the create wrote the id back: only then do commands see it. */
	bool published;
};

/*
 * A thread that live sessions name, held by its struct pid: a thread that
 * exits and a new one that gets its number are different pids, so the new
 * one is never touched.
 */
struct tovra_thread {
	struct hlist_node hash; /* in tovra_threads */
	unsigned int link_total; /* links of the sessions that name it */
	unsigned int parked; /* parked links: they keep the entry, not a boost */
	struct pid *pid;
	/*
	 * Held as well: a thread other than its process's leader that calls
	 * execve takes the leader's struct pid, and keeps its task_struct.
	 */
	struct task_struct *task;
	unsigned int boost; /* the combined boost it was last given */
	unsigned int top; /* the largest CPU boost of its links */
	bool touched; /* uclamp.min was set by this module */
	unsigned int applied; /* the uclamp.min it set */
	unsigned int saved_min; /* uclamp.min before the first boost */
	bool saved_user_defined;
	bool saved_rt; /* real-time or deadline when saved_min was read */
	unsigned int seen_max; /* its uclamp.max when the module last looked */
	/*
	 * Its links by the CPU boost they carry: a link added or ended costs
	 * the same however many sessions name the thread. Last, and all zero
	 * whenever the entry is free (it has no links then), so that the
	 * cache's constructor clears it once rather than every allocation.
	 */
	u32 links_at[TOVRA_MAX_BOOST + 1];
};

struct tovra_link {
	struct tovra_thread *thread;
	struct tovra_session *session;
	s32 tid; /* as the request named it */
	u16 boost; /* counted in its thread's links_at */
};

/* The mark of a file's sessions that had a request, which may hold boosts. */
#define TOVRA_REQUESTED XA_MARK_0
/* Sessions a release ends under one hold of tovra_threads_lock. */
#define TOVRA_RELEASE_BATCH 256

struct tovra_file {
	struct list_head node; /* in tovra_files */
	/* The file's sessions, their lists and links; see tovra_threads_lock. */
	struct mutex lock;
	struct xarray sessions; /* by id */
	unsigned int session_count;
	u64 number; /* 1, 2, ... in the order of opening */
	/* Who opened the file; a child that inherits it is not shown. */
	pid_t opener_tgid;
	char opener_comm[TASK_COMM_LEN];
};

/* Counted by every file's commands, so without a lock. */
struct tovra_stats {
	atomic64_t opens;
	atomic64_t releases;
	atomic64_t creates;
	atomic64_t requests;
	atomic64_t deletes;
	atomic64_t forgotten; /* ids dropped because their file was released */
	atomic64_t refused_open_mode;
	atomic64_t refused_creates_full;
	atomic64_t refused_requests;
	atomic64_t refused_rule[RULE_COUNT];
	atomic64_t refused_deletes;
	atomic64_t unknown_commands;
	atomic64_t bad_pointers;
	atomic64_t refused_owner;
	atomic64_t scheduler_calls;
	atomic64_t scheduler_errors;
	atomic64_t injected[CMD_COUNT];
	atomic64_t interrupted[CMD_COUNT];
};

/*
 * The locks, each taken only in process context, in this order:
 * - tovra_files_lock: the list of open files and their numbers;
 * - a file's lock: its sessions, their lists and their links;
 * - tovra_threads_lock: what the sessions of all files share, the thread
 *   entries (their links' counts, their boosts, what the module set) and
 *   the DDR floor with its count of sessions by boost.
 * A request's lookups and its allocations are made under its file's lock
 * alone: requests on different files wait for each other only while one of
 * them updates the shared state.
 */
static DEFINE_MUTEX(tovra_files_lock);
static DEFINE_MUTEX(tovra_threads_lock);
static LIST_HEAD(tovra_files);
static u64 next_file_number = 1;
/* The next create's id; a create that fails for memory loses its number. */
static atomic64_t next_id;
static struct tovra_stats stats;
static struct dentry *debug_dir;
static DEFINE_HASHTABLE(tovra_threads, 8);
static struct kmem_cache *tovra_thread_cache;
/* Live sessions by the DDR boost of their last request, for the floor. */
static u64 ddr_sessions[TOVRA_MAX_BOOST + 1];
static unsigned int ddr_floor;
/* Threads with a link that is not parked: "boosted_threads". */
static u64 boosted_threads;

static_assert(sizeof(struct tovra_request) == 144);
static_assert(offsetof(struct tovra_request, ddr_boost) == 8);
static_assert(offsetof(struct tovra_request, cpu_boost) == 10);
static_assert(offsetof(struct tovra_request, thread_count) == 12);
static_assert(offsetof(struct tovra_request, reserved) == 14);
static_assert(offsetof(struct tovra_request, threads) == 16);

/*
 * The command numbers the protocol gives. Not static_assert: the kernel's
 * _IOC_TYPECHECK names an extern, which clang before 16 refuses in an
 * integer constant expression; BUILD_BUG_ON needs only a folded value.
 */
static void __init tovra_check_command_numbers(void)
{
	BUILD_BUG_ON(TOVRA_IOC_CREATE != 0x80085100u);
	BUILD_BUG_ON(TOVRA_IOC_REQUEST != 0xC0905101u);
	BUILD_BUG_ON(TOVRA_IOC_DELETE != 0x40085102u);
}

#ifdef TOVRA_TEST_KNOBS
/* A fault to inject: every command of its kind, or only the nth one. */
struct tovra_fault {
	int error; /* 0: none */
	u64 only_nth; /* 0: every one */
	u64 seen; /* commands of this kind since the fault was set */
};

static struct tovra_fault faults[CMD_COUNT];
static DEFINE_SPINLOCK(tovra_faults_lock);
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
	atomic64_inc(&stats.interrupted[command]);
	return -EINTR;
}

/* Counts the command and tells the errno to fail it with, or 0. */
static int tovra_injected_fault(enum tovra_command command)
{
	struct tovra_fault *fault = &faults[command];
	int error = 0;

	spin_lock(&tovra_faults_lock);
	if (fault->error != 0) {
		fault->seen++;
		if (fault->only_nth == 0 || fault->seen == fault->only_nth)
			error = -fault->error;
	}
	spin_unlock(&tovra_faults_lock);
	if (error)
		atomic64_inc(&stats.injected[command]);
	return error;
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

/*
 * The rules that hold without the device's state, as masks of tovra_rule:
 * those on the values, and those on the thread list.
 */
static unsigned int tovra_value_violations(const struct tovra_request *record)
{
	unsigned int violations = 0;

	if (record->ddr_boost > TOVRA_MAX_BOOST ||
	    record->cpu_boost > TOVRA_MAX_BOOST)
		violations |= BIT(RULE_BOOST);
	if (record->reserved[0] != 0 || record->reserved[1] != 0)
		violations |= BIT(RULE_RESERVED);
	return violations;
}

static unsigned int tovra_thread_violations(const struct tovra_request *record)
{
	unsigned int violations = 0, valid, negative_checks, i;
	s32 tail = 0;

	if (record->thread_count > TOVRA_MAX_THREADS)
		violations |= BIT(RULE_THREAD_COUNT);
	valid = min_t(unsigned int, record->thread_count, TOVRA_MAX_THREADS);
	for (i = 1; i < valid && record->threads[i] > record->threads[i - 1]; i++)
		;
	if (i < valid)
		violations |= BIT(RULE_ORDER);
	/* In ascending order the first ID is the least: only it can be < 0. */
	negative_checks = i < valid ? valid : min(valid, 1U);
	for (i = 0; i < negative_checks; i++)
		if (record->threads[i] < 0)
			violations |= BIT(RULE_NEGATIVE);
	for (i = valid; i < TOVRA_MAX_THREADS; i++)
		tail |= record->threads[i];
	if (tail)
		violations |= BIT(RULE_TAIL);
	return violations;
}

/*
 * Where a vendor driver programs its memory-bus floor, 0 to 100 of the
 * platform's range: the largest DDR boost among all live sessions, 0 when
 * there are none. The reference driver has no bus to program; it only
 * shows the floor in "stats". Called with tovra_threads_lock held, when it
 * changes.
 */
static void tovra_set_ddr_floor(unsigned int floor)
{
	ddr_floor = floor;
}

/*
 * A session's DDR boost joins or leaves the floor. The floor only has to be
 * looked for when the last session at it leaves.
 */
static void tovra_count_ddr(unsigned int ddr, bool join)
{
	unsigned int floor = ddr_floor;

	lockdep_assert_held(&tovra_threads_lock);
	if (join) {
		ddr_sessions[ddr]++;
		floor = max(floor, ddr);
	} else if (--ddr_sessions[ddr] == 0 && ddr == floor) {
		while (floor > 0 && !ddr_sessions[floor])
			floor--;
	}
	if (floor != ddr_floor)
		tovra_set_ddr_floor(floor);
}

#ifdef CONFIG_UCLAMP_TASK
/*
 * The thread's task while it lives, wherever an execve moved it; NULL once
 * it has exited, and a thread that exited is simply forgotten.
 */
static struct task_struct *tovra_task_of(struct tovra_thread *thread)
{
	return pid_alive(thread->task) ? thread->task : NULL;
}

/*
 * Sets a thread's uclamp.min, its policy and parameters kept as they are:
 * only the syscall turns SCHED_FLAG_KEEP_POLICY into "keep", so they are
 * filled in from the task. value -1 gives the default back.
 */
/*
 * Only uclamp.min changes. A policy of -1 with SCHED_FLAG_KEEP_ALL has the
 * kernel keep the thread's policy, parameters and reset-on-fork as they are
 * when it applies the change, so a change the thread makes meanwhile is
 * never undone. The parameters below are only checked, never set: the
 * kernel refuses a real-time policy without a priority, and a deadline one
 * without its times. If the thread changes class between the read and the
 * call, the check fails and the call changes nothing.
 */
static int tovra_set_uclamp_min(struct task_struct *task, int value)
{
	struct sched_attr attr = {
		.size = sizeof(attr),
		.sched_policy = -1,
		.sched_flags = SCHED_FLAG_KEEP_ALL | SCHED_FLAG_UTIL_CLAMP_MIN,
		.sched_util_min = value,
	};
	unsigned int policy = READ_ONCE(task->policy);
	int error;

	if (policy == SCHED_FIFO || policy == SCHED_RR) {
		attr.sched_priority = READ_ONCE(task->rt_priority);
	} else if (policy == SCHED_DEADLINE) {
		attr.sched_runtime = READ_ONCE(task->dl.dl_runtime);
		attr.sched_deadline = READ_ONCE(task->dl.dl_deadline);
		attr.sched_period = READ_ONCE(task->dl.dl_period);
	}
	error = sched_setattr_nocheck(task, &attr);
	atomic64_inc(&stats.scheduler_calls);
	if (error)
		atomic64_inc(&stats.scheduler_errors);
	return error;
}

/* CPU boost 0-100 as uclamp.min 0-1024, to the nearest. */
static unsigned int tovra_uclamp_of(unsigned int boost)
{
	return DIV_ROUND_CLOSEST(boost * SCHED_CAPACITY_SCALE, TOVRA_MAX_BOOST);
}

/*
 * Gives a thread its combined boost as a floor: a thread whose own
 * uclamp.min is as high keeps it (a real-time thread's is 1024 unless it set
 * another), and gets it back when the boost falls to it or ends.
 */
static void tovra_apply_thread(struct tovra_thread *thread)
{
	struct task_struct *task = tovra_task_of(thread);
	unsigned int value = 0, current_min;

	if (!task)
		return;
	current_min = task->uclamp_req[UCLAMP_MIN].value;
	/* A value the thread set itself meanwhile is its own now. */
	if (thread->touched && current_min != thread->applied)
		thread->touched = false;
	/*
	 * A thread that turned real-time or deadline, or back, while boosted:
	 * the kernel kept the module's value as if the thread had set it,
	 * where the class change would have given it the new class's default.
	 * Giving the default back shows what that floor is.
	 */
	if (thread->touched && !thread->saved_user_defined &&
	    rt_task(task) != thread->saved_rt &&
	    tovra_set_uclamp_min(task, -1) == 0) {
		thread->touched = false;
		current_min = task->uclamp_req[UCLAMP_MIN].value;
	}
	if (!thread->touched) {
		thread->saved_min = current_min;
		thread->saved_user_defined =
			task->uclamp_req[UCLAMP_MIN].user_defined;
		thread->saved_rt = rt_task(task);
	}
	/* A boost above the thread's uclamp.max gets the max. */
	thread->seen_max = task->uclamp_req[UCLAMP_MAX].value;
	if (thread->boost)
		value = min_t(unsigned int, tovra_uclamp_of(thread->boost),
			      thread->seen_max);
	if (value <= thread->saved_min) {
		if (thread->touched)
			tovra_set_uclamp_min(task, thread->saved_user_defined ?
					     (int)thread->saved_min : -1);
		thread->touched = false;
	} else if (!thread->touched || value != thread->applied) {
		if (tovra_set_uclamp_min(task, value) == 0) {
			thread->touched = true;
			thread->applied = value;
		}
	}
}

/*
 * Whether what the module based a thread's value on has moved since it
 * last looked: the thread's class (real-time or deadline, or back), its own
 * uclamp.min, or its uclamp.max. The kernel tells a module nothing of
 * these, so each request that names the thread looks.
 */
static bool tovra_thread_moved(struct tovra_thread *thread)
{
	struct task_struct *task = tovra_task_of(thread);
	unsigned int min;

	if (!task)
		return false;
	min = task->uclamp_req[UCLAMP_MIN].value;
	return rt_task(task) != thread->saved_rt ||
	       min != (thread->touched ? thread->applied : thread->saved_min) ||
	       task->uclamp_req[UCLAMP_MAX].value != thread->seen_max;
}

#define TOVRA_APPLIES "uclamp"
#else
static void tovra_apply_thread(struct tovra_thread *thread)
{
}

static bool tovra_thread_moved(struct tovra_thread *thread)
{
	return false;
}

#define TOVRA_APPLIES "nothing"
#endif

static void tovra_thread_cache_init(void *object)
{
	struct tovra_thread *thread = object;

	memset(thread->links_at, 0, sizeof(thread->links_at));
}

/* The thread entry of a pid, or NULL when no session names it. */
static struct tovra_thread *tovra_thread_find(const struct pid *pid)
{
	struct tovra_thread *thread;

	lockdep_assert_held(&tovra_threads_lock);
	hash_for_each_possible(tovra_threads, thread, hash, (unsigned long)pid)
		if (thread->pid == pid)
			return thread;
	return NULL;
}

/* A link joins its thread, carrying a CPU boost. */
static void tovra_link_thread(struct tovra_link *link, unsigned int boost)
{
	struct tovra_thread *thread = link->thread;

	lockdep_assert_held(&tovra_threads_lock);
	link->boost = boost;
	if (thread->link_total++ == 0)
		boosted_threads++;
	thread->links_at[boost]++;
	thread->top = max(thread->top, boost);
}

/*
 * A link leaves its thread. The largest boost is looked for only when the
 * last link at it leaves, in at most TOVRA_MAX_BOOST steps.
 */
static void tovra_unlink_thread(struct tovra_link *link)
{
	struct tovra_thread *thread = link->thread;

	lockdep_assert_held(&tovra_threads_lock);
	thread->link_total--;
	thread->links_at[link->boost]--;
	if (!thread->link_total) {
		boosted_threads--;
		thread->top = 0;
	} else if (link->boost == thread->top) {
		while (thread->top > 0 && !thread->links_at[thread->top])
			thread->top--;
	}
}

/*
 * A thread whose links changed gets its new combined boost; one that no
 * session names any more gets its own value back, and is forgotten once no
 * session keeps it parked either. A combined boost that did not change
 * makes no scheduler call.
 */
static void tovra_update_thread(struct tovra_thread *thread)
{
	lockdep_assert_held(&tovra_threads_lock);
	if (thread->top != thread->boost || !thread->link_total ||
	    tovra_thread_moved(thread)) {
		thread->boost = thread->top;
		tovra_apply_thread(thread);
	}
	if (!thread->link_total && !thread->parked) {
		hash_del(&thread->hash);
		put_pid(thread->pid);
		put_task_struct(thread->task);
		kmem_cache_free(tovra_thread_cache, thread);
	}
}

/* Drops a session's parked links; their threads are updated by the caller. */
static void tovra_unpark(struct tovra_session *session)
{
	unsigned int i;

	for (i = 0; i < session->parked_count; i++)
		session->parked[i].thread->parked--;
}

/* Takes a session's links off their threads, which get their new boosts. */
static void tovra_unlink(struct tovra_session *session)
{
	unsigned int i;

	for (i = 0; i < session->link_count; i++)
		tovra_unlink_thread(&session->links[i]);
	/* Still parked, a thread on both lists outlives the first loop. */
	for (i = 0; i < session->link_count; i++)
		tovra_update_thread(session->links[i].thread);
	tovra_unpark(session);
	for (i = 0; i < session->parked_count; i++)
		tovra_update_thread(session->parked[i].thread);
	kfree(session->links);
	kfree(session->parked);
	session->links = NULL;
	session->parked = NULL;
	session->link_count = 0;
	session->parked_count = 0;
	session->link_capacity = 0;
	session->parked_capacity = 0;
}

/* A session ends: its boosts and its share of the DDR floor go. */
static void tovra_end_session(struct tovra_session *session)
{
	lockdep_assert_held(&tovra_threads_lock);
	tovra_unlink(session);
	if (session->last_request_ns)
		tovra_count_ddr(session->ddr_boost, false);
}

/*
 * The threads a request names, looked up in the caller's PID namespace,
 * each with a reference to its pid and one to its task.
 */
struct tovra_targets {
	struct pid *pids[TOVRA_MAX_THREADS];
	struct task_struct *tasks[TOVRA_MAX_THREADS];
	s32 tids[TOVRA_MAX_THREADS];
	unsigned int count;
	bool all_own; /* all of them the caller's own threads */
};

/* Drops the references the targets still hold. */
static void tovra_put_targets(struct tovra_targets *targets)
{
	while (targets->count) {
		targets->count--;
		put_pid(targets->pids[targets->count]);
		put_task_struct(targets->tasks[targets->count]);
	}
}

/*
 * The thread entries of the targets, made where there are none yet; they
 * take the targets' references. Returns with tovra_threads_lock held, or
 * -ENOMEM with nothing changed and the references still the targets'.
 * New entries are allocated with the lock let go: an allocation may wait
 * for reclaim in the caller's memory cgroup, and no other file's request
 * waits for that. Other requests may make or forget entries meanwhile, so
 * the lookup is made again; each round allocates for more threads than the
 * one before, so there are at most TOVRA_MAX_THREADS + 1.
 */
static int tovra_find_threads(struct tovra_targets *targets,
			      struct tovra_thread **threads)
{
	struct tovra_thread *spare[TOVRA_MAX_THREADS] __uninitialized;
	unsigned int spares = 0, missing, i;

	for (;;) {
		mutex_lock(&tovra_threads_lock);
		missing = 0;
		for (i = 0; i < targets->count; i++) {
			threads[i] = tovra_thread_find(targets->pids[i]);
			missing += !threads[i];
		}
		if (missing <= spares)
			break;
		mutex_unlock(&tovra_threads_lock);
		for (; spares < missing; spares++) {
			spare[spares] = kmem_cache_alloc(tovra_thread_cache,
							 GFP_KERNEL);
			if (!spare[spares]) {
				while (spares--)
					kmem_cache_free(tovra_thread_cache,
							spare[spares]);
				return -ENOMEM;
			}
		}
	}
	for (i = 0; i < targets->count; i++) {
		struct tovra_thread *thread = threads[i];

		if (thread) {
			put_pid(targets->pids[i]);
			put_task_struct(targets->tasks[i]);
		} else {
			thread = spare[--spares];
			memset(thread, 0, offsetof(struct tovra_thread, links_at));
			thread->pid = targets->pids[i];
			thread->task = targets->tasks[i];
			hash_add(tovra_threads, &thread->hash,
				 (unsigned long)thread->pid);
			threads[i] = thread;
		}
	}
	targets->count = 0;
	while (spares--)
		kmem_cache_free(tovra_thread_cache, spare[spares]);
	return 0;
}

/*
 * Whether the threads of a session's last request are all still its links,
 * alive, and the caller's own, which the caller looked up itself: then a
 * request that names the same list would find the same threads, and needs
 * no lookup and no reference.
 * - A struct pid keeps its numbers while it has its task, and a process
 *   never leaves its PID namespace.
 * - The owner's struct pid lives while one of its threads does: once every
 *   thread is found alive, links_owner cannot be a reused one.
 * Out of line, so that a profile shows the owner rule's share apart.
 */
static noinline bool tovra_links_hold(const struct tovra_link *links,
				      unsigned int count,
				      unsigned int thread_count,
				      const struct pid *owner)
{
	unsigned int i;

	if (count != thread_count || owner != task_tgid(current))
		return false;
	for (i = 0; i < count; i++)
		if (!pid_has_task(links[i].thread->pid, PIDTYPE_PID))
			return false;
	return true;
}

/*
 * The owner rule: a request may name the caller's own threads; a thread of
 * another process needs CAP_SYS_NICE in the initial user namespace, or the
 * whole request is refused with EPERM. An ID that names no thread, and a
 * kernel thread, are left out: accepted, with no effect.
 */
static int tovra_find_targets(const struct tovra_request *record,
			      struct tovra_targets *targets)
{
	unsigned int i;
	int error = 0;

	targets->count = 0;
	targets->all_own = true;
	for (i = 0; i < record->thread_count && !error; i++) {
		struct pid *pid = find_get_pid(record->threads[i]);
		struct task_struct *task = pid ? get_pid_task(pid, PIDTYPE_PID) : NULL;
		bool own = task && same_thread_group(task, current);

		if (!task || (task->flags & PF_KTHREAD)) {
			put_pid(pid);
		} else if (!own && !capable(CAP_SYS_NICE)) {
			put_pid(pid);
			error = -EPERM;
		} else {
			targets->all_own &= own;
			targets->pids[targets->count] = pid;
			/* The thread entry keeps it, should it be made. */
			targets->tasks[targets->count] = task;
			targets->tids[targets->count++] = record->threads[i];
			continue;
		}
		if (task)
			put_task_struct(task);
	}
	if (error)
		tovra_put_targets(targets);
	return error;
}

/*
 * The values of an accepted request, as the session's; its DDR boost joins
 * the floor. The thread list is tovra_apply()'s to record.
 */
static void tovra_record(struct tovra_session *session,
			 const struct tovra_request *record)
{
	bool first = !session->last_request_ns;

	/* A DDR boost that stays leaves the floor alone. */
	if (first || session->ddr_boost != record->ddr_boost) {
		if (!first)
			tovra_count_ddr(session->ddr_boost, false);
		tovra_count_ddr(record->ddr_boost, true);
	}
	session->ddr_boost = record->ddr_boost;
	session->cpu_boost = record->cpu_boost;
	/* A tick's precision is plenty for a field shown in milliseconds. */
	session->last_request_ns = ktime_get_coarse_boottime_ns();
}

/* The thread list of an accepted request, which may name other IDs. */
static void tovra_record_list(struct tovra_session *session,
			      const struct tovra_request *record)
{
	session->thread_count = record->thread_count;
	memcpy(session->threads, record->threads, sizeof(session->threads));
}

/* A request on the threads the session has linked: only values change. */
static void tovra_update_values(struct tovra_session *session,
				const struct tovra_request *record)
{
	bool boost_changed = session->cpu_boost != record->cpu_boost;
	unsigned int i;

	tovra_record(session, record);
	if (boost_changed) {
		/* A thread's combined boost moves only with this session's. */
		for (i = 0; i < session->link_count; i++) {
			tovra_unlink_thread(&session->links[i]);
			tovra_link_thread(&session->links[i], session->cpu_boost);
		}
		for (i = 0; i < session->link_count; i++)
			tovra_update_thread(session->links[i].thread);
	} else if (IS_ENABLED(CONFIG_UCLAMP_TASK)) {
		/* Each thread is looked at anyway: its class or own values may have moved. */
		for (i = 0; i < session->link_count; i++)
			if (tovra_thread_moved(session->links[i].thread))
				tovra_apply_thread(session->links[i].thread);
	}
}

/*
 * The current links park and the parked ones take their place: a request
 * that goes back to the session's list before. Its threads get the new
 * boost, the others their own value back.
 */
static void tovra_take_up_parked(struct tovra_session *session,
				 const struct tovra_request *record)
{
	unsigned int i;

	lockdep_assert_held(&tovra_threads_lock);
	tovra_record(session, record);
	for (i = 0; i < session->link_count; i++) {
		tovra_unlink_thread(&session->links[i]);
		session->links[i].thread->parked++;
	}
	for (i = 0; i < session->parked_count; i++) {
		session->parked[i].thread->parked--;
		tovra_link_thread(&session->parked[i], session->cpu_boost);
	}
	swap(session->links, session->parked);
	swap(session->link_count, session->parked_count);
	swap(session->link_capacity, session->parked_capacity);
	swap(session->links_owner, session->parked_owner);
	session->parked_thread_count = session->thread_count;
	memcpy(session->parked_threads, session->threads,
	       sizeof(session->threads));
	tovra_record_list(session, record);
	for (i = 0; i < session->link_count; i++)
		tovra_update_thread(session->links[i].thread);
	for (i = 0; i < session->parked_count; i++)
		tovra_update_thread(session->parked[i].thread);
}

/*
 * A session's accepted request replaces its earlier one whole. Every
 * thread's entry is found or made first, so that a failed allocation
 * leaves the session as it was. Then the parked list goes, the current
 * links park, and the new ones join in the parked list's storage where it
 * is large enough; only then does each thread get its new boost, so that
 * a thread the session keeps naming sees no gap. Called with the file's
 * lock held; takes the targets' references.
 */
static int tovra_apply(struct tovra_session *session,
		       const struct tovra_request *record,
		       struct tovra_targets *targets)
{
	struct tovra_thread *threads[TOVRA_MAX_THREADS] __uninitialized;
	struct tovra_thread *dropped[TOVRA_MAX_THREADS] __uninitialized;
	struct tovra_link *links = NULL;
	unsigned int i, count = targets->count, dropped_count;

	/* The same threads as before: only values change. */
	for (i = 0; i < count && count == session->link_count; i++)
		if (targets->pids[i] != session->links[i].thread->pid)
			break;
	if (count == session->link_count && i == count) {
		mutex_lock(&tovra_threads_lock);
		tovra_record_list(session, record);
		tovra_update_values(session, record);
		mutex_unlock(&tovra_threads_lock);
		/* The threads' entries hold references of their own. */
		tovra_put_targets(targets);
		return 0;
	}
	if (count > session->parked_capacity) {
		links = kcalloc(count, sizeof(*links), GFP_KERNEL_ACCOUNT);
		if (!links)
			return -ENOMEM;
	}
	if (tovra_find_threads(targets, threads)) {
		kfree(links);
		return -ENOMEM;
	}

	tovra_record(session, record);
	dropped_count = session->parked_count;
	for (i = 0; i < dropped_count; i++)
		dropped[i] = session->parked[i].thread;
	tovra_unpark(session);
	/* The current links park, in place; the new ones take the other storage. */
	for (i = 0; i < session->link_count; i++) {
		tovra_unlink_thread(&session->links[i]);
		session->links[i].thread->parked++;
	}
	if (links) {
		kfree(session->parked);
		session->parked = links;
		session->parked_capacity = count;
	}
	swap(session->links, session->parked);
	swap(session->link_capacity, session->parked_capacity);
	session->parked_count = session->link_count;
	session->parked_owner = session->links_owner;
	session->parked_thread_count = session->thread_count;
	memcpy(session->parked_threads, session->threads,
	       sizeof(session->threads));
	tovra_record_list(session, record);
	for (i = 0; i < count; i++) {
		struct tovra_link *link = &session->links[i];

		link->thread = threads[i];
		link->session = session;
		link->tid = targets->tids[i];
		tovra_link_thread(link, session->cpu_boost);
	}
	session->link_count = count;
	for (i = 0; i < count; i++)
		tovra_update_thread(threads[i]);
	for (i = 0; i < session->parked_count; i++)
		tovra_update_thread(session->parked[i].thread);
	for (i = 0; i < dropped_count; i++)
		tovra_update_thread(dropped[i]);
	mutex_unlock(&tovra_threads_lock);
	return 0;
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
	mutex_init(&tf->lock);
	xa_init_flags(&tf->sessions, XA_FLAGS_ACCOUNT);
	tf->opener_tgid = task_tgid_nr(current);
	get_task_comm(tf->opener_comm, current);

	error = tovra_injected_fault(CMD_OPEN);
	if (!error && (file->f_flags & O_ACCMODE) != O_RDWR) {
		atomic64_inc(&stats.refused_open_mode);
		error = -EACCES;
	}
	if (error) {
		mutex_destroy(&tf->lock);
		kfree(tf);
		return error;
	}
	mutex_lock(&tovra_files_lock);
	tf->number = next_file_number++;
	list_add_tail(&tf->node, &tovra_files);
	mutex_unlock(&tovra_files_lock);
	atomic64_inc(&stats.opens);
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
	 * So only the threads and the DDR floor, which the sessions share, need
	 * a lock, and it is let go between batches: a file with many sessions
	 * holds up other callers for a batch at a time, at most.
	 */
	mutex_lock(&tovra_files_lock);
	list_del(&tf->node);
	mutex_unlock(&tovra_files_lock);
	atomic64_add(tf->session_count, &stats.forgotten);
	atomic64_inc(&stats.releases);
	/* Boosts end with the file; only sessions with a request hold any. */
	id = 0;
	session = xa_find(&tf->sessions, &id, ULONG_MAX, TOVRA_REQUESTED);
	while (session) {
		unsigned int batch;

		mutex_lock(&tovra_threads_lock);
		for (batch = 0; session && batch < TOVRA_RELEASE_BATCH; batch++) {
			tovra_end_session(session);
			session = xa_find_after(&tf->sessions, &id, ULONG_MAX,
						TOVRA_REQUESTED);
		}
		mutex_unlock(&tovra_threads_lock);
		cond_resched();
	}
	xa_for_each(&tf->sessions, id, session) {
		kfree(session);
		cond_resched();
	}
	xa_destroy(&tf->sessions);
	mutex_destroy(&tf->lock);
	kfree(tf);
	return 0;
}

/* The file's session under an id, if its create has handed the id out. */
static struct tovra_session *tovra_session_of(struct tovra_file *tf, u64 id)
{
	struct tovra_session *session = xa_load(&tf->sessions, id);

	return session && session->published ? session : NULL;
}

/*
 * A session becomes visible to the file's other commands only once its id
 * has reached the caller: until then a request or delete that guesses the
 * id (they are sequential) finds nothing. A failed copy wastes the number
 * and frees a session that nobody saw.
 */
static long tovra_create(struct tovra_file *tf, u64 __user *argument)
{
	struct tovra_session *session;
	u64 id;
	int error;

	session = kzalloc(sizeof(*session), GFP_KERNEL_ACCOUNT);
	if (!session)
		return -ENOMEM;
	mutex_lock(&tf->lock);
	error = tovra_injected_fault(CMD_CREATE);
	if (!error && tf->session_count >= TOVRA_MAX_SESSIONS_PER_FILE) {
		atomic64_inc(&stats.refused_creates_full);
		error = -ENOSPC;
	}
	if (!error) {
		id = (u64)atomic64_fetch_inc(&next_id);
		session->id = id;
		error = xa_insert(&tf->sessions, id, session,
				  GFP_KERNEL_ACCOUNT);
	}
	if (error) {
		mutex_unlock(&tf->lock);
		kfree(session);
		return error;
	}
	tf->session_count++;
	mutex_unlock(&tf->lock);

	error = put_user(id, argument);
	mutex_lock(&tf->lock);
	if (!error) {
		session->published = true;
	} else {
		xa_erase(&tf->sessions, id);
		tf->session_count--;
	}
	mutex_unlock(&tf->lock);
	if (error) {
		atomic64_inc(&stats.bad_pointers);
		kfree(session);
		return -EFAULT;
	}
	atomic64_inc(&stats.creates);
	return 0;
}

/*
 * A request whose threads have to be looked up: the owner rule, then the
 * request. Out of line, so that a repeated request does not carry (and
 * clear) the lookup's results on its stack.
 */
static noinline int tovra_look_up_and_apply(struct tovra_session *session,
					    const struct tovra_request *record)
{
	/* Filled by the lookup up to its count, which is all that is read. */
	struct tovra_targets targets __uninitialized;
	int error;

	error = tovra_find_targets(record, &targets);
	if (error) {
		atomic64_inc(&stats.refused_requests);
		atomic64_inc(&stats.refused_owner);
		return error;
	}
	error = tovra_apply(session, record, &targets);
	if (!error)
		session->links_owner = targets.all_own ? task_tgid(current) : NULL;
	/* What tovra_apply did not take. */
	tovra_put_targets(&targets);
	return error;
}

/* Whether a request names the same list as an earlier one. */
static bool tovra_same_list(const struct tovra_request *record,
			    unsigned int thread_count, const s32 *threads)
{
	return record->thread_count == thread_count &&
	       !memcmp(record->threads, threads, sizeof(record->threads));
}

static long tovra_request(struct tovra_file *tf, void __user *argument)
{
	/* Not cleared first: copy_from_user() writes all of it or the request ends. */
	struct tovra_request record __uninitialized;
	struct tovra_session *session;
	unsigned int violations, rule;
	bool same_list = false, parked_list = false, first = false;
	int error;

	if (copy_from_user(&record, argument, sizeof(record))) {
		atomic64_inc(&stats.bad_pointers);
		return -EFAULT;
	}
	violations = tovra_value_violations(&record);
	mutex_lock(&tf->lock);
	error = tovra_injected_fault(CMD_REQUEST);
	session = tovra_session_of(tf, record.qos_id);
	if (session) {
		same_list = tovra_same_list(&record, session->thread_count,
					    session->threads);
		parked_list = !same_list &&
			      tovra_same_list(&record, session->parked_thread_count,
					      session->parked_threads);
	} else {
		violations |= BIT(RULE_UNKNOWN_ID);
	}
	/* The list of an accepted request keeps the rules. */
	if (!same_list && !parked_list)
		violations |= tovra_thread_violations(&record);
	if (!error && violations) {
		atomic64_inc(&stats.refused_requests);
		for (rule = 0; rule < RULE_COUNT; rule++)
			if (violations & BIT(rule))
				atomic64_inc(&stats.refused_rule[rule]);
		error = -EINVAL;
	}
	if (!error) {
		first = !session->last_request_ns;
		/* The usual request repeats the last one's threads. */
		if (same_list &&
		    tovra_links_hold(session->links, session->link_count,
				     session->thread_count, session->links_owner)) {
			mutex_lock(&tovra_threads_lock);
			tovra_update_values(session, &record);
			mutex_unlock(&tovra_threads_lock);
		} else if (parked_list &&
			   tovra_links_hold(session->parked, session->parked_count,
					    session->parked_thread_count,
					    session->parked_owner)) {
			mutex_lock(&tovra_threads_lock);
			tovra_take_up_parked(session, &record);
			mutex_unlock(&tovra_threads_lock);
		} else {
			error = tovra_look_up_and_apply(session, &record);
		}
	}
	/* Marked once: release looks for the sessions with boosts. */
	if (!error && first)
		xa_set_mark(&tf->sessions, record.qos_id, TOVRA_REQUESTED);
	mutex_unlock(&tf->lock);
	if (!error)
		atomic64_inc(&stats.requests);
	return error;
}

static long tovra_delete(struct tovra_file *tf, u64 __user *argument)
{
	struct tovra_session *session;
	u64 id;
	int error;

	if (get_user(id, argument)) {
		atomic64_inc(&stats.bad_pointers);
		return -EFAULT;
	}
	mutex_lock(&tf->lock);
	error = tovra_injected_fault(CMD_DELETE);
	session = tovra_session_of(tf, id);
	if (!error && session) {
		xa_erase(&tf->sessions, id);
		tf->session_count--;
		mutex_lock(&tovra_threads_lock);
		tovra_end_session(session);
		mutex_unlock(&tovra_threads_lock);
	}
	mutex_unlock(&tf->lock);
	if (error)
		return error;
	if (!session) {
		atomic64_inc(&stats.refused_deletes);
		return -EINVAL;
	}
	atomic64_inc(&stats.deletes);
	kfree(session);
	return 0;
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
		atomic64_inc(&stats.unknown_commands);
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

/*
 * Octal for a space, '=', '\\' and anything outside printable ASCII, so that
 * no name can forge a field or a line. seq_escape_str() would do the same,
 * but through seq_escape_mem(), which is not among the GKI symbols this
 * module may import (scripts/kernel/gki-android14-6.1-symbols.txt).
 */
static void tovra_seq_escape(struct seq_file *out, const char *name)
{
	for (; *name; name++) {
		unsigned char c = *name;

		if (c > ' ' && c < 0x7f && c != '=' && c != '\\')
			seq_putc(out, c);
		else
			seq_printf(out, "\\%03o", c);
	}
}

static int sessions_show(struct seq_file *out, void *unused)
{
	struct tovra_file *tf;
	struct tovra_session *session;
	unsigned long id;
	unsigned int i, valid;

	mutex_lock(&tovra_files_lock);
	list_for_each_entry(tf, &tovra_files, node) {
		mutex_lock(&tf->lock);
		xa_for_each(&tf->sessions, id, session) {
			if (!session->published)
				continue;
			/* A name is any bytes: escaped, it cannot forge a line. */
			seq_printf(out, "file=%llu opener_pid=%d opener_comm=",
				   tf->number, tf->opener_tgid);
			tovra_seq_escape(out, tf->opener_comm);
			seq_printf(out, " id=0x%llx", session->id);
			if (session->last_request_ns == 0) {
				seq_puts(out, " cpu=0 ddr=0 threads= applied= last_request_ms=-\n");
				continue;
			}
			seq_printf(out, " cpu=%u ddr=%u threads=", session->cpu_boost,
				   session->ddr_boost);
			valid = min_t(unsigned int, session->thread_count,
				      TOVRA_MAX_THREADS);
			for (i = 0; i < valid; i++)
				seq_printf(out, i ? ",%d" : "%d", session->threads[i]);
			/*
			 * What each thread has from the module: its uclamp.min.
			 * A thread goes by the initial PID namespace's number;
			 * a request from another namespace named it by the
			 * number in parentheses.
			 */
			seq_puts(out, " applied=");
			/* What the module set is the threads', which are shared. */
			mutex_lock(&tovra_threads_lock);
			for (i = 0; i < session->link_count; i++) {
				const struct tovra_link *link = &session->links[i];
				pid_t nr = pid_nr(link->thread->pid);

				seq_printf(out, i ? ",%d" : "%d", nr);
				if (nr != link->tid)
					seq_printf(out, "(%d)", link->tid);
				seq_putc(out, ':');
				if (link->thread->touched)
					seq_printf(out, "%u", link->thread->applied);
				else
					seq_putc(out, '-');
			}
			mutex_unlock(&tovra_threads_lock);
			seq_printf(out, " last_request_ms=%llu\n",
				   div_u64(session->last_request_ns, NSEC_PER_MSEC));
		}
		mutex_unlock(&tf->lock);
	}
	mutex_unlock(&tovra_files_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(sessions);

static void tovra_show_count(struct seq_file *out, const char *name,
			     const char *suffix, atomic64_t *count)
{
	seq_printf(out, "%s%s %llu\n", name, suffix, (u64)atomic64_read(count));
}

static int stats_show(struct seq_file *out, void *unused)
{
	struct tovra_file *tf;
	u64 files = 0, live = 0, threads;
	unsigned int i, floor;

	mutex_lock(&tovra_files_lock);
	list_for_each_entry(tf, &tovra_files, node) {
		files++;
		mutex_lock(&tf->lock);
		live += tf->session_count;
		mutex_unlock(&tf->lock);
	}
	mutex_unlock(&tovra_files_lock);
	mutex_lock(&tovra_threads_lock);
	floor = ddr_floor;
	threads = boosted_threads;
	mutex_unlock(&tovra_threads_lock);
	seq_printf(out, "open_files %llu\nlive_sessions %llu\n", files, live);
	/* What a CPU boost does in this build: "uclamp" or "nothing". */
	seq_puts(out, "cpu_boost_applies " TOVRA_APPLIES "\n");
	seq_printf(out, "ddr_floor %u\n", floor);
	seq_printf(out, "boosted_threads %llu\n", threads);
	tovra_show_count(out, "scheduler_calls", "", &stats.scheduler_calls);
	tovra_show_count(out, "scheduler_errors", "", &stats.scheduler_errors);
	tovra_show_count(out, "opens", "", &stats.opens);
	tovra_show_count(out, "releases", "", &stats.releases);
	tovra_show_count(out, "creates", "", &stats.creates);
	tovra_show_count(out, "requests", "", &stats.requests);
	tovra_show_count(out, "deletes", "", &stats.deletes);
	tovra_show_count(out, "forgotten_at_release", "", &stats.forgotten);
	tovra_show_count(out, "refused_open_mode", "", &stats.refused_open_mode);
	tovra_show_count(out, "refused_creates_full", "",
			 &stats.refused_creates_full);
	tovra_show_count(out, "refused_requests", "", &stats.refused_requests);
	for (i = 0; i < RULE_COUNT; i++)
		tovra_show_count(out, "refused_request_", rule_names[i],
				 &stats.refused_rule[i]);
	tovra_show_count(out, "refused_request_owner", "", &stats.refused_owner);
	tovra_show_count(out, "refused_deletes", "", &stats.refused_deletes);
	tovra_show_count(out, "unknown_commands", "", &stats.unknown_commands);
	tovra_show_count(out, "bad_pointers", "", &stats.bad_pointers);
	for (i = 0; i < CMD_COUNT; i++) {
		tovra_show_count(out, "injected_", command_names[i],
				 &stats.injected[i]);
		tovra_show_count(out, "interrupted_", command_names[i],
				 &stats.interrupted[i]);
	}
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
	int error;
	u64 only_nth;

	spin_lock(&tovra_faults_lock);
	error = fault->error;
	only_nth = fault->only_nth;
	spin_unlock(&tovra_faults_lock);
	if (only_nth)
		seq_printf(out, "%d@%llu\n", error, only_nth);
	else
		seq_printf(out, "%d\n", error);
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
	spin_lock(&tovra_faults_lock);
	fault->error = error;
	fault->only_nth = error ? only_nth : 0;
	fault->seen = 0;
	spin_unlock(&tovra_faults_lock);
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

	tovra_check_command_numbers();
	atomic64_set(&next_id, (s64)first_id);
	if (!IS_ENABLED(CONFIG_UCLAMP_TASK))
		pr_info("tovra: no CONFIG_UCLAMP_TASK: CPU boosts are recorded, not applied\n");
	tovra_thread_cache = kmem_cache_create("tovra_thread",
					       sizeof(struct tovra_thread), 0,
					       SLAB_ACCOUNT,
					       tovra_thread_cache_init);
	if (!tovra_thread_cache)
		return -ENOMEM;
	error = misc_register(&tovra_misc);
	if (error) {
		kmem_cache_destroy(tovra_thread_cache);
		return error;
	}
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
	kmem_cache_destroy(tovra_thread_cache);
}

module_init(tovra_init);
module_exit(tovra_exit);

MODULE_DESCRIPTION("Reference QoS driver for libtovra: /dev/tovra");
MODULE_LICENSE("GPL");
