/* SPDX-License-Identifier: Apache-2.0 */
/*
 * libtovra: ask the kernel QoS driver behind /dev/tovra for a CPU boost and
 * a DDR boost for a set of the caller's threads, with defaults picked by a
 * scenario hint. The CPU boost is a floor, 0 to 100, on the share of one
 * CPU's capacity each thread gets; the DDR boost a floor on memory-bus
 * throughput, 0 to 100 of the platform's range. A boost lasts until the
 * session's next activation, its delete, or the process's end; where
 * several sessions name one thread, the largest applies. The hint itself is
 * never sent. The full meaning: docs/driver-protocol.md, "What a boost
 * means".
 *
 * Typical use from C:
 *
 *   tovraQos* qos = TovraQoS_createQoS();
 *   if (qos != NULL) {
 *     const int32_t tids[] = {300, 7, 42};
 *     TovraQoS_setScenarioHint(qos, 1);
 *     TovraQoS_setThreads(qos, tids, 3);
 *     int rc = TovraQoS_activateQoS(qos);  // 0, or a result code below
 *     ...
 *     TovraQoS_deleteQoS(qos);
 *   }
 *
 * Result codes: 0 is success. A negative result is the library's own
 * refusal (a negated errno, or QOS_ERR_PARTIAL) and means nothing was sent
 * to the driver. Where a function says so, a positive result is the errno
 * with which the driver refused a command that was sent.
 *
 * Log lines go to the Android log under the tag "tovra". Failure lines are
 * always written; the four success lines only while gLogLevel is not 0.
 * Every session construction refreshes gLogLevel from the system property
 * "debug.tovra.loglevel".
 *
 * Ownership: the handle that TovraQoS_createQoS returns is the caller's
 * until TovraQoS_deleteQoS releases it. Every other function borrows it and
 * does not test it, not even for NULL. Arrays passed in are only read during
 * the call.
 *
 * Thread-safety: calls on one session may come from several threads at
 * once, except that a delete runs alone (see TovraQoS_deleteQoS). Sessions
 * share nothing but gLogLevel.
 */
#ifndef TOVRA_TOVRA_QOS_H_
#define TOVRA_TOVRA_QOS_H_

#include <stdint.h>

#if defined(__GNUC__)
#define TOVRA_EXPORT __attribute__((visibility("default")))
#else
#define TOVRA_EXPORT
#endif

#ifdef __cplusplus
#define TOVRA_NOEXCEPT noexcept
#else
#define TOVRA_NOEXCEPT
#endif

/** Library version; independent of the soname, which changes only on an
 * ABI break. */
#define TOVRA_VERSION_MAJOR 1
#define TOVRA_VERSION_MINOR 0
#define TOVRA_VERSION_PATCH 0

/** Most thread IDs one session can hold and send. */
#define QOS_MAX_THREADS 32
/** Largest boost value; 0 asks for the scenario's default. */
#define QOS_MAX_BOOST 100
/** Largest scenario hint that TovraQoS_setScenarioHint accepts. */
#define QOS_MAX_SCENARIO_HINT 3

/** Result codes (Linux errno values, negated). */
#define QOS_SUCCESS 0
/** A batch removal did not remove every entry. */
#define QOS_ERR_PARTIAL (-1)
/** The thread ID is not in the session's set (-ENOENT). */
#define QOS_ERR_NOT_FOUND (-2)
/** The session has no device descriptor (-EBADF). */
#define QOS_ERR_BAD_FD (-9)
/** An argument, or the session's state, was refused (-EINVAL). */
#define QOS_ERR_INVALID (-22)

#ifdef __cplusplus
#include <atomic>
#include <mutex>
#include <string>

class tovraQos;

namespace tovra {
/** Storage of a session's thread set: count IDs, distinct, non-negative and
 * ascending, in ids[0] to ids[count - 1], and 0 in every entry after them.
 * Internal to the session; it is in this header only because it is part of
 * the class's layout. */
struct ThreadIdSet {
  int32_t ids[QOS_MAX_THREADS];
  uint16_t count;
  /** Not part of the set: the thread count that the session last put on the
   * system trace, so that its counter is written only when it changes. */
  std::atomic<uint16_t> tracedCount;
};
}  // namespace tovra

#else
/** The session, opaque to C callers; the handle is a pointer to it. */
typedef struct tovraQos tovraQos;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Process-wide log switch: not 0 turns the informational lines on, whatever
 * its value. 0 when the library is loaded. Every session construction stores
 * the value of the property "debug.tovra.loglevel" in it; a caller may set it
 * at any time, and that value holds until the next construction.
 *
 * Thread-safety: the library reads and writes it only as relaxed atomic
 * accesses of the whole int. A C++ caller that shares it between threads
 * should do the same (for example with __atomic_store_n).
 */
