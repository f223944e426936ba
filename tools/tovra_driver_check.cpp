// SPDX-License-Identifier: Apache-2.0
//
// tovra-driver-check: checks the QoS driver behind a node against the
// driver protocol (docs/driver-protocol.md), from the other side than the
// library's tests: it speaks to the driver directly, with raw ioctls.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boost_rights.h"
#include "device/qos_protocol.h"
#include "protocol_cases.h"
#include "tool_common.h"
#include "tovra/tovra_qos.h"

namespace {

using tovra::device::QOS_IOC_CREATE;
using tovra::device::QOS_IOC_DELETE;
using tovra::device::QOS_IOC_REQUEST;
using tovra::device::QosRequest;

// Runs a list of checks against a device node, prints a line for each and turns the tally into an
// exit status. main parses the options, installs the alarm handler that the timeouts depend on,
// probes the node once and then runs the entries in order. A check opens its own NodeFile, whose
// open and commands go through timed, and returns an empty string for a pass. Creates and cleanup
// deletes are also counted in gLedger, which the two closing checks read, so those must stay last.
const char kUsage[] =
    "Usage: tovra-driver-check [--node PATH] [--timeout SECONDS]\n"
    "Check the QoS driver behind PATH (default /dev/tovra) against the\n"
    "driver protocol that libtovra speaks. One line per check, written as\n"
    "the check ends: its result, whether it is required (libtovra relies on\n"
    "it) or recommended (the protocol asks it of drivers), its name and what\n"
    "was seen.\n"
    "\n"
    "  --node PATH         the node to check\n"
    "  --timeout SECONDS   how long one open or command may take (default\n"
    "                      10, 1 to 3600); one that takes longer fails its\n"
    "                      check\n"
    "  -h, --help          show this help\n"
    "  --version           show the version\n"
    "\n"
    "Every command the checker sends is checked, its own cleanup included:\n"
    "a create that fails anywhere, or a delete of one of its own live ids\n"
    "that is refused, fails the required checks that close the run.\n"
    "\n"
    "Before any check, the node is opened once: when that fails, the\n"
    "checker says why (\"cannot open PATH: Permission denied\", for one)\n"
    "and runs no check. A check that cannot run, since the driver gave it\n"
    "nothing to look at, is reported as \"not run\", never as passed.\n"
    "\n"
    "Exit status: 0 when every required check passed, 1 when one failed or\n"
    "could not run, 2 on a usage error, 3 when there is no driver to check\n"
    "(the node cannot be opened, or its open is not answered). Failed\n"
    "recommendations are reported but do not change the status. The checks\n"
    "create and delete QoS ids of their own and boost the checker's own\n"
    "thread for a moment.\n";

// Set from --node before the first NodeFile is built; each later open uses the same path.
std::string gNode = tovra::device::kNodePath;
// Exit status when the node cannot be opened at all.
constexpr int kNoDriver = 3;
// Stays within 1 to 3600 because main checks the option. A 0 would disarm the timer in timed and
// leave the calls without a limit.
unsigned gTimeoutSeconds = 10;

// Not an errno, nor anything a system call returns: the driver did not
// answer within the timeout.
constexpr int kNoAnswer = INT_MIN;

// What every check's commands met, for the closing required checks.
struct Ledger {
  // The counters hold attempts and the vectors hold one text per failure, so a closing check can
  // tell "nothing was tried" from "nothing failed".
  unsigned creates = 0;
  unsigned cleanups = 0;
  std::vector<std::string> failedCreates;
  std::vector<std::string> refusedCleanups;
};
Ledger gLedger;

volatile sig_atomic_t gTimedOut = 0;
// The handler has to exist even though it only sets a flag: SIGALRM's default action would end the
// process, and an ignored signal would not interrupt the call.
void onTimeout(int) { gTimedOut = 1; }

// Runs one open or command under the timeout: the alarm interrupts a
// driver that waits interruptibly, and the call then reads as kNoAnswer.
template <typename Call>
int timed(Call call) {
  // Cleared before the timer is armed, so that an alarm from an earlier call is not taken for this
  // one's.
  gTimedOut = 0;
  // The interval part stays zero, which makes this a single alarm and not a repeating one.
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(gTimeoutSeconds);
  setitimer(ITIMER_REAL, &timer, nullptr);
  // Lets the caller see a failure that set no errno: command then finds 0 here and reports EIO.
  errno = 0;
  const int result = call();
  // Saved before the timer is disarmed, since setitimer may change errno; it is put back below for
  // the caller to read.
  const int error = errno;
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  // Both conditions are needed: a negative result without the alarm is an ordinary refusal, whose
  // errno the caller reads.
  if (result < 0 && gTimedOut != 0) return kNoAnswer;
  errno = error;
  return result;
}

// A descriptor on the node, closed when it goes out of scope.
class NodeFile {
 public:
  // Construction does not throw on a failed open. The caller asks ok() and gets the reason from
  // openError(), which holds an errno or kNoAnswer.
  NodeFile() {
    mFd =
        timed([] { return ::open(gNode.c_str(), tovra::device::kOpenFlags); });
    if (mFd == kNoAnswer) {
      mError = kNoAnswer;
      // kNoAnswer must not stay in mFd as if it were a descriptor; -1 is the one value that means
      // closed.
      mFd = -1;
    } else if (mFd < 0) {
      mError = errno;
    }
  }
  ~NodeFile() { close(); }
  // A copy would own the same descriptor number, and the second destructor would close it again,
  // perhaps after it had been reused for another file.
  NodeFile(const NodeFile&) = delete;
  NodeFile& operator=(const NodeFile&) = delete;

