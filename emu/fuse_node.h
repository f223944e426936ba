// SPDX-License-Identifier: Apache-2.0
// Serves the emulated driver as one FUSE node whose root is a regular file;
// the kernel's restricted ioctls on it reach EmulatedDriver.
#ifndef TOVRA_EMU_FUSE_NODE_H_
#define TOVRA_EMU_FUSE_NODE_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>

#include "delayed_replies.h"
#include "emulated_driver.h"

struct fuse_session;
struct fuse_req;

namespace tovra::emu {

// Who may open the node, as a device tree's ueventd line says it: the owner
// is the emulator's user, the group its own unless one is given.
struct NodeAccess {
  mode_t mode = 0660;
  std::optional<gid_t> group;
};

class FuseNode {
 public:
  FuseNode(EmulatedDriver* driver, NodeAccess access)
      : mDriver(driver), mAccess(access) {}
  ~FuseNode();

  // Mounts on `path`, an existing regular file, and starts serving.
  // Returns an empty string, or what went wrong.
  std::string start(const std::string& path);
  // Stops serving; only once every file on the node is released, since the
  // kernel keeps the connection while one is open.
  void stop();

  EmulatedDriver& driver() { return *mDriver; }
  const NodeAccess& nodeAccess() const { return mAccess; }
  DelayedReplies& delayed() { return mDelayed; }

 private:
  EmulatedDriver* mDriver;
  NodeAccess mAccess;
  DelayedReplies mDelayed;
  fuse_session* mSession = nullptr;
  std::thread mLoop;
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_FUSE_NODE_H_
