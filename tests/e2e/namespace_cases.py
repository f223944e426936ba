# SPDX-License-Identifier: Apache-2.0
"""tovra-emu's namespaces: the node it mounts, a chroot, an unprivileged user,
and the PID namespace COMMAND runs in."""
import os
import tempfile

from harness import (Skip, bin_dir, check, describe, emulate, ops,
                     require_root, run_emulator_as_nobody, run_private,
                     sanitizer_build, tool, unused_uid)


def case_dangling_symlink_at_the_node_is_not_followed():
    require_root()
    with tempfile.TemporaryDirectory() as scratch:
        target = os.path.join(scratch, "created-outside")
        script = ('mount -t tmpfs tovra-e2e "$0/dev" && '
                  'for n in fuse null zero urandom; do touch "$0/dev/$n"; '
                  'mount --bind /dev/$n "$0/dev/$n"; done && '
                  'ln -s "$1" "$0/dev/tovra" && mount -n --move "$0/dev" /dev && '
                  '"$2" run -- "$3" --threads 1')
        os.mkdir(os.path.join(scratch, "dev"))
        result = run_private(script, scratch, target, tool("tovra-emu"),
                      tool("tovractl"))
        check(result.returncode == 0, str(result))
        check(not os.path.lexists(target), "the link's target was created")


def chroot_steps(root):
    """Shell steps that make ROOT a chroot of the host's own folders, the
    build folder among them, with the links of a merged /usr."""
    binds = [d for d in ("/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc",
                         "/dev", "/proc", "/sys", "/tmp")
             if os.path.isdir(d) and not os.path.islink(d)]
    links = [d for d in ("/lib", "/lib64", "/bin", "/sbin")
             if os.path.islink(d)]
    steps = []
    for d in binds + [os.path.realpath(bin_dir())]:
        steps.append('mkdir -p "$0%s" && mount --rbind %s "$0%s"' % (d, d, d))
    for d in links:
        steps.append('ln -s %s "$0%s"' % (os.readlink(d), d))
    return steps


def case_root_that_is_not_a_mount_point():
    # A chroot whose root is a plain directory, as in sbuild or pbuilder, on
    # a host whose mounts are shared, as systemd makes them: the test's own
    # namespace makes its mounts shared, with peers in it alone. COMMAND
    # mounts a tmpfs on a directory of one of the chroot's mounts (/tmp);
    # that mount must not reach the test's namespace.
    require_root()
    with tempfile.TemporaryDirectory() as root:
        probe = os.path.join(root, "probe")
        os.mkdir(probe)
        build = os.path.realpath(bin_dir())
        steps = ['mount --make-rshared "$(findmnt -n -o TARGET -T "$0")"']
        steps += chroot_steps(root)
        steps.append('chroot "$0" %s run -- sh -c \'mount -t tmpfs tovra-leak '
                     '"$1" && exec "$2" --threads 1\' sh %s %s' %
                     (os.path.join(build, "tovra-emu"), probe,
                      os.path.join(build, "tovractl")))
        steps.append('if grep -q tovra-leak /proc/self/mountinfo; then '
                     'echo "COMMAND\'s mount leaked"; exit 3; fi')
        result = run_private(" && ".join(steps), root, timeout=60)
        check(result.returncode == 0, str(result))
        check("activate: ok (0)" in result.stdout, str(result))

    check(not os.path.exists("/dev/tovra") or
          "tovra-emu" not in open("/proc/self/mountinfo").read(),
          "a mount leaked out of the namespace")


def case_a_user_in_a_chroot_is_told_the_real_cause():
    # The kernel refuses a user namespace to a chrooted process, also when
    # the chroot's root is a mount point: an unprivileged emulator there
    # names the chroot, not the sysctls, when they allow one.
    require_root()
    if not allowed_user_namespaces():
        raise Skip("this host's sysctls refuse unprivileged user namespaces, "
                   "so the chroot cannot be told apart")
    with tempfile.TemporaryDirectory() as root:
        os.chmod(root, 0o755)
        build = os.path.realpath(bin_dir())
        steps = ['mount --bind "$0" "$0"'] + chroot_steps(root)
        steps.append('chroot --userspec=65534:65534 "$0" %s run -- true' %
                     os.path.join(build, "tovra-emu"))
        result = run_private(" && ".join(steps), root, timeout=60)
    check(result.returncode == 1, str(result))
    check("cannot create a user namespace: the kernel refuses one inside a "
          "chroot" in result.stderr, str(result))


