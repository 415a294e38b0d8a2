#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The data path over tcp on 127.0.0.1, measured at the receiving end, for 4 KiB, 64 KiB and
# 1 MiB blocks:
#   (a) a plain ZeroMQ PUB/SUB pair, the publisher sending as fast as it can: the ceiling
#   (a') feedpub on the simulated board, unpaced, -> the plain SUB: the board's own ceiling
#   (b) feedpub -> the same plain SUB receiver
#   (r) feedpub -> the plain SUB reading every byte of each block once: the cost of bringing
#       the bytes from the core that received them to the one that looks at them, which no
#       receiver that checks them avoids: what (d) pays beyond it is its own
#   (c) feedpub -> feedsink
#   (d) the same with --validate
#   (p) (d) with the receiver on one CPU (taskset), as an administrator can place it
#   (q) (d) with --maxblocksize 1: blocks of at most 1 MiB, and so ZeroMQ's usual receive
#       queue of 1000 blocks in place of the 16 that the default bound on memory leaves
#   (w) feedpub -> the plain SUB receiver writing each block with write(2) into a directory
#       in /dev/shm: the cost of putting the bytes into the page cache, which no receiver
#       that keeps them avoids, and so the reference for (e)
#   (e) the same with --validate --writefile into a directory in /dev/shm
# then the validator alone beside memcpy, and feedsink's resident memory on the way to one
# million messages; last, the goals, each as measured / goal: (c), (d) and (p) within 1.25
# times the processor time per GB of (b), (e) within 1.25 times that of (w), at every block
# size.
#
# For (b)-(e) the board hands out a set number of blocks at 80% of the lower message rate of
# (a) and (a'), so a receiver that keeps up loses none: blocks lost are those published minus
# those received. A board without a pace would spin on one of the two cores and outrun any
# receiver, and its ring of blocks would be refilled under messages ZeroMQ still holds (see
# docs/rdout.md); (a') takes only its rate. Its first interrupt waits until the receiver has
# subscribed. The paced rows run in turns, DATAPATH_ROUNDS times (3), and each figure is the
# median: on shared cores one run can be off by half. DATAPATH_SIZES picks block sizes
# (4096, 65536, 1048576: all three).
#
# Two figures per receiver: MB/s, timed from the first message after a warm-up to the last
# (the board's ring pages and ZeroMQ's buffers are touched for the first time in the warm-up,
# which on a fresh mapping costs far more than the copy), and the receiver's own processor
# time (user and system) per GB over the same span. Where other processes share the cores,
# MB/s swings from run to run; the processor time per GB stays.
set -euo pipefail
. "$(dirname "$0")/common.bash"

bin="${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}/bin"
for program in feedpub feedsink bench_zmqpair bench_linerate bench_validator; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program: build first"; exit 1; }
done

work=$(mktemp -d /dev/shm/datapath-bench.XXXXXX)

pace_share=0.8
blocks_per_irq=16
rounds=${DATAPATH_ROUNDS:-3}
# The CPU for (p): the last one this script may run on.
one_cpu=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
pin=()

