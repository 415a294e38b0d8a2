#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The status document through lighttpd + regwatch on the virtual board, beside lighttpd serving
# a static file of the same size in the same run: requests per second, latency percentiles and
# failed requests, with wrk on 127.0.0.1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$top/build}
duration=${WEB_BENCH_SECONDS:-30}
connections=${WEB_BENCH_CONNECTIONS:-8}

work=$(mktemp -d "${TMPDIR:-/tmp}/web-bench.XXXXXX")
export WEB_STACK_DIR=$work/run WEB_STACK_WWW=$work/www
port=8180
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  port=$((port + 1))
done
cleanup() {
  "$top/scripts/web-stack" stop "$port" || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$WEB_STACK_WWW"
cp "$top"/web/www/* "$WEB_STACK_WWW/"
"$top/scripts/web-stack" start "$port" --set 0x00=0x1234 --set 0x14=0xffff --set 0x7e=0x00ff >/dev/null
base=http://127.0.0.1:$port
curl -fsS "$base/status" >"$WEB_STACK_WWW/same-size.txt"
echo "document: $(wc -c <"$WEB_STACK_WWW/same-size.txt") bytes; wrk: ${duration}s, $connections connections, 1 thread"

# Prints: name, requests/s, p50, p99 and failures (socket errors + non-2xx answers).
measure() {
  local name=$1 url=$2 out
  out=$(wrk -t1 -c"$connections" -d"${duration}s" --latency "$url")
  awk -v name="$name" '
    /Requests\/sec:/           { rps = $2 }
    /^ +50%/                   { p50 = $2 }
    /^ +99%/                   { p99 = $2 }
    /Socket errors:/           { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses/ { errors += $5 }
    END { printf "%-22s %10s req/s   p50 %-9s p99 %-9s failed %d\n", name, rps, p50, p99, errors
          exit errors > 0 }' <<<"$out"
}

failed=0
measure "/status (regwatch)" "$base/status" || failed=1
measure "static, same size" "$base/same-size.txt" || failed=1
exit $failed
