#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# web/50-daqboard.conf as a board gets it, in a copy of Debian's own lighttpd configuration
# (tests/packaging/stock-lighttpd): lighttpd takes it with nothing to say, alone and beside the
# Debian snippets that load the same modules or bring a FastCGI server of their own; it changes
# no server-wide setting of the main configuration; and lighty-enable-mod knows it as
# "daqboard". The running stack is tested in tests/web (InstalledLayout).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
snippet=$top/web/50-daqboard.conf
work=$(mktemp -d "${TMPDIR:-/tmp}/lighttpd-snippet.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
available=/etc/lighttpd/conf-available

# lighttpd -tt: the configuration and the server's checks before it would start; warnings
# (a module listed in the wrong order, say) leave the exit status 0, so any line fails.
check_tt() {  # name, snippets...
  local name=$1 out
  shift
  "$here/stock-lighttpd" "$work/$name" 8 "$@"
  out=$(lighttpd -tt -f "$work/$name/lighttpd.conf" 2>&1) && [ -z "$out" ] || fail "$name: lighttpd -tt:"$'\n'"$out"
}
check_tt alone "$snippet"
neighbours=()
# (15-fastcgi-php-fpm, not 15-fastcgi-php, whose bin-path needs php-cgi installed)
for name in 05-setenv 10-fastcgi 15-fastcgi-php-fpm 10-status 10-rewrite 10-proxy 90-javascript-alias; do
  [ -f "$available/$name.conf" ] && neighbours+=("$available/$name.conf")
done
check_tt with-neighbours "${neighbours[@]}" "$snippet"

# The server-wide settings as lighttpd reads them (-p), one "key = value" a line, the
# per-run variables left out.
settings() {  # configuration
  lighttpd -p -f "$1" 2>&1 | awk '
    /^    \$/ { exit }                      # the conditionals come after the global settings
    /^    [a-z]/ { if (key != "") print key " = " value; key = $1; value = ""; sub(/^[^=]*= */, ""); }
    { gsub(/^ +/, ""); value = value $0 }
    END { if (key != "") print key " = " value }' | grep -vE '^var\.(CWD|PID) '
}
# The same directory with and without the snippet, so that only the snippet differs.
"$here/stock-lighttpd" "$work/compare" 8
settings "$work/compare/lighttpd.conf" >"$work/stock.settings"
cp "$snippet" "$work/compare/conf-enabled/"
settings "$work/compare/lighttpd.conf" >"$work/ours.settings"
modules() { grep -o '"mod_[a-z0-9_]*"' <<<"$1" | tr -d '"'; }
# What the snippet may add at the top level: its own variables, a redirect, modules.
while read -r key _ value; do
  case $key in
    var.daqboard_*|url.redirect) ;;
    server.modules)
      # every module the stock configuration loads is still loaded, in its order (lighttpd
      # loads a module listed twice once, where it is first listed)
      stock_order=$(modules "$(grep '^server.modules ' "$work/stock.settings")" | tr '\n' ' ')
      our_order=$(modules "$value" | awk '!seen[$0]++' | grep -xF -f <(modules "$(grep '^server.modules ' "$work/stock.settings")") | tr '\n' ' ')
      [ "$stock_order" = "$our_order" ] || fail "the snippet reorders or drops modules: $our_order, not $stock_order"
      ;;
    *)
      grep -qxF "$key = $value" "$work/stock.settings" || fail "the snippet sets the server-wide $key = ${value:0:100}"
      ;;
  esac
done <"$work/ours.settings"

# lighty-enable-mod works on /etc/lighttpd only: in a mount namespace of the test's own, a copy
# of it takes that place. Needs root (or a user namespace) for the mount.
enable_mod() {
  cp -a /etc/lighttpd "$work/etc-lighttpd"
  cp "$snippet" "$work/etc-lighttpd/conf-available/"
  unshare --mount --propagation private sh -c '
    mount --bind "$1" /etc/lighttpd && lighty-enable-mod daqboard' sh "$work/etc-lighttpd"
}
if unshare --mount --propagation private true 2>/dev/null; then
  out=$(enable_mod 2>&1) || fail "lighty-enable-mod daqboard:"$'\n'"$out"
  [ "$(readlink "$work/etc-lighttpd/conf-enabled/50-daqboard.conf" 2>/dev/null)" = ../conf-available/50-daqboard.conf ] ||
    fail "lighty-enable-mod daqboard did not enable 50-daqboard.conf:"$'\n'"$out"
else
  echo "lighty-enable-mod not tried: no mount namespace for this user"
fi

((failed == 0)) || exit 1
echo "lighttpd snippet: checked"
