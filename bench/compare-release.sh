#!/usr/bin/env bash
# Times this tree's quipscan against an earlier release, built from its
# commit for the comparison, in paired runs that take turns (the order
# flips each round): on a realistic 1 GiB cookie file to a new hash file
# and replacing one, on 64 MiB of percent signs, from a pipe and on one
# core; then both programs' peak memory against cat's, and the hash files
# compared. Prints, for each figure, the medians and the median of the
# ratios of the pairs with their interquartile range.
#
#   bench/compare-release.sh [COMMIT [ROUNDS [SIZE_IN_BYTES]]]
#
# COMMIT defaults to 95cda88 (1.3.2), ROUNDS to 21. Needs the release build
# (cmake --workflow --preset release), /usr/bin/time and taskset; the
# files are made in $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."

commit=${1:-95cda88}
rounds=${2:-21}
size=${3:-1073741824}
build=build/release
for program in quipscan make_cookies; do
    [ -x "$build/$program" ] || { echo "build first: cmake --workflow --preset release" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
earlier=$work/earlier
trap 'git worktree remove --force "$earlier" 2>/dev/null || true; rm -rf "$work"' EXIT
git worktree add --quiet --detach "$earlier" "$commit"
(cd "$earlier" && cmake --preset release > /dev/null && cmake --build --preset release > /dev/null)
new=$PWD/$build/quipscan
old=$earlier/build/release/quipscan

cookies=$work/cookies.txt
percents=$work/percents.txt
"$build/make_cookies" "$size" > "$cookies"
head -c 67108864 /dev/zero | tr '\0' '%' > "$percents"
cat "$cookies" "$percents" > /dev/null  # into the page cache

# The median, and the first and third quartiles, of the numbers on stdin.
quartiles() {
    sort -g | awk '{v[NR] = $1}
        function at(p,  i, f) {i = 1 + (NR - 1) * p; f = int(i); return v[f] + (i - f) * (v[f + 1] - v[f])}
        END {printf "%.4f %.4f %.4f\n", at(0.5), at(0.25), at(0.75)}'
}

# pair NAME BEFORE COMMAND: COMMAND with %q standing for the program, run
# for both in turns after a round that warms up; BEFORE untimed before
# each, then dirty pages written back, so that no run pays for the one
# before it.
printf '%-36s %10s %10s %8s %15s\n' figure "new (s)" "old (s)" ratio "IQR of ratios"
pair() {
    local name=$1 before=$2 command=$3 round first second t
    : > "$work/pairs"
    for ((round = 0; round <= rounds; round++)); do
        if ((round % 2)); then first=$old second=$new; else first=$new second=$old; fi
        for program in "$first" "$second"; do
            eval "${before//%q/$program}"
            sync
            t=$EPOCHREALTIME
            eval "${command//%q/$program}"
            echo "$program $(awk -v a="$t" -v b="$EPOCHREALTIME" 'BEGIN {print b - a}')" >> "$work/pairs"
        done
    done
    # Round 0 warms up; then each round's two times make a ratio.
    awk -v new="$new" 'NR > 2 {if ($1 == new) n[int((NR - 3) / 2)] = $2; else o[int((NR - 3) / 2)] = $2}
        END {for (r in n) print n[r], o[r], n[r] / o[r]}' "$work/pairs" > "$work/ratios"
    read -r new_median _ _ < <(awk '{print $1}' "$work/ratios" | quartiles)
    read -r old_median _ _ < <(awk '{print $2}' "$work/ratios" | quartiles)
    read -r ratio low high < <(awk '{print $3}' "$work/ratios" | quartiles)
    printf '%-36s %10.4f %10.4f %8.3f %7.3f-%.3f\n' "$name" "$new_median" "$old_median" "$ratio" "$low" "$high"
}

hash=$work/hashfile
pair "every core, a new hash file" "rm -f $hash" "%q < $cookies > $hash"
pair "every core, replacing it" ":" "%q < $cookies > $hash"
pair "64 MiB of percent signs, new file" "rm -f $hash" "%q < $percents > $hash"
pair "from a pipe" "rm -f $hash" "cat $cookies | %q > $hash"
pair "one core" "rm -f $hash" "taskset -c 0 %q < $cookies > $hash"

# The same bytes from both, and the peak memory of each against cat's.
for input in "$cookies" "$percents"; do
    "$new" < "$input" > "$work/new.hash"
    "$old" < "$input" > "$work/old.hash"
    cmp -s "$work/new.hash" "$work/old.hash" || { echo "the hash files of $input differ" >&2; exit 1; }
done
# peak INPUT COMMAND...: the median peak resident memory of COMMAND < INPUT.
peak() {
    local input=$1
    shift
    for ((round = 0; round < rounds; round++)); do
        /usr/bin/time -f %M -o "$work/rss" "$@" < "$input" > /dev/null
        cat "$work/rss"
    done | quartiles | cut -d' ' -f1
}
for input in "$cookies" "$percents"; do
    printf 'peak KiB on %s: new %.0f, new on one core %.0f, old %.0f, cat %.0f\n' "$(basename "$input")" \
        "$(peak "$input" "$new")" "$(peak "$input" taskset -c 0 "$new")" "$(peak "$input" "$old")" \
        "$(peak "$input" cat)"
done
echo "the hash files are the same"
