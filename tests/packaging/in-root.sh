#!/bin/sh
# SPDX-License-Identifier: MIT
# Run by scripts/package-test inside a throwaway Debian 12 root where the amd64 packages
# were just installed with apt. Each check prints one "in-root: " line; the first failure
# ends the run with status 1.
set -eu
say() { echo "in-root: $*"; }
fail() { echo "in-root: FAIL: $*"; exit 1; }
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
tmp=$(mktemp -d)

# The device group, and the rule that hands it the nodes.
getent group daqboard >/dev/null || fail "no group daqboard"
rule=$(grep -l 'GROUP="daqboard"' /lib/udev/rules.d/*.rules /usr/lib/udev/rules.d/*.rules 2>/dev/null | head -n1)
[ -n "$rule" ] || fail "no udev rule gives the devices to daqboard"
for node in smcbus0 fpga0; do
	grep -q "KERNEL==\"$node\".*GROUP=\"daqboard\".*MODE=\"0660\"" "$rule" || fail "$rule: no 0660 daqboard rule for $node"
done
say "group daqboard and $rule (smcbus0, fpga0: daqboard 0660)"

# A third-party program that knows nothing of the project but its pkg-config name.
cat >"$tmp/reader.c" <<'PROGRAM'
#include "smc.h"
#include <stdio.h>
int main(void)
{
	if (smc_open(NULL) != 0)
		return 2;
	printf("%04x\n", IORD_16DIRECT(0, 0x10));
	return 0;
}
PROGRAM
# shellcheck disable=SC2046
gcc -o "$tmp/reader" "$tmp/reader.c" $(pkg-config --cflags --libs libmembridge) || fail "a program built with pkg-config libmembridge alone"
mkdir -p "$tmp/pkg/debian"
printf 'Source: reader\n\nPackage: reader\nArchitecture: any\n' >"$tmp/pkg/debian/control"
depends=$(cd "$tmp/pkg" && dpkg-shlibdeps -O "$tmp/reader") || fail "dpkg-shlibdeps on a program linked with libmembridge"
echo "$depends" | grep -q 'libmembridge0 (>= 0.1.0)' || fail "dpkg-shlibdeps: $depends"
say "third-party program: $(pkg-config --cflags --libs libmembridge); $depends"
out=$(boardsim run --set 10=beef -- "$tmp/reader") || fail "the third-party program on the virtual board: $out"
[ "$out" = beef ] || fail "the third-party program read $out, not beef"
say "the third-party program reads 0xbeef on the packaged virtual board"

# The modules at boot.
grep -qx membridge /usr/lib/modules-load.d/daqboard.conf || fail "modules-load.d does not load membridge"
say "modules-load.d loads $(grep -v '^#' /usr/lib/modules-load.d/daqboard.conf | paste -sd' ' -)"

# The units, as systemd reads them.
units="regwatch.socket regwatch.service feedsink@.service daqboard-firmware.service"
for unit in $units; do
	[ -f "/lib/systemd/system/$unit" ] || fail "no unit $unit"
done
verify=$(cd /lib/systemd/system && systemd-analyze verify --man=no regwatch.socket regwatch.service \
	feedsink@127.0.0.1.service daqboard-firmware.service 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
say "systemd-analyze verify: $units"

# The web snippet drops into Debian's stock configuration.
lighty-enable-mod daqboard >/dev/null || fail "lighty-enable-mod daqboard"
out=$(lighttpd -tt -f /etc/lighttpd/lighttpd.conf 2>&1) || fail "lighttpd -tt with the snippet: $out"
say "lighty-enable-mod daqboard; lighttpd -tt passes with Debian's stock configuration"

# The tools and the data path on the packaged virtual board.
out=$(boardsim run --set 10=beef -- regpoke --read 10) || fail "regpoke --read 10: $out"
echo "$out" | grep -q 0xbeef || fail "regpoke --read 10: $out"
boardsim run -- crateswitch --slot 3 --channel 2 --on --status 1 >/dev/null || fail "crateswitch"
printf 'firmware' >"$tmp/tiny.rbf"
boardsim run -- bitload -f "$tmp/tiny.rbf" >"$tmp/bitload.out" 2>&1 || true
grep -q . "$tmp/bitload.out" || fail "bitload printed nothing"
say "regpoke, crateswitch, bitload ran on the packaged virtual board"

# The device group at work, on a board shared the way the installed nodes are: an operator
# in daqboard reads a register without root, another user is refused at open (EACCES).
adduser --quiet --system --no-create-home operator
adduser --quiet operator daqboard
adduser --quiet --system --no-create-home visitor
install -d -m 0755 /run/boardsim
export BOARDSIM_SOCKET=/run/boardsim/board.sock
boardsim start --set 10=beef --node-group daqboard --node-mode 0660 || fail "boardsim start as root"
eval "$(boardsim env)"
operator=$(setpriv --reuid=operator --regid=nogroup --init-groups -- regpoke --read 10 2>&1) || true
visitor=$(setpriv --reuid=visitor --regid=nogroup --init-groups -- regpoke --read 10 2>&1) && visitor_status=0 || visitor_status=$?
boardsim stop
unset LD_PRELOAD BOARDSIM_SOCKET DAQBOARD_STATE_DIR
echo "$operator" | grep -q 0xbeef || fail "an operator in daqboard: $operator"
[ "$visitor_status" -ne 0 ] && ! echo "$visitor" | grep -q 0xbeef || fail "a user outside daqboard read the register: $visitor"
say "nodes daqboard 0660: operator (in daqboard) reads 0xbeef; visitor refused: $(echo "$visitor" | head -n1)"

# The board's first interrupt waits for the start file, so the receiver, connected by then,
# gets the stream from its first block: every byte, and nothing for the validator to say.
mkdir "$tmp/data"
RDOUT_START_FILE="$tmp/go" RDOUT_BLOCK_LIMIT=400 RDOUT_IRQ_RATE=100 feedpub-sim --port 10111 >/dev/null 2>&1 &
publisher=$!
timeout 30 feedsink --server 127.0.0.1 --port 10111 --validate --writefile --quiet \
	--newfilePath "$tmp/data/" >"$tmp/feedsink.out" 2>&1 &
receiver=$!
sleep 1
touch "$tmp/go"
bytes=0
for _ in $(seq 100); do
	sleep 0.1
	bytes=$(cat "$tmp"/data/*.bin 2>/dev/null | wc -c)
	[ "$bytes" -ge $((400 * 4096)) ] && break
done
kill "$receiver" "$publisher" 2>/dev/null || true
wait "$receiver" "$publisher" 2>/dev/null || true
bytes=$(cat "$tmp"/data/*.bin 2>/dev/null | wc -c)
[ "$bytes" -eq $((400 * 4096)) ] || fail "feedpub-sim to feedsink: $bytes bytes written of $((400 * 4096)); $(cat "$tmp/feedsink.out")"
grep -q '^summary: 400 messages, .* 0 validator lines' "$tmp/feedsink.out" || fail "feedsink: $(cat "$tmp/feedsink.out")"
say "feedpub-sim to feedsink over 127.0.0.1: 400 blocks of 4096 bytes written whole, validator silent"
rm -rf "$tmp"