TOVRA_EXPORT extern int gLogLevel;

/**
 * Opens "/dev/tovra", constructs a session on the new descriptor (which
 * refreshes gLogLevel) and obtains a QoS id from the driver.
 *
 * @return the session handle, owned by the caller until TovraQoS_deleteQoS
 *         releases it; NULL on every failure, with nothing left behind and
 *         errno telling why (ENOENT: no driver; EACCES: no permission):
 *         - the node cannot be opened: errno is the open's; logs
 *           "open tovra device node fail, errno(%d/%s)\n";
 *         - no memory for the session: errno is ENOMEM; logs
 *           "new tovraQos fail(%s)\n", closes the descriptor;
 *         - the driver refuses the create command: errno is the command's;
 *           logs "create qos fail(%s)\n", closes the descriptor, frees the
 *           session.
 *         A failure that the system call reported without an errno reads as
 *         EIO. On success errno is as the caller left it.
 *         With gLogLevel not 0, a success logs
 *         "create qos success, qos_id=%lx\n".
 *
 * Thread-safety: may be called from any thread at any time; every session
 * has its own descriptor.
 */
TOVRA_EXPORT tovraQos* TovraQoS_createQoS(void) TOVRA_NOEXCEPT;

/**
 * Gives the session's QoS id back to the driver, closes its descriptor and
 * releases the handle.
 *
 * @return 0 when the handle was released, also when the driver refused the
 *         delete command (then "delete qos fail(%s)\n" is logged, and errno
 *         is the command's: the only way a caller can tell);
 *         QOS_ERR_INVALID (-22) for a NULL handle, nothing logged;
 *         QOS_ERR_BAD_FD (-9) for a session without a descriptor, which then
 *         stays valid. With gLogLevel not 0, an accepted delete logs
 *         "delete qos success, qos_id=%lx\n". When the driver accepted,
 *         errno is as the caller left it, whatever the close, the log or
 *         the trace did.
 *
 * Thread-safety: no other call on the same handle may run during this call,
 * and none may begin after it returned 0.
 */
TOVRA_EXPORT int TovraQoS_deleteQoS(tovraQos* qos) TOVRA_NOEXCEPT;

/**
 * Sends the session's whole state to the driver in one request record. A
 * boost value of 0 is replaced by the default of the scenario hint:
 * hint 0: CPU 0, DDR 0; hint 1: CPU 90, DDR 100; hint 2: CPU 30, DDR 50;
 * hint 3: CPU 5, DDR 0. The session itself is left unchanged.
 *
 * @return 0 when the driver accepted the request;
 *         QOS_ERR_BAD_FD (-9) when the session has no descriptor;
 *         QOS_ERR_INVALID (-22) when a CPU boost value is set and the thread
 *         set is empty (logs
 *         "Set CPU Boost without given threads is not allowed\n");
 *         a positive errno when the driver refused the request (logs
 *         "request qos fail(%s)\n"). A negative result means nothing was
 *         sent. With gLogLevel not 0, the record is logged before it is sent
 *         and an accepted request logs "request qos success, qos_id=%lx\n".
 *         errno is the refused command's after a refusal by the driver, and
 *         as the caller left it otherwise, whatever the log or the trace
 *         did.
 *
 * Thread-safety: may run concurrently with every other call on the session
 * except a delete; allocates nothing and never holds the session's lock
 * while it logs or talks to the driver.
 */
TOVRA_EXPORT int TovraQoS_activateQoS(tovraQos* qos) TOVRA_NOEXCEPT;

/**
 * Stores the scenario hint, which selects the defaults used by activation.
 *
 * @return 0 when stored (nothing logged); QOS_ERR_INVALID (-22) for a hint
 *         above 3, which is logged as "Unknown hint value: %d" and leaves the
 *         stored hint.
 *
 * Thread-safety: lock-free; may run concurrently with any call but a delete.
 */
TOVRA_EXPORT int TovraQoS_setScenarioHint(tovraQos* qos,
                                          uint16_t hint) TOVRA_NOEXCEPT;

/**
 * Stores the DDR boost value (0 = the scenario's default).
 *
 * @return 0 when stored; QOS_ERR_INVALID (-22) for a value above 100, nothing
 *         logged, the stored value unchanged.
 *
 * Thread-safety: lock-free; may run concurrently with any call but a delete.
 */
