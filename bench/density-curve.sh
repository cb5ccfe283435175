#!/usr/bin/env bash
# The density curve: quipscan on every core and on one core against the
# machine's limits, on files of one-line cookies from long to short and on
# percent signs alone, the four commands taking turns; prints the medians
# as a table, and with gnuplot draws the curve, time against records per
# byte of text, to doc/density-curve.svg.
#
#   bench/density-curve.sh [ROUNDS [SIZE_IN_BYTES]]
#
# The files: 256 MiB (or SIZE) of one-line cookies of 200, 60, 44, 36, 24,
# 12 and 4 letters (the letters, CR LF, %% CR LF), and a quarter of that
# of percent signs. Each command writes a new hash file, and dirty pages
# are written back, untimed, before each. The limits: dd writing the same
# hash file to a new file, and bench/read_limit.cpp on every processor.
#
# Needs the release build (cmake --workflow --preset release), taskset
# (util-linux), and gnuplot for the plot.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-7}
size=${2:-268435456}
build=build/release
for program in quipscan make_cookies read_limit; do
    [ -x "$build/$program" ] || { echo "build first: cmake --workflow --preset release" >&2; exit 1; }
done
processors=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Seconds of wall time that "$@" takes, after dirty pages are written back.
timed() {
    sync
    local start=$EPOCHREALTIME
    "$@"
    echo "$start $EPOCHREALTIME" | awk '{printf "%.4f\n", $2 - $1}'
}

names=()
files=()
for letters in 200 60 44 36 24 12 4; do
    names+=("L = $letters")
    files+=("$work/cookies-$letters")
    "$build/make_cookies" "$size" lines "$letters" > "$work/cookies-$letters"
done
names+=("$((size / 4 >> 20)) MiB of %")
files+=("$work/percent")
"$build/make_cookies" $((size / 4)) percent > "$work/percent"

echo "| cookies | records / text | every core | one core | dd of its hash file | read limit | every / one | every / max(dd, read limit) |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
: > "$work/curve.dat"
for i in "${!files[@]}"; do
    file=${files[$i]}
    cat "$file" > /dev/null  # into the page cache
    "$build/quipscan" < "$file" > "$work/hashfile"
    : > "$work/every"; : > "$work/one"; : > "$work/dd"; : > "$work/limit"
    for ((round = 0; round <= rounds; round++)); do
        rm -f "$work/new"; e=$(timed sh -c "$build/quipscan < '$file' > '$work/new'")
        rm -f "$work/new"; o=$(timed sh -c "taskset -c 0 $build/quipscan < '$file' > '$work/new'")
        rm -f "$work/new"; d=$(timed dd if="$work/hashfile" of="$work/new" bs=1M status=none)
        l=$(timed sh -c "$build/read_limit $processors < '$file' > /dev/null")
        if ((round > 0)); then
            echo "$e" >> "$work/every"; echo "$o" >> "$work/one"; echo "$d" >> "$work/dd"; echo "$l" >> "$work/limit"
        fi
    done
    every=$(median < "$work/every"); one=$(median < "$work/one"); dd=$(median < "$work/dd"); limit=$(median < "$work/limit")
    density=$(awk -v r="$(stat -c %s "$work/hashfile")" -v t="$(stat -c %s "$file")" 'BEGIN {printf "%.2f", r / t}')
    awk -v n="${names[$i]}" -v d="$density" -v e="$every" -v o="$one" -v dd="$dd" -v l="$limit" 'BEGIN {
        m = dd > l ? dd : l
        printf "| %s | %s | %.3f s | %.3f s | %.3f s | %.3f s | %.2f | %.2f |\n", n, d, e, o, dd, l, e / o, e / m }'
    echo "$density $every $one $dd $limit" >> "$work/curve.dat"
done

if command -v gnuplot > /dev/null; then
    gnuplot <<PLOT
set terminal svg size 720,440 dynamic font "sans,12"
set output "doc/density-curve.svg"
set title "quipscan on $processors processors, $((size >> 20)) MiB of one-line cookies and $((size / 4 >> 20)) MiB of percent signs"
set xlabel "records per byte of text"
set ylabel "seconds"
set logscale x
set key top left
set grid
plot "$work/curve.dat" using 1:2 with linespoints title "every core", \
     "" using 1:3 with linespoints title "one core", \
     "" using 1:4 with linespoints title "dd of its hash file", \
     "" using 1:5 with linespoints title "read limit, every core"
PLOT
    echo "drew doc/density-curve.svg"
fi
