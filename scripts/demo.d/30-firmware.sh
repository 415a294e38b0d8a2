#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Firmware loading: bitload puts the acquisition design into the FPGA, the register map
# turns into the status registers, and the crate controller goes back in. The FPGA's
# configuration side reports every cycle in the hardware trace; the module logs its side.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin="${BUILD_DIR:-$top/build}/bin"
designs="$top/sim/board/designs"

"$bin/boardsim" run -- bash -c '
set -euo pipefail
bin=$1 designs=$2

show_registers() {
  for reg in reg_ctrl:0 reg_dthr:4 reg_phvrb:a reg_trgrt_ctrl:12 reg_trgrt:14 reg_trg_ch:16 \
             reg_tstmp0addr:c reg_tstmp1addr:e reg_tstmp2addr:10 reg_serdes_ptr_addr:28 reg_serdes_addr:7e; do
    printf "  %-20s %s\n" "${reg%%:*}" "$("$bin/regpoke" -r "${reg#*:}" | sed "s/.*: //")"
  done
}

echo "--- the board powers up with the $("$bin/boardsim" status | sed -n "s/^design: //p") design; the status registers read:"
show_registers

echo
echo "--- bitload -f acquisition.rbf"
"$bin/bitload" -f "$designs/acquisition.rbf"
echo "--- now the FPGA runs the $("$bin/boardsim" status | sed -n "s/^design: //p") design; the same registers read:"
show_registers
sleep 0.5
echo "--- half a second later the trigger has moved on:"
show_registers

echo
echo "--- bitload -f crate.rbf puts the crate controller back"
"$bin/bitload" -f "$designs/crate.rbf"
echo "--- design: $("$bin/boardsim" status | sed -n "s/^design: //p")"

echo
echo "--- the configuration cycles as the FPGA saw them (hardware trace):"
"$bin/boardsim" trace | grep "^fpga " | sed "s/^/  /"
echo
echo "--- and as the module logged them (kernel log):"
"$bin/boardsim" dmesg | grep FPGA_DRIVER | sed "s/^/  /"
' demo "$bin" "$designs"