  bool ok() const { return mFd >= 0; }
  int openError() const { return mError; }
  // May be called more than once: mFd becomes -1 after the first close, so the destructor then
  // does nothing.
  void close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
  }

  // Each returns 0, the errno of the refusal (EIO when none was set), or
  // kNoAnswer.
  int command(unsigned long number, void* argument) const {
    // Any ioctl result other than 0 becomes -2, so a positive return also counts as a refusal. The
    // value only has to be negative for timed and different from kNoAnswer.
    const int result =
        timed([&] { return ioctl(mFd, number, argument) == 0 ? 0 : -2; });
    if (result == kNoAnswer) return kNoAnswer;
    if (result == 0) return 0;
    // Still the errno of the ioctl, because timed restored it after stopping the timer.
    return errno != 0 ? errno : EIO;
  }
  int create(uint64_t* id) const {
    *id = 0;
    // The id is zeroed first, so a driver that accepts the command without writing an id leaves 0
    // and not the caller's old value.
    return command(QOS_IOC_CREATE, id);
  }
  int request(QosRequest* record) const {
    return command(QOS_IOC_REQUEST, record);
  }
  // The driver gets the address of this function's own copy, so anything it writes there is lost.
  // The check for written arguments therefore calls command with a word of its own.
  int remove(uint64_t id) const { return command(QOS_IOC_DELETE, &id); }

 private:
  int mFd;
  int mError = 0;
};

// The table's sound record with the checker's own thread as its one ID, so
// that the owner rule accepts it from any caller.
QosRequest soundRecord(uint64_t id) {
  QosRequest record = tovra::protocol::soundRecord(id);
  // Count and slots are changed together: slot 0 holds the calling thread, and the two after it
  // are cleared because they no longer count.
  record.thread_count = 1;
  record.threads[0] = static_cast<int32_t>(gettid());
  record.threads[1] = record.threads[2] = 0;
  return record;
}

// Turns a result of NodeFile's commands into text: 0 gives "accepted", and EPERM gives "refused:
// Operation not permitted (1)".
std::string describe(int error) {
  if (error == kNoAnswer) {
    return "no answer within " + std::to_string(gTimeoutSeconds) + " s";
  }
  return error == 0 ? std::string("accepted")
                    : std::string("refused: ") + strerror(error) + " (" +
                          std::to_string(error) + ")";
}

std::string openFailure(const NodeFile& file) {
  // kNoAnswer is not an errno, so it goes to describe and does not reach strerror.
  return "cannot open " + gNode + ": " +
         (file.openError() == kNoAnswer ? describe(kNoAnswer)
                                        : strerror(file.openError()));
}

// The delete that ends a check's use of its own live id: the driver must
// accept it, and the closing checks say so when it did not.
void cleanUp(const NodeFile& file, uint64_t id, const std::string& check) {
  ++gLedger.cleanups;
  const int error = file.remove(id);
  if (error != 0) {
    gLedger.refusedCleanups.push_back(
        check + ": delete of " + std::to_string(id) + " " + describe(error));
  }
}

std::string hex(uint64_t value) {
  // The longest text is "0x", 16 digits and the terminator, 19 bytes in all, so 24 are enough.
  char text[24];
  snprintf(text, sizeof(text), "0x%llx",
           static_cast<unsigned long long>(value));
  return text;
}

// A check's verdict: empty when it passed, kNotRun when there was nothing
// to check, else what was wrong. `seen` is filled in either way.
using Check = std::function<std::string(std::string& seen)>;
// main compares a verdict with this text by content, so a check must not use the same words for a
// real failure.
const char kNotRun[] = "not run";

