#!/usr/bin/env bash
# Throughput of the data path over tcp on 127.0.0.1, measured at the receiving end:
#   (a) a plain ZeroMQ PUB/SUB pair, no processing (the ceiling)
#   (b) feedpub on the simulated board -> feedsink
#   (c) the same with --validate
#   (d) the same with --validate --writefile into a directory in /dev/shm
#   (e) the validator alone over an in-memory stream, beside memcpy of the same bytes
# and feedsink's resident memory on the way to one million messages.
#
# The board runs at the message rate the plain pair reached for the same block size, so
# (b)-(d) say whether the real path carries what ZeroMQ alone can. A board without a pace
# would spin on one of the two cores and outrun any receiver, and its ring of blocks would
# be refilled under messages ZeroMQ still holds (see docs/rdout.md).
# Each run skips its first messages: the board's ring pages and ZeroMQ's buffers are
# touched for the first time there, which on a fresh mapping costs far more than the copy.
set -euo pipefail

bin="${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}/bin"
for program in feedpub feedsink bench_zmqpair bench_linerate bench_validator; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program: build first"; exit 1; }
done

work=$(mktemp -d /dev/shm/datapath-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

stop() {
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# plain SIZE SKIP COUNT -> "messages seconds MB/s msg/s"
plain() {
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

# real SIZE SKIP COUNT RATE RING [feedsink options] -> "messages seconds MB/s msg/s lines"
real() {
  local size=$1 skip=$2 count=$3 rate=$4 ring=$5
  shift 5
  local port; port=$(free_port)
  rm -f "$work/lines" && mkfifo "$work/lines"
  # feedsink flushes its count lines only when idle; a receiver that never idles would hand
  # them over a buffer (some 600 lines) at a time, too coarse for a few hundred large blocks.
  # Line buffering costs a write per message, which only the small blocks would notice.
  local buffering=()
  [ "$size" -ge 65536 ] && buffering=(stdbuf -oL)
  "${buffering[@]}" "$bin/feedsink" --server 127.0.0.1 --port "$port" "$@" >"$work/lines" 2>"$work/sink.err" &
  local sink=$!
  local blocks_per_irq=16
  RDOUT_BLOCK_SIZE=$size RDOUT_BLOCKS_PER_IRQ=$blocks_per_irq RDOUT_RING_BLOCKS=$ring \
    RDOUT_IRQ_RATE=$(awk -v r="$rate" -v b="$blocks_per_irq" 'BEGIN { printf "%.3f", r / b }') \
    "$bin/feedpub" --port "$port" >/dev/null &
  local pub=$!
  pids=("$sink" "$pub")
  "$bin/bench_linerate" "$size" "$skip" "$count" <"$work/lines" >"$work/result" || true
  stop "$pub" "$sink"
  echo "$(cat "$work/result") $(wc -l <"$work/sink.err")"
  rm -rf "$work/files"
}

printf '%-34s %9s %9s %11s %10s %9s\n' "variant" "block" "MB/s" "messages/s" "of (a)" "val.lines"
# size skip count ring: a second or two of traffic each after the warm-up
for spec in "4096 10000 40000 8192" "65536 2200 6000 2048" "1048576 300 500 256"; do
  read -r size skip count ring <<<"$spec"
  label=$(numfmt --to=iec "$size")
  read -r _ _ a_mbs a_rate <<<"$(plain "$size" "$skip" "$count")"
  [ "$size" = 4096 ] && rate_4k=$a_rate
  printf '%-34s %9s %9s %11s %10s %9s\n' "(a) plain PUB -> SUB" "$label" "$a_mbs" "$a_rate" "1.00" "-"
  for variant in b c d; do
    case $variant in
      b) name="(b) feedpub -> feedsink"; options=() ;;
      c) name="(c) ... --validate"; options=(--validate) ;;
      d) name="(d) ... --validate --writefile shm"; mkdir -p "$work/files"
         options=(--validate --writefile --newfilePath "$work/files/") ;;
    esac
    read -r _ _ mbs rate lines <<<"$(real "$size" "$skip" "$count" "$a_rate" "$ring" "${options[@]}")"
    [ "$variant" = b ] && lines="-"
    share=$(awk -v x="${mbs:-0}" -v a="$a_mbs" 'BEGIN { printf "%.2f", x / a }')
    printf '%-34s %9s %9s %11s %10s %9s\n' "$name" "$label" "${mbs:-failed}" "${rate:-}" "$share" "$lines"
  done
done

echo "val.lines: lines of feedsink's validator. A receiver that falls behind the offered rate loses"
echo "blocks to the PUB socket's drops, and each gap in the stream gives a few lines; where the board"
echo "outruns it by more than the ring allows, a refilled block gives lines as well."

echo
echo "(e) in memory, 64 KiB blocks of a 64 MiB test-generator stream (MB/s):"
"$bin/bench_validator" 65536 1024 | awk '
  { rate[$1] = $2 }
  END {
    printf "  memcpy %.0f, validator %.0f (%.2f of memcpy); the board filling the blocks: %.0f\n",
           rate["memcpy"], rate["validator"], rate["validator"] / rate["memcpy"], rate["board_fill"]
  }'

echo
echo "feedsink --validate, 4 KiB blocks, resident memory on the way to one million messages:"
port=$(free_port)
rm -f "$work/lines" && mkfifo "$work/lines"
"$bin/feedsink" --server 127.0.0.1 --port "$port" --validate >"$work/lines" 2>"$work/sink.err" &
sink=$!
RDOUT_BLOCK_SIZE=4096 RDOUT_BLOCKS_PER_IRQ=16 RDOUT_RING_BLOCKS=16384 \
  RDOUT_IRQ_RATE=$(awk -v r="${rate_4k:-100000}" 'BEGIN { printf "%.3f", r / 16 }') \
  "$bin/feedpub" --port "$port" >/dev/null &
pub=$!
pids=("$sink" "$pub")
"$bin/bench_linerate" 4096 0 1000000 "$sink" 1000,100000,250000,500000,750000,1000000 <"$work/lines" || true
stop "$pub" "$sink"
echo "  validator lines: $(wc -l <"$work/sink.err")"
