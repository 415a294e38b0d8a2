#!/usr/bin/env bash
# Register ioctls per second from one client process on the virtual board, through
# libmembridge (a write and a read-back per step), next to a reference taken on the same
# machine at the same moment: bare blocking round trips between two processes over a
# stream socket.
set -euo pipefail
build=${BUILD_DIR:-$(cd "$(dirname "$0")/../build" && pwd)}
pairs=${BOARDSIM_BENCH_PAIRS:-100000}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
for run in 1 2 3; do
  "$build/bin/boardsim_bench" --baseline "$pairs"
  "$build/bin/boardsim" run -- "$build/bin/boardsim_bench" "$pairs"
  "$build/bin/boardsim" run -- "$build/bin/boardsim_bench" --idle 10000 "$pairs"
done
