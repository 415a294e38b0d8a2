#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What feedsink's metrics endpoint costs the receiver: its processor time per GB with
# --metrics-port and without, the same paced stream from feedpub on the simulated board over
# 127.0.0.1, for 4 KiB and 64 KiB blocks. With the endpoint on, it is scraped every second (a
# Prometheus scrapes every 15 s by default), so the figure includes serving the scrapes. Each
# variant runs six times, first in every other pair, and the least processor time counts
# (other processes on shared cores only ever add to it); the goal is a cost under 2%.
set -euo pipefail
. "$(dirname "$0")/common.bash"

bin="${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}/bin"
for program in feedpub feedsink bench_linerate; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program: build first"; exit 1; }
done
{ "$bin/feedsink" --help || true; } | grep -q -- --metrics-port || { echo "feedsink has no metrics endpoint"; exit 0; }
curl -V >/dev/null 2>&1 || { echo "metrics bench needs curl"; exit 0; }

work=$(mktemp -d /dev/shm/metrics-bench.XXXXXX)

# run SIZE SKIP COUNT RATE on|off -> the receiver's CPU s/GB
run() {
  local size=$1 skip=$2 count=$3 rate=$4 metrics=$5 blocks_per_irq=16
  local port metrics_port scraper=
  port=$(free_port)
  metrics_port=$(free_port)
  rm -f "$work/go" "$work/lines" "$work/result" && mkfifo "$work/lines"
  local options=()
  [ "$metrics" = on ] && options=(--metrics-port "$metrics_port")
  "$bin/feedsink" --server 127.0.0.1 --port "$port" "${options[@]}" >"$work/lines" 2>/dev/null &
  local sink=$!
  "$bin/bench_linerate" "$size" "$skip" "$count" "$sink" <"$work/lines" >"$work/result" &
  local reader=$!
  RDOUT_BLOCK_SIZE=$size RDOUT_BLOCKS_PER_IRQ=$blocks_per_irq RDOUT_RING_BLOCKS=8192 \
    RDOUT_BLOCK_LIMIT=$((skip + count)) RDOUT_START_FILE="$work/go" \
    RDOUT_IRQ_RATE=$(awk -v r="$rate" -v b="$blocks_per_irq" 'BEGIN { printf "%.3f", r / b }') \
    "$bin/feedpub" --port "$port" >/dev/null &
  local pub=$!
  pids=("$sink" "$reader" "$pub")
  if [ "$metrics" = on ]; then
    (while sleep 1; do curl -s -o /dev/null "http://127.0.0.1:$metrics_port/metrics" || true; done) &
    scraper=$!
    pids+=("$scraper")
  fi
  local tries=0
  until connected "$port" || [ $tries -ge 100 ]; do sleep 0.1; tries=$((tries + 1)); done
  sleep 0.3
  touch "$work/go"
  wait "$reader" || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  awk '{ print $5 }' "$work/result"
}

least() { printf '%s\n' "$@" | grep -v '^$' | sort -g | head -n 1; }

echo "feedsink processor time per GB, metrics endpoint on (scraped every second) and off:"
format='  %-5s %9s %9s %9s   %s\n'
printf "$format" block "off s/GB" "on s/GB" cost "goal"
# size skip count rate: a few seconds of traffic each after the warm-up
for spec in "4096 10000 60000 20000" "65536 1000 12000 2000"; do
  read -r size skip count rate <<<"$spec"
  off=() on=()
  # The second run of a pair comes out dearer than the first, whichever it is (measured: the
  # endpoint off first showed it costing 7%, on first showed it saving 6%), so the order
  # turns every round.
  for round in 1 2 3 4 5 6; do
    if [ $((round % 2)) = 1 ]; then
      off+=("$(run "$size" "$skip" "$count" "$rate" off)")
      on+=("$(run "$size" "$skip" "$count" "$rate" on)")
    else
      on+=("$(run "$size" "$skip" "$count" "$rate" on)")
      off+=("$(run "$size" "$skip" "$count" "$rate" off)")
    fi
  done
  awk -v size="$(numfmt --to=iec "$size")" -v off="$(least "${off[@]}")" -v on="$(least "${on[@]}")" -v format="$format" 'BEGIN {
    if (off <= 0 || on == "") { printf format, size, off, on, "-", "failed"; exit }
    cost = (on - off) / off * 100
    printf format, size, off, on, sprintf("%+.1f%%", cost), sprintf("%s / 2%%   %s", sprintf("%.1f%%", cost), cost < 2 ? "met" : "NOT met")
  }'
done
echo "  (each the least of six runs, in turns; on shared cores single runs spread by more than the cost itself)"

# The endpoint's own cost, without the stream's noise: the receiver's processor time for 2000
# scrapes in a row while no block arrives.
port=$(free_port)
metrics_port=$(free_port)
"$bin/feedsink" --server 127.0.0.1 --port "$port" --quiet --metrics-port "$metrics_port" >/dev/null 2>&1 &
sink=$!
pids=("$sink")
sleep 0.5
before=$(awk '{ print $14 + $15 }' "/proc/$sink/stat")
python3 -c '
import sys, urllib.request
for _ in range(2000):
    urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1]).read()' "$metrics_port"
after=$(awk '{ print $14 + $15 }' "/proc/$sink/stat")
awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {
  printf "  one scrape costs the receiver %.0f us of processor time (2000 in a row); at one scrape every\n", ticks / hz / 2000 * 1e6
  printf "  15 s that is %.4f%% of one processor\n", ticks / hz / 2000 / 15 * 100 }'
