/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The wire protocol of /dev/tovra, as the library speaks it: three commands
 * of type 'Q' and one 144-byte request record in native byte order.
 */
#ifndef TOVRA_PROTOCOL_H
#define TOVRA_PROTOCOL_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define TOVRA_MAX_THREADS 32
#define TOVRA_MAX_BOOST 100
/* Creates beyond this many live sessions on one open file get ENOSPC. */
#define TOVRA_MAX_SESSIONS_PER_FILE 131072

struct tovra_request {
	__u64 qos_id;
	__u16 ddr_boost;
	__u16 cpu_boost;
	__u16 thread_count;
	__u8 reserved[2];
	__s32 threads[TOVRA_MAX_THREADS];
};

#define TOVRA_IOC_CREATE _IOR('Q', 0, __u64)
#define TOVRA_IOC_REQUEST _IOWR('Q', 1, struct tovra_request)
#define TOVRA_IOC_DELETE _IOW('Q', 2, __u64)

#endif /* TOVRA_PROTOCOL_H */
