#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs the README's two commands in a fresh Debian 12 chroot set up as the
# README says (its /dev, /proc and /sys bound from the host, nothing else),
# whose root is a plain directory, not a mount point, as sbuild, pbuilder and
# mock make them; with --root-mount, a chroot whose root is a mount point
# (bound onto itself); with --ci, CI's own entry point (.ci/run) instead,
# under CI=true either way. As root; needs debootstrap and the network to
# Debian's mirror.
# Usage: chroot-check.sh [--ci] [--root-mount] [DIR]   (default DIR: a new
#        temporary folder)
set -euo pipefail
source "$(dirname "$0")/usage.sh" "$@"
cd "$(dirname "$0")/../.."
((EUID == 0)) || { echo "chroot-check.sh: run as root" >&2; exit 2; }
command -v debootstrap >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
commands="bash scripts/demo.sh && bash scripts/test.sh"
what="the README's commands pass"
root_mount=""
while [[ ${1:-} == --* ]]; do
  case $1 in
    --ci) commands="bash .ci/run"; what=".ci/run passes" ;;
    --root-mount) root_mount='mount --bind "$0" "$0" && ' ;;
    *) echo "chroot-check.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
  esac
  shift
done
root=${1:-$(mktemp -d)}
[[ -x "$root/bin/bash" ]] ||
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
rm -rf "$root/src"
git clone -q . "$root/src"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The binds live in a mount namespace of their own and go with it.
unshare -m --propagation private sh -c "$root_mount"'
  for d in dev proc sys; do mount --rbind /$d "$0/$d"; done
  exec chroot "$0" /usr/bin/env -i CI=true PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    bash -c "cd /src && $1"' "$root" "$commands"
echo "chroot-check: $what in $root${root_mount:+, its root a mount point}"