struct CheckEntry {
  // Decides whether a failure or a skip changes the exit status; an entry that is false here is
  // only reported.
  bool required;
  std::string name;
  Check run;
};

// Opens a file and creates an id on it, or says why not.
std::string openWithId(NodeFile& file, uint64_t* id) {
  if (!file.ok()) return openFailure(file);
  // Counted only once the file is open, so a failed open is not listed as a failed create.
  ++gLedger.creates;
  const int error = file.create(id);
  if (error != 0) {
    gLedger.failedCreates.push_back("create " + describe(error));
    return "create " + describe(error);
  }
  return "";
}

using SessionBody =
    std::function<std::string(const NodeFile&, uint64_t, std::string&)>;

// A check that runs on a file of its own, with an id created on it.
Check onNewSession(SessionBody body) {
  // The body is moved into the returned function, which may run long after this call has ended.
  // Each run makes a new NodeFile that stays open until the body returns.
  return [body = std::move(body)](std::string& seen) -> std::string {
    NodeFile file;
    uint64_t id = 0;
    // A failed open or create ends the check here, so a body can rely on an open file and an id
    // that the driver has accepted.
    if (std::string problem = openWithId(file, &id); !problem.empty())
      return problem;
    return body(file, id, seen);
  };
}

std::vector<CheckEntry> requiredChecks() {
  return {
      {true, "open with O_RDWR|O_SYNC",
       [](std::string& seen) -> std::string {
         NodeFile file;
         if (!file.ok()) return openFailure(file);
         seen = "opened";
         return "";
       }},
      {true, "create gives an id",
       onNewSession([](const NodeFile& file, uint64_t id,
                       std::string& seen) -> std::string {
         seen = "id " + hex(id);
         // A refused delete does not fail this check, whose subject is the create; it shows up in
         // the closing check.
         cleanUp(file, id, "create gives an id");
         return "";
       })},
      {true, "a sound request is accepted",
       onNewSession([](const NodeFile& file, uint64_t id,
                       std::string& seen) -> std::string {
         QosRequest record = soundRecord(id);
         int error = file.request(&record);
         seen = "boosts 50/30, 1 thread: " + describe(error);
         // The second request is tried only after the first was accepted. error then holds the
         // later result, so the verdict below is a pass only if both were accepted.
         if (error == 0) {
           // The library sends no threads with a CPU boost of 0 either.
           QosRequest empty = soundRecord(id);
           empty.cpu_boost = 0;
           empty.thread_count = 0;
           empty.threads[0] = 0;
           error = file.request(&empty);
           seen += "; no threads: " + describe(error);
         }
         // The delete's result is not put in error, which still has to carry the requests' outcome
         // to the return.
         cleanUp(file, id, "a sound request is accepted");
         return error == 0 ? "" : "refused";
       })},
      {true, "delete is accepted",
       onNewSession([](const NodeFile& file, uint64_t id,
                       std::string& seen) -> std::string {
         // Calls remove directly because the delete is what is being checked: a refusal fails this
         // check and is not counted in gLedger as well.
         const int error = file.remove(id);
         seen = describe(error);
         return error == 0 ? "" : "refused";
       })},
      {true, "ids belong to their open file",
       [](std::string& seen) -> std::string {
         // Both files are open at the same time, so the refusals expected on the second one come
         // from ownership and not from the first having been closed.
         NodeFile owner, other;
         uint64_t id = 0;
         if (std::string problem = openWithId(owner, &id); !problem.empty())
           return problem;
         if (!other.ok()) return "second open: " + openFailure(other);
         QosRequest record = soundRecord(id);
         // The foreign commands come first and the owner's after them. That order also shows that
         // the foreign delete did not remove the id while reporting an error.
         const int foreignRequest = other.request(&record);
         const int foreignDelete = other.remove(id);
         // Built anew, so that whatever the driver may have written into the first record does not
         // affect the owner's request.
         record = soundRecord(id);
         const int ownRequest = owner.request(&record);
         const int ownDelete = owner.remove(id);
         seen = "on another file: request " + describe(foreignRequest) +
                ", delete " + describe(foreignDelete) +
                "; on its own: request " + describe(ownRequest) + ", delete " +
                describe(ownDelete);
         // Tested before the owner's results: if the foreign delete had worked, the owner's
         // failures would only be its consequence, and this verdict names the cause.
         if (foreignRequest == 0 || foreignDelete == 0)
           return "another file could use the id";
         if (ownRequest != 0 || ownDelete != 0)
           return "the owner could no longer use the id";
         return "";
       }},
      {true, "nothing is read back",
       // libtovra never reads a request record or a delete word after the
       // command: a driver that answers through them is not heard.
       onNewSession([](const NodeFile& file, uint64_t id,
                       std::string& seen) -> std::string {
         QosRequest record = soundRecord(id);
         // A copy taken before the command is the reference for the byte comparison below.
         const QosRequest sent = record;
         const int requestError = file.request(&record);
         uint64_t word = id;
         const int deleteError = file.command(QOS_IOC_DELETE, &word);
         const bool recordKept = std::memcmp(&record, &sent, sizeof(sent)) == 0;
         seen = std::string("request ") + describe(requestError) + ", record " +
                (recordKept ? "unchanged" : "written to") + "; delete " +
                describe(deleteError) + ", word " +
                (word == id ? "unchanged" : "written to");
         // Refusals are reported first, since an unchanged argument says little about a command
         // that was not carried out.
         if (requestError != 0 || deleteError != 0)
           return "a command was refused";
         if (!recordKept || word != id)
           return "the driver answered in the argument";
         return "";
       })},
  };
}

