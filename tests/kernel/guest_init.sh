#!/bin/busybox sh
# SPDX-License-Identifier: Apache-2.0
# /init of the kernel job's guests: loads the reference driver and runs the
# library, the tools and the examples against it, once for each build form
# listed in /forms (each in /opt/tovra/FORM/{bin,lib}). Prints one
# "KT ok|FAIL FORM: STEP" line per step, the differential table as
# "KT_CASE ..." lines, the kernel log, and "KT_RESULT N passed, N failed".
# /mode says what to run: "full" (the default), "cfi" (close a node whose
# release handler kCFI must refuse), "demo-one-thread" (the one-thread load
# alone) or "demo" (the cap, the
# charge and the races on one descriptor only, for a module that is expected
# to fail them and die of the races). /debug, when
# present, says the kernel has kmemleak and the other checkers.
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox --install -s /bin
mount -t debugfs debugfs /sys/kernel/debug
export LC_ALL=C PATH=/bin
D=/sys/kernel/debug/tovra
passed=0
failed=0
form=kernel

echo "KT_GUEST $(uname -r) $(uname -m)"

ok() {
  passed=$((passed + 1))
  echo "KT ok $form: $1"
}
bad() {
  failed=$((failed + 1))
  echo "KT FAIL $form: $1"
  [ -n "$2" ] && echo "$2" | head -40 | sed 's/^/    /'
}
# step NAME FUNCTION [ARGS...]: runs the function in a subshell of its own,
# which the first failed check ends; its output is shown on failure. What a
# step starts in the background writes to files, never to the step's output:
# a process left running would hold it open and the step would never end.
step() {
  name=$1
  shift
  if out=$("$@" 2>&1); then ok "$name"; else bad "$name" "$out"; fi
}
# Polls for up to 20 s (TCG is slow, and a busy guest slower).
wait_for() {
  tries=200
  while [ $tries -gt 0 ]; do
    "$@" && return 0
    usleep 100000
    tries=$((tries - 1))
  done
  echo "timed out waiting for: $*"
  return 1
}
stat_of() { sed -n "s/^$1 //p" $D/stats; }
no_sessions() { [ ! -s $D/sessions ]; }
# CHECK || expect WHAT: a failed check ends the step at once, saying what it
# expected (and, where the caller gives it, what it got).
expect() {
  echo "expected: $*"
  exit 1
}
# is WHAT GOT WANT: the step goes on only when GOT equals WANT.
is() {
  [ "$2" = "$3" ] || expect "$1: $3, got $2"
}

# as_nobody PROGRAM > OUT: PROGRAM (found on PATH) as uid 65534 with no
# capability, the node open to all meanwhile.
as_nobody() {
  chmod 666 /dev/tovra
  tovra_driver_stress as-nobody "$(command -v "$1" || echo "$1")"
  nobody_status=$?
  chmod 660 /dev/tovra
  return $nobody_status
}

node_appears() {
  ls -l /dev/tovra
  [ -c /dev/tovra ] || expect "a character device"
  [ "$(stat -c %a /dev/tovra)" = 660 ] || expect "mode 0660"
  grep -w tovra /proc/misc || expect "a misc device"
}

driver_check() {
  tovra-driver-check > /tmp/check.out 2>&1
  rc=$?
  cat /tmp/check.out
  [ $rc = 0 ] || expect "exit status 0, got $rc"
  grep -q ': 0 of [0-9]* checks failed (0 required, 0 recommended)' /tmp/check.out ||
    expect "every required and recommended check passes"
  # As another user the owner rule is checked too.
  as_nobody tovra-driver-check > /tmp/check-nobody.out 2>&1
  rc=$?
  cat /tmp/check-nobody.out
  is "status as uid 65534" $rc 0
  grep -q "^pass  recommended  another process's thread needs CAP_SYS_NICE" /tmp/check-nobody.out ||
    expect "the owner rule checked and passed as uid 65534"
}

readme_road() {
  tovractl --hint 1 --threads 300,7,42 --hold forever > /tmp/road.out 2>&1 &
  pid=$!
  wait_for grep -q 'cpu=90 ddr=100 threads=7,42,300 ' $D/sessions ||
    { kill $pid; cat /tmp/road.out; expect "the session in debugfs"; }
  cat $D/sessions
  kill -INT $pid
  wait $pid
  rc=$?
  cat /tmp/road.out
  [ $rc = 0 ] || expect "tovractl exits 0 after SIGINT, got $rc"
  grep -q '^delete: session released' /tmp/road.out || expect "delete: session released"
  no_sessions || expect "no session left: $(cat $D/sessions)"
  tovractl --cpu 60 --ddr 20 --threads 5,3 || expect "a one-shot tovractl succeeds"
}

