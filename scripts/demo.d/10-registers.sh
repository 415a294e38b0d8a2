#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Registers: a short regpoke tour on a fresh virtual board (write, read back, compare,
# iterate), then the bus cycles the FPGA saw and the kernel log of the module loads.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin="${BUILD_DIR:-$top/build}/bin"
dmesg=$(mktemp)
trap 'rm -f "$dmesg"' EXIT

"$bin/boardsim" run --dmesg "$dmesg" -- bash -c '
set -euo pipefail
bin=$1
step() { echo; echo "\$ regpoke $*"; "$bin/regpoke" "$@"; }

step --write 100 --value beef
step --read 100
step --write 102 --value 1234 --compare
step --write 104 --value 10000 --compare
step --write 110 --value 7 --iterate 4
step --read 110 --iterate 4 --decimal
step --read 100 --times 2

echo
echo "--- the bus cycles of these runs (hardware trace):"
"$bin/boardsim" trace | grep -E "^(rd|wr) " | sed "s/^/  /"
' demo "$bin"

echo
echo "--- kernel log of the board (the modules loading and unloading):"
sed 's/^/  /' "$dmesg"
