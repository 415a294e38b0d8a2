#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What ending a data file costs feedsink's receive loop: the time one rotation holds it up
# (close the file, hand it to the finisher that syncs it and creates its ".done" marker in
# the background, open the next), at the default rate of the simulated board (4 KiB blocks,
# 400 a second) and at 64 KiB line rate (the rate a plain ZeroMQ PUB/SUB pair reaches here
# with 64 KiB messages), beside a plain close of a file of the same size. The files go to a
# directory under the build tree, on the disk under test (a tmpfs would make every sync free).
set -euo pipefail
. "$(dirname "$0")/common.bash"

bin="${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}/bin"
for program in bench_filesync bench_zmqpair; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program: build first"; exit 1; }
done

work=$(mktemp -d "$bin/../filesync-bench.XXXXXX")

# The 64 KiB line rate, in messages a second.
port=$(free_port)
"$bin/bench_zmqpair" sub "$port" 65536 2200 6000 >"$work/pair" &
sub=$!
"$bin/bench_zmqpair" pub "$port" 65536 &
pub=$!
pids=("$sub" "$pub")
wait "$sub" || true
kill "$pub" 2>/dev/null || true
wait "$pub" 2>/dev/null || true
pids=()
read -r _ _ _ line_rate _ <"$work/pair"

echo "files on $(stat -f -c %T "$work"); written back by the system after $(( $(cat /proc/sys/vm/dirty_expire_centisecs) / 100 )) s"
printf '%-30s %9s %9s %12s %12s %12s %14s\n' "rate" "MB/s" "MB/file" "rotation ms" "max ms" "plain close" "blocks queued"
run() {
  local label=$1 size=$2 rate=$3 seconds=$4 files=$5
  mkdir "$work/run" && read -r mb median max plain <<<"$("$bin/bench_filesync" "$work/run" "$size" "$rate" "$seconds" "$files")"
  rm -rf "$work/run"
  local mbs queued
  mbs=$(awk -v m="$mb" -v s="$seconds" 'BEGIN { printf "%.1f", m / s }')
  queued=$(awk -v r="$rate" -v m="$max" 'BEGIN { printf "%.0f", r * m / 1000 }')
  printf '%-30s %9s %9s %12s %12s %12s %14s\n' "$label" "$mbs" "$mb" "$median" "$max" "$plain" "$queued"
}
run "default: 4 KiB x 400/s" 4096 400 2 3
run "64 KiB line rate: ${line_rate}/s" 65536 "$line_rate" 2 3

echo "rotation: ending a file (close, hand-over to the background finisher) and opening the"
echo "next; the receive loop waits for it. The sync of the ended file, its marker and the"
echo "directory sync run meanwhile on the finisher thread. blocks queued: blocks that arrive"
echo "during the rotation at the rate, held by ZeroMQ (1000 in the receiver's queue, 1000 in"
echo "the publisher's); beyond that the publisher drops and counts them."