example() {
  "$1" || expect "$1 exits 0"
  no_sessions || expect "no session left"
}

# injected COMMAND ERRNO TEXT: the fault reaches tovractl as its text, and
# stats counts it once.
injected() {
  before=$(stat_of injected_$1)
  echo "$2" > $D/fail_$1
  tovractl --hint 1 --threads 1 > /tmp/fault.out 2>&1
  rc=$?
  echo 0 > $D/fail_$1
  cat /tmp/fault.out
  grep -q "$3" /tmp/fault.out || expect "the text '$3'"
  is "injected_$1 in stats" "$(stat_of injected_$1)" $((before + 1))
  if [ $1 = delete ]; then
    grep -q '^delete: session released' /tmp/fault.out || expect "the handle released"
  else
    [ $rc = 1 ] || expect "exit status 1, got $rc"
  fi
  no_sessions || expect "no session left"
}

only_nth() {
  echo 16@2 > $D/fail_create
  tovractl --threads 1 > /tmp/nth1.out 2>&1
  first=$?
  tovractl --threads 1 > /tmp/nth2.out 2>&1
  second=$?
  echo 0 > $D/fail_create
  cat /tmp/nth1.out /tmp/nth2.out
  [ $first = 0 ] && [ $second = 1 ] || expect "statuses 0 then 1, got $first, $second"
  grep -q 'Device or resource busy' /tmp/nth2.out || expect "EBUSY on the second create"
}

interrupted_request() {
  before=$(stat_of interrupted_request)
  echo 5000 > $D/delay_request_ms
  tovra_kernel_client interrupt
  rc=$?
  echo 0 > $D/delay_request_ms
  [ $rc = 0 ] || expect "EINTR"
  is "interrupted requests" "$(stat_of interrupted_request)" $((before + 1))
}

# A delay that runs out with no signal holds the command back and then lets
# it run; a command without a delay is not interruptible at all.
delayed_request_runs() {
  requests=$(stat_of requests)
  interrupted=$(stat_of interrupted_request)
  echo 300 > $D/delay_request_ms
  tovractl --threads 1 > /tmp/delayed.out 2>&1
  rc=$?
  echo 0 > $D/delay_request_ms
  cat /tmp/delayed.out
  is "tovractl's status after a full delay" $rc 0
  is "requests carried out" "$(stat_of requests)" $((requests + 1))
  is "interrupted requests" "$(stat_of interrupted_request)" $interrupted
}

load() {
  creates=$(stat_of creates)
  deletes=$(stat_of deletes)
  forgotten=$(stat_of forgotten_at_release)
  requests=$(stat_of requests)
  pids=
  for i in 1 2 3 4 5 6 7 8; do
    ANDROID_PROP_debug_tovra_loglevel=1 tovra_kernel_client load 500 \
      > /tmp/load.$i.out 2> /tmp/load.$i.log &
    pids="$pids $!"
  done
  # While the load runs, no two live sessions share an id.
  shared=
  for sample in 1 2 3 4 5 6 7 8 9 10; do
    dup=$(sed -n 's/.* id=\(0x[0-9a-f]*\) .*/\1/p' $D/sessions | sort | uniq -d)
    [ -n "$dup" ] && shared="$shared $dup"
    usleep 50000
  done
  status=0
  for pid in $pids; do wait $pid || status=1; done
  cat /tmp/load.*.out
  [ $status = 0 ] || { cat /tmp/load.*.log | grep -v '^I/' | head; expect "every client exits 0"; }
  [ -z "$shared" ] || expect "no id shared by live sessions:$shared"
  ids=$(cat /tmp/load.*.log | sed -n 's/^I\/tovra: create qos success, qos_id=//p' | sort)
  total=$(echo "$ids" | wc -l)
  unique=$(echo "$ids" | uniq | wc -l)
  echo "ids handed out: $total, distinct: $unique"
  [ "$total" = 800 ] && [ "$unique" = 800 ] || expect "800 distinct ids"
  cat $D/stats
  [ $(($(stat_of creates) - creates)) = 800 ] || expect "800 creates counted"
  [ $(($(stat_of deletes) - deletes)) = 800 ] || expect "800 deletes counted"
  [ $(($(stat_of requests) - requests)) = 4000 ] || expect "4000 requests counted"
  [ "$(stat_of forgotten_at_release)" = "$forgotten" ] || expect "nothing forgotten"
  [ "$(stat_of live_sessions)" = 0 ] || expect "0 live sessions"
  [ "$(stat_of open_files)" = 0 ] || expect "0 open files"
}

