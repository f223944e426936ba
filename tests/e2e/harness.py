#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What every end-to-end case shares: running commands with bounded output,
running them under tovra-emu, reading its events, and running one case in
a process group of its own that leaves nothing behind."""
import ctypes
import json
import os
import random
import re
import resource
import selectors
import shlex
import signal
import subprocess
import tempfile
import time

SKIP = 77
BIN = ""


# The skips that CI=true accepts: each a rule of the kernel or of the build
# that no test can get round. The README lists them by these names, and a
# test holds the two lists equal.
EXPECTED_SKIPS = {
    "user namespace in a chroot":
        "the kernel refuses a user namespace to a chrooted process, which "
        "an unprivileged emulator needs",
    "private mount in a chroot":
        "where / is no mount point, the kernel cannot make a mount on the "
        "chroot's own file system private",
    "sanitizer under a process limit":
        "a sanitizer's runtime needs threads that a limit of a few refuses",
}


class Skip(Exception):
    """A case that cannot run here. CI=true fails on a skip, except one whose
    reason is one of EXPECTED_SKIPS (expected=ITS NAME): it is printed and
    passes as a skip."""

    def __init__(self, reason, expected=None):
        super().__init__(reason)
        if expected is not None and expected not in EXPECTED_SKIPS:
            raise ValueError("not an expected skip: %r" % expected)
        self.expected = expected is not None


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def tool(name):
    return os.path.join(BIN, name)


def bin_dir():
    return BIN


def sanitizer_build():
    """Whether the emulator under test carries a sanitizer's runtime."""
    with open(tool("tovra-emu"), "rb") as binary:
        image = binary.read()
    return b"__asan_init" in image or b"__tsan_init" in image


# What a case may capture of one stream of one command, and write to a file.
OUTPUT_LIMIT = 8 << 20
FILE_LIMIT = 64 << 20


def run(argv, timeout=60, **kwargs):
    """subprocess.run, capturing at most OUTPUT_LIMIT bytes of each stream:
    a command that writes without end, or does not end in time, is killed
    and fails the case."""
    deadline = time.monotonic() + timeout
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          **kwargs) as process:
        streams = {process.stdout: bytearray(), process.stderr: bytearray()}
        with selectors.DefaultSelector() as selector:
            for stream in streams:
                selector.register(stream, selectors.EVENT_READ)
            while selector.get_map():
                left = deadline - time.monotonic()
                if left <= 0:
                    process.kill()
                    raise subprocess.TimeoutExpired(argv, timeout)
                for key, _ in selector.select(min(left, 1.0)):
                    chunk = os.read(key.fd, 65536)
                    if not chunk:
                        selector.unregister(key.fileobj)
                        continue
                    captured = streams[key.fileobj]
                    captured += chunk
                    if len(captured) > OUTPUT_LIMIT:
                        process.kill()
                        raise Failure("%s wrote more than %d bytes" %
                                      (argv[0], OUTPUT_LIMIT))
        returncode = process.wait(timeout=max(deadline - time.monotonic(), 1))
    return subprocess.CompletedProcess(
        argv, returncode,
        streams[process.stdout].decode("utf-8", "replace"),
        streams[process.stderr].decode("utf-8", "replace"))


def emulate(command, emu_options=(), timeout=60):
    """Runs COMMAND under tovra-emu with an events file; returns the
    completed process and the decoded events."""
    with tempfile.TemporaryDirectory() as scratch:
        events_path = os.path.join(scratch, "events.jsonl")
        argv = [tool("tovra-emu"), "run", "--events", events_path,
                *emu_options, "--", *command]
        result = run(argv, timeout=timeout)
        events = read_events(events_path)
    # Lines are numbered and written under one lock: always 1, 2, 3, ...
    check([e["seq"] for e in events] == list(range(1, len(events) + 1)),
          "events out of order or missing: " + describe(result, events))
    return result, events


