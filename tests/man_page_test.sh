#!/bin/sh
# The manual page renders without warnings, and its DIAGNOSTICS give the
# texts the program writes: the usage lines as they are, the messages up to
# the system's error text; its EXAMPLES work in a shell, over a cookie file
# of CR LF lines.
#   man_page_test.sh MANUAL_PAGE PROGRAM COOKIE_FILE
set -eu
page=$1
program=$2
example=$3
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

# The EXAMPLES as a shell user types them: the offset of cookie 3 is the
# byte after its separator line, the cookie is the text from there to the
# next one, and the file made CR LF from LF lines gives the same index.
mkdir "$work/bin" "$work/examples"
ln -s "$(cd "$(dirname "$program")" && pwd)/$(basename "$program")" "$work/bin/quipscan"
cp "$example" "$work/examples/cookies.txt"
tr -d '\r' <"$example" >"$work/examples/unix.txt"
printf '%s\n' "$text" | sed -n '/^EXAMPLES$/,/^SEE ALSO$/p' | grep -E '^(quipscan |off=|echo |tail |sed )' >"$work/examples.sh"
[ "$(wc -l <"$work/examples.sh")" -eq 6 ] || fail "the EXAMPLES are not the six commands looked for"
if (cd "$work/examples" && PATH="$work/bin:$PATH" sh -eu "$work/examples.sh") >"$work/examples.out"; then
    separator=$(grep -n '^%%' "$example" | sed -n 3p | cut -d: -f1)
    next=$(grep -n '^%%' "$example" | sed -n 4p | cut -d: -f1)
    start=$(head -n "$separator" "$example" | wc -c)
    [ "$(head -n 1 "$work/examples.out")" = "$start" ] || fail "the EXAMPLES give $(head -n 1 "$work/examples.out") for cookie 3, not $start"
    sed -n "$((separator + 1)),$((next - 1))p" "$example" >"$work/cookie-3"
    tail -n +2 "$work/examples.out" | cmp -s - "$work/cookie-3" || fail "the EXAMPLES do not print cookie 3"
    "$program" <"$example" | cmp -s - "$work/examples/cookies.hash" || fail "the file made CR LF gives another index"
else
    fail "the EXAMPLES fail in a shell"
fi

if [ "$failures" -eq 0 ]; then
    echo "manual page: renders cleanly, tells the program's messages, and its examples work"
fi
[ "$failures" -eq 0 ]