killed_holder() {
  forgotten=$(stat_of forgotten_at_release)
  rm -f /tmp/hold.out
  tovra_kernel_client hold 3 > /tmp/hold.out 2>&1 &
  pid=$!
  wait_for grep -q 'holding 3' /tmp/hold.out || expect "holding 3"
  cat $D/sessions
  [ "$(wc -l < $D/sessions)" = 3 ] || expect "3 live sessions"
  kill -KILL $pid
  wait $pid
  no_sessions || expect "none left after SIGKILL: $(cat $D/sessions)"
  [ "$(stat_of forgotten_at_release)" = $((forgotten + 3)) ] || expect "3 ids forgotten at release"
}

# differential_table PROGRAM PREFIX: the table's rows go to the console, once
# as root and once as uid 65534 with no capability (PREFIX_NOBODY), with the
# node open to all for that run.
differential_table() {
  rules="unknown_id boost thread_count reserved negative_thread thread_order tail_not_zero"
  for rule in $rules; do eval "before_$rule=$(stat_of refused_request_$rule)"; done
  "$1" > /tmp/cases.out || expect "$1 exits 0"
  # The table breaks every rule at least once: each rule's counter moves.
  for rule in $rules; do
    eval "before=\$before_$rule"
    [ "$(stat_of refused_request_$rule)" -gt "$before" ] ||
      expect "refused_request_$rule counted, got $(stat_of refused_request_$rule) after $before"
  done
  sed "s/^/$2 /" /tmp/cases.out > /dev/console
  no_sessions || expect "no session left"
  as_nobody "$1" > /tmp/cases-nobody.out
  rc=$?
  is "status of the table as uid 65534" $rc 0
  sed "s/^/$2_NOBODY /" /tmp/cases-nobody.out > /dev/console
  no_sessions || expect "no session left"
}

# A production build has no fault or delay knobs.
production_module() {
  insmod /tovra-production.ko || expect "insmod of the production build"
  [ -r $D/stats ] || expect "stats in debugfs"
  ls $D
  for knob in $D/fail_* $D/delay_*; do
    [ -e "$knob" ] && expect "no knob, got $knob"
  done
  rmmod tovra || expect "rmmod"
}

# held: sessions while one session is held open, on the module's first file
# (tovra_driver_stress name: a create, then a wait to be killed).
held() {
  rm -f /tmp/held.out
  tovra_driver_stress name held > /tmp/held.out 2>&1 &
  pid=$!
  wait_for grep -q holding /tmp/held.out
  sessions=$(cat $D/sessions)
  kill -KILL $pid
  wait $pid
}

# Files and ids count from 1; first_id moves the first id, as tovra-emu's
# --first-id does.
numbering() {
  insmod /tovra-production.ko || expect "insmod"
  held
  case "$sessions" in
    "file=1 opener_pid="*" id=0x1 "*) ;;
    *) expect "file=1 and id=0x1, got: $sessions" ;;
  esac
  rmmod tovra || expect "rmmod"
  insmod /tovra-production.ko first_id=4096 || expect "insmod first_id=4096"
  held
  case "$sessions" in
    "file=1 opener_pid="*" id=0x1000 "*) ;;
    *) expect "id=0x1000 after first_id=4096, got: $sessions" ;;
  esac
  rmmod tovra || expect "rmmod"
}

# knob FILE VALUE WANT: a write of VALUE to FILE is refused with EINVAL
# ("refused") or taken ("taken"), read back as WANT when taken.
knob() {
  result=$(tovra_driver_stress write $D/$1 "$2")
  if [ "$result" = ok ]; then got=taken; else got=refused; fi
  is "$1 <- '$2'" $got $3
  # Every refusal is EINVAL, overflow included.
  [ $3 = taken ] || is "$1 <- '$2' refused with" "$result" "Invalid argument"
  [ $3 = refused ] || is "$1 read back" "$(cat $D/$1)" "$4"
  echo 0 > $D/$1
}

