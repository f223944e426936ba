// SPDX-License-Identifier: Apache-2.0
#include "private_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tovra::emu {
namespace {

std::string failure(const std::string& what) {
  return what + ": " + strerror(errno);
}

bool writeFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// The mount points of /proc/self/mountinfo, unescaped ("\040" is a space).
std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  FILE* mounts = fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return points;
  char line[8192];
  while (fgets(line, sizeof(line), mounts) != nullptr) {
    char field[4096];
    if (sscanf(line, "%*s %*s %*s %*s %4095s", field) != 1) continue;
    std::string point;
    for (const char* c = field; *c != '\0'; ++c) {
      if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' &&
          c[2] <= '7' && c[3] >= '0' && c[3] <= '7') {
        point += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 +
                                   (c[3] - '0'));
        c += 3;
      } else {
        point += *c;
      }
    }
    points.push_back(point);
  }
  fclose(mounts);
  return points;
}

// A sysctl's number, or `fallback` where the kernel has no such file.
long sysctlValue(const char* path, long fallback) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return fallback;
  long value = fallback;
  if (fscanf(file, "%ld", &value) != 1) value = fallback;
  fclose(file);
  return value;
}

// Whether the sysctls let a user create a user namespace: Debian's switch,
// the count, and AppArmor's restriction (Ubuntu).
bool userNamespacesAllowed() {
  return sysctlValue("/proc/sys/kernel/unprivileged_userns_clone", 1) != 0 &&
         sysctlValue("/proc/sys/user/max_user_namespaces", 1) > 0 &&
         sysctlValue("/proc/sys/kernel/apparmor_restrict_unprivileged_userns",
                     0) == 0;
}

constexpr char kChrootAdvice[] =
    "bind-mount the chroot onto itself before entering it (mount --bind "
    "DIR DIR), or run where / is a mount point";

}  // namespace

std::string carryOverDevEntries(int oldDev, const std::string& skip) {
  // The listing gets a descriptor of its own, which closedir closes; when
  // fdopendir fails it is still ours to close, and dup's errno is the one
  // that says why.
  const int listing = dup(oldDev);
  if (listing < 0) return failure("cannot list /dev");
  DIR* directory = fdopendir(listing);
  if (directory == nullptr) {
    const int error = errno;
    close(listing);
    errno = error;
    return failure("cannot list /dev");
  }
  // COMMAND expects the /dev it had: an entry left out is an error that
  // names it, never a later puzzle (a missing /dev/fuse, say).
  std::string problem;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == skip) continue;
    const std::string target = "/dev/" + name;
    const std::string cannot = "cannot carry " + target + " into the namespace";
    struct stat info;
    if (fstatat(oldDev, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      problem = failure(cannot);
      break;
    }
    if (S_ISLNK(info.st_mode)) {
      char link[4096];
      const ssize_t length =
          readlinkat(oldDev, name.c_str(), link, sizeof(link) - 1);
      if (length >= 0) link[length] = '\0';
      if (length < 0 || symlink(link, target.c_str()) != 0) {
        problem = failure(cannot);
        break;
      }
      continue;
    }
    int made;
    if (S_ISDIR(info.st_mode)) {
      made = mkdir(target.c_str(), info.st_mode & 07777);
    } else {
      made = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (made >= 0) made = close(made);
    }
    // The old entry is reached through this process's descriptor of the old
    // /dev, which the new one covers: without /proc there is no way to it.
    const std::string source =
        "/proc/self/fd/" + std::to_string(oldDev) + "/" + name;
    if (made != 0 || mount(source.c_str(), target.c_str(), nullptr,
                           MS_BIND | MS_REC, nullptr) != 0) {
      problem = failure(cannot);
      if (access("/proc/self/fd", F_OK) != 0) problem += " (no /proc here)";
      break;
    }
  }
  closedir(directory);
  return problem;
}

std::string enterPrivateMountNamespace() {
  if (geteuid() != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      // EPERM where the sysctls allow one: the kernel refuses a user
      // namespace to any chrooted process, whether or not its root is a
      // mount point (or a seccomp filter forbids it, in a container).
      if (errno == EPERM && userNamespacesAllowed()) {
        return failure(
            "cannot create a user namespace: the kernel refuses one inside a "
            "chroot, which this process is most likely in, since the "
            "sysctls allow one (run as root, or outside the chroot)");
      }
      return failure(
          "cannot create a user namespace (run as root, or allow "
          "unprivileged user namespaces: sysctl "
          "kernel.unprivileged_userns_clone=1 and "
          "user.max_user_namespaces > 0)");
    }
    // The user keeps its own ids inside, so COMMAND runs as that user and
    // not as root. The emulator keeps the namespace's capabilities; COMMAND
    // loses them when it is exec'd as a user other than root.
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map",
                   std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map",
                   std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return failure("cannot map this user into the user namespace");
    }
  } else if (unshare(CLONE_NEWNS) != 0) {
    return failure("cannot create a mount namespace");
  }
  // Nothing mounted from here on propagates back out.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    return "";
  }
  if (errno != EINVAL) return failure("cannot make the mounts private");
  // "/" is no mount point (a chroot, sbuild, pbuilder, mock): each mount
  // below it is made private by name, so that neither the emulator's mounts
  // (all in /dev, which must be one) nor COMMAND's reach the host.
  if (mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure(
        "cannot make the mounts private: neither / nor /dev is a mount "
        "point here, so the emulator's mounts could leak to the host; " +
        std::string(kChrootAdvice));
  }
  for (const std::string& point : mountPoints()) {
    if (mount(nullptr, point.c_str(), nullptr, MS_PRIVATE, nullptr) != 0 &&
        errno != EINVAL && errno != ENOENT) {  // covered, or gone meanwhile
      return failure("cannot make the mount at " + point + " private");
    }
  }
  // The file system "/" lies on has no mount point here to name, and stays
  // as the host has it (the docs say so).
  return "";
}

std::string prepareNodeMountPoint(const std::string& path) {
  // lstat: a symlink there, dangling or not, is never followed; it is
  // replaced like a missing node.
  struct stat info;
  if (lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
    return S_ISDIR(info.st_mode) ? path + " is a directory" : "";
  }
  const int oldDev = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (oldDev < 0) return failure("cannot open /dev");
  if (mount("tovra-emu", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755") !=
      0) {
    close(oldDev);
    return failure("cannot mount a tmpfs on /dev in the namespace");
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string problem = carryOverDevEntries(oldDev, name);
  close(oldDev);
  if (!problem.empty()) return problem;
  const int node = open(
      path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0666);
  if (node < 0) return failure("cannot create " + path);
  close(node);
  return "";
}

}  // namespace tovra::emu
