// Serves the emulated driver as one FUSE node whose root is a regular file;
// the kernel's restricted ioctls on it reach EmulatedDriver.
#ifndef TOVRA_EMU_FUSE_NODE_H_
#define TOVRA_EMU_FUSE_NODE_H_

#include <string>
#include <thread>

#include "emulated_driver.h"

struct fuse_session;

namespace tovra::emu {

class FuseNode {
 public:
  explicit FuseNode(EmulatedDriver* driver) : mDriver(driver) {}
  ~FuseNode();

  // Mounts on `path`, an existing regular file, and starts serving.
  // Returns an empty string, or what went wrong.
  std::string start(const std::string& path);
  void stop();

 private:
  EmulatedDriver* mDriver;
  fuse_session* mSession = nullptr;
  std::thread mLoop;
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_FUSE_NODE_H_