knobs() {
  knob fail_create 16 taken 16
  knob fail_create 16@3 taken 16@3
  knob fail_create 16@10 taken 16@10
  knob fail_delete 5@123 taken 5@123
  knob fail_create 511 taken 511
  knob fail_create 512 refused
  knob fail_create 515 refused
  knob fail_create 4095 refused
  knob fail_request 38 refused
  knob fail_create -1 refused
  knob fail_create 16@0 refused
  knob fail_create x refused
  knob fail_open 10 refused
  knob fail_open 116 refused
  knob fail_open '10@1' refused
  knob fail_create 10 taken 10
  printf 16@3 > $D/fail_create && printf 0 > $D/fail_create
  is "fail_create read back after 16@3, then 0" "$(cat $D/fail_create)" 0
  # The write's length bound: 48 bytes are refused, 47 taken.
  knob fail_create "$(printf '%046d16' 0)" refused
  knob fail_create "$(printf '%045d16' 0)" taken 16
  knob delay_request_ms 010 taken 10
  knob delay_request_ms 600000 taken 600000
  knob delay_request_ms 600001 refused
  knob delay_request_ms 4294967296 refused
  knob delay_request_ms 0x10 refused
  knob delay_request_ms -5 refused
}

# debugfs holds exactly these files, each with its mode: the knobs are
# root's to write, what they show root's to read.
debugfs_files() {
  is "the debugfs files" "$(ls $D | tr '\n' ' ')" \
    "delay_create_ms delay_delete_ms delay_open_ms delay_request_ms fail_create fail_delete fail_open fail_request sessions stats "
  for f in sessions stats; do is "the mode of $f" "$(stat -c %a $D/$f)" 400; done
  for f in fail_open fail_create fail_request fail_delete delay_open_ms \
           delay_create_ms delay_request_ms delay_delete_ms; do
    is "the mode of $f" "$(stat -c %a $D/$f)" 600
  done
}

# A thread that a session names but that no boost raises shows as TID:-.
unraised_thread() {
  rm -f /tmp/unraised.out
  tovractl --cpu 0 --ddr 10 --threads self --hold 5s > /tmp/unraised.out 2>&1 &
  pid=$!
  wait_for grep -q '^hold:' /tmp/unraised.out || expect "holding"
  line=$(cat $D/sessions)
  kill -TERM $pid
  wait $pid
  echo "$line"
  case "$line" in
    *" cpu=0 ddr=10 threads=$pid applied=$pid:- "*) ;;
    *) expect "applied=$pid:- in the session's line" ;;
  esac
}

# A process name with a line break in it stays on its own line.
escaped_name() {
  rm -f /tmp/name.out
  tovra_driver_stress name "$(printf 'x\nfile=7 pid=1\177')" > /tmp/name.out 2>&1 &
  pid=$!
  wait_for grep -q holding /tmp/name.out || expect "holding"
  cat $D/sessions
  lines=$(wc -l < $D/sessions)
  grep -qF 'opener_comm=x\012file\0757\040pid\0751\177 ' $D/sessions
  escaped=$?
  kill -KILL $pid
  wait $pid
  is "lines in sessions" $lines 1
  is "the name escaped in sessions (0: found)" $escaped 0
}

race() {
  tovra_driver_stress race $1 || expect "every racing create EFAULT, no id left"
  no_sessions || expect "no session left: $(cat $D/sessions)"
}

race_request() {
  tovra_driver_stress race-request $1 ||
    expect "no request on an id not yet handed out, nothing boosted after"
  no_sessions || expect "no session left: $(cat $D/sessions)"
}

uffd() {
  tovra_driver_stress uffd
  rc=$?
  [ $rc = 77 ] && { echo "no userfaultfd in this kernel"; return 0; }
  is "status" $rc 0
  no_sessions || expect "no session left: $(cat $D/sessions)"
}

# Each refused request counts the rules it breaks, no more and no fewer.
rule_counters() {
  tovra_driver_stress rules || expect "every rule broken counted, and only those"
}

# Each counter of stats moves by what a script of commands did.
stat_counters() {
  tovra_driver_stress counters || expect "every counter moved by what the commands did"
}

