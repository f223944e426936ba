// SPDX-License-Identifier: Apache-2.0
// The API level the calls below are written for: fuse_session_loop_mt with
// a fuse_loop_config made by fuse_loop_cfg_create came with 3.12.
#define FUSE_USE_VERSION 312
#include "fuse_node.h"

#include <fuse3/fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tovra::emu {

namespace {

FuseNode& nodeOf(fuse_req_t req) {
  return *static_cast<FuseNode*>(fuse_req_userdata(req));
}

EmulatedDriver& driverOf(fuse_req_t req) { return nodeOf(req).driver(); }

// Answers at once, or after the operation's --delay without holding up a
// worker; a delayed command whose caller is interrupted is answered with
// EINTR and never carried out.
void answer(fuse_req_t req, Operation operation, uint64_t file,
            DelayedReplies::Reply reply) {
  EmulatedDriver& driver = driverOf(req);
  const auto delay = driver.delayOf(operation);
  if (delay.count() == 0) {
    reply(req);
    return;
  }
  nodeOf(req).delayed().schedule(
      req, delay, std::move(reply),
      [&driver, operation, file](fuse_req_t interrupted) {
        driver.interrupted(operation, file);
        fuse_reply_err(interrupted, EINTR);
      });
}

void nodeGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const NodeAccess& access = nodeOf(req).nodeAccess();
  struct stat attributes = {};
  attributes.st_ino = FUSE_ROOT_ID;
  attributes.st_mode = S_IFREG | access.mode;
  attributes.st_nlink = 1;
  attributes.st_uid = getuid();
  attributes.st_gid = access.group.value_or(getgid());
  fuse_reply_attr(req, &attributes, 0);
}

void nodeOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  answer(req, Operation::kOpen, 0, [info = *fi](fuse_req_t later) mutable {
    uint64_t file = 0;
    const int error = driverOf(later).open(info.flags, &file);
    if (error != 0) {
      fuse_reply_err(later, error);
      return;
    }
    info.fh = file;
    info.direct_io = 1;
    info.nonseekable = 1;
    fuse_reply_open(later, &info);
  });
}

void nodeRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  driverOf(req).release(fi->fh);
  fuse_reply_err(req, 0);
}

// A 32-bit caller (FUSE_IOCTL_COMPAT in the flags) is served alike: the
// commands and the record have the same size and layout on both ABIs.
// Whether the caller's word at `address` takes the id. The kernel copies the
// reply out only after the emulator has answered, and a word it cannot write
// (a read-only page) fails the create there, with the id alive here. The
// module finds that out before it lets the id live; so does the emulator,
// by writing the word's 0 itself. Where it may not look (no ptrace right,
// or a caller outside its PID namespace), it answers as before.
bool callerWordWritable(fuse_req_t req, void* address) {
  const pid_t caller = fuse_req_ctx(req)->pid;
  if (caller <= 0) return true;
  uint64_t zero = 0;
  const iovec local{&zero, sizeof(zero)};
  const iovec remote{address, sizeof(zero)};
  if (process_vm_writev(caller, &local, 1, &remote, 1, 0) ==
      static_cast<ssize_t>(sizeof(zero))) {
    return true;
  }
  return errno != EFAULT;
}

void nodeIoctl(fuse_req_t req, fuse_ino_t, unsigned int command, void* arg,
               fuse_file_info* fi, unsigned /*flags*/, const void* in,
               size_t inSize, size_t outSize) {
  EmulatedDriver& driver = driverOf(req);
  const uint64_t file = fi->fh;
  switch (command) {
    case device::QOS_IOC_CREATE:
      if (outSize != sizeof(uint64_t)) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      answer(req, Operation::kCreate, file, [file, arg](fuse_req_t later) {
        uint64_t qosId = 0;
        const int error = driverOf(later).create(
            file, &qosId, callerWordWritable(later, arg));
        if (error != 0) {
          fuse_reply_err(later, error);
        } else {
          fuse_reply_ioctl(later, 0, &qosId, sizeof(qosId));
        }
      });
      return;
    case device::QOS_IOC_REQUEST: {
      device::QosRequest record;
      if (inSize != sizeof(record)) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      std::memcpy(&record, in, sizeof(record));
      const pid_t caller = fuse_req_ctx(req)->pid;
      // Nothing is written back through the record, as with the module.
      answer(req, Operation::kRequest, file,
             [file, record, caller](fuse_req_t later) {
               const int error = driverOf(later).request(file, record, caller);
               if (error != 0) {
                 fuse_reply_err(later, error);
               } else {
                 fuse_reply_ioctl(later, 0, nullptr, 0);
               }
             });
      return;
    }
    case device::QOS_IOC_DELETE: {
      uint64_t qosId = 0;
      if (inSize != sizeof(qosId)) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      std::memcpy(&qosId, in, sizeof(qosId));
      answer(req, Operation::kDelete, file, [file, qosId](fuse_req_t later) {
        const int error = driverOf(later).remove(file, qosId);
        if (error != 0) {
          fuse_reply_err(later, error);
        } else {
          fuse_reply_ioctl(later, 0, nullptr, 0);
        }
      });
      return;
    }
    default:
      fuse_reply_err(req, driver.unknownCommand(file, command));
  }
}

