#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The kernel job: the reference driver in real x86_64 and arm64 kernels.

Builds driver/ against Debian's kernel headers for both architectures (with
W=1 and sparse), packs a busybox initramfs per architecture with the module,
libtovra, the tools, the examples and the job's test programs, boots each
guest under QEMU (TCG) and reads what tests/kernel/guest_init.sh reports.
The differential table goes to tovra-emu on the host as well: every answer
must equal the guest's and tests/kernel/expected_cases.txt.

Usage: kernel-job.py [--work DIR] [--timeout SECONDS] [--arch ARCH]
                     [--kernel debian|debug|gki] [--race-demo REV]
                     [--request-race-demo REV] [--cfi-demo]
Expects build/default, build/aarch64 and build/device (the device job's
libtovra) to be built, and the kernels fetched by fetch-kernels.sh (Debian's)
or built by build-kernel.sh (debug: x86_64 only; gki: arm64 only, built by
clang, the module too).
--cfi-demo boots a copy of the module whose release handler has another
type than file_operations gives it, and passes when kCFI stops the call.
--race-demo REV boots the module of git revision REV once more, running only
the races on one descriptor, and passes when that module fails them (a fault
report, a failed step or a hung guest), as a module from before their fix
does; --request-race-demo REV the same for the race of a create with a
request; --one-thread-demo REV for the close of the cap's worth of sessions
on one thread while another file's requests wait.
Every guest's whole console is searched for the kernel's fault reports.
Ends with "N passed, N failed"; exit status 0 only when all passed.
"""
import argparse
import gzip
import io
import tarfile
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_log  # noqa: E402

PROGRAMS = ["tovractl", "tovra-driver-check", "tovra_example_c",
            "tovra_example_cxx", "tovra_protocol_cases", "tovra_kernel_client",
            "tovra_driver_stress", "tovra_boost_check", "tovra_request_cost"]

results = []


def report(name, passed, detail=""):
    results.append(passed)
    print("%-4s %s%s" % ("ok" if passed else "FAIL", name,
                         (": " + detail) if detail else ""), flush=True)


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def build_module(driver, arch, headers, work, label="", knobs=True,
                 make_args=None, quiet=True):
    """Builds a copy of the driver's folder, which gets no build products.
    knobs: the test build, with the fault and delay knobs. make_args: how
    the kernel was built (ARCH, LLVM), else Debian's GCC. quiet: a warning
    fails the build."""
    source = os.path.join(work, arch, "module" + label +
                          ("" if knobs else "-production"))
    shutil.rmtree(source, ignore_errors=True)
    shutil.copytree(driver, source)
    argv = ["make", "-C", headers, "M=" + source, "W=1", "C=1", "modules"]
    if knobs:
        argv.append("TOVRA_TEST_KNOBS=1")
    if make_args:
        argv += make_args
    elif arch == "arm64":
        argv += ["ARCH=arm64", "CROSS_COMPILE=aarch64-linux-gnu-"]
    build = subprocess.run(argv, capture_output=True, text=True)
    # W=1 and sparse speak on stderr, or as "warning:" lines on stdout.
    noise = [line for line in (build.stdout + build.stderr).splitlines()
             if re.search(r"warning:|error:", line)]
    ok = build.returncode == 0 and not (quiet and noise)
    report("module%s builds for %s%s with W=1 and sparse, no warnings" %
           (label, arch, "" if knobs else " (production)"), ok,
           "" if ok else "\n".join(noise[-20:]) or build.stderr[-2000:])
    return os.path.join(source, "tovra.ko") if ok else None


def needed(path, readelf):
    out = subprocess.run([readelf, "-d", path], capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)


def interpreter(path, readelf):
    out = subprocess.run([readelf, "-l", path], capture_output=True,
                         text=True).stdout
    found = re.search(r"interpreter: (\S+)\]", out)
    return found.group(1) if found else None


def collect_libraries(programs, search, readelf, guest_dir, files):
    """Adds every shared library that the programs need, found in `search`
    in order, to `files` as guest_dir/NAME."""
    todo = []
    for program in programs:
        todo += needed(program, readelf)
    seen = set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for folder in search:
            candidate = os.path.join(folder, name)
            if os.path.exists(candidate):
                files[guest_dir + "/" + name] = os.path.realpath(candidate)
                todo += needed(candidate, readelf)
                break
        else:
            raise SystemExit("kernel-job: %s not found in %s" % (name, search))


def write_cpio(files, out):
    """A newc archive, made by hand: no cpio on a bare machine is assumed."""
    def header(name, mode, size, ino):
        fields = [ino, mode, 0, 0, 1, 0, size, 0, 0, 0, 0,
                  len(name) + 1, 0]
        return ("070701" + "".join("%08x" % f for f in fields)).encode()

    def pad(length):
        return b"\0" * ((4 - length % 4) % 4)

    folders = set()
    for guest in files:
        parts = guest.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add("/".join(parts[:i]))
    for folder in ["proc", "sys", "dev", "tmp"]:
        folders.add(folder)
    with gzip.open(out, "wb", compresslevel=1) as stream:
        ino = 1

        def entry(name, mode, data):
            nonlocal ino
            head = header(name, mode, len(data), ino) + name.encode() + b"\0"
            stream.write(head + pad(len(head)) + data + pad(len(data)))
            ino += 1

        for folder in sorted(folders):
            entry(folder, 0o040755, b"")
        for guest, host in sorted(files.items()):
            with open(host, "rb") as source:
                data = source.read()
            mode = 0o100755  # programs, libraries and the init alike
            entry(guest.strip("/"), mode, data)
        entry("TRAILER!!!", 0, b"")


def initramfs(arch, module, busybox, forms, out, extra=None, flags=None):
    """forms: [(name, program dir, library search path, readelf,
    {program: host path} that replace program dir's)];
    extra: further files, {guest path: host path};
    flags: {guest path: text}, small files that tell the init what to run."""
    files = {"/init": os.path.join(ROOT, "tests/kernel/guest_init.sh"),
             "/bin/busybox": busybox, "/tovra.ko": module, **(extra or {})}
    for guest, text in (flags or {}).items():
        path = out + "." + guest.strip("/")
        with open(path, "w") as stream:
            stream.write(text + "\n")
        files[guest] = path
    for name, program_dir, search, readelf, own in forms:
        programs = [own.get(p, os.path.join(program_dir, p)) for p in PROGRAMS]
        for program in programs:
            files["/opt/tovra/%s/bin/%s" % (name, os.path.basename(program))] = \
                program
        collect_libraries(programs, search, readelf,
                          "/opt/tovra/%s/lib" % name, files)
        loader = interpreter(programs[0], readelf)
        for folder in search:
            candidate = os.path.join(folder, os.path.basename(loader))
            if os.path.exists(candidate):
                files[loader] = os.path.realpath(candidate)
                break
    forms_file = out + ".forms"
    with open(forms_file, "w") as stream:
        stream.write(" ".join(form[0] for form in forms) + "\n")
    files["/forms"] = forms_file
    write_cpio(files, out)


def host_form():
    """The x86_64 guests' form: the default build with the host's libraries."""
    default = os.path.join(ROOT, "build/default")
    return ("host", default, [default, "/lib/x86_64-linux-gnu", "/lib64"],
            "readelf", {})


def boot(arch, kernel, initrd, timeout, log_path, memory="512M", append="",
         interactive=False, cpus=2, qemu_extra=()):
    """append: more of the kernel's command line. interactive: the console
    is this terminal, with no timeout and no log. qemu_extra: more of
    QEMU's command line (a plugin)."""
    common = "panic=-1 quiet rdinit=/init " + append
    if arch == "x86_64":
        # SeaBIOS keeps off the serial console: its banner and screen
        # clearing would reach the console and the log before the kernel.
        argv = ["qemu-system-x86_64", "-accel", "tcg", "-m", memory,
                "-smp", str(cpus), "-append", "console=ttyS0 " + common,
                "-fw_cfg", "name=etc/sercon-port,string=0"]
    else:
        argv = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57",
                "-accel", "tcg", "-m", memory, "-smp", str(cpus),
                "-append", "console=ttyAMA0 " + common]
    argv += list(qemu_extra)
    argv += ["-nic", "none", "-nographic", "-no-reboot", "-kernel", kernel,
             "-initrd", initrd]
    # A job that is killed takes its guest with it, rather than leave it
    # running on the machine.
    argv = ["setpriv", "--pdeathsig", "KILL", "--"] + argv
    start = time.monotonic()
    if interactive:
        code = subprocess.run(argv).returncode
        return code, "", time.monotonic() - start
    with open(log_path, "wb") as log:
        try:
            code = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            code = "timeout after %d s" % timeout
    with open(log_path, "rb") as log:
        text = log.read().decode("utf-8", "replace").replace("\r", "")
    return code, text, time.monotonic() - start


def read_guest(arch, code, text, seconds):
    lines = text.splitlines()
    begin = next((i for i, l in enumerate(lines) if l == "KT_DMESG_BEGIN"), None)
    end = next((i for i, l in enumerate(lines) if l == "KT_DMESG_END"), None)
    print("::: %s guest: kernel log" % arch)
    if begin is not None and end is not None:
        print("\n".join(lines[begin + 1:end]))
    else:
        print("\n".join(lines[-80:]))
    print("::: %s guest: steps (%.1f s)" % (arch, seconds))
    for i, line in enumerate(lines):
        if line.startswith("KT ok ") or line.startswith("KT FAIL "):
            passed = line.startswith("KT ok ")
            results.append(passed)
            print("%-4s %s: %s" % ("ok" if passed else "FAIL", arch,
                                   line.split(" ", 2)[2]))
            j = i + 1
            while j < len(lines) and lines[j].startswith("    "):
                print(lines[j])
                j += 1
    summary = [l for l in lines if l.startswith("KT_RESULT ")]
    report("%s guest ran to the end and powered off" % arch,
           code == 0 and len(summary) == 1 and "reboot: Power down" in text,
           "qemu %s, %s" % (code, summary[0] if summary else "no KT_RESULT"))
    faults = kernel_log.fault_reports(text)
    report("%s guest's console has no kernel fault report" % arch, not faults,
           "\n    " + "\n    ".join(faults[:20]) if faults else "")
    return {prefix: [l[len(prefix) + 1:] for l in lines
                     if l.startswith(prefix + " ")]
            for prefix in ("KT_CASE", "KT_CASE32", "KT_CASE_NOBODY",
                           "KT_CASE32_NOBODY")}


def build_compat_cases(arch, work):
    """The table as a static 32-bit program for the kernel's compat path:
    i386 in the x86_64 guest, 32-bit ARM in the arm64 one."""
    out = os.path.join(work, arch, "tovra_protocol_cases32")
    if arch == "x86_64":
        # /usr/include/asm belongs to the multilib metapackage, which the
        # aarch64 cross compiler conflicts with; x86's asm headers serve both.
        compiler = ["g++", "-m32", "-idirafter", "/usr/include/x86_64-linux-gnu"]
    else:
        compiler = ["arm-linux-gnueabihf-g++"]
    build = subprocess.run(
        compiler + ["-static", "-O2", "-std=c++17", "-Wall", "-Wextra",
                    "-Werror", "-I" + os.path.join(ROOT, "src"),
                    "-I" + os.path.join(ROOT, "include"),
                    "-I" + os.path.join(ROOT, "tools"),
                    os.path.join(ROOT, "tests/kernel/protocol_cases.cpp"),
                    "-x", "c++", os.path.join(ROOT, "tools/errno_name.c"),
                    "-o", out], capture_output=True, text=True)
    report("the table builds as a 32-bit program for %s's compat path" % arch,
           build.returncode == 0, build.stderr[-2000:])
    return out if build.returncode == 0 else None


def root_is_a_mount_point():
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == "/" for line in mounts)


def host_table(cases, unprivileged=False):
    """The table through tovra-emu; unprivileged: as uid 65534, with a
    /dev/fuse of its own open to all in a mount namespace of its own."""
    emu = os.path.join(ROOT, "build/default/tovra-emu")
    argv = [emu, "run", "--events", os.devnull, "--", cases]
    if unprivileged and not root_is_a_mount_point():
        # The guests still run the table as uid 65534 against the module.
        print("skip differential table on tovra-emu as uid 65534: / is no "
              "mount point (a chroot), where the kernel refuses the user "
              "namespace an unprivileged tovra-emu needs")
        return None
    if unprivileged:
        folder = os.path.join(ROOT, "build/kernel-nobody-fuse")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'rm -f "$0/fuse" && mknod -m 666 "$0/fuse" c 10 229 && '
                'mount --bind "$0/fuse" /dev/fuse && exec setpriv --reuid=65534 '
                '--regid=65534 --clear-groups "$@"', folder] + argv
    out = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        report("differential table on tovra-emu", False, out.stderr[-2000:])
        return None
    return out.stdout.splitlines()


