# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that use apt or dpkg. Two runs of the project on
# one machine share dpkg's architecture list and apt's cache: one that adds
# arm64 for a download changes what the other's apt sees ("the package
# cache was built for different architectures"). apt_lock holds one lock,
# the same for every script and run, on descriptor 9 until the script ends
# or calls apt_unlock. The name is fixed on purpose: it is what the runs
# share.
apt_lock() {
  exec 9>/tmp/tovra-dpkg-arch.lock
  flock 9
}
apt_unlock() {
  flock -u 9
  exec 9>&-
}
