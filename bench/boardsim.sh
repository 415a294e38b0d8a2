#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The virtual board under load, as measured / goal:
# - register ioctls per second from one client process, through libmembridge (a write and
#   a read-back per step), next to a reference taken on the same machine at the same
#   moment: bare blocking round trips between two processes over a stream socket;
# - that rate beside 10,000 idle files the board holds open (goal: within 10% of the rate
#   alone; medians of alternating rounds, so that the machine's other load weighs on both);
# - a bystander's worst register read while another client writes 8 MiB to /dev/fpga0 in
#   one write (goal: under 50 ms; on a machine with more runnable processes than CPUs the
#   worst is the scheduler's, the 99.9th percentile is printed beside it);
# - the board's resident memory after the memory attacks: files that sent 64 MiB and then
#   idle, a trace far beyond its buffer, 300 trace requests whose answers are never read
#   (goal: under 64 MB).
set -euo pipefail
build=${BUILD_DIR:-$(cd "$(dirname "$0")/../build" && pwd)}
pairs=${BOARDSIM_BENCH_PAIRS:-100000}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
for run in 1 2 3; do
  "$build/bin/boardsim_bench" --baseline "$pairs"
  "$build/bin/boardsim" run -- "$build/bin/boardsim_bench" --idle-share 10000 "$pairs"
done
"$build/bin/boardsim" run -- "$build/bin/boardsim_bench" --bystander
"$build/bin/boardsim" run -- "$build/bin/boardsim_bench" --memory
