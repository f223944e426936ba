#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Mutation testing: puts one small fault at a time into the given sources
(a comparison flipped, && and || swapped, a constant or a sign changed, a
call or a return value changed), rebuilds, runs the tests, and lists the
faults no test caught.

Usage: mutants.py [--jobs N] [--tests CTEST_ARGS] [--sample N] FILE...
       mutants.py --kernel [debian|debug|both] [--jobs N] [--debug-jobs N]
                  [--sample N] driver/tovra.c
Each worker builds in a copy of the tree of its own under build/mutants/;
the tree itself is never changed. A mutant that does not compile is left
out of the score. Exit status 0; the survivors are on stdout.
With --kernel the judge is the kernel job's x86_64 guest (kernel-job.py
--driver, with the race, cap and charge tests and every guest check): the
driver is mutated in a copy of driver/ per worker, and the default build
and the kernels must be there already. Debian's kernel has no uclamp,
kmemleak, lockdep, KASAN or failslab; the debug kernel has them all but
takes minutes a guest. So by default (both) Debian's kernel judges first,
and the debug kernel judges what survived it and the uclamp code, which
Debian's kernels do not build. The report gives the score of each judge
and of both, and names each mutant that only the debug kernel caught.
--sample N judges N mutants drawn with a fixed seed instead of all;
--lines L,M... only those of the given lines.
"""
import argparse
import filecmp
import random
import tempfile
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# (pattern, replacement): each match on a code line is one mutant.
OPERATORS = [
    (r" == ", " != "), (r" != ", " == "),
    (r" <= ", " < "), (r" >= ", " > "),
    (r" < (?!<)", " <= "), (r"(?<!>) > ", " >= "),
    (r" && ", " || "), (r" \|\| ", " && "),
    (r" \+ 1\b", " - 1"), (r" - 1\b", " + 1"),
    (r"\+\+", "--"),
    (r"\breturn true;", "return false;"), (r"\breturn false;", "return true;"),
    (r"\bif \(!", "if ("),
    (r"(?<![\w.])0\b(?![.x])", "1"), (r"(?<![\w.])1\b(?![.x])", "0"),
]
# A statement that is one call: removed.
CALL_STATEMENT = re.compile(r"^(\s*)(?:\(void\))?[A-Za-z_][\w:.>-]*\(.*\);\s*$")
# Calls whose removal no build can tell: assertions that hold (at run
# time or at build time), and what only modinfo shows.
NO_BEHAVIOUR = re.compile(r"^\s*(lockdep_assert\w*|MODULE_\w+|BUILD_BUG_ON\w*)\(")


def code_part(line):
    """The line up to a // comment, /* */ comments and string literals
    blanked."""
    def blank(match):
        return match.group(0)[0] + " " * (len(match.group(0)) - 2) + match.group(0)[0]
    text = re.sub(r'"(\\.|[^"\\])*"', blank, line)
    text = re.sub(r"'(\\.|[^'\\])'", blank, text)
    text = re.sub(r"/\*.*?\*/", lambda m: " " * len(m.group(0)), text)
    cut = text.find("//")
    return text if cut < 0 else text[:cut]


def outside_blocks(lines, condition):
    """The line numbers outside `#ifdef condition` blocks (up to their
    #else or #endif): code a build without `condition` does not compile."""
    inside, kept = False, set()
    for number, line in enumerate(lines):
        stripped = line.strip()
        if stripped == "#ifdef " + condition:
            inside = True
        elif inside and stripped in ("#else", "#endif"):
            inside = False
        elif not inside:
            kept.add(number)
    return kept


def mutants_of(path, without=None):
    """without: a config macro whose #ifdef blocks the judge does not build
    (their mutants cannot be told apart there, so none is made)."""
    with open(os.path.join(ROOT, path)) as stream:
        lines = stream.read().split("\n")
    built = outside_blocks(lines, without) if without else set(range(len(lines)))
    found = []
    directive = False  # inside a preprocessor line continued with "\"
    for number, line in enumerate(lines):
        stripped = line.strip()
        continued, directive = directive, (
            (stripped.startswith("#") or directive) and stripped.endswith("\\"))
        if number not in built or continued:
            continue
        if (not stripped or stripped.startswith(("#", "//", "*", "/*")) or
                "static_assert" in line or NO_BEHAVIOUR.match(line)):
            continue
        code = code_part(line)
        for pattern, replacement in OPERATORS:
            for match in re.finditer(pattern, code):
                mutated = line[:match.start()] + re.sub(
                    pattern, replacement, line[match.start():match.end()]) + \
                    line[match.end():]
                found.append((path, number, line, mutated))
        if CALL_STATEMENT.match(code) and not stripped.startswith("return"):
            found.append((path, number, line, CALL_STATEMENT.match(code).group(1) + ";"))
    return found


# (judge, mutant): what a judge saw fail first, for the report.
FIRST_FAILURE = {}


def first_failure(output):
    """The kernel job's first failed check, or the first kernel fault report
    it names."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if not line.startswith("FAIL"):
            continue
        if "kernel fault report" in line and i + 1 < len(lines):
            return lines[i + 1].strip()[:120]
        return line[5:].strip()[:120]
    return ""


def run(argv, cwd, timeout):
    try:
        return subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return -1


class Worker:
    def __init__(self, index, ctest_args):
        self.tree = os.path.join(ROOT, "build", "mutants", "tree%d" % index)
        self.build = os.path.join(self.tree, "build")
        self.ctest_args = ctest_args
        # The tree as committed and changed now, whatever a run before left.
        files = subprocess.run(["git", "ls-files"], cwd=ROOT, check=True,
                               capture_output=True, text=True).stdout.split()
        for name in files:
            source, target = os.path.join(ROOT, name), os.path.join(self.tree, name)
            if not os.path.isfile(source):
                continue
            if not os.path.exists(target) or not filecmp.cmp(source, target, False):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(source, target)
        if not os.path.isdir(self.build):
            subprocess.run(["cmake", "-S", self.tree, "-B", self.build,
                            "-DCMAKE_BUILD_TYPE=Debug", "-DTOVRA_WERROR=OFF"],
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", self.build, "-j4"], check=True,
                       stdout=subprocess.DEVNULL)

    def judge(self, mutant):
        path, number, _, mutated = mutant
        source = os.path.join(self.tree, path)
        with open(source) as stream:
            original = stream.read()
        lines = original.split("\n")
        lines[number] = mutated
        with open(source, "w") as stream:
            stream.write("\n".join(lines))
        try:
            if run(["cmake", "--build", self.build, "-j4"], self.tree, 600) != 0:
                return "invalid"
            status = run(["ctest", "--test-dir", self.build, "-j4",
                          "--timeout", "120", "--stop-on-failure",
                          *self.ctest_args], self.tree, 1800)
            return "survived" if status == 0 else "killed"
        finally:
            with open(source, "w") as stream:
                stream.write(original)
            # The restored file must be rebuilt for the next mutant.
            os.utime(source)


class KernelWorker:
    """Judges a mutant of driver/ by the kernel job's x86_64 guest, on
    Debian's kernel or on the debug kernel (KASAN, lockdep, kmemleak,
    uclamp: slower, and it sees leaks, bad locking and boosts)."""

    def __init__(self, index, kernel="debian"):
        self.kernel = kernel
        self.folder = os.path.join(ROOT, "build", "mutants",
                                   "%s%d" % (kernel, index))
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)

    def judge(self, mutant):
        path, number, _, mutated = mutant
        driver = os.path.join(self.folder, "driver")
        shutil.rmtree(driver, ignore_errors=True)
        shutil.copytree(os.path.join(ROOT, "driver"), driver)
        source = os.path.join(self.folder, path)
        with open(source) as stream:
            lines = stream.read().split("\n")
        lines[number] = mutated
        with open(source, "w") as stream:
            stream.write("\n".join(lines))
        result = subprocess.run(
            [sys.executable, os.path.join(ROOT, "scripts/ci/kernel/kernel-job.py"),
             "--arch", "x86_64", "--driver", driver, "--kernel", self.kernel,
             # A mutant that oopses is killed then, not at the timeout.
             "--oops-panic",
             "--timeout", "150" if self.kernel == "debian" else "480",
             "--out", os.path.join(self.folder, "out")],
            capture_output=True, text=True, timeout=1800)
        if re.search(r"FAIL module .*builds for x86_64", result.stdout):
            return "invalid"
        if result.returncode != 0 and "qemu timeout" in result.stdout:
            # A hung guest, or one a loaded machine slowed: judged again.
            return "timeout"
        if result.returncode == 0:
            return "survived"
        FIRST_FAILURE[(self.kernel, mutant)] = first_failure(result.stdout)
        return "killed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--tests", default="-LE perf",
                        help="arguments for ctest (default: -LE perf)")
    parser.add_argument("--kernel", nargs="?", const="both",
                        choices=["debian", "debug", "both"],
                        help="judge by the kernel job's x86_64 guest "
                             "(driver/): on Debian's kernel, on the debug "
                             "kernel, or on Debian's and then, for what "
                             "survived it, the debug kernel (the default)")
    parser.add_argument("--debug-jobs", type=int, default=0,
                        help="guests on the debug kernel at once (1 GiB "
                             "each; default: --jobs)")
    parser.add_argument("--sample", type=int, default=0)
    parser.add_argument("--lines", default="",
                        help="only the mutants of these lines (1-based, "
                             "comma-separated): to judge survivors again")
    parser.add_argument("--mutants", metavar="FILE",
                        help="only these mutants, one a line as LINE<TAB>the "
                             "mutated line (what a judged mutant prints): "
                             "to judge survivors again by another judge")
    parser.add_argument("--resume", metavar="LOG",
                        help="take the kills of an earlier run's stderr "
                             "(its judged lines) and judge the rest again: "
                             "survivors, timeouts and the unjudged")
    parser.add_argument("--keep-survivors", action="store_true",
                        help="with --resume: the earlier survivors too stand "
                             "(the tests have not changed since)")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    # Debian's kernels have no uclamp: that code gets mutants only where the
    # debug kernel judges.
    without = "CONFIG_UCLAMP_TASK" if args.kernel == "debian" else None
    mutants = [m for path in args.files for m in mutants_of(path, without)]
    print("mutants: %d in %s" % (len(mutants), ", ".join(args.files)), flush=True)
    if args.lines:
        wanted = {int(n) for n in args.lines.split(",")}
        mutants = [m for m in mutants if m[1] + 1 in wanted]
        print("judging the %d of lines %s" % (len(mutants), args.lines),
              flush=True)
    if args.mutants:
        with open(args.mutants) as stream:
            wanted = {(int(n), text.strip()) for n, text in
                      (l.rstrip("\n").split("\t", 1) for l in stream if l.strip())}
        mutants = [m for m in mutants if (m[1] + 1, m[3].strip()) in wanted]
        print("judging the %d mutants of %s" % (len(mutants), args.mutants),
              flush=True)
    if args.sample and args.sample < len(mutants):
        mutants = sorted(random.Random(20261224).sample(mutants, args.sample),
                         key=lambda m: (m[0], m[1]))
        print("judging a sample of %d" % len(mutants), flush=True)
    if not args.kernel:
        with ThreadPoolExecutor(args.jobs) as pool:
            workers = list(pool.map(lambda i: Worker(i, args.tests.split()),
                                    range(args.jobs)))
        verdicts = judge_all(workers, mutants, "tests")
        report(args.files, mutants, {"tests": verdicts}, ["tests"])
        return 0
    judges = ["debian", "debug"] if args.kernel == "both" else [args.kernel]
    earlier = read_verdicts(args.resume) if args.resume else {}
    verdicts = {}
    for judge in judges:
        if judge == "debian":
            theirs = [m for m in mutants if m not in uclamp_only(m[0])]
        else:
            # What an earlier judge killed or could not build is settled.
            theirs = [m for m in mutants if all(
                verdicts[j].get(m) in (None, "survived") for j in verdicts)]
        jobs = args.debug_jobs or args.jobs if judge == "debug" else args.jobs
        # A survivor is judged again, unless told otherwise: the tests may
        # have grown since.
        standing = ("killed", "invalid") + (
            ("survived",) if args.keep_survivors else ())
        known = {m: earlier[(judge, m[0], m[1] + 1, m[3].strip())]
                 for m in theirs
                 if earlier.get((judge, m[0], m[1] + 1, m[3].strip()))
                 in standing}
        rest = [m for m in theirs if m not in known]
        workers = [KernelWorker(i, judge) for i in range(jobs)]
        print("%s kernel judges %d (%d known from an earlier run)" % (
            judge, len(rest), len(known)), flush=True)
        verdicts[judge] = dict(known)
        verdicts[judge].update(judge_all(workers, rest, judge) if rest else {})
    report(args.files, mutants, verdicts, judges)
    return 0


VERDICT_LINE = re.compile(r"^  (\w+) (\S+):(\d+) (?:again: )?"
                          r"(killed|survived|invalid|timeout): (.*)$")


def read_verdicts(path):
    """{(judge, path, line, mutated line): verdict} from a run's stderr; a
    later line for the same mutant wins, and a second timeout is a hang,
    as within a run."""
    found, timeouts = {}, {}
    with open(path) as stream:
        for line in stream:
            match = VERDICT_LINE.match(line.rstrip("\n"))
            if match:
                judge, source, number, verdict, mutated = match.groups()
                key = (judge, source, int(number), mutated.strip())
                timeouts[key] = timeouts.get(key, 0) + (verdict == "timeout")
                found[key] = ("killed" if verdict == "timeout" and
                              timeouts[key] >= 2 else verdict)
    return found


def uclamp_only(path, cache={}):
    """The mutants a build without CONFIG_UCLAMP_TASK does not compile."""
    if path not in cache:
        every = set(mutants_of(path))
        cache[path] = every - set(mutants_of(path, "CONFIG_UCLAMP_TASK"))
    return cache[path]


def judge_all(workers, mutants, judge):
    """{mutant: "killed" | "survived" | "invalid"}, the workers sharing the
    list."""
    slices = [mutants[i::len(workers)] for i in range(len(workers))]

    def work(index):
        verdicts = []
        for mutant in slices[index]:
            verdicts.append((mutant, workers[index].judge(mutant)))
            print("  %s %s:%d %s: %s" % (judge, mutant[0], mutant[1] + 1,
                                         verdicts[-1][1], mutant[3].strip()),
                  file=sys.stderr, flush=True)
        return verdicts

    with ThreadPoolExecutor(len(workers)) as pool:
        verdicts = dict(r for part in pool.map(work, range(len(workers)))
                        for r in part)
    # A guest that timed out is judged once more after the others, by half
    # the workers, so that load never passes for a kill; a second timeout
    # is a hang.
    late = sorted(m for m, v in verdicts.items() if v == "timeout")
    calm = workers[:max(1, len(workers) // 2)]

    def again(index):
        found = []
        for mutant in late[index::len(calm)]:
            verdict = calm[index].judge(mutant)
            found.append((mutant, "killed" if verdict == "timeout" else verdict))
            print("  %s %s:%d again: %s: %s" % (
                judge, mutant[0], mutant[1] + 1, found[-1][1],
                mutant[3].strip()), file=sys.stderr, flush=True)
        return found

    with ThreadPoolExecutor(len(calm)) as pool:
        for part in pool.map(again, range(len(calm))):
            verdicts.update(part)
    return verdicts


def score(killed, total):
    return "%d of %d killed: %.1f%%" % (killed, total,
                                         100.0 * killed / total if total else 100.0)


def report(files, mutants, verdicts, judges):
    """Per file: each judge's score over every mutant that compiles (what a
    judge did not judge counts as survived by it), the score of all judges
    together, the mutants only a later judge killed, and the survivors."""
    for path in files:
        mine = [m for m in mutants if m[0] == path]
        invalid = {m for m in mine
                   if any(verdicts[j].get(m) == "invalid" for j in judges)}
        valid = [m for m in mine if m not in invalid]
        killed_by = {j: {m for m in valid if verdicts[j].get(m) == "killed"}
                     for j in judges}
        killed = set().union(*killed_by.values())
        survived = [m for m in valid if m not in killed]
        print("%s: %d mutants compile, %d did not" % (path, len(valid),
                                                      len(invalid)))
        if len(judges) > 1:
            for judge in judges:
                print("  %s kernel alone: %s (judged %d)" % (
                    judge, score(len(killed_by[judge]), len(valid)),
                    sum(1 for m in valid if m in verdicts[judge])))
            print("  both: %s" % score(len(killed), len(valid)))
            later = sorted(killed - killed_by[judges[0]],
                           key=lambda m: m[1])
            print("  seen only by the %s kernel (%d):" % (judges[-1],
                                                          len(later)))
            for mutant in later:
                _, number, line, mutated = mutant
                print("    %s:%d\n      - %s\n      + %s\n      seen: %s" % (
                    path, number + 1, line.strip(), mutated.strip(),
                    FIRST_FAILURE.get((judges[-1], mutant), "")))
        else:
            print("  %s" % score(len(killed), len(valid)))
        print("  survived (%d):" % len(survived))
        for _, number, line, mutated in sorted(survived, key=lambda m: m[1]):
            print("    %s:%d\n      - %s\n      + %s" % (
                path, number + 1, line.strip(), mutated.strip()))

if __name__ == "__main__":
    sys.exit(main())
