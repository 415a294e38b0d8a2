#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# dkms.conf and Kbuild decide apart, each from the kernel's configuration, whether at91sim
# is built: dkms fails a build that lacks a module it names and never installs one it does
# not. Only kernels without the AT91 platform reach the real builds here (scripts/kernel-test),
# so both sides are put to the board's configuration as well, and must agree throughout.
# On an AT91 kernel no driver may reach for the compatibility headers either: it would call
# at91sim, which is not there.
#   module_set_test.sh MODULE_TREE     (driver/ of the source tree, or an installed tree)
set -euo pipefail
tree=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What dkms.conf asks of a build against the kernel tree $1: "location/name" for each module.
dkms_modules() {
	# shellcheck disable=SC2034,SC1091 # dkms.conf reads the variables; its path is an argument
	(
		set +eu # as dkms sources it
		kernel_source_dir=$1
		dkms_tree=/nonexistent
		. "$tree/dkms.conf"
		for i in "${!BUILT_MODULE_NAME[@]}"; do
			echo "${BUILT_MODULE_LOCATION[$i]}${BUILT_MODULE_NAME[$i]}"
		done
	) | sort | xargs
}

# A variable of a Kbuild file read with the kernel configuration $1 (auto.conf is make syntax).
kbuild_value() {
	make -s --no-print-directory -f - <<EOM
include $1
src := $(dirname "$2")
include $2
all: ; @echo \$($3)
EOM
}

# What Kbuild builds with that configuration, "location/name" as above.
kbuild_modules() {
	local config=$1 dir object
	for dir in $(kbuild_value "$config" "$tree/Kbuild" obj-m); do
		for object in $(kbuild_value "$config" "$tree/$dir/Kbuild" obj-m); do
			echo "$dir${object%.o}"
		done
	done | sort | xargs
}

# name | the files of the kernel tree that hold the configuration | its lines | modules
cases=(
	"no AT91 platform (x86-64)|.config auto.conf|CONFIG_X86_64=y|at91compat/at91sim cfgbang/cfgbang membridge/membridge"
	"AT91 platform (the board)|.config auto.conf|CONFIG_ARM=y CONFIG_ARCH_AT91=y|cfgbang/cfgbang membridge/membridge"
	"AT91 platform, auto.conf only|auto.conf|CONFIG_ARCH_AT91=y|cfgbang/cfgbang membridge/membridge"
	"AT91 platform, .config only|.config|CONFIG_ARCH_AT91=y|cfgbang/cfgbang membridge/membridge"
	"AT91 said not set|.config auto.conf|# CONFIG_ARCH_AT91 is not set|at91compat/at91sim cfgbang/cfgbang membridge/membridge"
	"only an option of a longer name|.config auto.conf|CONFIG_ARCH_AT91RM9200=y|at91compat/at91sim cfgbang/cfgbang membridge/membridge"
)

failures=0 passes=0
fail() {
	echo "FAIL: $1: $2"
	failures=$((failures + 1))
}
for case in "${cases[@]}"; do
	IFS='|' read -r name files lines want <<<"$case"
	kernel=$work/kernel
	rm -rf "$kernel"
	mkdir -p "$kernel/include/config"
	for file in $files; do
		case $file in
		.config) target=$kernel/.config ;;
		auto.conf) target=$kernel/include/config/auto.conf ;;
		esac
		if [[ $lines == "#"* ]]; then echo "$lines"; else tr ' ' '\n' <<<"$lines"; fi >"$target"
	done
	# Kbuild reads auto.conf, which preparing a kernel tree writes from .config.
	config=$kernel/include/config/auto.conf
	[ -e "$config" ] || config=$kernel/.config

	failed=$failures
	got_dkms=$(dkms_modules "$kernel")
	got_kbuild=$(kbuild_modules "$config")
	[ "$got_dkms" = "$want" ] || fail "$name" "dkms.conf names '$got_dkms', want '$want'"
	[ "$got_kbuild" = "$want" ] || fail "$name" "Kbuild builds '$got_kbuild', want '$want'"
	if [[ $want != *at91sim* ]]; then
		for driver in membridge cfgbang; do
			flags=$(kbuild_value "$config" "$tree/$driver/Kbuild" ccflags-y)
			[[ $flags != *at91compat* ]] || fail "$name" "$driver is built with the compatibility headers: $flags"
		done
	fi
	[ "$failed" -ne "$failures" ] || { echo "ok: $name"; passes=$((passes + 1)); }
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
