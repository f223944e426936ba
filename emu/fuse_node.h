// SPDX-License-Identifier: Apache-2.0
// Serves the emulated driver as one FUSE node whose root is a regular file;
// the kernel's restricted ioctls on it reach EmulatedDriver.
#ifndef TOVRA_EMU_FUSE_NODE_H_
#define TOVRA_EMU_FUSE_NODE_H_

#include <string>
#include <thread>

#include "delayed_replies.h"
#include "emulated_driver.h"

struct fuse_session;
struct fuse_req;

namespace tovra::emu {

class FuseNode {
 public:
  explicit FuseNode(EmulatedDriver* driver) : mDriver(driver) {}
  ~FuseNode();

  // Mounts on `path`, an existing regular file, and starts serving.
  // Returns an empty string, or what went wrong.
  std::string start(const std::string& path);
  // Stops serving; only once every file on the node is released, since the
  // kernel keeps the connection while one is open.
  void stop();

  EmulatedDriver& driver() { return *mDriver; }
  DelayedReplies& delayed() { return mDelayed; }

 private:
  EmulatedDriver* mDriver;
  DelayedReplies mDelayed;
  fuse_session* mSession = nullptr;
  std::thread mLoop;
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_FUSE_NODE_H_