def compare(name, left_name, left, right_name, right):
    """Names every case whose answers differ."""
    left_map = dict(l.split(" ", 1) for l in left)
    right_map = dict(l.split(" ", 1) for l in right)
    differing = []
    for case in sorted(set(left_map) | set(right_map)):
        a, b = left_map.get(case, "(missing)"), right_map.get(case, "(missing)")
        if a != b:
            differing.append("%s: %s %s, %s %s" % (case, left_name, a,
                                                   right_name, b))
    report(name, not differing and bool(left),
           "\n    " + "\n    ".join(differing) if differing else
           "%d cases" % len(left))


def export_driver(revision, work):
    """driver/ as it was at a git revision, in a folder of its own."""
    archive = subprocess.run(["git", "-C", ROOT, "archive", revision, "driver"],
                             capture_output=True, check=True).stdout
    folder = os.path.join(work, "driver-" + revision)
    shutil.rmtree(folder, ignore_errors=True)
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(folder)
    return os.path.join(folder, "driver")


# What each module from before a fix must fail: the steps that then fail
# outright, and the races, which may instead end the boot with a fault
# report or hang it.
DEMOS = {
    "race": (["then ENOSPC", "charged to the caller's memory cgroup"],
             ["races a delete", "userfaultfd"]),
    "request-race": ([], ["races a request"]),
    "one-thread": ([], ["on one thread close"]),
}
# The guest's mode and the kernel's command line for each demonstration: a
# close that holds the lock across all its sessions ends in a soft lockup,
# which then ends the boot.
DEMO_BOOTS = {
    "race": ("demo", "oops=panic"),
    "request-race": ("demo", "oops=panic"),
    "one-thread": ("demo-one-thread", "oops=panic softlockup_panic=1"),
}


