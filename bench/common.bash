# SPDX-License-Identifier: MIT
# Sourced by the bench/*.sh scripts (not itself a benchmark, hence not *.sh): the processes a
# benchmark starts, its scratch directory, and its ports on 127.0.0.1.

# Every process named in `pids` is stopped at exit, and `work`, when set, removed.
pids=()
work=
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$work" ] || rm -rf "$work"
}
trap bench_cleanup EXIT

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# True once a TCP connection to the local PORT is established.
connected() {
  awk -v port="$(printf ':%04X' "$1")" '
    NR > 1 && $4 == "01" && substr($2, length($2) - 4) == port { found = 1 }
    END { exit !found }' /proc/net/tcp
}
