// SPDX-License-Identifier: Apache-2.0
#include "thread_owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "boost_rights.h"

namespace tovra::emu {
namespace {

// The fields of a /proc/<tid>/status that the rule needs.
struct Status {
  bool found = false;
  std::string nstgid;  // last entry: the tgid in the task's own namespace
  std::string tgid;    // in the namespace of the /proc it was read from
};

// A /proc file whole, or "" when it cannot be read. Not a stream: a thread
// that exits between the open and the read makes read fail with ESRCH,
// which a std::ifstream turns into an exception.
std::string readProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  ssize_t length;
  while ((length = read(fd, buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<size_t>(length));
  }
  close(fd);
  return length < 0 ? "" : text;
}

Status readStatus(const std::string& path) {
  Status status;
  std::istringstream file(readProcFile(path));
  std::string line;
  while (std::getline(file, line)) {
    status.found = true;
    std::istringstream fields(line);
    std::string key, value;
    fields >> key;
    if (key == "NStgid:") {
      while (fields >> value) status.nstgid = value;
    } else if (key == "Tgid:") {
      fields >> status.tgid;
    }
  }
  return status;
}

// PF_KTHREAD in the flags of /proc/<tid>/stat, the ninth field.
bool isKernelThread(const std::string& taskDir) {
  constexpr unsigned long kPfKthread = 0x00200000;
  const std::string text = readProcFile(taskDir + "/stat");
  const size_t name = text.rfind(')');
  if (name == std::string::npos) return false;
  std::istringstream fields(text.substr(name + 1));
  std::string field;
  for (int i = 3; i < 9 && fields >> field; ++i) {
  }
  unsigned long flags = 0;
  return (fields >> flags) && (flags & kPfKthread) != 0;
}

}  // namespace

ThreadOwners threadOwners(pid_t callerTid, const int32_t* ids, unsigned count,
                          const std::string& proc) {
  ThreadOwners owners;
  if (callerTid <= 0) return owners;
  const std::string callerDir = proc + "/" + std::to_string(callerTid);
  const Status caller = readStatus(callerDir + "/status");
  struct stat pidNamespace {};
  if (!caller.found || caller.nstgid.empty() ||
      stat((callerDir + "/ns/pid").c_str(), &pidNamespace) != 0) {
    return owners;
  }
  owners.known = true;
  owners.capable = tool_may_boost_others(callerDir.c_str());
  // The caller's namespace's own /proc: its numbers are the request's.
  const std::string callerProc = callerDir + "/root/proc/";
  for (unsigned i = 0; i < count; ++i) {
    const std::string targetDir = callerProc + std::to_string(ids[i]);
    const Status target = readStatus(targetDir + "/status");
    // No thread, or a kernel thread: left out.
    if (!target.found || isKernelThread(targetDir)) continue;
    owners.threads.push_back(ids[i]);
    owners.keys.push_back(std::to_string(pidNamespace.st_ino) + ":" +
                          std::to_string(ids[i]));
    if (target.tgid != caller.nstgid) owners.foreign.push_back(ids[i]);
  }
  return owners;
}

}  // namespace tovra::emu
