// SPDX-License-Identifier: Apache-2.0
// A private mount namespace in which "/dev/tovra" can be served without
// changing anything that processes outside it see.
#ifndef TOVRA_EMU_PRIVATE_NAMESPACE_H_
#define TOVRA_EMU_PRIVATE_NAMESPACE_H_

#include <string>

namespace tovra::emu {

// Moves the calling (single-threaded) process into a new mount namespace, as
// root directly, else inside a new user namespace, and makes every mount
// there private. Returns an empty string, or a message that says what is
// missing.
std::string enterPrivateMountNamespace();

// Makes sure `path` (in /dev) exists as a regular file to mount on. When it
// does not, /dev is covered, inside the namespace only, by a tmpfs that
// carries every original entry plus the new file. Returns an empty string or
// what went wrong.
std::string prepareNodeMountPoint(const std::string& path);

// Binds every entry of the original /dev, open as `oldDev`, into the new one
// (the process's /dev), except `skip`, which the emulator's node replaces.
// Returns an empty string or what went wrong; leaves no descriptor behind.
std::string carryOverDevEntries(int oldDev, const std::string& skip);

}  // namespace tovra::emu

#endif  // TOVRA_EMU_PRIVATE_NAMESPACE_H_
