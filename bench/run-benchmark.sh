#!/usr/bin/env bash
# Times quipscan against wc -l, cat and the plain one-character-at-a-time
# pass on a generated cookie file, the commands taking turns, and prints the
# median wall time, the median peak resident memory and the ratios.
#
#   bench/run-benchmark.sh [SIZE_IN_BYTES [ROUNDS]]
#
# Needs the release build (cmake --workflow --preset release) and
# /usr/bin/time (Debian package time). The cookie file is made in $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."

size=${1:-1073741824}
rounds=${2:-7}
build=build/release
for program in quipscan quipscan_plain make_cookies; do
    [ -x "$build/$program" ] || { echo "build first: cmake --workflow --preset release" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cookies=$work/cookies.txt
"$build/make_cookies" "$size" > "$cookies"
cat "$cookies" > /dev/null  # into the page cache

names=(quipscan "wc -l" "cat >/dev/null" "plain pass")
commands=(
    "$build/quipscan < $cookies > $work/hashfile"
    "wc -l < $cookies > /dev/null"
    "cat $cookies > /dev/null"
    "$build/quipscan_plain < $cookies > $work/hashfile-plain"
)

# The commands take turns, so that a drift in the machine's speed touches all.
for ((round = 0; round <= rounds; round++)); do
    for i in "${!commands[@]}"; do
        start=$EPOCHREALTIME
        eval "/usr/bin/time -f %M -o $work/rss ${commands[$i]}"
        end=$EPOCHREALTIME
        if ((round > 0)); then  # the first round warms up
            echo "$i $start $end $(cat "$work/rss")" | awk '{print $1, $3 - $2, $4}' >> "$work/times"
        fi
    done
done
cmp -s "$work/hashfile" "$work/hashfile-plain" || { echo "the two passes differ" >&2; exit 1; }

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "cookie file: $size bytes, $(wc -l < "$work/hashfile") records; $rounds rounds; $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
printf '%-16s %12s %14s %18s\n' command "wall (s)" "peak RSS (KiB)" "quipscan / this"
base=$(awk '$1 == 0 {print $2}' "$work/times" | median)
for i in "${!commands[@]}"; do
    wall=$(awk -v i="$i" '$1 == i {print $2}' "$work/times" | median)
    rss=$(awk -v i="$i" '$1 == i {print $3}' "$work/times" | median)
    printf '%-16s %12.3f %14d %18.2f\n' "${names[$i]}" "$wall" "$rss" "$(awk -v a="$base" -v b="$wall" 'BEGIN {print a / b}')"
done

# Memory does not grow with the input: the peak on an empty input beside
# that on the large one above.
: > "$work/empty.txt"
for ((round = 0; round < rounds; round++)); do
    /usr/bin/time -f %M -o "$work/rss" "$build/quipscan" < "$work/empty.txt" > /dev/null
    cat "$work/rss" >> "$work/empty-rss"
done
echo "quipscan on an empty input: median peak RSS $(median < "$work/empty-rss") KiB"

# Start-up: a whole run on a 100 KB cookie file against cat of it, both
# through the same shell, so that its cost cancels out of the ratio.
if command -v hyperfine > /dev/null; then
    small=$work/cookies-100k.txt
    "$build/make_cookies" 100000 > "$small"
    hyperfine --shell=none --warmup 20 --runs 300 --style basic --export-csv "$work/small.csv" \
        "sh -c 'exec $build/quipscan < $small > $work/hashfile-small'" "sh -c 'exec cat $small > /dev/null'" > /dev/null
    # Rows: command,mean,stddev,median,...; quipscan first, then cat.
    awk -F, 'NR == 2 {q = $4} NR == 3 {c = $4}
        END {printf "100 KB cookie file: quipscan %.3f ms, cat %.3f ms (medians), quipscan / cat %.2f\n", q * 1000, c * 1000, q / c}' \
        "$work/small.csv"
else
    echo "100 KB cookie file: not timed (needs hyperfine)"
fi
