#!/bin/busybox sh
# SPDX-License-Identifier: Apache-2.0
# /init of the kernel job's guests: loads the reference driver and runs the
# library, the tools and the examples against it, once for each build form
# listed in /forms (each in /opt/tovra/FORM/{bin,lib}). Prints one
# "KT ok|FAIL FORM: STEP" line per step, the differential table as
# "KT_CASE ..." lines, the kernel log, and "KT_RESULT N passed, N failed".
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
# step NAME FUNCTION [ARGS...]: the function's output is shown on failure.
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
expect() { # expect WHAT: fails showing WHAT when the test before was false
  echo "expected: $*"
  return 1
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
}

readme_road() {
  tovractl --hint 1 --threads 300,7,42 --hold forever > /tmp/road.out 2>&1 &
  pid=$!
  wait_for grep -q 'cpu=90 ddr=100 threads=7,42,300 ' $D/sessions || { kill $pid; cat /tmp/road.out; return 1; }
  cat $D/sessions
  kill -INT $pid
  wait $pid
  rc=$?
  cat /tmp/road.out
  [ $rc = 0 ] || expect "tovractl exits 0 after SIGINT, got $rc"
  grep -q '^delete: ok' /tmp/road.out || expect "delete: ok"
  no_sessions || expect "no session left: $(cat $D/sessions)"
  tovractl --cpu 60 --ddr 20 --threads 5,3 || expect "a one-shot tovractl succeeds"
}

example() {
  "$1" || expect "$1 exits 0"
  no_sessions || expect "no session left"
}

# injected COMMAND ERRNO TEXT: the fault reaches tovractl as its text.
injected() {
  echo "$2" > $D/fail_$1
  tovractl --hint 1 --threads 1 > /tmp/fault.out 2>&1
  rc=$?
  echo 0 > $D/fail_$1
  cat /tmp/fault.out
  grep -q "$3" /tmp/fault.out || expect "the text '$3'"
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
  [ "$(stat_of interrupted_request)" = $((before + 1)) ] || expect "counted as interrupted"
  grep -q 'requests' $D/stats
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
  tovra_kernel_client hold 3 > /tmp/hold.out &
  pid=$!
  wait_for grep -q 'holding 3' /tmp/hold.out || return 1
  cat $D/sessions
  [ "$(wc -l < $D/sessions)" = 3 ] || expect "3 live sessions"
  kill -KILL $pid
  wait $pid
  no_sessions || expect "none left after SIGKILL: $(cat $D/sessions)"
  [ "$(stat_of forgotten_at_release)" = $((forgotten + 3)) ] || expect "3 ids forgotten at release"
}

# differential_table PROGRAM PREFIX: the table's rows go to the console.
differential_table() {
  "$1" > /tmp/cases.out || return 1
  sed "s/^/$2 /" /tmp/cases.out > /dev/console
  no_sessions || expect "no session left"
}

forms=$(cat /forms)
form=kernel
if insmod /tovra.ko; then ok "insmod"; else bad "insmod" ""; fi
step "the node appears with mode 0660" node_appears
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
if rmmod tovra; then ok "rmmod"; else bad "rmmod" ""; fi
echo "KT_DMESG_BEGIN"
dmesg
echo "KT_DMESG_END"
if dmesg | grep -E 'WARNING|BUG|Oops|oops|sleeping function called from invalid context|refcount_t' > /tmp/bad.log; then
  bad "kernel log is clean" "$(cat /tmp/bad.log)"
else
  ok "kernel log is clean"
fi
echo "KT_RESULT $passed passed, $failed failed"
poweroff -f
