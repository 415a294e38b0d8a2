#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The status dashboard: lighttpd on 127.0.0.1 with regwatch behind it, on a virtual board with
# the acquisition design, whose status registers move while the trigger generator runs.
# With DEMO_TEST_MODE=1 it fetches /status and /metrics once, prints them and stops.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$top/build}
export WEB_STACK_DIR
WEB_STACK_DIR=$(mktemp -d "${TMPDIR:-/tmp}/web-demo.XXXXXX")

# The first free port from 8080 up (a port something answers on is taken).
port=8080
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  port=$((port + 1))
done

stack() { "$top/scripts/web-stack" "$@"; }
cleanup() {
  stack stop "$port" || true
  rm -rf "$WEB_STACK_DIR"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

stack start "$port" --design acquisition

echo "GET http://127.0.0.1:$port/status:"
curl -sS -i "http://127.0.0.1:$port/status"
echo
echo "GET http://127.0.0.1:$port/metrics (the same reads for a Prometheus scraper):"
curl -sS "http://127.0.0.1:$port/metrics"

if [ "${DEMO_TEST_MODE:-0}" = 1 ]; then
  exit 0
fi

echo
echo "Open the dashboard at http://127.0.0.1:$port/ (Ctrl-C stops the demo)."
echo "The acquisition design's pointers and readbacks move on their own; to change more:"
echo "  BUILD_DIR=$BUILD_DIR WEB_STACK_DIR=$WEB_STACK_DIR scripts/web-stack board $port poke 0x12=0x0200"
while true; do
  sleep 60 & wait $!  # wait returns at once on Ctrl-C
done