def read_events(path, still_writing=False):
    """The events in PATH (none when it is missing). Every line must be
    whole, unless the emulator is STILL_WRITING: then a last line it has
    not finished is left out."""
    if not os.path.exists(path):
        return []
    with open(path) as stream:
        return [json.loads(line) for line in stream
                if line.strip() and (line.endswith("\n") or not still_writing)]


def closed_within(read_end, seconds):
    """Whether every writer of the pipe READ_END closed it (ended) within
    SECONDS. Closes READ_END."""
    deadline = time.monotonic() + seconds
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(read_end, selectors.EVENT_READ)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                if selector.select(left) and not os.read(read_end, 4096):
                    return True
    finally:
        os.close(read_end)


def ops(events, op):
    return [event for event in events if event["op"] == op]


def describe(result, events):
    return ("rc=%d\nstdout:\n%s\nstderr:\n%s\nevents:\n%s" %
            (result.returncode, result.stdout, result.stderr,
             "\n".join(json.dumps(e) for e in events)))


def require_environment():
    probe = run([tool("tovra-emu"), "run", "--", "true"])
    if probe.returncode != 0:
        raise Skip("tovra-emu cannot serve /dev/tovra here: " +
                   probe.stderr.strip())


def shell_wait(condition, seconds=30):
    """A sh loop that waits until CONDITION holds, or SECONDS have passed
    (then it goes on, and the case's own checks fail)."""
    return ('n=0; until %s || [ $n -ge %d ]; do sleep 0.05; n=$((n+1)); done'
            % (condition, seconds * 20))


def tovractl(*args):
    return [tool("tovractl"), *args]


def require_root():
    if os.geteuid() != 0:
        raise Skip("needs root")


def mount_points():
    """This process's mount points, unescaped as the kernel escapes them."""
    points = []
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            field = line.split()[4]
            points.append(re.sub(r"\\([0-3][0-7]{2})",
                                 lambda m: chr(int(m.group(1), 8)), field))
    return points


def enclosing_mount(path, points):
    """The mount point PATH lies under, or None when that mount has none
    here (the root of a chroot that is a plain directory)."""
    path = os.path.realpath(path)
    under = [p for p in points
             if path == p or path.startswith(p.rstrip("/") + "/")]
    return max(under, key=len) if under else None


def private_shell(script, *args):
    """The argv of a root shell that runs SCRIPT with ARGS in a mount
    namespace of its own, whose mounts reach nobody else: every mount in it
    is made private. Where "/" is no mount point (a chroot) that takes one
    command per mount, and the folders the script gets (its arguments) must
    lie on one of them: a mount on the chroot's root file system itself
    could reach the host. Exit status 97: the mounts could not be made
    private."""
    points = mount_points()
    if "/" in points:
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                script, *args]
    for arg in args:
        if os.path.isdir(arg) and enclosing_mount(arg, points) is None:
            # The kernel cannot make a mount on the chroot's own file
            # system private, since / is none of this namespace's mounts: a
            # rule of the kernel, so the skip is expected.
            raise Skip("/ is not a mount point here (a chroot) and %s is on "
                       "its root file system, where a test's mount could "
                       "reach the host; make %s a mount point to run it"
                       % (arg, os.path.dirname(os.path.realpath(arg))),
                       expected="private mount in a chroot")
    private = "".join('mount --make-private %s || exit 97; '
                      % shlex.quote(p) for p in sorted(set(points), key=len))
    return ["unshare", "-m", "--propagation", "unchanged", "sh", "-c",
            private + script, *args]


def run_private(script, *args, timeout=60):
    """Runs private_shell(SCRIPT, ARGS) and returns the completed process."""
    result = run(private_shell(script, *args), timeout=timeout)
    check(result.returncode != 97, "cannot make the mounts private: " +
          result.stderr)
    return result


def uids_in_use():
    """The real uid of every task on the machine, threads included."""
    uids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            tasks = os.listdir("/proc/%s/task" % entry)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%s/task/%s/status" % (entry, task)) as stream:
                    for line in stream:
                        if line.startswith("Uid:"):
                            uids.add(int(line.split()[1]))
                            break
            except OSError:
                continue
    return uids


