#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The built manual pages against the programs they describe: every option of a program's
# --help is in its page's OPTIONS, every exit status the program's tests check is in its
# EXIT STATUS, and every page formats without a single groff warning.
#   check_pages.sh MAN_DIR BIN_DIR HELP_OPTIONS TESTS_DIR
set -uo pipefail
man_dir=$1 bin_dir=$2 help_options=$3 tests_dir=$4
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# program, whether it answers --help
programs=(
  "regpoke      help"
  "crateswitch  help"
  "bitload      help"
  "feedpub      help"
  "feedsink     help"
  "regwatch     -"
)

# A page as plain text, wide enough that no line is broken.
render() { LC_ALL=C groff -man -Tascii -P-c -P-b -P-u -P-o -rLL=300n "$1" 2>/dev/null; }
# The body of one section of a rendered page: from its heading to the next one.
section() { awk -v want="$2" '/^[A-Z]/ { inside = ($0 == want); next } inside' <<<"$1"; }

for row in "${programs[@]}"; do
  read -r program answers <<<"$row"
  # the statuses its tests expect (tests/<program>/), read from their sources
  codes=$("$here/asserted_statuses.py" "$tests_dir/$program")
  [ -n "$codes" ] || fail "$program: no exit status found in $tests_dir/$program"
  page=$man_dir/$program.1
  [ -f "$page" ] || { fail "$program: no page $page"; continue; }
  text=$(render "$page")

  if [ "$answers" = help ]; then
    # The help as the page generator reads it, on the virtual board (crateswitch opens the
    # bus device before it reads its command line).
    help=$("$help_options" "$bin_dir/boardsim" run -- "$bin_dir/$program" --help)
    options=$(grep -E '^  -' <<<"$help" | grep -oE '(^|[ [])--?[[:alnum:]][[:alnum:]-]*' | tr -d ' [' | sort -u)
    [ -n "$options" ] || fail "$program: no options found in its --help"
    listed=$(section "$text" OPTIONS)
    for option in $options; do
      grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" <<<"$listed" ||
        fail "$program: $option of --help is missing from OPTIONS"
    done
  fi

  exit_status=$(section "$text" "EXIT STATUS")
  [ -n "$exit_status" ] || fail "$program: no EXIT STATUS section"
  for code in $codes; do
    grep -qE "^ +$code( |$)" <<<"$exit_status" || fail "$program: exit status $code is not in EXIT STATUS"
  done
done

# Every page, warnings as errors. A page that sources another (.so man3/NAME) is checked
# through a man3 folder that is the build's page folder.
root=$(mktemp -d); trap 'rm -rf "$root"' EXIT
for sec in 1 3 4; do ln -s "$(cd "$man_dir" && pwd)" "$root/man$sec"; done
pages=0
for page in "$man_dir"/*.[134]; do
  pages=$((pages + 1))
  name=$(basename "$page")
  if target=$(sed -n 's/^\.so //p' "$page") && [ -n "$target" ]; then
    [ -f "$root/$target" ] || { fail "$name: sources $target, which was not built"; continue; }
  fi
  warnings=$(cd "$root" && LC_ALL=C groff -man -t -ww -z "man${name##*.}/$name" 2>&1)
  [ -z "$warnings" ] || fail "$name: $warnings"
done
[ "$pages" -gt 0 ] || fail "no pages in $man_dir"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "manual pages: options, exit statuses and formatting as the programs have them"