def race_demo(revision, kind, kernels, work, timeout):
    """The module of `revision` against the race tests, one boot per kernel;
    passes when it fails what DEMOS[kind] names."""
    steps, races = DEMOS[kind]
    driver = export_driver(revision, work)
    for arch, kernel, headers, label in kernels:
        module = build_module(driver, arch, headers, work, "-" + revision)
        if not module:
            continue
        initrd = os.path.join(work, arch, "initrd-demo.gz")
        mode, append = DEMO_BOOTS[kind]
        initramfs(arch, module, "/bin/busybox",
                  [host_form()], initrd,
                  {"/tovra-production.ko": module}, {"/mode": mode})
        log_path = os.path.join(work, arch, "guest-%s-%s.log" % (kind, revision))
        # A module that dies holding its mutex would hang the guest until
        # the timeout: its first oops ends the boot instead.
        code, text, seconds = boot(arch, kernel, initrd, timeout, log_path,
                                   "1G", append)
        lines = text.splitlines()
        for step in steps:
            failed = any(l.startswith("KT FAIL ") and step in l for l in lines)
            report("the module of %s fails '%s' on %s" % (revision, step, label),
                   failed, "" if failed else "it passed")
        faults = kernel_log.fault_reports(text)
        failed_races = [l for l in lines if l.startswith("KT FAIL ") and
                        any(race in l for race in races)]
        how = ("; ".join(faults[:3]) if faults else
               "; ".join(failed_races) if failed_races else
               "the guest hung (%s)" % code if not isinstance(code, int) else "")
        report("the module of %s fails '%s' on %s (%.0f s)" %
               (revision, "', '".join(races), label, seconds), bool(how),
               how or "it passed them: the demonstration shows nothing")