session_cap() {
  before=$(stat_of refused_creates_full)
  tovra_driver_stress cap || expect "ENOSPC at the cap"
  is "refused_creates_full" "$(stat_of refused_creates_full)" $((before + 2))
  no_sessions || expect "no session left"
}

# The sessions are charged to the memory cgroup of the process that makes them.
memory_charge() {
  mkdir -p /sys/fs/cgroup
  grep -q ' /sys/fs/cgroup cgroup2 ' /proc/mounts ||
    mount -t cgroup2 none /sys/fs/cgroup || expect "cgroup2 mounted"
  echo +memory > /sys/fs/cgroup/cgroup.subtree_control || expect "the memory controller"
  mkdir -p /sys/fs/cgroup/tovra
  sh -c 'echo $$ > /sys/fs/cgroup/tovra/cgroup.procs &&
    exec tovra_driver_stress charge 20000' || expect "20000 sessions charged"
}

lookup_cost() {
  tovra_driver_stress lookup 100000 > /tmp/bench.out || expect "the lookups ran"
  cat /tmp/bench.out
  cat /tmp/bench.out > /dev/console
  no_sessions || expect "no session left"
}

# A process that is PID 1 of its own PID namespace: sessions shows its
# thread by the initial namespace's number, its own number beside it.
pid_namespace() {
  tovra_driver_stress pid-namespace || expect "applied=GLOBAL(1): for PID 1 of a namespace"
}

# The cap's worth of sessions (or $1) on one thread, closed while another
# file's requests go on: no close holds the lock across them all, and
# nothing stays boosted.
one_thread() {
  tovra_driver_stress one-thread "${1:-131072}" > /tmp/one.out 2>&1 ||
    { cat /tmp/one.out; expect "nothing boosted after the close"; }
  cat /tmp/one.out
  cat /tmp/one.out > /dev/console
  no_sessions || expect "no session left"
}

# Files of four workers boost the same threads at once, with every kind of
# command: each round's last requests decide the boosts and the DDR floor.
shared_threads() {
  tovra_driver_stress shared-threads "$1" ||
    expect "the largest of the last requests, and nothing boosted after"
  no_sessions || expect "no session left"
}

# Allocations the kernel fails one at a time: each open, create or first
# request fails whole with ENOMEM or succeeds, and the final kmemleak scan
# finds nothing.
failed_allocations() {
  F=/sys/kernel/debug/failslab
  echo N > $F/ignore-gfp-wait || expect "failslab in debugfs"
  # An injected failure is no fault report: no stack for each.
  echo 0 > $F/verbose
  tovra_driver_stress fail-nth 40
  rc=$?
  echo Y > $F/ignore-gfp-wait
  echo 2 > $F/verbose
  is "status" $rc 0
  no_sessions || expect "no session left"
  is "live sessions" "$(stat_of live_sessions)" 0
  is "open files" "$(stat_of open_files)" 0
}

# What a boost does: uclamp.min where the kernel has it, nothing elsewhere.
boosts() {
  if grep -q '^cpu_boost_applies uclamp$' $D/stats; then
    tovra_boost_check uclamp || expect "every rule of a boost's lifetime"
  else
    dmesg | grep -q 'tovra: no CONFIG_UCLAMP_TASK: CPU boosts are recorded, not applied' ||
      expect "the load says that nothing is applied"
    tovra_boost_check recorded-only || expect "requests recorded, nothing applied"
  fi
  is "boosted threads left" "$(stat_of boosted_threads)" 0
}

owner_rule() {
  tovra_boost_check owner || expect "the owner rule"
  is "boosted threads left" "$(stat_of boosted_threads)" 0
}

ddr_floor() {
  tovra_boost_check ddr || expect "the floor follows the largest live DDR boost"
  no_sessions || expect "no session left"
}

boost_cost() {
  tovra_boost_check cost 2000 > /tmp/bcost.out 2>&1
  rc=$?
  cat /tmp/bcost.out
  cat /tmp/bcost.out > /dev/console
  is "status (the costs measured, no call for the same values)" $rc 0
}

# The road a person takes: a busy thread before, during and after tovractl.
boost_road() {
  tovra_boost_check show "$(command -v tovractl)" > /tmp/show.out 2>&1
  rc=$?
  cat /tmp/show.out
  cat /tmp/show.out > /dev/console
  is "status" $rc 0
}