// A character device without read or write answers EINVAL, as the kernel
// does for a driver that has neither; unanswered, FUSE would say ENOSYS.
void nodeRead(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) {
  fuse_reply_err(req, EINVAL);
}

void nodeWrite(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t,
               fuse_file_info*) {
  fuse_reply_err(req, EINVAL);
}

const fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops = {};
  ops.getattr = nodeGetattr;
  ops.open = nodeOpen;
  ops.release = nodeRelease;
  ops.ioctl = nodeIoctl;
  ops.read = nodeRead;
  ops.write = nodeWrite;
  return ops;
}();

// Asks the kernel for the node's attributes from a child process that holds
// no descriptor of the connection. Were this process to wait on its own
// mount, a signal that ends it while the request is in flight would leave
// that wait with nobody to answer it and nothing to abort it: the kernel
// waits uninterruptibly for a request the server has read, and keeps the
// connection while this very process holds /dev/fuse. The child, instead,
// is freed by the kernel's abort when this process ends, whenever it ends.
// Returns 0 or an errno.
int readAttributesFromAChild(const std::string& path, int connectionFd) {
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    // Only async-signal-safe calls: other threads run in the parent.
    close(connectionFd);
    struct stat attributes = {};
    _exit(stat(path.c_str(), &attributes) == 0 ? 0 : errno);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (!WIFEXITED(status)) return ECHILD;
  return WEXITSTATUS(status);
}

// While it lives, this thread blocks the signals sent to the emulator, and
// so does, for good, every thread it starts meanwhile: only the main thread
// takes them, as libfuse leaves them to it by blocking them in its workers.
// A node thread that took one could lose it under ThreadSanitizer, whose
// runtime (GCC 12's, clang 14's) drops a signal that comes to a thread in
// the thread's first blocking call, where it sets up its signal state; on
// a loaded machine that call may come well after the node has started.
class NewThreadsLeaveSignals {
 public:
  NewThreadsLeaveSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, &mMask);
  }
  ~NewThreadsLeaveSignals() { pthread_sigmask(SIG_SETMASK, &mMask, nullptr); }
  NewThreadsLeaveSignals(const NewThreadsLeaveSignals&) = delete;
  NewThreadsLeaveSignals& operator=(const NewThreadsLeaveSignals&) = delete;

 private:
  sigset_t mMask;
};

}  // namespace

FuseNode::~FuseNode() { stop(); }

std::string FuseNode::start(const std::string& path) {
  // Checked first so that the message names what is missing.
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::string("cannot use /dev/fuse: ") + strerror(errno) +
           " (FUSE needs read-write access to /dev/fuse for this user; run "
           "as root, or grant access to /dev/fuse)";
  }
  // As root, other users may open the node, and the kernel checks each
  // open against its owner, group and mode, as for a device node. An
  // unprivileged emulator serves its own user only.
  char program[] = "tovra-emu";
  char option[] = "-o";
  char asADevice[] = "allow_other,default_permissions";
  char* rootArgv[] = {program, option, asADevice, nullptr};
  char* userArgv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, userArgv);
  if (geteuid() == 0) args = FUSE_ARGS_INIT(3, rootArgv);
  mSession = fuse_session_new(&args, &kOperations, sizeof(kOperations), this);
  fuse_opt_free_args(&args);
  if (mSession == nullptr) return "cannot create the FUSE session";
  if (fuse_session_mount(mSession, path.c_str()) != 0) {
    fuse_session_destroy(mSession);
    mSession = nullptr;
    return "cannot mount FUSE on " + path +
           " (needs /dev/fuse and the right to mount)";
  }
  // Under a small RLIMIT_NPROC a thread may not be had: one clear line.
  try {
    const NewThreadsLeaveSignals toTheMainThread;
    mDelayed.start();
    mLoop = std::thread([session = mSession] {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(config, 0);
      fuse_session_loop_mt(session, config);
      fuse_loop_cfg_destroy(config);
    });
  } catch (const std::system_error& error) {
    mDelayed.stop();
    fuse_session_unmount(mSession);
    fuse_session_destroy(mSession);
    mSession = nullptr;
    return std::string("cannot start the node's threads: ") +
           strerror(error.code().value());
  }
  // The kernel gives the root inode uid and gid 0 until its first getattr;
  // in a user namespace that maps only the user, 0 is unmapped and the
  // first open for writing would get EACCES. A stat asks for the real
  // attributes before any client opens the node.
  if (const int error =
          readAttributesFromAChild(path, fuse_session_fd(mSession));
      error != 0) {
    stop();
    return "cannot read the attributes of the node at " + path + ": " +
           strerror(error);
  }
  return "";
}

void FuseNode::stop() {
  if (mSession == nullptr) return;
  mDelayed.stop();  // answers what is still held back
  fuse_session_exit(mSession);
  fuse_session_unmount(mSession);  // wakes the loop's readers
  if (mLoop.joinable()) mLoop.join();
  fuse_session_destroy(mSession);
  mSession = nullptr;
}

}  // namespace tovra::emu