def cfi_demo(arch, kernel, headers, make_args, label, busybox, work, timeout):
    """A copy of the module whose release handler returns long, not int:
    the call through file_operations must end in a kCFI report."""
    driver = os.path.join(work, "driver-cfi")
    shutil.rmtree(driver, ignore_errors=True)
    shutil.copytree(os.path.join(ROOT, "driver"), driver)
    path = os.path.join(driver, "tovra.c")
    with open(path) as stream:
        text = stream.read()
    table = "static const struct file_operations tovra_fops = {"
    mistyped = ("static long tovra_release_mistyped(struct inode *inode, "
                "struct file *file)\n{\n\treturn tovra_release(inode, file);\n}\n\n")
    patched = text.replace(table, mistyped + table, 1).replace(
        ".release = tovra_release,", ".release = (void *)tovra_release_mistyped,", 1)
    if patched.count("tovra_release_mistyped") != 2:
        report("the kCFI copy of the module is made", False,
               "tovra_fops or its .release line is no longer where the copy expects")
        return
    with open(path, "w") as stream:
        stream.write(patched)
    module = build_module(driver, arch, headers, work, "-cfi",
                          make_args=make_args, quiet=False)
    if not module:
        return
    initrd = os.path.join(work, arch, "initrd-cfi.gz")
    initramfs(arch, module, busybox, [], initrd,
              {"/tovra-production.ko": module}, {"/mode": "cfi"})
    code, text, seconds = boot(arch, kernel, initrd, timeout,
                               os.path.join(work, arch, "guest-cfi.log"),
                               append="oops=panic")
    opened = "KT_CFI_OPENED" in text
    stopped = re.search(r"CFI failure at \S*tovra_release|"
                        r"CFI failure at .*target: tovra_release_mistyped", text)
    report("kCFI stops a call to a release handler of the wrong type on %s "
           "(%.0f s)" % (label, seconds),
           opened and bool(stopped) and "KT_CFI_SURVIVED" not in text,
           "" if stopped else "the node did not open" if not opened else
           "the close survived: no CFI report in the console")