# A holder killed while it boosts another process's thread gives the thread
# its value back, and rmmod then leaves nothing boosted.
boost_released() {
  sleep 600 > /dev/null 2>&1 &
  sleeper=$!
  tovractl --cpu 60 --ddr 40 --threads $sleeper --hold forever > /tmp/bhold.out 2>&1 &
  holder=$!
  wait_for grep -q "applied=$sleeper:" $D/sessions || expect "the boost in sessions"
  cat $D/sessions
  is "ddr_floor while held" "$(stat_of ddr_floor)" 40
  if grep -q '^cpu_boost_applies uclamp$' $D/stats; then
    grep -q "applied=$sleeper:614 " $D/sessions || expect "applied=$sleeper:614"
    is "uclamp.min while held" "$(tovra_boost_check min $sleeper)" 614
  fi
  kill -KILL $holder
  wait $holder
  is "boosted threads after the holder's death" "$(stat_of boosted_threads)" 0
  is "uclamp.min after" "$(tovra_boost_check min $sleeper)" 0
  is "ddr_floor after" "$(stat_of ddr_floor)" 0
  kill $sleeper
  wait $sleeper 2> /dev/null
  return 0
}

kmemleak_scan() {
  [ -e /sys/kernel/debug/kmemleak ] || expect "kmemleak in this kernel"
  echo scan > /sys/kernel/debug/kmemleak
  echo scan > /sys/kernel/debug/kmemleak
  cat /sys/kernel/debug/kmemleak > /tmp/leaks
  # The report goes to the console, where the host's log check reads it.
  cat /tmp/leaks > /dev/console
  [ ! -s /tmp/leaks ] || expect "no leak: $(head -5 /tmp/leaks)"
}

race_rounds=2000
[ -e /debug ] && race_rounds=500
mode=$(cat /mode 2>/dev/null || echo full)
forms=$(cat /forms)
# The module's own steps use the first form's programs.
export PATH=/opt/tovra/${forms%% *}/bin:/bin LD_LIBRARY_PATH=/opt/tovra/${forms%% *}/lib
form=kernel
if [ "$mode" = try ]; then
  # For a person: the module loaded, the first form's tools on PATH, then
  # /try-command or a shell on the console.
  insmod /tovra.ko && echo "tovra.ko loaded; debugfs: $D"
  cd /tmp
  if [ -s /try-command ]; then
    sh /try-command
    echo "KT_TRY_STATUS $?"
  else
    echo "a shell in the guest; exit it (or Ctrl-D) to power off"
    setsid cttyhack sh
  fi
  poweroff -f
fi
if [ "$mode" = cost ]; then
  # bench/module_cost.py: the production module's symbols, then the cost
  # program's windows, counted by the host's QEMU plugin.
  insmod /tovra-production.ko || echo "KT_COST_FAIL insmod"
  echo 0 > /proc/sys/kernel/kptr_restrict
  # Debian's System.map is a placeholder: the text symbols, as they run.
  grep ' [tTwW] ' /proc/kallsyms | gzip -c | base64 | sed 's/^/KT_KALLSYMS /'
  tovra_request_cost "$(cat /cost-n)" || echo "KT_COST_FAIL status $?"
  rmmod tovra
  poweroff -f
fi
if [ "$mode" = cfi ]; then
  # A module whose release handler has the wrong type: kCFI must stop the
  # call at close, so the line after it never comes.
  insmod /tovra.ko || bad "insmod" ""
  exec 3<>/dev/tovra && echo "KT_CFI_OPENED"
  exec 3>&-
  echo "KT_CFI_SURVIVED"
  poweroff -f
fi
if [ "$mode" = demo-one-thread ]; then
  # The module under test may hold its lock across the whole close: the
  # kernel's soft-lockup report, read by the host, judges it. Such a module
  # also walks every link of the thread on each request, so fewer sessions
  # than the cap keep its guest within minutes, and still make the close
  # longer than the watchdog's 20 s on the debug kernel.
  insmod /tovra.ko || bad "insmod" ""
  step "48000 sessions on one thread close while another file's requests go on" one_thread 48000
  echo "KT_RESULT $passed passed, $failed failed"
  poweroff -f