TOVRA_EXPORT int TovraQoS_setDDRBoostValue(tovraQos* qos,
                                           uint16_t value) TOVRA_NOEXCEPT;

/**
 * Stores the CPU boost value (0 = the scenario's default). A non-zero value
 * needs at least one thread ID at activation.
 *
 * @return 0 when stored; QOS_ERR_INVALID (-22) for a value above 100, nothing
 *         logged, the stored value unchanged.
 *
 * Thread-safety: lock-free; may run concurrently with any call but a delete.
 */
TOVRA_EXPORT int TovraQoS_setCPUBoostValue(tovraQos* qos,
                                           uint16_t value) TOVRA_NOEXCEPT;

/**
 * @return the stored DDR boost value, 0 included (never the default that
 *         activation would send instead). Logs nothing.
 *
 * Thread-safety: lock-free; may run concurrently with any call but a delete.
 */
TOVRA_EXPORT uint16_t TovraQoS_getDDRBoostValue(tovraQos* qos) TOVRA_NOEXCEPT;

/**
 * @return the stored CPU boost value, 0 included (never the default that
 *         activation would send instead). Logs nothing.
 *
 * Thread-safety: lock-free; may run concurrently with any call but a delete.
 */
TOVRA_EXPORT uint16_t TovraQoS_getCPUBoostValue(tovraQos* qos) TOVRA_NOEXCEPT;

/**
 * Adds one thread ID to the session's set. Any non-negative value is
 * accepted; the driver decides what it names.
 *
 * @return 0 when added or already present (nothing logged, the set
 *         otherwise unchanged);
 *         QOS_ERR_INVALID (-22) for a negative ID ("Invalid thread ID: %d")
 *         or a full set of 32 ("Threads count exceeds the limit"), the set
 *         unchanged.
 *
 * Thread-safety: takes the session's lock once; may run concurrently with
 * any call but a delete.
 */
TOVRA_EXPORT int TovraQoS_setThread(tovraQos* qos, int32_t tid) TOVRA_NOEXCEPT;

/**
 * Removes one thread ID from the session's set.
 *
 * @return 0 when removed (nothing logged); QOS_ERR_INVALID (-22) for a
 *         negative ID ("Invalid thread ID: %d"); QOS_ERR_NOT_FOUND (-2) when
 *         the ID is not in the set ("Thread %d not found"); the set is then
 *         unchanged.
 *
 * Thread-safety: takes the session's lock once; may run concurrently with
 * any call but a delete.
 */
TOVRA_EXPORT int TovraQoS_unsetThread(tovraQos* qos,
                                      int32_t tid) TOVRA_NOEXCEPT;

/**
 * Adds count thread IDs as one step. The array is only read during the call
 * and stays the caller's; it is not read at all when count is below 1 (it may
 * then be NULL).
 *
 * @return 0 when the entries were applied: a negative entry is logged as
 *         "Invalid thread ID: %d" and skipped, a present or repeated one
 *         changes nothing; QOS_ERR_INVALID (-22), nothing added, for a count
 *         below 1 ("Invalid thread count") or when fewer than count slots are
 *         free ("Threads count exceeds the limit"); every entry reserves a
 *         slot, even one that would not be added.
 *
 * Thread-safety: takes the session's lock once for the whole batch, so no
 * other call on the session sees it half applied.
 */
TOVRA_EXPORT int TovraQoS_setThreads(tovraQos* qos, const int32_t* tids,
                                     int32_t count) TOVRA_NOEXCEPT;

/**
 * Removes count thread IDs as one step; every entry is processed. The array
 * is only read during the call; it is not read when count is below 1.
 *
 * @return 0 when every entry was removed; QOS_ERR_PARTIAL (-1) when at least
 *         one was not (each such entry logs its single-ID line, then
 *         "Thread %d not found in QoS"); QOS_ERR_INVALID (-22) for a count
 *         below 1 ("Invalid thread count").
 *
 * Thread-safety: takes the session's lock once for the whole batch, so no
 * other call on the session sees it half applied.
 */
TOVRA_EXPORT int TovraQoS_unsetThreads(tovraQos* qos, const int32_t* tids,
                                       int32_t count) TOVRA_NOEXCEPT;

/**
 * @return the number of thread IDs in the session's set, 0 to 32. Logs
 *         nothing.
 *
 * Thread-safety: takes the session's lock once; may run concurrently with
 * any call but a delete.
 */