def checks_false(arch, kernel, module, production, work, timeout):
    """Boots a copy of the guest's init whose every check is false: each
    step must then fail, which shows that its checks count."""
    with open(os.path.join(ROOT, "tests/kernel/guest_init.sh")) as stream:
        init = stream.read()
    mutated = init.replace("|| expect", "&& false || expect").replace(
        "] || {", "] && false || {")
    mutated = mutated.replace('is() {\n', 'is() {\n  expect "$1: forced false"\n')
    copy = os.path.join(work, arch, "guest_init_false.sh")
    with open(copy, "w") as stream:
        stream.write(mutated)
    initrd = os.path.join(work, arch, "initrd-false.gz")
    initramfs(arch, module, "/bin/busybox",
              [host_form()], initrd,
              {"/tovra-production.ko": production, "/init": copy},
              {"/mode": "full"})
    code, text, seconds = boot(arch, kernel, initrd, timeout,
                               os.path.join(work, arch, "guest-false.log"))
    passed = [l for l in text.splitlines() if l.startswith("KT ok ")
              and not l.endswith(("kernel: insmod", "kernel: rmmod"))]
    failed = [l for l in text.splitlines() if l.startswith("KT FAIL ")]
    report("with every check false, every step of the %s guest fails "
           "(%d steps, %.0f s)" % (arch, len(failed), seconds),
           not passed and len(failed) > 20,
           "\n    " + "\n    ".join(passed) if passed else "")


