#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Instructions per command through the reference module, from a guest run
of tests/kernel/request_cost.cpp under bench/qemu_window_counter.c
(kernel-job.py --cost N): each case ran N and 2N times in windows of its
own, and their difference over N is one command, user and kernel apart.
The kernel's share is attributed to functions with the guest's own
/proc/kallsyms, which it printed.

Usage: module_cost.py WINDOWS_FILE GUEST_LOG
"""
import base64
import bisect
import collections
import gzip
import sys

KERNEL = 0xffff000000000000
# A request that goes back to the session's list before costs at most this
# many times the repeated one, in the kernel: it takes its parked links up
# again, with no lookup and no allocation.
ALTERNATING_BUDGET = 4.0
# Functions that only the owner rule reaches on a request: the module's
# check that a repeated request's threads are still the ones it holds, and
# the lookups of each named thread and the references they take otherwise.
OWNER_RULE = {"tovra_links_hold", "find_get_pid",
              "find_vpid", "find_pid_ns", "idr_find", "radix_tree_lookup",
              "__radix_tree_lookup", "get_pid_task", "pid_task", "put_pid",
              "__put_task_struct", "__rcu_read_lock", "__rcu_read_unlock"}
# A module's last text symbol on arm64: the PLT veneers of its calls into
# the kernel follow it, and are counted under its name.
VENEERS = "tovra_exit [tovra]"


def owner_rule(function):
    """Whether FUNCTION (or the part the compiler split off it) is one."""
    return function.split()[0].split(".")[0] in OWNER_RULE


def read_symbols(log):
    """Sorted (address, name) of the text symbols the guest printed, the
    module's marked: its /proc/kallsyms, gzip'd and in base64."""
    packed = "".join(l[len("KT_KALLSYMS "):] for l in log
                     if l.startswith("KT_KALLSYMS "))
    if not packed:
        sys.exit("module_cost: the guest printed no symbols")
    symbols = []
    for line in gzip.decompress(base64.b64decode(packed)).decode().splitlines():
        fields = line.split()
        if len(fields) >= 3 and not fields[2].startswith("$"):
            name = fields[2] + (" [tovra]" if "[tovra]" in line else "")
            symbols.append((int(fields[0], 16), name))
    symbols.sort()
    return symbols


def read_windows(path):
    """[{address: instructions}] by window."""
    windows = []
    with open(path) as stream:
        for line in stream:
            fields = line.split()
            if fields[0] == "windows":
                windows = [collections.Counter() for _ in range(int(fields[1]))]
            elif fields[0] == "window":
                window, address, size, runs = fields[1:]
                windows[int(window)][int(address, 16)] += int(size) * int(runs)
    return windows


def per_command(windows, cases):
    """{case: {address: instructions per command}} from each case's N and
    2N windows."""
    found = {}
    order = collections.defaultdict(list)
    for index, (case, times) in enumerate(cases):
        order[case].append((times, index))
    for case, runs in order.items():
        (low, first), (high, second) = sorted(runs)
        difference = collections.Counter(windows[second])
        difference.subtract(windows[first])
        found[case] = {a: n / (high - low) for a, n in difference.items() if n}
    return found


def by_function(counts, symbols):
    starts = [address for address, _ in symbols]
    functions = collections.Counter()
    for address, n in counts.items():
        if address < KERNEL:
            functions["(user)"] += n
            continue
        at = bisect.bisect_right(starts, address) - 1
        functions[symbols[at][1] if at >= 0 else "?"] += n
    return functions


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    with open(sys.argv[2], errors="replace") as stream:
        log = stream.read().replace("\r", "").splitlines()
    cases = [(l.split()[1], int(l.split()[2])) for l in log
             if l.startswith("KT_COST ")]
    windows = read_windows(sys.argv[1])
    if len(windows) != len(cases) or not cases:
        sys.exit("module_cost: %d windows counted, %d reported by the guest"
                 % (len(windows), len(cases)))
    symbols = read_symbols(log)
    costs = {case: by_function(counts, symbols)
             for case, counts in per_command(windows, cases).items()}
    print("Instructions per command in the arm64 guest (one vCPU, TCG):")
    print("%-22s %8s %8s %8s" % ("case", "user", "kernel", "total"))
    for case, functions in costs.items():
        user = functions["(user)"]
        total = sum(functions.values())
        print("%-22s %8.0f %8.0f %8.0f" % (case, user, total - user, total))
    for case in ("request-0", "request-32", "request-32-alternating",
                 "request-32-rotating"):
        if case not in costs or "enotty" not in costs:
            continue
        share = costs[case].copy()
        share.subtract(costs["enotty"])
        module = sum(n for f, n in share.items() if f != "(user)")
        owner = sum(n for f, n in share.items() if owner_rule(f))
        print()
        print("%s over an unknown command (the way into the module and "
              "out): %.0f in the kernel, %.0f of them the owner rule's, "
              "%.0f the rest" % (case, module, owner, module - owner))
        for name, n in share.most_common():
            if name != "(user)" and abs(n) >= 1:
                print("  %8.0f  %s%s" % (n, name, "  (owner rule)"
                                        if owner_rule(name) else
                                        "  (the module's PLT veneers)"
                                        if name == VENEERS else ""))
    return check_budget(costs)


def kernel_part(functions):
    return sum(n for f, n in functions.items() if f != "(user)")


def check_budget(costs):
    """0 when the alternating request is within its budget, else 1."""
    if "request-32-alternating" not in costs or "request-32" not in costs:
        print("budget: no alternating or repeated request counted")
        return 1
    alternating = kernel_part(costs["request-32-alternating"])
    repeated = kernel_part(costs["request-32"])
    ratio = alternating / repeated if repeated > 0 else float("inf")
    within = ratio <= ALTERNATING_BUDGET
    print()
    print("budget: the alternating request costs %.0f kernel instructions, "
          "%.2f times the repeated one's %.0f (at most %.1f): %s" % (
              alternating, ratio, repeated, ALTERNATING_BUDGET,
              "ok" if within else "OVER"))
    return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())
