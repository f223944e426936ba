// SPDX-License-Identifier: Apache-2.0
// The thirteen C entry points. Each forwards to one method of the session;
// only making, releasing and the hint check add anything of their own.
#include <cerrno>
#include <cstring>
#include <new>

#include "device/qos_device.h"
#include "log/error_text.h"
#include "log/tovra_log.h"
#include "operation_errno.h"
#include "tovra/tovra_qos.h"

extern "C" tovraQos* TovraQoS_createQoS(void) noexcept {
  // errno tells a C caller why no session came back.
  tovra::OperationErrno operationErrno;
  const int fd = tovra::device::openNode();
  if (fd < 0) {
    const int error = -fd;
    TOVRA_LOG_ERROR("open tovra device node fail, errno(%d/%s)\n", error,
                    tovra::log::ErrorText(error).c_str());
    operationErrno.failed(error);
    return nullptr;
  }
  // nothrow, so that the same code builds with and without exceptions; the
  // line still carries the standard failure's own text.
  tovraQos* const qos = new (std::nothrow) tovraQos(fd);
  if (qos == nullptr) {
    TOVRA_LOG_ERROR("new tovraQos fail(%s)\n", std::bad_alloc().what());
    tovra::device::closeNode(fd);
    operationErrno.failed(ENOMEM);
    return nullptr;
  }
  if (const int result = qos->createQoS(); result < 0) {
    tovra::device::closeNode(fd);
    delete qos;
    operationErrno.failed(-result);
    return nullptr;
  }
  return qos;
}

extern "C" int TovraQoS_deleteQoS(tovraQos* qos) noexcept {
  // Freeing the session comes after the method's own guard.
  tovra::OperationErrno operationErrno;
  if (qos == nullptr) return -EINVAL;
  const int result = qos->deleteQoS();
  if (result < 0) return result;
  // A refused delete (positive errno) still closed the descriptor, and the
  // caller is told only by errno.
  delete qos;
  if (result > 0) operationErrno.failed(result);
  return 0;
}

extern "C" int TovraQoS_activateQoS(tovraQos* qos) noexcept {
  return qos->activateQoS();
}

extern "C" int TovraQoS_setScenarioHint(tovraQos* qos, uint16_t hint) noexcept {
  // Only the C entry point checks the hint; the method stores any value.
  if (hint > QOS_MAX_SCENARIO_HINT) {
    TOVRA_LOG_ERROR("Unknown hint value: %d", hint);
    return -EINVAL;
  }
  return qos->setScenarioHint(hint);
}

extern "C" int TovraQoS_setDDRBoostValue(tovraQos* qos,
                                         uint16_t value) noexcept {
  return qos->setDDRBoostValue(value);
}

extern "C" int TovraQoS_setCPUBoostValue(tovraQos* qos,
                                         uint16_t value) noexcept {
  return qos->setCPUBoostValue(value);
}

extern "C" uint16_t TovraQoS_getDDRBoostValue(tovraQos* qos) noexcept {
  return qos->getDDRBoostValue();
}

extern "C" uint16_t TovraQoS_getCPUBoostValue(tovraQos* qos) noexcept {
  return qos->getCPUBoostValue();
}

extern "C" int TovraQoS_setThread(tovraQos* qos, int32_t tid) noexcept {
  return qos->setThread(tid);
}

extern "C" int TovraQoS_unsetThread(tovraQos* qos, int32_t tid) noexcept {
  return qos->unsetThread(tid);
}

extern "C" int TovraQoS_setThreads(tovraQos* qos, const int32_t* tids,
                                   int32_t count) noexcept {
  return qos->setThreads(tids, count);
}

extern "C" int TovraQoS_unsetThreads(tovraQos* qos, const int32_t* tids,
                                     int32_t count) noexcept {
  return qos->unsetThreads(tids, count);
}

extern "C" int TovraQoS_getThreadCount(tovraQos* qos) noexcept {
  return qos->getThreadCount();
}
