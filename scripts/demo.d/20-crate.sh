#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The crate: crateswitch switches every slot on, one channel off with a read-back, reads a
# power register, and switches everything off again. After each step the power registers
# as the slot devices hold them (not as the tool reports them).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin="${BUILD_DIR:-$top/build}/bin"

"$bin/boardsim" run -- bash -c '
set -euo pipefail
bin=$1
power() {
  echo "  power registers:"
  "$bin/boardsim" slots | awk "\$4 == \"0\" { printf \"    slot %2d: %s\n\", \$2, \$5 }" | paste -d " " - - -
}
step() { echo; echo "\$ crateswitch $*"; "$bin/crateswitch" "$@"; power; }

echo "--- the board powers up with every channel off"
power
step --all --on
step --slot 3 --channel 2 --off --status 1
step --slot 3 --channel 2 --status 1
step --all --off

echo
echo "--- every SPI transfer to slot 3 (hardware trace):"
"$bin/boardsim" trace | grep "^spi slot=3 " | sed "s/^/  /"
' demo "$bin"