stop() {
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# The board's first interrupt waits for $work/go: give it once PORT has a subscriber.
release_board() {
  local port=$1 tries=0
  until connected "$port" || [ $tries -ge 100 ]; do sleep 0.1; tries=$((tries + 1)); done
  sleep 0.3  # the subscription follows the connection's handshake
  touch "$work/go"
}

# ceiling SIZE SKIP COUNT -> "received seconds MB/s msg/s cpu-s/GB waited"
ceiling() {
  local port; port=$(free_port)
  "$bin/bench_zmqpair" sub "$port" "$1" "$2" "$3" >"$work/result" &
  local sub=$!
  "$bin/bench_zmqpair" pub "$port" "$1" &
  local pub=$!
  pids=("$sub" "$pub")
  wait "$sub" || true
  stop "$pub"
  cat "$work/result"
}

# paced RECEIVER SIZE SKIP COUNT RATE RING [feedsink options | plain SUB's directory]
#   RECEIVER: plain or feedsink; the board hands out SKIP+COUNT blocks at RATE messages/s.
#   -> "received seconds MB/s msg/s cpu-s/GB waited validator-lines"
paced() {
  local receiver=$1 size=$2 skip=$3 count=$4 rate=$5 ring=$6
  shift 6
  local port; port=$(free_port)
  rm -f "$work/go" "$work/result" "$work/lines" "$work/sink.err"
  RDOUT_BLOCK_SIZE=$size RDOUT_BLOCKS_PER_IRQ=$blocks_per_irq RDOUT_RING_BLOCKS=$ring \
    RDOUT_BLOCK_LIMIT=$((skip + count)) RDOUT_START_FILE="$work/go" \
    RDOUT_IRQ_RATE=$(awk -v r="$rate" -v b="$blocks_per_irq" 'BEGIN { printf "%.3f", r / b }') \
    "$bin/feedpub" --port "$port" >/dev/null &
  local pub=$!
  local sink reader
  if [ "$receiver" = plain ]; then
    "$bin/bench_zmqpair" sub "$port" "$size" "$skip" "$count" "$@" >"$work/result" 2>"$work/sink.err" &
    sink=$!
    reader=$sink
  else
    mkfifo "$work/lines"
    # feedsink flushes its count lines when idle or when its output buffer is full; a
    # receiver that never idles would hand over a few hundred lines at a time, too coarse
    # for a few hundred large blocks. A buffer of some 16 lines costs one write per 16
    # blocks, which only the small blocks would notice, so they keep the default.
    local buffering=()
    [ "$size" -ge 65536 ] && buffering=(stdbuf -o128)
    "${buffering[@]}" "${pin[@]}" "$bin/feedsink" --server 127.0.0.1 --port "$port" "$@" >"$work/lines" 2>"$work/sink.err" &
    sink=$!
    "$bin/bench_linerate" "$size" "$skip" "$count" "$sink" <"$work/lines" >"$work/result" &
    reader=$!
  fi
  pids=("$pub" "$sink" "$reader")
  release_board "$port"
  wait "$reader" || true
  stop "$pub" "$sink" "$reader"
  echo "$(cat "$work/result") $(wc -l <"$work/sink.err")"
  rm -rf "$work/files"
}

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs: MB/s swings with the load of the shared cores;"
echo "CPU s/GB is the receiver's own processor time and stays. Each paced row is the median of $rounds runs,"
echo "taken in turns with the other rows; lost is the sum over them."
echo "(b)-(e): the board publishes at $(awk -v s=$pace_share 'BEGIN { print s * 100 }')% of the lower message rate of (a) and (a')."
echo
# X over B to two places, "-" when either is missing
ratio() { awk -v x="${1:-}" -v b="${2:-}" 'BEGIN { if (x != "" && b > 0) printf "%.2f", x / b; else print "-" }'; }
format='%-36s %6s %8s %7s %9s %7s %7s %7s %9s\n'
printf "$format" "receiver" "block" "MB/s" "of (b)" "CPU s/GB" "of (b)" "waited" "lost" "val.lines"
declare -A cpu lost
variants="b r c d p q w e"
# size skip count ring: a second or two of traffic each after the warm-up
declare -A specs=([4096]="10000 40000 8192" [65536]="2200 6000 2048" [1048576]="300 500 256")
sizes=${DATAPATH_SIZES:-4096 65536 1048576}
for size in $sizes; do
  [ -n "${specs[$size]:-}" ] || { echo "no settings for blocks of $size bytes: 4096, 65536 or 1048576"; exit 1; }
  read -r skip count ring <<<"${specs[$size]}"
  label=$(numfmt --to=iec "$size")
  read -r _ _ a_mbs a_rate a_cpu a_waited <<<"$(ceiling "$size" "$skip" "$count")"
  [ -n "${a_rate:-}" ] || { echo "(a) failed at $label: no pace for the board"; continue; }
  printf "$format" "(a) plain PUB -> SUB, unpaced" "$label" "$a_mbs" "-" "$a_cpu" "-" "$a_waited" "-" "-"
  # The board's own ceiling: the pace needs the same headroom below it as below (a).
  # Its warm-up is short: most of what an unpaced board hands out is dropped at the publisher.
  read -r _ _ board_mbs board_rate board_cpu board_waited _ <<<"$(paced plain "$size" $((skip / 10)) "$count" 0 "$ring")"
  printf "$format" "(a') feedpub unpaced -> plain SUB" "$label" "${board_mbs:-failed}" "-" "${board_cpu:-}" "-" \
    "${board_waited:-}" "-" "-"
  rate=$(awk -v a="$a_rate" -v b="${board_rate:-0}" 'BEGIN { print (b > 0 && b < a) ? b : a }')
  pace=$(awk -v r="$rate" -v s=$pace_share 'BEGIN { printf "%.0f", r * s }')
  [ "$size" = 4096 ] && rate_4k=$rate
  declare -A runs=()
  for round in $(seq "$rounds"); do
    for variant in $variants; do
      pin=()
      case $variant in
        b) receiver=plain; options=() ;;
        r) receiver=plain; options=(--read) ;;
        c) receiver=feedsink; options=() ;;
        d) receiver=feedsink; options=(--validate) ;;
        p) receiver=feedsink; options=(--validate); pin=(taskset -c "$one_cpu") ;;
        q) receiver=feedsink; options=(--validate --maxblocksize 1) ;;
        w) receiver=plain; mkdir -p "$work/files"; options=("$work/files") ;;
        e) receiver=feedsink; mkdir -p "$work/files"; options=(--validate --writefile --newfilePath "$work/files/") ;;
      esac
      read -r received _ mbs _ cpu_gb waited lines <<<"$(paced "$receiver" "$size" "$skip" "$count" "$pace" "$ring" "${options[@]}")"
      # A run without figures (the receiver failed) counts its blocks as lost, and no figure.
      runs[$variant]+="${cpu_gb:+$mbs $cpu_gb $waited}${cpu_gb:-- - -} $((skip + count - ${received:-0})) ${lines:-0}"$'\n'
    done
  done
  for variant in $variants; do
    case $variant in
      b) name="(b) feedpub -> plain SUB" ;;
      r) name="(r) plain SUB reading every byte" ;;
      c) name="(c) feedpub -> feedsink" ;;
      d) name="(d) ... --validate" ;;
      p) name="(p) ... --validate, on CPU $one_cpu" ;;
      q) name="(q) ... --validate --maxblocksize 1" ;;
      w) name="(w) plain SUB + write(2) shm" ;;
      e) name="(e) ... --validate --writefile shm" ;;
    esac
    # The median of each figure over the rounds that gave figures; lost and validator lines
    # summed over all of them. No figures at all: "failed" and no processor time, so no goal
    # is met on it.
    read -r mbs cpu_gb waited lost_sum lines <<<"$(awk '
      NF { lost += $4; lines += $5 }
      NF && $2 != "-" { n++; for (i = 1; i <= 3; i++) v[i, n] = $i }
      function median(col,   k, j, t, a) {
        for (k = 1; k <= n; k++) a[k] = v[col, k]
        for (k = 1; k <= n; k++) for (j = k + 1; j <= n; j++) if (a[j] + 0 < a[k] + 0) { t = a[k]; a[k] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      END {
        if (n == 0) printf "failed - - %d %d\n", lost, lines
        else printf "%.1f %.3f %.2f %d %d\n", median(1), median(2), median(3), lost, lines
      }' <<<"${runs[$variant]}")"
    [ "$cpu_gb" = - ] && cpu_gb=
    if [ "$variant" = b ]; then
      b_mbs=$mbs b_cpu=$cpu_gb
      # A board late for an interrupt does not make up for it: on a busy machine it can fall
      # short of its pace, and then every paced row runs slower than the pace says.
      [ -n "$cpu_gb" ] && awk -v m="$mbs" -v p="$pace" -v s="$size" 'BEGIN { exit !(m < 0.9 * p * s / 1e6) }' &&
        echo "  (the board fell short of its pace: $mbs of $(awk -v p="$pace" -v s="$size" 'BEGIN { printf "%.1f", p * s / 1e6 }') MB/s)"
    fi
    case $variant in b | r | c | w) lines="-" ;; esac
    cpu[$variant,$size]=$cpu_gb
    lost[$variant,$size]=$lost_sum
    printf "$format" "$name" "$label" "$mbs" \
      "$(ratio "${cpu_gb:+$mbs}" "${b_cpu:+$b_mbs}")" "${cpu_gb:--}" "$(ratio "$cpu_gb" "$b_cpu")" \
      "$waited" "$lost_sum" "$lines"
  done
done

echo "waited: time the receiver's threads were ready to run but other processes held the processors,"
echo "per second of the timed span. lost: blocks the board published that the receiver never got (the"
echo "PUB socket drops what a receiver falling behind leaves queued). val.lines: lines of feedsink's"
echo "validator; each gap in the stream gives a few, and so would a block the board refilled under a"
echo "message still queued."

echo
echo "The validator alone, 64 KiB blocks of a 64 MiB test-generator stream (MB/s):"
validator=$("$bin/bench_validator" 65536 1024)
validator_share=$(awk '{ rate[$1] = $2 } END { printf "%.2f", rate["validator_cached"] / rate["memcpy_cached"] }' <<<"$validator")
awk -v share="$validator_share" '
  { rate[$1] = $2 }
  END {
    printf "  in cache:    memcpy %.0f, validator %.0f (%s of memcpy)\n", rate["memcpy_cached"], rate["validator_cached"], share
    printf "  from memory: memcpy %.0f, validator %.0f (%.2f of memcpy); the board filling the blocks: %.0f\n",
           rate["memcpy"], rate["validator"], rate["validator"] / rate["memcpy"], rate["board_fill"]
  }' <<<"$validator"

echo
echo "feedsink --validate, 4 KiB blocks, resident memory on the way to one million messages:"
port=$(free_port)
rm -f "$work/go" "$work/lines" && mkfifo "$work/lines"
"$bin/feedsink" --server 127.0.0.1 --port "$port" --validate >"$work/lines" 2>"$work/sink.err" &
sink=$!
RDOUT_BLOCK_SIZE=4096 RDOUT_BLOCKS_PER_IRQ=$blocks_per_irq RDOUT_RING_BLOCKS=16384 RDOUT_BLOCK_LIMIT=1000000 \
  RDOUT_START_FILE="$work/go" \
  RDOUT_IRQ_RATE=$(awk -v r="${rate_4k:-100000}" -v s=$pace_share -v b=$blocks_per_irq 'BEGIN { printf "%.3f", r * s / b }') \
  "$bin/feedpub" --port "$port" >/dev/null &
pub=$!
pids=("$sink" "$pub")
release_board "$port"
"$bin/bench_linerate" 4096 0 1000000 "$sink" 1000,100000,250000,500000,750000,1000000 <"$work/lines" \
  | tee "$work/memory" || true
stop "$pub" "$sink"
echo "  validator lines: $(wc -l <"$work/sink.err")"
memory_growth=$(awk '
  / after +100000 messages/ { start = $5 }
  / after / { end = $5 }
  END { if (start == "") print "-"; else printf "%.1f", (end - start) / 1000 }' "$work/memory")

echo
echo "Goals, measured / goal:"
# verdict MEASURED LIMIT [at-least]: "met" when MEASURED is a number no larger (with at-least:
# no smaller) than LIMIT
verdict() {
  awk -v m="$1" -v l="$2" -v least="${3:-}" 'BEGIN {
    ok = m ~ /^-?[0-9.]+$/ && (least ? m + 0 >= l + 0 : m + 0 <= l + 0)
    print ok ? "met" : "NOT met" }'
}
# CPU per GB of a receiver over its reference, at each block size
for pair in "c b (c) feedsink over (b) plain SUB" "d b (d) --validate over (b) plain SUB" \
  "p b (p) --validate on one CPU over (b)" \
  "e w (e) --validate --writefile over (w) write(2)"; do
  read -r x ref what <<<"$pair"
  for size in $sizes; do
    r=$(ratio "${cpu[$x,$size]:-}" "${cpu[$ref,$size]:-}")
    printf "  CPU per GB, %-46s %5s: %6s / 1.25   %s\n" "$what," "$(numfmt --to=iec "$size")" "$r" "$(verdict "$r" 1.25)"
  done
done
# Blocks lost by feedsink; where the plain SUB lost some at the same pace too, the board's
# publisher could not keep it (its I/O thread carries every block into the loopback
# connection), and the verdict says so.
for size in $sizes; do
  each="${lost[c,$size]:--} ${lost[d,$size]:--} ${lost[e,$size]:--}"
  total=$(awk '{ for (i = 1; i <= NF; i++) if ($i !~ /^[0-9]+$/) { print "-"; exit } print $1 + $2 + $3 }' <<<"$each")
  outcome=$(verdict "$total" 0)
  [ "$outcome" = met ] || [ "${lost[b,$size]:-0}" = 0 ] ||
    outcome="$outcome (the plain SUB (b) lost ${lost[b,$size]}: the publisher fell behind)"
  printf "  blocks lost, board at 80%% of (a)/(a'), (c) (d) (e), %5s: %17s / 0      %s\n" "$(numfmt --to=iec "$size")" \
    "$each" "$outcome"
done
printf "  validator over memcpy, in cache: %40s / 0.25   %s (moonshot 0.5)\n" "$validator_share" \
  "$(verdict "$validator_share" 0.25 at-least)"
printf "  feedsink resident memory, 1,000,000 over 100,000 messages: %11s MB / 1 MB   %s\n" "$memory_growth" \
  "$(verdict "$memory_growth" 1)"