def unused_uid():
    """A uid that no task on the machine has, so that a process limit
    counts the emulator's own threads alone (RLIMIT_NPROC counts every task
    of the real uid, anywhere). Drawn at random so that two runs of the
    suite at once are unlikely to meet; skips when none is free."""
    taken = uids_in_use()
    for _ in range(32):
        uid = random.randrange(200000, 1 << 30)
        if uid not in taken:
            return uid
    raise Skip("every uid tried has a task on this machine")


def run_emulator_as_nobody(*argv, limit=None, timeout=60, uid=65534):
    """`tovra-emu ARGV...` as UID (gid the same) with no capability, in a
    mount namespace of its own whose /dev/fuse any user may open (the
    host's may be root's alone). limit: an RLIMIT_NPROC for the emulator,
    which then gets 20 s before timeout ends it (status 124)."""
    require_root()
    bounded = (["prlimit", "--nproc=%d" % limit, "timeout", "20"]
               if limit is not None else [])
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        result = run_private(
            'mknod -m 666 "$0/fuse" c 10 229 && mount --bind "$0/fuse" '
            '/dev/fuse && exec setpriv --reuid=%d --regid=%d '
            '--clear-groups "$@"' % (uid, uid), scratch, *bounded,
            tool("tovra-emu"), *argv, timeout=timeout)
    if "the kernel refuses one inside a chroot" in result.stderr:
        raise Skip("a user namespace, which an unprivileged emulator needs, "
                   "is refused by the kernel inside a chroot",
                   expected="user namespace in a chroot")
    return result


# A case gets this long before it is ended (or its own `seconds`, for a
# loop that a sanitizer build on a loaded machine makes slow); CTest's
# TIMEOUT is 10 s more (e2e.py --list gives both to CMake).
CASE_SECONDS = 170


def case_seconds(case):
    return getattr(case, "seconds", CASE_SECONDS)


def process_table():
    """{pid: (state, ppid, pgrp)} of every live task group on the machine."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stream:
                fields = stream.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        table[int(entry)] = (fields[0], int(fields[1]), int(fields[2]))
    return table


def processes_the_case_left():
    """Every live process the case started but this one: those of its
    process group, and every descendant, whatever group or PID namespace it
    moved to (this process is their subreaper, so an orphan stays one)."""
    me, group = os.getpid(), os.getpgrp()
    table = process_table()
    children = {}
    for pid, (_, ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = set(), [me]
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    found |= {pid for pid, (_, _, pgrp) in table.items() if pgrp == group}
    found.discard(me)
    return sorted(pid for pid in found if table[pid][0] != "Z")


def reap_orphans():
    """Collects the exit status of orphans that came to this subreaper."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def fuse_connections_of(pid):
    """The FUSE connections that PID's mounts are served by: each one's
    number in /sys/fs/fuse/connections is its superblock's minor."""
    numbers = []
    try:
        with open("/proc/%d/mountinfo" % pid) as stream:
            for line in stream:
                fields = line.split()
                kind = fields[fields.index("-") + 1]
                if kind == "fuse" or kind.startswith("fuse."):
                    numbers.append(int(fields[2].split(":")[1]))
    except (OSError, ValueError):
        pass
    return numbers


def abort_fuse_connections(numbers):
    """Aborts each FUSE connection, so that every request waiting on it
    fails; fusectl is mounted for it in a mount namespace of its own when
    the host has none. Returns what was done, in words."""
    if not numbers:
        return "it waits on no FUSE mount of its own"
    writes = " && ".join("echo 1 > /sys/fs/fuse/connections/%d/abort" % n
                         for n in numbers)
    script = ('[ -e /sys/fs/fuse/connections/%d ] || mount -t fusectl fusectl '
              '/sys/fs/fuse/connections && %s' % (numbers[0], writes))
    try:
        result = subprocess.run(private_shell(script), capture_output=True,
                                text=True, timeout=30)
        done = result.returncode == 0
        why = result.stderr.strip()
    except (OSError, subprocess.TimeoutExpired) as error:
        done, why = False, str(error)
    names = ", ".join(str(n) for n in numbers)
    if done:
        return "aborted its FUSE connection %s" % names
    return "could not abort its FUSE connection %s: %s" % (names, why)


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as stream:
            return stream.read().replace(b"\0", b" ").decode(
                "utf-8", "replace").strip()
    except OSError:
        return ""


