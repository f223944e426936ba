// SPDX-License-Identifier: Apache-2.0
// The wire protocol of the QoS driver behind /dev/tovra: the node, its open
// flags, the three commands and the request record. Shared by the library
// and the host emulator so that both sides agree by construction.
#ifndef TOVRA_SRC_DEVICE_QOS_PROTOCOL_H_
#define TOVRA_SRC_DEVICE_QOS_PROTOCOL_H_

#include <fcntl.h>
#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tovra/tovra_qos.h"

namespace tovra::device {

inline constexpr char kNodePath[] = "/dev/tovra";
// No O_CLOEXEC and no O_NONBLOCK: the driver is opened exactly this way.
inline constexpr int kOpenFlags = O_RDWR | O_SYNC;
#if defined(__aarch64__) || defined(__x86_64__)
static_assert(kOpenFlags == 0x101002);
#endif

// Argument of the request command. Native byte order, no gaps; the sender
// clears every byte before it sets any field.
struct QosRequest {
  uint64_t qos_id;
  uint16_t ddr_boost;
  uint16_t cpu_boost;
  uint16_t thread_count;
  uint8_t reserved[2];
  int32_t threads[QOS_MAX_THREADS];
};

static_assert(std::is_standard_layout_v<QosRequest>);
static_assert(std::is_trivially_copyable_v<QosRequest>);
static_assert(sizeof(QosRequest) == 144);
static_assert(offsetof(QosRequest, qos_id) == 0);
static_assert(offsetof(QosRequest, ddr_boost) == 8);
static_assert(offsetof(QosRequest, cpu_boost) == 10);
static_assert(offsetof(QosRequest, thread_count) == 12);
static_assert(offsetof(QosRequest, reserved) == 14);
static_assert(offsetof(QosRequest, threads) == 16);

// A driver refuses a create beyond this many live sessions on one open
// file with ENOSPC. The library holds one per file.
inline constexpr long kMaxSessionsPerFile = 131072;

inline constexpr char kIoctlType = 'Q';
inline constexpr unsigned int QOS_IOC_CREATE = _IOR(kIoctlType, 0, uint64_t);
inline constexpr unsigned int QOS_IOC_REQUEST =
    _IOWR(kIoctlType, 1, QosRequest);
inline constexpr unsigned int QOS_IOC_DELETE = _IOW(kIoctlType, 2, uint64_t);

static_assert(QOS_IOC_CREATE == 0x80085100u);
static_assert(QOS_IOC_REQUEST == 0xC0905101u);
static_assert(QOS_IOC_DELETE == 0x40085102u);

}  // namespace tovra::device

#endif  // TOVRA_SRC_DEVICE_QOS_PROTOCOL_H_
