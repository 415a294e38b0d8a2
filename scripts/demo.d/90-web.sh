#!/usr/bin/env bash
# The status dashboard: lighttpd on 127.0.0.1 with regwatch behind it, on a virtual board whose
# trigger-rate register counts up so that the dashboard has changes to mark.
# With DEMO_TEST_MODE=1 it fetches /status once, prints it and stops.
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

stack start "$port" --set 0x00=0x0001 --set 0x04=0x0200 --set 0x0a=0x0033 --set 0x12=0x8001 \
  --set 0x14=0x03e8 --set 0x16=0x000f --set 0x0c=0x1000 --set 0x0e=0x2000 --set 0x10=0x3000 \
  --set 0x28=0x0004 --set 0x7e=0x00ff

echo "GET http://127.0.0.1:$port/status:"
curl -sS -i "http://127.0.0.1:$port/status"

if [ "${DEMO_TEST_MODE:-0}" = 1 ]; then
  exit 0
fi

echo
echo "Open the dashboard at http://127.0.0.1:$port/ (Ctrl-C stops the demo)."
rate=1000
while true; do
  sleep 2 & wait $!  # wait returns at once on Ctrl-C
  rate=$(( (rate + 37) % 65536 ))
  stack board "$port" poke "0x14=$(printf '0x%04x' "$rate")" >/dev/null
done