def kill_and_confirm(pids, seconds=5):
    """SIGKILLs PIDS and waits until each has ended. Returns a line for
    each that outlived it (a task in an uninterruptible wait, on a FUSE
    request most likely), after aborting the FUSE connections it waits on,
    which frees such a wait."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + seconds
    alive = list(pids)
    while alive and time.monotonic() < deadline:
        time.sleep(0.05)
        reap_orphans()
        table = process_table()
        alive = [p for p in alive if p in table and table[p][0] != "Z"]
    lines = []
    for pid in alive:
        state = process_table().get(pid, ("gone",))[0]
        action = abort_fuse_connections(fuse_connections_of(pid))
        lines.append("%d did not end on SIGKILL (state %s); %s" %
                     (pid, state, action))
    return lines


def end_what_the_case_started():
    """Kills what the case left running and confirms it ended; returns a
    description of each process, and of each that would not end. A process
    on its way out (killed with the emulator a moment ago) gets 2 s to go
    first."""
    deadline = time.monotonic() + 2
    while processes_the_case_left() and time.monotonic() < deadline:
        time.sleep(0.05)
        reap_orphans()
    left = [(pid, command_line(pid)) for pid in processes_the_case_left()]
    left = [(pid, command) for pid, command in left if command]
    lines = ["%d %s" % (pid, command) for pid, command in left]
    lines += kill_and_confirm([pid for pid, _ in left])
    reap_orphans()
    return lines


def collect_cases(modules):
    """Every case_* function of the modules, by name without the prefix,
    and the names of those that need no emulator (a module's
    WITHOUT_EMULATOR)."""
    cases, without_emulator = {}, set()
    for module in modules:
        for name in dir(module):
            if name.startswith("case_"):
                key = name[len("case_"):]
                if key in cases:
                    raise SystemExit("two cases named %s" % key)
                cases[key] = getattr(module, name)
        without_emulator |= getattr(module, "WITHOUT_EMULATOR", set())
    return cases, without_emulator


def run_one_case(case, needs_emulator, bin_directory):
    """Runs one case as a CTest test: returns its exit status."""
    global BIN
    BIN = bin_directory
    # The case and everything it starts share a process group of their own,
    # which is ended with the case, also when it runs out of time.
    if os.getpgrp() != os.getpid():
        os.setpgid(0, 0)
    # What the case's processes leave behind, in any group or namespace,
    # comes to this process when its parent ends, and is found at the end.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    # No file a case or its commands write grows past FILE_LIMIT.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    if soft == resource.RLIM_INFINITY or soft > FILE_LIMIT:
        resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, hard))

    seconds = case_seconds(case)

    def out_of_time(signum, frame):
        raise Failure("the case took longer than %d s" % seconds)

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(seconds)
    status = 0
    try:
        if needs_emulator:
            require_environment()
        case()
        print("passed")
    except Skip as skip:
        print("SKIPPED: %s" % skip)
        if os.environ.get("CI") == "true" and skip.expected:
            print("CI=true: an expected skip of this build, not of the host")
            status = SKIP
        elif os.environ.get("CI") == "true":
            print("CI=true: a skipped end-to-end test counts as a failure")
            status = 1
        else:
            status = SKIP
    except Failure as failure:
        print("FAILED: %s" % failure)
        status = 1
    finally:
        signal.alarm(0)
        left = end_what_the_case_started()
    if left:
        print("FAILED: the case left processes running (killed): %s" %
              "; ".join(left))
        status = 1
    return status
