#define FUSE_USE_VERSION 35
#include "fuse_node.h"

#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovra::emu {
namespace {

EmulatedDriver& driverOf(fuse_req_t req) {
  return *static_cast<EmulatedDriver*>(fuse_req_userdata(req));
}

void nodeGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat attributes = {};
  attributes.st_ino = FUSE_ROOT_ID;
  attributes.st_mode = S_IFREG | 0666;
  attributes.st_nlink = 1;
  attributes.st_uid = getuid();
  attributes.st_gid = getgid();
  fuse_reply_attr(req, &attributes, 0);
}

void nodeOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  uint64_t file = 0;
  const int error = driverOf(req).open(fi->flags, &file);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = file;
  fi->direct_io = 1;
  fi->nonseekable = 1;
  fuse_reply_open(req, fi);
}

void nodeRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  driverOf(req).release(fi->fh);
  fuse_reply_err(req, 0);
}

void nodeIoctl(fuse_req_t req, fuse_ino_t, unsigned int command, void*,
               fuse_file_info* fi, unsigned flags, const void* in,
               size_t inSize, size_t outSize) {
  EmulatedDriver& driver = driverOf(req);
  if ((flags & FUSE_IOCTL_COMPAT) != 0) {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  switch (command) {
    case device::QOS_IOC_CREATE: {
      uint64_t qosId = 0;
      const int error =
          outSize == sizeof(qosId) ? driver.create(fi->fh, &qosId) : EINVAL;
      if (error != 0) {
        fuse_reply_err(req, error);
      } else {
        fuse_reply_ioctl(req, 0, &qosId, sizeof(qosId));
      }
      return;
    }
    case device::QOS_IOC_REQUEST: {
      device::QosRequest record;
      if (inSize != sizeof(record)) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      std::memcpy(&record, in, sizeof(record));
      const int error = driver.request(fi->fh, record);
      if (error != 0) {
        fuse_reply_err(req, error);
      } else {
        fuse_reply_ioctl(req, 0, &record,
                         outSize < sizeof(record) ? outSize : sizeof(record));
      }
      return;
    }
    case device::QOS_IOC_DELETE: {
      uint64_t qosId = 0;
      if (inSize != sizeof(qosId)) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      std::memcpy(&qosId, in, sizeof(qosId));
      const int error = driver.remove(fi->fh, qosId);
      if (error != 0) {
        fuse_reply_err(req, error);
      } else {
        fuse_reply_ioctl(req, 0, nullptr, 0);
      }
      return;
    }
    default:
      fuse_reply_err(req, driver.unknownCommand(fi->fh, command));
  }
}

const fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops = {};
  ops.getattr = nodeGetattr;
  ops.open = nodeOpen;
  ops.release = nodeRelease;
  ops.ioctl = nodeIoctl;
  return ops;
}();

}  // namespace

FuseNode::~FuseNode() { stop(); }

std::string FuseNode::start(const std::string& path) {
  // Checked first so that the message names what is missing.
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::string("cannot use /dev/fuse: ") + strerror(errno) +
           " (FUSE needs read-write access to /dev/fuse for this user; run "
           "as root, or grant access to /dev/fuse)";
  }
  char program[] = "tovra-emu";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  mSession =
      fuse_session_new(&args, &kOperations, sizeof(kOperations), mDriver);
  fuse_opt_free_args(&args);
  if (mSession == nullptr) return "cannot create the FUSE session";
  if (fuse_session_mount(mSession, path.c_str()) != 0) {
    fuse_session_destroy(mSession);
    mSession = nullptr;
    return "cannot mount FUSE on " + path +
           " (needs /dev/fuse and the right to mount)";
  }
  mLoop = std::thread([session = mSession] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
  });
  return "";
}

void FuseNode::stop() {
  if (mSession == nullptr) return;
  fuse_session_exit(mSession);
  fuse_session_unmount(mSession);  // wakes the loop's readers
  if (mLoop.joinable()) mLoop.join();
  fuse_session_destroy(mSession);
  mSession = nullptr;
}

}  // namespace tovra::emu