fi
if [ "$mode" = demo ]; then
  # The module under test may die in the races holding its mutex: the host's
  # timeout and log check judge it. They come last.
  insmod /tovra.ko || bad "insmod" ""
  step "a file takes $((131072)) sessions, then ENOSPC" session_cap
  step "sessions are charged to the caller's memory cgroup" memory_charge
  step "a create that cannot write its id races a delete" race $race_rounds
  step "userfaultfd holds the create's window open: no command finds the id" uffd
  step "a create that cannot write its id races a request" race_request $race_rounds
  echo "KT_RESULT $passed passed, $failed failed"
  poweroff -f
fi

# What kmemleak suspects from the boot is not the module's.
if [ -e /debug ]; then
  echo scan > /sys/kernel/debug/kmemleak
  echo clear > /sys/kernel/debug/kmemleak
fi
step "a production build has no knobs" production_module
step "files and ids count from 1, and first_id moves the first id" numbering
if insmod /tovra.ko; then ok "insmod"; else bad "insmod" ""; fi
step "the node appears with mode 0660" node_appears
step "the knobs take what tovra-emu --fail and --delay take" knobs
step "debugfs holds its files, each with its mode" debugfs_files
step "a named thread that no boost raises shows as TID:-" unraised_thread
step "a process name cannot forge a line of sessions" escaped_name
step "a refused request counts each rule it breaks" rule_counters
step "each counter of stats moves by what the commands did" stat_counters
step "a create that cannot write its id races a delete" race $race_rounds
step "userfaultfd holds the create's window open: no command finds the id" uffd
step "a create that cannot write its id races a request" race_request $race_rounds
step "a file takes $((131072)) sessions, then ENOSPC" session_cap
step "sessions are charged to the caller's memory cgroup" memory_charge
step "a request's cost with 1 and 100000 sessions" lookup_cost
step "sessions names a thread by the initial namespace's number" pid_namespace
step "131072 sessions on one thread close while another file's requests go on" one_thread
step "files of four workers boost the same threads at once" shared_threads 20
step "a boost's lifetime and combination in the scheduler" boosts
step "the owner rule, as root and unprivileged" owner_rule
step "the DDR floor follows the largest live DDR boost" ddr_floor
step "a busy thread's uclamp.min around tovractl --cpu 60" boost_road
step "what a request naming 32 threads costs" boost_cost
step "a killed holder's boosts end with its file" boost_released
for form in $forms; do
  export PATH=/opt/tovra/$form/bin:/bin LD_LIBRARY_PATH=/opt/tovra/$form/lib
  step "tovra-driver-check passes every check" driver_check
  step "the README's road through tovractl" readme_road
  step "example tovra_example_c" example tovra_example_c
  step "example tovra_example_cxx" example tovra_example_cxx
  step "open fault reaches tovractl" injected open 13 'errno(13/Permission denied)'
  step "create fault reaches tovractl" injected create 16 'create: failed, no session: Device or resource busy'
  step "request fault reaches tovractl" injected request 1 'activate: refused by the driver: Operation not permitted (1)'
  step "delete fault reaches the log" injected delete 5 'delete qos fail(Input/output error)'
  step "a fault on the 2nd create only" only_nth
  step "a delayed request is interrupted with EINTR" interrupted_request
  step "a delay that runs out lets the request run" delayed_request_runs
  step "load: 8 processes x 500 activations" load
  step "a killed holder leaves no session" killed_holder
  [ "$form" = "${forms%% *}" ] &&
    step "differential table" differential_table tovra_protocol_cases KT_CASE
done
if [ -x /opt/tovra/compat/tovra_protocol_cases32 ]; then
  form=compat
  step "differential table from a 32-bit caller" differential_table \
    /opt/tovra/compat/tovra_protocol_cases32 KT_CASE32
fi
form=kernel
[ -e /debug ] && step "opens and creates under failed allocations" failed_allocations
[ -e /debug ] && step "kmemleak finds no leak before rmmod" kmemleak_scan
if rmmod tovra; then ok "rmmod"; else bad "rmmod" ""; fi
[ -e /debug ] && step "kmemleak finds no leak after rmmod" kmemleak_scan
# The host reads the whole console for the kernel's fault reports.
echo "KT_DMESG_BEGIN"
dmesg
echo "KT_DMESG_END"
echo "KT_RESULT $passed passed, $failed failed"
poweroff -f
