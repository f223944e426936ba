// SPDX-License-Identifier: Apache-2.0
// Session lifecycle: construction, destruction, and the create and delete
// commands.
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "device/qos_device.h"
#include "log/error_text.h"
#include "log/tovra_log.h"
#include "operation_errno.h"
#include "tovra/tovra_qos.h"
#include "trace/trace.h"

// What the trace remembers lives in what was padding: a caller's storage for
// a session keeps its size and alignment.
static_assert(sizeof(tovraQos) == 152 + sizeof(std::mutex) &&
              alignof(tovraQos) == 8);
#if defined(__BIONIC__) && defined(__aarch64__)
// What a caller on a device allocates: bionic's std::mutex is 40 bytes.
static_assert(sizeof(tovraQos) == 192);
#endif

tovraQos::tovraQos(int32_t fd) noexcept
    : mQosId(0),
      mThreads{},
      mDDRBoostValue(0),
      mCPUBoostValue(0),
      mScenarioHint(0),
      mTracedBoosts(0),
      mFd(fd) {
  // After the fields, so the session's own create line follows the new value.
  tovra::log::refreshLogLevel();
}

// The thread set is emptied, as the session's data asks: a session read
// after its end (a use after free) shows no thread. Nothing is closed.
tovraQos::~tovraQos() { mThreads.count = 0; }

int tovraQos::createQoS() noexcept {
  tovra::OperationErrno operationErrno;
  uint64_t qosId = 0;
  const bool tracing = tovra::trace::begin(tovra::trace::kCreateSlice);
  const int error = tovra::device::sendCreate(mFd, &qosId);
  tovra::trace::endCreate(tracing, qosId, error);
  if (error != 0) {
    TOVRA_LOG_ERROR("create qos fail(%s)\n",
                    tovra::log::ErrorText(error).c_str());
    return -operationErrno.failed(error);
  }
  mQosId = qosId;
  TOVRA_LOG_INFO("create qos success, qos_id=%" PRIx64 "\n", mQosId);
  return 0;
}

int tovraQos::deleteQoS() noexcept {
  tovra::OperationErrno operationErrno;
  if (mFd < 0) return -EBADF;
  const bool tracing = tovra::trace::begin(tovra::trace::kDeleteSlice);
  const int error = tovra::device::sendDelete(mFd, mQosId);
  tovra::trace::endDelete(tracing, mQosId, error);
  if (error != 0) {
    TOVRA_LOG_ERROR("delete qos fail(%s)\n",
                    tovra::log::ErrorText(error).c_str());
  } else {
    TOVRA_LOG_INFO("delete qos success, qos_id=%" PRIx64 "\n", mQosId);
  }
  // The descriptor goes whatever the driver said; mFd keeps its number.
  // What close did to errno is of no use to the caller.
  tovra::device::closeNode(mFd);
  return error != 0 ? operationErrno.failed(error) : 0;
}
