#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Counts instructions per operation with callgrind and checks them against
bench/instruction_budgets.txt; also checks in the disassembly that a gated
log line costs one load of gLogLevel and one branch.

Usage: check_instruction_budgets.py WORKLOAD TRACED_WORKLOAD LIBRARY BUDGETS
                                    [DOC...]
Each DOC's quoted counts, written <!-- measured: ROW -->N, must be what this
run measures for ROW, rounded: a doc cannot keep a stale figure.
A row named "traced:FUNCTION" is measured in TRACED_WORKLOAD (tracing on,
the platform's trace calls stubbed); the row "traced:events-per-request"
is the trace events that workload reports for a steady-state request.
"""
import os
import re
import subprocess
import sys
import tempfile


def collected(workload, functions, trace_marker=None):
    """Instructions executed inside the first function of `functions`; each
    further one toggles collection off again while it runs (callgrind's
    --toggle-collect nests that way), which excludes it."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
        argv += ["--toggle-collect=" + f for f in functions]
        # Resolve every symbol at load time, so lazy binding is not counted.
        environment = dict(os.environ, LD_BIND_NOW="1")
        # The budgets are for tracing off; the host stand-in traces only
        # when this names a file.
        environment.pop("TOVRA_TRACE_MARKER", None)
        if trace_marker:
            environment["TOVRA_TRACE_MARKER"] = trace_marker
        result = subprocess.run(argv + [workload], capture_output=True,
                                text=True, env=environment)
        if result.returncode != 0:
            sys.exit("callgrind failed:\n" + result.stderr)
    match = re.search(r"Collected : (\d+)", result.stderr)
    return int(match.group(1))


def load_budgets(path):
    budgets = []
    with open(path) as stream:
        for line in stream:
            line = line.split("#", 1)[0].strip()
            if line:
                name, calls, budget = line.rsplit(None, 2)
                budgets.append((name, int(calls), int(budget)))
    return budgets


def check_gate(library):
    """x86_64: in createQoS, the gate of the success line is the load of
    gLogLevel through its GOT slot, then one conditional branch."""
    machine = subprocess.run(["objdump", "-f", library], capture_output=True,
                             text=True).stdout
    if "x86-64" not in machine:
        print("gate: disassembly check is for x86_64 only; skipped")
        return True
    relocs = subprocess.run(["objdump", "-R", library], capture_output=True,
                            text=True, check=True).stdout
    slot = None
    for line in relocs.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2].split("@")[0] == "gLogLevel":
            slot = int(fields[0], 16)
    code = subprocess.run(["objdump", "-d", "--no-show-raw-insn",
                           "--disassemble=_ZN8tovraQos9createQoSEv", library],
                          capture_output=True, text=True, check=True).stdout
    instructions = [l.split("\t", 1)[1].strip() for l in code.splitlines()
                    if re.match(r"^\s+[0-9a-f]+:\t", l)]
    for index, text in enumerate(instructions):
        match = re.match(r"mov\s+0x[0-9a-f]+\(%rip\),(%\w+)\s+# ([0-9a-f]+)", text)
        if not match or int(match.group(2), 16) != slot:
            continue
        register = match.group(1)
        window = instructions[index + 1:index + 7]
        branch = next((i for i, t in enumerate(window)
                       if re.match(r"j(e|ne|z|nz)\s", t)), None)
        if branch is None:
            print("gate: no branch follows the load of gLogLevel")
            return False
        gate = window[:branch + 1]
        # Only the mQosId store the compiler scheduled in between may join.
        loads = [t for t in gate if "(%s)" % register in t]
        ok = (len(loads) == 1 and not any(t.startswith("call") for t in gate)
              and sum(1 for t in gate if t.startswith(("test", "cmp"))) <= 1)
        print("gate: %s | %s -> %s" % (text.split("#")[0].strip(),
                                       " | ".join(gate),
                                       "one load of gLogLevel and one branch"
                                       if ok else "NOT a bare gate"))
        return ok
    print("gate: no load of gLogLevel found in createQoS")
    return False


def events_per_request(workload):
    result = subprocess.run([workload], capture_output=True, text=True,
                            check=True)
    match = re.search(r"trace events per steady-state request: ([0-9.]+)",
                      result.stdout)
    return float(match.group(1))


QUOTED = re.compile(r"<!-- measured: (\S+?) -->(\d+)")


def check_docs(docs, measured):
    """Every count a doc quotes is the one measured; returns whether so."""
    ok = True
    for doc in docs:
        with open(doc, encoding="utf-8") as stream:
            for number, line in enumerate(stream, 1):
                for name, value in QUOTED.findall(line):
                    if name not in measured:
                        print("%s:%d: quotes %s, which is not measured" %
                              (doc, number, name))
                        ok = False
                    elif int(value) != round(measured[name]):
                        print("%s:%d: quotes %s instructions for %s; this "
                              "build measures %.0f" % (doc, number, value,
                                                       name, measured[name]))
                        ok = False
    return ok


def main():
    workload, traced_workload, library, budgets_path = sys.argv[1:5]
    docs = sys.argv[5:]
    measured = {}
    ok = True
    print("%-32s %10s %8s" % ("function", "per call", "budget"))
    for name, calls, budget in load_budgets(budgets_path):
        program = workload
        if name.startswith("traced:"):
            program = traced_workload
        function = name.split(":", 1)[-1] if name.startswith("traced:") else name
        if function == "events-per-request":
            per_call = events_per_request(program)
        else:
            # The driver's ioctl is not the library's cost. (A toggle
            # function called outside the measured one would switch
            # collection on, so it is only given where it is nested.)
            excluded = (["ioctl"] if function == "tovraQos::activateQoS()"
                        else [])
            total = collected(program, [function + "*"] + excluded)
            if total == 0:
                print("%s: nothing collected; is the name right?" % name)
                ok = False
                continue
            per_call = total / calls
        measured[name] = per_call
        verdict = "ok" if per_call <= budget else "OVER BUDGET"
        print("%-32s %10.1f %8d  %s" % (name, per_call, budget, verdict))
        ok &= per_call <= budget
    # Reported, not budgeted: activation with tracing on through the host
    # stand-in, writing its trace-marker lines to /dev/null.
    name = "tovraQos::activateQoS()"
    calls = next(c for n, c, _ in load_budgets(budgets_path) if n == name)
    traced = collected(workload, [name + "*", "ioctl"], trace_marker="/dev/null")
    print("%-32s %10.1f %8s  (tracing on, to /dev/null)" %
          (name, traced / calls, "-"))
    ok &= check_gate(library)
    if docs:
        docs_ok = check_docs(docs, measured)
        print("docs: every quoted count is this build's" if docs_ok else
              "docs: a quoted count is stale; update it to the figure above")
        ok &= docs_ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