std::vector<CheckEntry> recommendedChecks() {
  std::vector<CheckEntry> checks = {

      {false, "ids die with their file",
       [](std::string& seen) -> std::string {
         uint64_t id = 0;
         {
           NodeFile closed;
           if (std::string problem = openWithId(closed, &id); !problem.empty())
             return problem;
         }  // closed without a delete, as by a process that died
         NodeFile file;
         if (!file.ok()) return "reopen: " + openFailure(file);
         QosRequest record = soundRecord(id);
         const int requestError = file.request(&record);
         const int deleteError = file.remove(id);
         seen = "the closed file's id on a new file: request " +
                describe(requestError) + ", delete " + describe(deleteError);
         return requestError != 0 && deleteError != 0 ? "" : "the id lived on";
       }},
      {false, "unknown commands give ENOTTY",
       [](std::string& seen) -> std::string {
         NodeFile file;
         if (!file.ok()) return openFailure(file);
         uint64_t word = 0;
         const unsigned long unknown[] = {_IOW('Q', 3, uint64_t),
                                          _IOR('Q', 0, uint32_t), _IO('Z', 1)};
         std::string problem;
         for (const unsigned long number : unknown) {
           const int error = file.command(number, &word);
           seen +=
               (seen.empty() ? "" : ", ") + hex(number) + " " + describe(error);
           if (error != ENOTTY) problem = "not ENOTTY";
         }
         return problem;
       }},
  };
  for (const auto& recordCase : tovra::protocol::kRecordCases) {
    if (recordCase.sound) continue;
    const std::string defect = recordCase.what;
    checks.push_back(
        {false, "malformed record is refused: " + defect,
         onNewSession([&recordCase, defect](const NodeFile& file, uint64_t id,
                                            std::string& seen) -> std::string {
           QosRequest record = tovra::protocol::caseRecord(recordCase, id);
           const int error = file.request(&record);
           cleanUp(file, id, "malformed record: " + defect);
           seen = describe(error);
           // The protocol's answer to a record that breaks a rule.
           if (error == 0) return "accepted";
           return error == EINVAL ? "" : "refused, but not with EINVAL";
         })});
  }
  checks.push_back(
      {false, "another process's thread needs CAP_SYS_NICE",
       // The owner rule: only a caller without the capability can see it.
       onNewSession([](const NodeFile& file, uint64_t id,
                       std::string& seen) -> std::string {
         if (tool_may_boost_others("/proc/self")) {
           cleanUp(file, id, "owner rule");
           seen =
               "this checker holds CAP_SYS_NICE; run it as another "
               "user to check the rule";
           return kNotRun;
         }
         // Process 1 of the checker's PID namespace is never the checker.
         QosRequest record = soundRecord(id);
         record.thread_count = 1;
         record.threads[0] = 1;
         const int error = file.request(&record);
         cleanUp(file, id, "owner rule");
         seen = "a request naming thread 1: " + describe(error);
         return error == EPERM ? "" : "not refused with EPERM";
       })});
  return checks;
}

}  // namespace

