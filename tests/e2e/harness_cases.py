# SPDX-License-Identifier: Apache-2.0
"""The harness's own promises: a process that outlives SIGKILL is named and
freed, not reported as killed."""
import os
import subprocess
import sys
import tempfile
import time

from harness import (check, kill_and_confirm, private_shell,
                     processes_the_case_left, require_root)

WITHOUT_EMULATOR = {"a_process_that_outlives_sigkill_is_named_and_freed",
                    "a_process_left_elsewhere_is_found"}

# A FUSE server that answers INIT and nothing else, in a mount namespace of
# its own: a stat of its root is read and never answered, so the task that
# made it, once SIGKILLed, waits uninterruptibly. It prints that task's pid
# and waits for stdin to close.
WEDGE = r"""
import ctypes, os, struct, sys, time
mount_point = sys.argv[1]
fuse = os.open("/dev/fuse", os.O_RDWR)
libc = ctypes.CDLL(None, use_errno=True)
options = "fd=%d,rootmode=40000,user_id=0,group_id=0" % fuse
if libc.mount(b"tovra-wedge", mount_point.encode(), b"fuse", 0,
              options.encode()) != 0:
    sys.exit("mount: " + os.strerror(ctypes.get_errno()))
FUSE_INIT = 26
while True:
    request = os.read(fuse, 1 << 20)
    length, opcode, unique = struct.unpack_from("<IIQ", request)
    if opcode == FUSE_INIT:
        init_out = struct.pack("<IIIIHHIIHHI28x", 7, 31, 0, 0, 0, 0, 4096, 1,
                               0, 0, 0)
        os.write(fuse, struct.pack("<IiQ", 16 + len(init_out), 0, unique) +
                 init_out)
        break
child = os.fork()
if child == 0:
    os.close(fuse)
    os.stat(mount_point)
    os._exit(0)
os.read(fuse, 1 << 20)  # the child's GETATTR, never answered
print(child, flush=True)
sys.stdin.read()
"""


def case_a_process_that_outlives_sigkill_is_named_and_freed():
    require_root()
    fusectl_before = os.path.ismount("/sys/fs/fuse/connections")
    with tempfile.TemporaryDirectory() as scratch:
        wedge = subprocess.Popen(
            private_shell('exec "$0" -c "$1" "$2"', sys.executable, WEDGE,
                          scratch), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = wedge.stdout.readline()
            check(line.strip().isdigit(), "the wedge did not start: %s" %
                  wedge.stderr.read() if wedge.poll() is not None else line)
            waiter = int(line)
            lines = kill_and_confirm([waiter], seconds=1)
            check(len(lines) == 1, "want one line on the waiter: %s" % lines)
            check(lines[0].startswith("%d did not end on SIGKILL (state D); "
                                      "aborted its FUSE connection " % waiter),
                  lines[0])
            # The abort freed it: it ends now.
            check(kill_and_confirm([waiter], seconds=10) == [],
                  "the waiter outlived its connection's abort")
        finally:
            wedge.kill()
            wedge.wait(timeout=30)
    # fusectl was mounted for the abort in a namespace of its own.
    check(os.path.ismount("/sys/fs/fuse/connections") == fusectl_before,
          "the abort left fusectl mounted on the host")


def case_a_process_left_elsewhere_is_found():
    # In a session of its own, orphaned, and in a PID namespace of its own:
    # each is still the case's, and the scan finds it.
    require_root()
    orphaner = subprocess.Popen(
        ["sh", "-c", "setsid sleep 60 & echo $!; unshare -pf sleep 60 & "
         "echo $!"], stdout=subprocess.PIPE, text=True)
    pids = [int(orphaner.stdout.readline()) for _ in range(2)]
    orphaner.wait(timeout=30)
    try:
        time.sleep(0.2)  # unshare's child, the namespace's init, exists
        left = processes_the_case_left()
        check(all(pid in left for pid in pids), "want %s in %s" % (pids, left))
        check(len(left) >= 3, "the namespace's sleep is missing: %s" % left)
    finally:
        check(kill_and_confirm(processes_the_case_left()) == [],
              "a leftover outlived SIGKILL")
    check(processes_the_case_left() == [], "leftovers remain")