TOVRA_EXPORT int TovraQoS_getThreadCount(tovraQos* qos) TOVRA_NOEXCEPT;

#ifdef __cplusplus
}  // extern "C"

/**
 * One QoS session: a QoS id from the driver and the settings sent for it.
 * The C functions above forward to these methods; the class may also be
 * used directly with a descriptor opened on the device (O_RDWR | O_SYNC).
 *
 * Order of use: construct; createQoS() once; any of the other operations;
 * deleteQoS() once; destroy. The hint, boost and thread-set operations work
 * in every state, also after deleteQoS(). After deleteQoS() closed the
 * descriptor, do not call createQoS(), activateQoS() or deleteQoS() again.
 *
 * Thread-safety: createQoS() must not overlap activateQoS() or deleteQoS();
 * deleteQoS() and the destructor run alone; everything else may run on
 * several threads at once.
 */
class TOVRA_EXPORT tovraQos {
 public:
  /** Keeps fd (not tested; negative means no device) for the session's
   * commands: deleteQoS() closes it, and until then the caller must not.
   * A session destroyed without deleteQoS() leaves it open, and it is the
   * caller's again. Refreshes gLogLevel from "debug.tovra.loglevel" and
   * leaves errno as it was. Sends and logs nothing. */
  explicit tovraQos(int32_t fd) noexcept;
  /** Sends nothing and closes nothing: after deleteQoS() the descriptor is
   * already closed; without it, the descriptor goes back to whoever passed
   * it, and the QoS id stays at the driver. */
  ~tovraQos();

  tovraQos(const tovraQos&) = delete;
  tovraQos& operator=(const tovraQos&) = delete;

  /** Obtains a QoS id with the create command. @return 0, or the errno of
   * the failed command negated (logged as "create qos fail(%s)\n"). */
  int createQoS() noexcept;
  /** Sends the delete command and then closes the descriptor whatever the
   * outcome. @return 0; -9 without a descriptor (nothing sent or closed);
   * or the errno of the refused command, positive. */
  int deleteQoS() noexcept;

  /** See TovraQoS_activateQoS. */
  int activateQoS() noexcept;
  /** @return the thread IDs in ascending decimal, comma-separated ("7,42,300";
   * empty for an empty set), owned by the caller. Logs nothing.
   * Out of memory it throws std::bad_alloc with the session's lock released
   * and the session unchanged; the library is built with exceptions for
   * this (Android.bp turns them on). Where no handler is on the way up,
   * the process ends in std::terminate, as with any failed allocation of
   * the C++ runtime. Where frames built with -fno-exceptions lie between
   * the call and a handler compiled with exceptions, the exception passes
   * through them without running their destructors: their locks stay held
   * and their objects are not destroyed. */
  std::string getThreadsStr() const;

  /** Stores any hint and returns 0. The caller keeps it between 0 and 3; a
   * larger hint selects no defaults (a boost of 0 is then sent as 0). */
  int setScenarioHint(uint16_t hint) noexcept;
  /** See TovraQoS_setDDRBoostValue. */
  int setDDRBoostValue(uint16_t value) noexcept;
  /** See TovraQoS_setCPUBoostValue. */
  int setCPUBoostValue(uint16_t value) noexcept;
  /** See TovraQoS_getDDRBoostValue. */
  uint16_t getDDRBoostValue() const noexcept;
  /** See TovraQoS_getCPUBoostValue. */
  uint16_t getCPUBoostValue() const noexcept;

  /** See TovraQoS_setThread. */
  int setThread(int32_t tid) noexcept;
  /** See TovraQoS_unsetThread. */
  int unsetThread(int32_t tid) noexcept;
  /** See TovraQoS_setThreads. */
  int setThreads(const int32_t* tids, int32_t count) noexcept;
  /** See TovraQoS_unsetThreads. */
  int unsetThreads(const int32_t* tids, int32_t count) noexcept;
  /** See TovraQoS_getThreadCount. */
  int getThreadCount() const noexcept;

 private:
  uint64_t mQosId;
  tovra::ThreadIdSet mThreads;
  std::atomic<uint16_t> mDDRBoostValue;
  std::atomic<uint16_t> mCPUBoostValue;
  std::atomic<uint16_t> mScenarioHint;
  /* The boosts that the session last put on the system trace (src/trace/). */
  std::atomic<uint16_t> mTracedBoosts;
  const int32_t mFd;
  mutable std::mutex mMutex;
};
#endif /* __cplusplus */

#endif /* TOVRA_TOVRA_QOS_H_ */
