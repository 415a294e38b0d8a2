#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# feedsink's peak resident memory (VmHWM) against a publisher that sends 200 MiB blocks as
# fast as it can, over tcp on 127.0.0.1 (bench_zmqpair pub: one buffer sent over and over
# without copying, so only the receiver's memory grows):
#   - with the default --maxblocksize (64 MiB): ZeroMQ refuses each block at its header, so
#     nothing is reserved for it;
#   - with --maxblocksize 1024: the blocks are taken, and the receive queue, cut to one block
#     at that bound, holds the memory to a few blocks.
# Each receiver runs for a few seconds while blocks keep coming; last, the goal as measured / goal.
set -euo pipefail
. "$(dirname "$0")/common.bash"

bin="${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}/bin"
for program in feedsink bench_zmqpair; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program: build first"; exit 1; }
done

seconds=${HOSTILE_SECONDS:-25}
block=$((200 << 20))

# peak [feedsink options] -> "peak-MB messages"
peak() {
  local port out
  port=$(free_port)
  out=$(mktemp)
  "$bin/feedsink" --server 127.0.0.1 --port "$port" --quiet "$@" >"$out" 2>/dev/null &
  local sink=$!
  "$bin/bench_zmqpair" pub "$port" "$block" &
  local pub=$!
  pids=("$sink" "$pub")
  sleep "$seconds"
  local hwm
  hwm=$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$sink/status")
  kill "$pub" 2>/dev/null || true
  wait "$pub" 2>/dev/null || true
  kill "$sink"
  wait "$sink" || true
  pids=()
  echo "$hwm $(awk '/^summary:/ { print $2 }' "$out")"
  rm -f "$out"
}

read -r refused_mb refused_messages < <(peak)
read -r taken_mb taken_messages < <(peak --maxblocksize 1024)

printf "feedsink against 200 MiB blocks for %s s, peak resident memory:\n" "$seconds"
printf "  default --maxblocksize (64 MiB): %6s MB, %s blocks taken (each refused at its header)\n" \
  "$refused_mb" "$refused_messages"
printf "  --maxblocksize 1024:             %6s MB, %s blocks taken (queue of 1 block; bound about 3 blocks)\n" \
  "$taken_mb" "$taken_messages"

echo
echo "Goals, measured / goal:"
verdict() { awk -v m="$1" -v l="$2" 'BEGIN { print (m ~ /^[0-9.]+$/ && m + 0 <= l + 0) ? "met" : "NOT met" }'; }
printf "  feedsink peak resident memory, hostile 200 MiB blocks: %8s MB / 64 MB   %s\n" "$refused_mb" \
  "$(verdict "$refused_mb" 64)"
printf "  the same, blocks taken (--maxblocksize 1024):          %8s MB / %s MB  %s\n" "$taken_mb" \
  "$((3 * 200 + 64))" "$(verdict "$taken_mb" $((3 * 200 + 64)))"
