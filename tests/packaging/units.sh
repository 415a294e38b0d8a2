#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The systemd units under debian/, as dh_installsystemd installs them (the package prefix
# dropped from their names): systemd-analyze verify finds nothing to say about them, with the
# programs they run taken from the build and their manual pages from it too. Then what verify
# cannot know: the options they give exist, and the paths they share with other files agree.
#
#   units.sh BUILD_DIR
set -euo pipefail
[ $# -eq 1 ] || { sed -n '8s/^# \{0,3\}//p' "$0" >&2; exit 2; }
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/units.XXXXXX")
trap 'rm -rf "$work"' EXIT
# An armel build's test run without binfmt_misc names the emulator its programs need.
emulator=${DAQ_TARGET_EMULATOR:+$DAQ_TARGET_EMULATOR }
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Installed names; ExecStart= and the rest point at the build.
mkdir -p "$work/units" "$work/man/man1"
for unit in "$top"/debian/*.service "$top"/debian/*.socket; do
  name=$(basename "$unit")
  sed -E "s|/usr/bin/|$build/bin/|g" "$unit" >"$work/units/${name#*.}"
done
# Documentation= names pages of the build; without help2man there are none to find.
man=yes
for page in "$build"/man/*.1; do
  [ -e "$page" ] || { man=no; echo "manual pages not checked: none in $build/man"; break; }
  ln -s "$page" "$work/man/man1/"
done
units=(regwatch.socket regwatch.service daqboard-firmware.service feedpub.service feedsink@192.0.2.1.service)
for unit in "${units[@]}"; do
  [ -f "$work/units/${unit/@*./@.}" ] || fail "no unit $unit under debian/"
done

# verify's warnings (an unknown key, a bad value it ignores) leave its exit status 0: any line
# it prints is a failure here.
if ! out=$(cd "$work/units" && MANPATH=$work/man systemd-analyze verify --man=$man "${units[@]}" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify:"$'\n'"$out"
fi

value() {  # unit key: the last value of key in the unit as installed
  sed -n -E "s/^$2=(.*)/\1/p" "$top/debian/$1" | tail -n1
}
exec_words() {  # unit: the words of its ExecStart= after the program
  local words
  read -r -a words <<<"$(value "$1" ExecStart)"
  printf '%s\n' "${words[@]:1}"
}

# The programs take unknown options silently (allow_unregistered), so a misspelt one in a unit
# would go unnoticed: each option a unit passes is one its program lists.
check_options() {  # program unit [more words to check]
  local program=$1 unit=$2 word help
  help=$($emulator "$build/bin/$program" --help 2>&1 || true)
  shift 2
  for word in $(exec_words "$unit") "$@"; do
    [[ $word == -* ]] || continue
    grep -qE -- "(^|[ \[])${word%%=*}( |$|\])" <<<"$help" || fail "$unit: $program has no option $word"
  done
}
check_options feedsink daqboard-tools.feedsink@.service
check_options bitload daqboard-tools.daqboard-firmware.service
# the options the commented /etc/default file offers
check_options feedpub daqboard-feedpub.feedpub.service \
  $(sed -n -E 's/^#\s+(-\w), (--[a-z-]+).*/\1 \2/p' "$top/debian/daqboard-feedpub.feedpub.default")

# The bitstream loaded at boot is the one bitload loads by default, and the condition names it.
default=$($emulator "$build/bin/bitload" --help 2>&1 | sed -n -E 's/.*--filename \] arg \(=([^)]*)\).*/\1/p')
[ -n "$default" ] || fail "bitload --help names no default file"
[ "$(value daqboard-tools.daqboard-firmware.service ConditionPathExists)" = "$default" ] ||
  fail "daqboard-firmware.service: the condition is not bitload's default $default"
[[ " $(exec_words daqboard-tools.daqboard-firmware.service | tr '\n' ' ')" == *" -f $default "* ]] ||
  fail "daqboard-firmware.service: does not load bitload's default $default"

# feedsink writes where its state directory is.
[[ $(value daqboard-tools.feedsink@.service ExecStart) == *"--newfilePath /var/lib/$(value daqboard-tools.feedsink@.service StateDirectory)/"* ]] ||
  fail "feedsink@.service: --newfilePath is not its StateDirectory"

# lighttpd's snippet connects where the socket listens, and Debian's lighttpd (its user and
# group from the stock configuration) may connect there.
socket=$(value daqboard-tools.regwatch.socket ListenStream)
snippet_socket=$(sed -n -E 's/^var\.daqboard_socket *= *"(.*)"/\1/p' "$top/web/50-daqboard.conf")
[ "$socket" = "$snippet_socket" ] || fail "regwatch.socket listens on $socket, the snippet connects to $snippet_socket"
stock=/etc/lighttpd/lighttpd.conf
web_user=$(sed -n -E 's/^server\.username *= *"(.*)"/\1/p' "$stock")
web_group=$(sed -n -E 's/^server\.groupname *= *"(.*)"/\1/p' "$stock")
mode=$(value daqboard-tools.regwatch.socket SocketMode)
owner=$(value daqboard-tools.regwatch.socket SocketUser)
group=$(value daqboard-tools.regwatch.socket SocketGroup)
if [ "$owner" = "$web_user" ]; then
  (((8#$mode & 8#600) == 8#600)) || fail "regwatch.socket: mode $mode keeps out its owner $owner"
elif [ "$group" = "$web_group" ]; then
  (((8#$mode & 8#060) == 8#060)) || fail "regwatch.socket: mode $mode keeps out its group $group"
else
  fail "regwatch.socket: neither owned by lighttpd's user $web_user nor of its group $web_group"
fi
(((8#$mode & 8#007) == 0)) || fail "regwatch.socket: mode $mode lets every user talk to the bus"

# The firmware is in before the units that read the FPGA start.
for unit in regwatch.service feedpub.service; do
  [[ " $(value daqboard-tools.daqboard-firmware.service Before) " == *" $unit "* ]] ||
    fail "daqboard-firmware.service is not ordered before $unit"
done

if ((failed)); then
  exit 1
fi
echo "units: ${#units[@]} checked"