def allowed_user_namespaces():
    """Whether the sysctls let an unprivileged user make a user namespace."""
    def value(path, fallback):
        try:
            with open(path) as stream:
                return int(stream.read())
        except (OSError, ValueError):
            return fallback
    return (value("/proc/sys/kernel/unprivileged_userns_clone", 1) != 0 and
            value("/proc/sys/user/max_user_namespaces", 1) > 0 and
            value("/proc/sys/kernel/apparmor_restrict_unprivileged_userns",
                  0) == 0)


def case_unprivileged_command_keeps_its_user():
    probe = run_emulator_as_nobody("run", "--", "id", "-u")
    if probe.returncode != 0 and "user namespace" in probe.stderr:
        raise Skip("no unprivileged user namespaces here: " + probe.stderr)
    check(probe.returncode == 0, str(probe))
    check(probe.stdout.strip() == "65534", "COMMAND ran as %r, not as the user"
          % probe.stdout.strip())


def case_a_small_process_limit_gives_one_line_never_an_abort():
    # As a uid that no other task has (root is exempt from RLIMIT_NPROC,
    # and the limit counts every task of the uid on the machine), with a
    # /dev/fuse of its own open to all: at every limit from 1 process up,
    # the emulator starts or fails with a line that names the real errno,
    # and never aborts or hangs.
    require_root()
    # A sanitizer's runtime needs threads of its own (LeakSanitizer's at
    # exit, TSan's from the start), which the limit refuses it.
    if sanitizer_build():
        raise Skip("a sanitizer build: its runtime cannot live under a "
                   "process limit of a few",
                   expected="sanitizer under a process limit")
    seen = set()
    uid = unused_uid()
    for limit in list(range(1, 17)) + [24, 32, 64, 128, 256]:
        result = run_emulator_as_nobody("run", "--events", os.devnull, "--",
                                        "true", limit=limit, uid=uid)
        info = "uid %d, limit %d: status %d\n%s" % (
            uid, limit, result.returncode, result.stderr)
        # 125: timeout itself could not fork; 124: the emulator hung.
        check(result.returncode in (0, 1, 125, 126), info)
        check("terminate called" not in result.stderr, info)
        if result.returncode in (1, 126):
            check("Resource temporarily unavailable" in result.stderr, info)
        seen.add(result.returncode)
    check(0 in seen, "no limit let the emulator run: %s" % seen)


# COMMAND, as root inside the emulator: the node's mode, owner and group,
# then tovractl as uid 65534 outside the node's group and inside it.
NODE_ACCESS = """stat -c '%a %u %g' /dev/tovra
setpriv --reuid=65534 --regid=65534 --clear-groups "$0" --threads 1
echo "outside: $?"
setpriv --reuid=65534 --regid=4242 --clear-groups "$0" --threads 1
echo "inside: $?"
"""


def case_a_root_emulator_serves_the_node_as_a_device():
    # As a device tree's ueventd line gives it: 0660, root and a group. The
    # kernel refuses a user outside the group (EACCES); one in it opens the
    # node, and the owner rule then refuses it a thread of another process
    # (the namespace's init) with EPERM.
    require_root()
    result, events = emulate(["sh", "-c", NODE_ACCESS, tool("tovractl")],
                             ["--node-group", "4242"])
    info = describe(result, events)
    lines = result.stdout.splitlines()
    check(lines[0] == "660 0 4242", info)
    check("create: failed, no session: Permission denied" in result.stdout,
          info)
    check("activate: refused by the driver: Operation not permitted (1)" in
          result.stdout, info)
    check("outside: 1" in lines and "inside: 1" in lines, info)
    # Only the member's open reached the emulator.
    check(len(ops(events, "open")) == 1, info)
    check([e["result"] for e in ops(events, "request")] == ["EPERM"], info)
    # A mode without the group's bits shuts the group out too.
    result, events = emulate(["sh", "-c", NODE_ACCESS, tool("tovractl")],
                             ["--node-group", "4242", "--node-mode", "600"])
    info = describe(result, events)
    check(result.stdout.splitlines()[0] == "600 0 4242", info)
    check(result.stdout.count("Permission denied") == 2, info)
    check(ops(events, "open") == [], info)
