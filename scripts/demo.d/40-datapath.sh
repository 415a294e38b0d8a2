#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The data path: feedpub publishes the acquisition driver stand-in's blocks over ZeroMQ on
# 127.0.0.1, feedsink receives them. A clean test-generator stream into rotating data files with
# their markers (the validator stays silent), the same stream with injected faults (the validator
# speaks), and an event-packet stream through the packet check. A few seconds in all.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin="${BUILD_DIR:-$top/build}/bin"
work=$(mktemp -d "${TMPDIR:-/tmp}/datapath-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The first free port from 10011 up (a port something answers on is taken).
port=10011
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  port=$((port + 1))
done

# A publisher drops what it sends before a subscriber's connection is up: wait until the TCP
# connection to the port is established (the subscription follows it at once), up to 10 s.
wait_connected() {
  local port_hex tries=0
  port_hex=$(printf ':%04X' "$port")
  until awk -v port="$port_hex" '$4 == "01" && (substr($2, length($2) - 4) == port || substr($3, length($3) - 4) == port) { found = 1 }
                                 END { exit !found }' /proc/net/tcp; do
    ((tries++ < 200)) || return 0
    sleep 0.05
  done
  sleep 0.1
}

# stream NAME BLOCKS [FEEDSINK OPTIONS]...: feedpub hands out BLOCKS blocks (RDOUT_* settings
# from the caller's environment), feedsink receives them all and ends in order. feedsink prints a
# running count line per message; the last one tells when everything has arrived.
stream() {
  local name=$1 blocks=$2
  shift 2
  local out=$work/$name
  mkdir -p "$out/files"
  # In its own directory, so that the data files' names read short.
  (cd "$out" && exec "$bin/feedsink" --server 127.0.0.1 --port "$port" "$@" >stdout 2>stderr) &
  local sink=$!
  # The driver holds its first interrupt until the receiver is connected.
  RDOUT_START_FILE=$out/go RDOUT_BLOCK_LIMIT=$blocks "$bin/feedpub" --port "$port" >"$out/feedpub.log" 2>&1 &
  local pub=$!
  pids=("$sink" "$pub")
  wait_connected
  touch "$out/go"
  local tries=0
  until [ "$(grep -E '^[0-9]+$' "$out/stdout" | tail -n 1)" = "$blocks" ]; do
    if ((tries++ > 200)); then
      echo "  (only $(grep -cE '^[0-9]+$' "$out/stdout") of $blocks blocks arrived)"
      break
    fi
    sleep 0.05
  done
  kill -INT "$sink"
  wait "$sink" || true
  kill -TERM "$pub"
  wait "$pub" || true
  pids=()
}

# The lines feedsink printed besides its running count.
show_output() {
  grep -vE '^[0-9]+$' "$1/stdout" | sed 's/^/  /' || true
}

echo "--- a clean test-generator stream (400 blocks of 4 KiB a second) for 2.2 s:"
echo "\$ feedsink --server 127.0.0.1 --port $port --validate --writefile --createdonefile --newfiletimeout 1 --newfilePath files/"
stream clean 880 --validate --writefile --createdonefile --newfiletimeout 1 --newfilePath files/
show_output "$work/clean"
echo "  messages received: $(grep -cE '^[0-9]+$' "$work/clean/stdout")"
echo "--- the data files and their markers (a new file every second):"
(cd "$work/clean/files" && ls -l --time-style=+ | awk 'NR > 1 { printf "  %9s  %s\n", $5, $NF }')
if [ -s "$work/clean/stderr" ]; then
  echo "--- the validator found deviations in the clean stream:"
  sed 's/^/  /' "$work/clean/stderr"
else
  echo "--- the validator said nothing: the stream is clean"
fi

echo
echo "--- the same stream with faults injected: a skipped event counter, a lost word, a wrong word:"
echo "\$ RDOUT_SKIP_EVENTS=3 RDOUT_LOSE_WORDS=2000 RDOUT_WRONG_WORDS=4000 feedpub ...; feedsink ... --validate"
RDOUT_SKIP_EVENTS=3 RDOUT_LOSE_WORDS=2000 RDOUT_WRONG_WORDS=4000 stream faulty 8 --validate
echo "--- the validator (standard error):"
sed 's/^/  /' "$work/faulty/stderr"

echo
echo "--- an event-packet stream with a skipped event counter, through the packet check:"
# The board hands out blocks of whole packets, as the packet check reads each block on its own.
echo "\$ RDOUT_PATTERN=events RDOUT_SKIP_EVENTS=5 feedpub ...; feedsink ... --printdebugdata"
RDOUT_PATTERN=events RDOUT_SKIP_EVENTS=5 stream events 8 --printdebugdata
show_output "$work/events"
