#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The status document through lighttpd + regwatch on the virtual board, beside lighttpd serving
# a static file of the same size in the same run: requests per second, latency percentiles and
# failed requests, with wrk on 127.0.0.1. regwatch answers one request at a time and each
# answer waits for its register reads, one board round trip each: the board's rate of
# register reads, measured on the same board before and after, over the round trips of one
# request (counted in the board's trace) bounds the requests per second; last, the goal as
# measured / goal.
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
reads() { "$top/scripts/web-stack" board "$port" trace | { grep -c '^rd ' || true; }; }
before=$(reads)
curl -fsS "$base/status" >"$WEB_STACK_WWW/same-size.txt"
round_trips=$(($(reads) - before))

# Register reads per second from one process attached to the stack's board, of a register
# regwatch does not read: the ioctl regwatch makes (a write costs the virtual board's preload
# fewer system calls).
ioctl_rate() {
  (eval "$("$top/scripts/web-stack" board "$port" env)" && "$BUILD_DIR/bin/boardsim_bench" --reads 40000) |
    awk '/per second/ { print $(NF - 2) }'
}
rate_before=$(ioctl_rate)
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
status=$(measure "/status (regwatch)" "$base/status") || failed=1
echo "$status"
measure "static, same size" "$base/same-size.txt" || failed=1
rate_after=$(ioctl_rate)
awk -v b="$rate_before" -v a="$rate_after" -v n="$round_trips" -v s="$(awk '{ print $3 }' <<<"$status")" 'BEGIN {
  # Without both rates and a count of round trips there is no bound, and no goal is met.
  if (b + 0 > 0 && a + 0 > 0 && n + 0 > 0) {
    bound = (b + a) / 2 / n
    printf "bound: %.0f register reads/s (%.0f before, %.0f after) / %d round trips per request = %.0f requests/s\n",
           (b + a) / 2, b, a, n, bound
    share = sprintf("%.2f", s / bound)
    verdict = share + 0 >= 0.8 ? "met" : "NOT met"
  } else {
    printf "bound: not measured (register reads/s \"%s\" before, \"%s\" after, %s round trips)\n", b, a, n
    share = "-"
    verdict = "NOT met"
  }
  print ""
  print "Goals, measured / goal:"
  printf "  /status through lighttpd over the board round-trip bound: %6s / 0.8   %s\n", share, verdict
}'
exit $failed