int main(int argc, char** argv) {
  tool_init("tovra-driver-check", kUsage);
  enum { kNode = 256, kTimeout, kVersion };
  static const char kShortOptions[] = ":h";
  const option options[] = {{"node", required_argument, nullptr, kNode},
                            {"timeout", required_argument, nullptr, kTimeout},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, kVersion},
                            {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int choice;
  while ((choice = getopt_long(argc, argv, kShortOptions, options, nullptr)) !=
         -1) {
    switch (choice) {
      case kNode:
        if (*optarg == '\0') tool_usage_error("--node wants a path, not ''");
        gNode = optarg;
        break;
      case kTimeout: {
        long long seconds = 0;
        if (!tool_parse_integer(optarg, false, 1, 3600, &seconds)) {
          tool_usage_error(
              "--timeout: '%s' is not a number of seconds from 1 "
              "to 3600",
              optarg);
        }
        gTimeoutSeconds = static_cast<unsigned>(seconds);
        break;
      }
      case 'h':
        return tool_print_help();
      case kVersion:
        return tool_print_version();
      default:
        tool_option_error(choice, argv, kShortOptions, options);
    }
  }
  if (optind < argc) tool_usage_error("unexpected argument '%s'", argv[optind]);

  // The timeout interrupts the call in progress: no SA_RESTART.
  struct sigaction alarmAction = {};
  alarmAction.sa_handler = onTimeout;
  sigaction(SIGALRM, &alarmAction, nullptr);

  // No driver, no checks: every one of them would only fail to open.
  {
    NodeFile probe;
    if (!probe.ok()) {
      printf("%s\n", openFailure(probe).c_str());
      printf("%s: no driver to check; no check ran\n", gNode.c_str());
      return tool_finish(kNoDriver);
    }
    // A node that knows no create (/dev/null, another driver's node) would
    // fail every check alike: one line says so instead. An id this create
    // gets ends with the probe's file.
    uint64_t id = 0;
    if (probe.create(&id) == ENOTTY) {
      printf(
          "FAIL  required     create gives an id: ENOTTY: %s does not know "
          "the protocol's create command (0x%lx); is a tovra driver behind "
          "it?\n",
          gNode.c_str(), static_cast<unsigned long>(QOS_IOC_CREATE));
      printf("%s: not a tovra driver; no other check ran\n", gNode.c_str());
      return tool_finish(TOOL_FAILURE);
    }
  }

  std::vector<CheckEntry> checks = requiredChecks();
  for (CheckEntry& entry : recommendedChecks())
    checks.push_back(std::move(entry));
  // After all the others: what every one of their commands met.
  checks.push_back(
      {true, "every create gives an id", [](std::string& seen) -> std::string {
         if (gLedger.creates == 0) {
           seen = "no check got as far as a create";
           return kNotRun;
         }
         seen = std::to_string(gLedger.failedCreates.size()) + " of " +
                std::to_string(gLedger.creates) + " failed";
         for (const std::string& failure : gLedger.failedCreates)
           seen += "; " + failure;
         return gLedger.failedCreates.empty() ? "" : "a create failed";
       }});
  checks.push_back({true, "deletes of the checker's own ids are accepted",
                    [](std::string& seen) -> std::string {
                      if (gLedger.cleanups == 0) {
                        seen = "no check got as far as a delete of its id";
                        return kNotRun;
                      }
                      seen = std::to_string(gLedger.refusedCleanups.size()) +
                             " of " + std::to_string(gLedger.cleanups) +
                             " refused";
                      for (const std::string& refusal : gLedger.refusedCleanups)
                        seen += "; " + refusal;
                      return gLedger.refusedCleanups.empty()
                                 ? ""
                                 : "a delete of a live id was refused";
                    }});
  int failedRequired = 0, failedRecommended = 0, notRun = 0, notRunRequired = 0;
  for (const CheckEntry& entry : checks) {
    std::string seen;
    const std::string problem = entry.run(seen);
    const bool skipped = problem == kNotRun;
    if (skipped) {
      ++notRun;
      if (entry.required) ++notRunRequired;
    } else if (!problem.empty()) {
      ++(entry.required ? failedRequired : failedRecommended);
    }
    printf("%-4s  %-11s  %s: %s%s%s\n",
           skipped           ? "SKIP"
           : problem.empty() ? "pass"
                             : "FAIL",
           entry.required ? "required" : "recommended", entry.name.c_str(),
           problem.empty() ? "" : problem.c_str(),
           problem.empty() || seen.empty() ? "" : "; ", seen.c_str());
    // Each line as its check ends: a checker killed meanwhile keeps them.
    fflush(stdout);
  }
  printf("%s: %d of %zu checks failed (%d required, %d recommended)",
         gNode.c_str(), failedRequired + failedRecommended, checks.size(),
         failedRequired, failedRecommended);
  if (notRun != 0) printf(", %d not run", notRun);
  printf("\n");
  return tool_finish(failedRequired == 0 && notRunRequired == 0 ? TOOL_OK
                                                                : TOOL_FAILURE);
}
