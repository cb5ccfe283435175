#!/bin/sh
# The manual page renders without warnings, and its DIAGNOSTICS give the
# texts the program writes: the usage lines as they are, the messages up to
# the system's error text.
#   man_page_test.sh MANUAL_PAGE PROGRAM
set -eu
page=$1
program=$2
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man could not render $page"
[ -z "$warnings" ] || fail "man warns: $warnings"

text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -bx | sed 's/^ *//')
has_line() {
    printf '%s\n' "$text" | grep -qxF -- "$1"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$program" x 2>"$work/usage" >/dev/null </dev/null && fail "an argument did not fail"
tr -d '\r' <"$work/usage" >"$work/usage-lines"
while IFS= read -r line; do
    has_line "$line" || fail "usage line not in the page: '$line'"
done <"$work/usage-lines"
[ "$(wc -l <"$work/usage-lines")" -eq 2 ] || fail "the usage is not two lines"

# A message and the page's line for it agree up to the error text.
check_message() {
    message=$(tr -d '\r' <"$1")
    prefix=${message%: *}
    has_line "$prefix: error" || fail "message not in the page: '$message'"
}
printf 'a\r\n%%%%\r\n' | "$program" >/dev/full 2>"$work/write" && fail "/dev/full did not fail"
check_message "$work/write"
"$program" <"$work" >/dev/null 2>"$work/read" && fail "a folder as input did not fail"
check_message "$work/read"
printf 'a\r\n%%%%\r\n' >"$work/cookies"
"$program" <"$work/cookies" >>"$work/cookies" 2>"$work/same" && fail "the cookie file as its own output did not fail"
has_line "$(tr -d '\r' <"$work/same")" || fail "message not in the page: '$(cat "$work/same")'"

if [ "$failures" -eq 0 ]; then
    echo "manual page: renders cleanly and tells the program's messages"
fi
[ "$failures" -eq 0 ]