def count_cost(guest, out, timeout):
    """Boots the guest with one vCPU under bench/qemu_window_counter.c and
    has bench/module_cost.py attribute the windows' instructions."""
    arch, kernel, initrd = guest
    plugin = os.path.join(out, arch, "window_counter.so")
    counts = os.path.join(out, arch, "cost-windows.txt")
    built = subprocess.run(
        ["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", "-o",
         plugin, os.path.join(ROOT, "bench/qemu_window_counter.c")],
        capture_output=True, text=True)
    report("the window counter builds", built.returncode == 0,
           built.stderr[-2000:])
    if built.returncode != 0:
        return 1
    log_path = os.path.join(out, arch, "cost.log")
    # One vCPU, so that a window sees the cost program's CPU alone.
    code, text, seconds = boot(
        arch, kernel, initrd, timeout, log_path, cpus=1,
        qemu_extra=["-plugin", plugin + ",out=" + counts])
    report("%s cost guest ran to the end (%.0f s)" % (arch, seconds),
           code == 0 and "KT_COST_FAIL" not in text and
           "reboot: Power down" in text, "qemu %s; log %s" % (code, log_path))
    if not all(results):
        return 1
    return subprocess.run([sys.executable, os.path.join(ROOT,
                           "bench/module_cost.py"), counts,
                           log_path]).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", default=None,
                        help="where the kernels are (default build/kernel, "
                             "or build/kernel-debug)")
    parser.add_argument("--out", default=None,
                        help="where this run's modules, initramfs and logs "
                             "go (default: the work folder)")
    parser.add_argument("--timeout", type=int, default=240)
    parser.add_argument("--oops-panic", action="store_true",
                        help="a kernel oops ends the guest at once, instead "
                             "of the run waiting out its time (mutation "
                             "runs)")
    parser.add_argument("--driver", default=os.path.join(ROOT, "driver"),
                        help="the module's sources (default: driver/)")
    parser.add_argument("--arch", choices=["x86_64", "arm64"], action="append",
                        help="run only this architecture's guest (repeatable)")
    parser.add_argument("--kernel", choices=["debian", "debug", "gki"], default="debian",
                        help="Debian's kernels, the debug kernel (x86_64) or the "
                             "GKI-configured one (arm64)")
    parser.add_argument("--cfi-demo", action="store_true",
                        help="the module with a mistyped release handler must "
                             "end in a kCFI report (gki)")
    parser.add_argument("--try", dest="try_it", action="store_true",
                        help="boot one guest (--arch) with the module loaded "
                             "and the tools on PATH, and give its console to "
                             "this terminal: a shell, or --command")
    parser.add_argument("--command", default="",
                        help="with --try: run this in the guest, then power off")
    parser.add_argument("--checks-false", action="store_true",
                        help="also boot the x86_64 guest with every check "
                             "false, where every step must fail")
    parser.add_argument("--cost", type=int, metavar="N",
                        help="instead of the suite: count the production "
                             "module's instructions per command in the arm64 "
                             "guest, N commands a window (bench/module_cost.py)")
    parser.add_argument("--race-demo", metavar="REV",
                        help="also show that the module of git revision REV "
                             "fails the races of a create with a delete")
    parser.add_argument("--one-thread-demo", metavar="REV",
                        help="the module of git revision REV must fail the "
                             "one-thread load (a soft lockup on the debug kernel)")
    parser.add_argument("--request-race-demo", metavar="REV",
                        help="also show that the module of git revision REV "
                             "fails the race of a create with a request")
    args = parser.parse_args()
    debug = args.kernel == "debug"
    gki = args.kernel == "gki"
    work = os.path.realpath(args.work or os.path.join(
        ROOT, {"debian": "build/kernel", "debug": "build/kernel-debug",
               "gki": "build/kernel-gki"}[args.kernel]))
    arches = args.arch or (["x86_64"] if debug else ["arm64"] if gki else
                           ["x86_64", "arm64"])
    if args.cost and (debug or arches != ["arm64"] or args.try_it):
        raise SystemExit("kernel-job: --cost counts in the arm64 guest of "
                         "Debian's kernel: give --arch arm64, without --try")
    out = os.path.realpath(args.out or work)
    if debug and arches != ["x86_64"]:
        raise SystemExit("kernel-job: the debug kernel is x86_64 only")
    if gki and arches != ["arm64"]:
        raise SystemExit("kernel-job: the GKI-configured kernel is arm64 only")
    if args.cfi_demo and not gki:
        raise SystemExit("kernel-job: --cfi-demo needs the kCFI kernel: --kernel gki")

    def read(path):
        with open(os.path.join(work, path)) as stream:
            return stream.read().strip()

    # The arm64 busybox comes with Debian's arm64 kernel (fetch-kernels.sh).
    busybox_arm64 = os.path.join(work if args.kernel == "debian" else
                                 os.path.join(ROOT, "build/kernel"), "arm64/bin/busybox")
    make_args = {arch: None for arch in arches}
    if debug:
        headers = {"x86_64": os.path.join(work, "obj")}
        kernels = {"x86_64": os.path.join(work, "bzImage")}
    elif gki:
        headers = {"arm64": os.path.join(work, "obj")}
        kernels = {"arm64": os.path.join(work, "Image")}
        # The module is built as the kernel was: the same clang, LLVM=1.
        make_args = {"arm64": read("make-args").split()}
    else:
        headers = {arch: read(arch + "/headers") for arch in arches}
        kernels = {arch: os.path.join(work, arch, "root/boot/vmlinuz-" +
                                      read(arch + "/release"))
                   for arch in arches}
    label = {arch: ("the debug kernel" if debug else
                    "the GKI-configured arm64 kernel" if gki else
                    "Debian's %s kernel" % arch)
             for arch in arches}

    with open(os.path.join(ROOT, "tests/kernel/expected_cases.txt")) as stream:
        expected = stream.read().splitlines()
    with open(os.path.join(ROOT, "tests/kernel/expected_cases_unprivileged.txt")) as stream:
        expected_nobody = stream.read().splitlines()
    for arch in arches:
        os.makedirs(os.path.join(out, arch), exist_ok=True)
    compat = {arch: build_compat_cases(arch, out) for arch in arches}
    # A guest to try by hand needs no table.
    tables = not (args.try_it or args.cost)
    host = None if not tables else host_table(
        os.path.join(ROOT, "build/default/tovra_protocol_cases"))
    if host is not None:
        compare("differential: tovra-emu = expected_cases.txt", "tovra-emu",
                host, "expected", expected)
    host_nobody = None if not tables else host_table(
        os.path.join(ROOT, "build/default/tovra_protocol_cases"), True)
    if host_nobody is not None:
        compare("differential: tovra-emu as uid 65534 = "
                "expected_cases_unprivileged.txt", "tovra-emu", host_nobody,
                "expected", expected_nobody)
    if compat.get("x86_64") and tables:
        host32 = host_table(compat["x86_64"])
        if host32 is not None:
            compare("differential: tovra-emu, 32-bit caller = "
                    "expected_cases.txt", "tovra-emu", host32, "expected",
                    expected)

    modules = {arch: build_module(args.driver, arch, headers[arch], out,
                                  make_args=make_args[arch])
               for arch in arches}
    production = {arch: build_module(args.driver, arch, headers[arch], out,
                                     knobs=False, make_args=make_args[arch])
                  for arch in arches}
    flags = {"/mode": "full"}
    if debug:
        flags["/debug"] = "1"
    if args.try_it:
        if len(arches) != 1:
            raise SystemExit("kernel-job: --try boots one guest: give --arch")
        flags = {"/mode": "try", "/try-command": args.command}
    if args.cost:
        flags = {"/mode": "cost", "/cost-n": str(args.cost)}

    guests = []
    if "x86_64" in arches and modules["x86_64"] and production["x86_64"]:
        initrd = os.path.join(out, "x86_64/initrd.gz")
        os.makedirs(os.path.dirname(initrd), exist_ok=True)
        extra = {"/tovra-production.ko": production["x86_64"]}
        if compat["x86_64"]:
            extra["/opt/tovra/compat/tovra_protocol_cases32"] = compat["x86_64"]
        initramfs("x86_64", modules["x86_64"], "/bin/busybox",
                  [host_form()],
                  initrd, extra, flags)
        guests.append(("x86_64", kernels["x86_64"], initrd))
    if "arm64" in arches and modules["arm64"] and production["arm64"]:
        cross_root = "/usr/aarch64-linux-gnu/lib"
        libcxx = os.path.join(ROOT, "build/device/libcxx/usr/lib/llvm-14/lib")
        device_lib = os.path.join(out, "arm64/device-lib")
        shutil.rmtree(device_lib, ignore_errors=True)
        os.makedirs(device_lib)
        for name in ["libtovra.so", "liblog.so", "libcutils.so"]:
            shutil.copy(os.path.join(ROOT, "build/device/module", name),
                        device_lib)
        # The tools were linked against the soname of the CMake build.
        shutil.copy(os.path.join(device_lib, "libtovra.so"),
                    os.path.join(device_lib, "libtovra.so.1"))
        cross = os.path.join(ROOT, "build/aarch64")
        initrd = os.path.join(out, "arm64/initrd.gz")
        readelf = "aarch64-linux-gnu-readelf"
        extra = {"/tovra-production.ko": production["arm64"]}
        if compat["arm64"]:
            extra["/opt/tovra/compat/tovra_protocol_cases32"] = compat["arm64"]
        # The C++ example of the device form is built against its libc++.
        device_example = {"tovra_example_cxx": os.path.join(
            ROOT, "build/device/examples/tovra_example_cxx")}
        initramfs("arm64", modules["arm64"], busybox_arm64,
                  [("cross", cross, [cross, cross_root], readelf, {}),
                   ("device", cross, [device_lib, libcxx, cross_root],
                    readelf, device_example)], initrd, extra, flags)
        guests.append(("arm64", kernels["arm64"], initrd))

    if args.cost:
        return count_cost(guests[0], out, args.timeout)
    if args.try_it:
        arch, kernel, initrd = guests[0]
        code, _, _ = boot(arch, kernel, initrd, None, None,
                          "1G" if debug else "512M", interactive=True)
        return code

    for arch, kernel, initrd in guests:
        log_path = os.path.join(out, arch, "guest.log")
        code, text, seconds = boot(arch, kernel, initrd, args.timeout, log_path,
                                   "1G" if debug else "512M",
                                   "oops=panic" if args.oops_panic else "")
        guest_tables = read_guest(arch, code, text, seconds)
        for line in text.splitlines():
            if line.startswith("KT_BENCH "):
                print("bench %s (%s): %s" % (arch, label[arch], line[9:]))
            if line.startswith("busy thread "):
                print("road %s (%s): %s" % (arch, label[arch], line))
        if host is not None:
            compare("differential: tovra-emu = %s module" % arch, "tovra-emu",
                    host, arch, guest_tables["KT_CASE"])
            if compat[arch]:
                compare("differential: tovra-emu = %s module, 32-bit caller" %
                        arch, "tovra-emu", host, arch,
                        guest_tables["KT_CASE32"])
        if host_nobody is not None:
            compare("differential: tovra-emu = %s module, as uid 65534" % arch,
                    "tovra-emu", host_nobody, arch,
                    guest_tables["KT_CASE_NOBODY"])
            if compat[arch]:
                compare("differential: tovra-emu = %s module, 32-bit caller "
                        "as uid 65534" % arch, "tovra-emu", host_nobody, arch,
                        guest_tables["KT_CASE32_NOBODY"])

    if args.cfi_demo:
        cfi_demo("arm64", kernels["arm64"], headers["arm64"], make_args["arm64"],
                 label["arm64"], busybox_arm64, out, min(args.timeout, 180))
    if args.checks_false and "x86_64" in arches and modules["x86_64"]:
        checks_false("x86_64", kernels["x86_64"], modules["x86_64"],
                     production["x86_64"], out, args.timeout)
    for kind, revision, seconds in (("race", args.race_demo, 180),
                                    ("request-race", args.request_race_demo, 180),
                                    ("one-thread", args.one_thread_demo, 600)):
        if revision:
            race_demo(revision, kind,
                      [(arch, kernels[arch], headers[arch], label[arch])
                       for arch in arches if arch == "x86_64"],
                      out, min(args.timeout, seconds))

    passed = results.count(True)
    failed = results.count(False)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
