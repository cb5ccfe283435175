#!/usr/bin/env bash
# The density curve: quipscan on every core and on one core against the
# machine's limits, on files of one-line cookies from long to short, on
# percent signs alone, and on text whose density changes, the commands
# taking turns; prints the medians as a table, and with gnuplot draws the
# curve, time against records per byte of text, to doc/density-curve.svg.
#
#   bench/density-curve.sh [ROUNDS [SIZE_IN_BYTES [COMMIT]]]
#
# The files: 256 MiB (or SIZE) of one-line cookies of 200, 60, 44, 36, 24,
# 12 and 4 letters (the letters, CR LF, %% CR LF), and a quarter of that
# of percent signs; and 40 MiB (or SIZE / 6.4) each of text whose density
# changes, stretches of lines without a separator and of percent signs in
# turn, from 4 KiB to 8 MiB long, or of one-line cookies of 4 to 60
# letters. Each command writes a new hash file, and dirty pages are
# written back, untimed, before each. The limits: dd
# writing the same hash file to a new file, bench/read_limit.cpp on every
# processor, and the floor, bench/read_write_limit.cpp: as many readers as
# quipscan has threads reading in segments of 256 KiB while one more
# writes the hash file's bytes. With COMMIT, that release too, built from
# its commit, on every core: the last column is this one against it.
#
# Needs the release build (cmake --workflow --preset release), taskset
# (util-linux), and gnuplot for the plot.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-7}
size=${2:-268435456}
commit=${3:-}
build=build/release
for program in quipscan make_cookies read_limit read_write_limit; do
    [ -x "$build/$program" ] || { echo "build first: cmake --workflow --preset release" >&2; exit 1; }
done
processors=$(nproc)
readers=$((processors - 1 < 12 ? processors - 1 : 12))
readers=$((readers < 1 ? 1 : readers))

work=$(mktemp -d)
earlier=$work/earlier
trap 'git worktree remove --force "$earlier" 2>/dev/null || true; rm -rf "$work"' EXIT
if [ -n "$commit" ]; then
    git worktree add --quiet --detach "$earlier" "$commit"
    (cd "$earlier" && cmake --preset release > /dev/null && cmake --build --preset release > /dev/null)
fi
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
changing=$((size * 10 / 64))
first_changing=${#files[@]}
# Thin text turning to percent signs, and then to the one-line cookies of
# the curve, from its densest up.
for stretches in "65536 65536" "16384 16384" "1048576 262144" "524288 524288" "4096 61440" "1572864 1572864" \
    "262144 4096" "8388608 8388608" "16384 16384 4" "65536 65536 4" "1048576 1048576 4" "65536 65536 12" \
    "262144 262144 24" "524288 524288 60"; do
    read -r sparse dense letters <<< "$stretches"
    dense_text=%
    [ -z "$letters" ] || dense_text="L = $letters"
    names+=("$((sparse >> 10)) KiB thin / $((dense >> 10)) KiB $dense_text")
    files+=("$work/changing-$sparse-$dense-$letters")
    "$build/make_cookies" "$changing" changing "$sparse" "$dense" $letters > "$work/changing-$sparse-$dense-$letters"
done

heading="| cookies | records / text | every core | one core | dd of its hash file | read limit | floor | every / one | every / max(dd, read limit) | every / floor |"
rule="| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
if [ -n "$commit" ]; then
    heading="$heading $commit | every / $commit |"
    rule="$rule --- | --- |"
fi
echo "$heading"
echo "$rule"
: > "$work/curve.dat"
: > "$work/changing.dat"
for i in "${!files[@]}"; do
    file=${files[$i]}
    cat "$file" > /dev/null  # into the page cache
    "$build/quipscan" < "$file" > "$work/hashfile"
    if [ -n "$commit" ]; then
        "$earlier/$build/quipscan" < "$file" | cmp -s - "$work/hashfile" || { echo "$commit gives another hash file" >&2; exit 1; }
    fi
    : > "$work/every"; : > "$work/one"; : > "$work/dd"; : > "$work/limit"; : > "$work/floor"; : > "$work/release"
    for ((round = 0; round <= rounds; round++)); do
        rm -f "$work/new"; e=$(timed sh -c "$build/quipscan < '$file' > '$work/new'")
        rm -f "$work/new"; o=$(timed sh -c "taskset -c 0 $build/quipscan < '$file' > '$work/new'")
        rm -f "$work/new"; d=$(timed dd if="$work/hashfile" of="$work/new" bs=1M status=none)
        l=$(timed sh -c "$build/read_limit $processors < '$file' > /dev/null")
        rm -f "$work/new"; f=$(timed sh -c "$build/read_write_limit $readers 256 '$work/hashfile' < '$file' > '$work/new'")
        r=0
        if [ -n "$commit" ]; then
            rm -f "$work/new"; r=$(timed sh -c "$earlier/$build/quipscan < '$file' > '$work/new'")
        fi
        if ((round > 0)); then
            echo "$e" >> "$work/every"; echo "$o" >> "$work/one"; echo "$d" >> "$work/dd"; echo "$l" >> "$work/limit"
            echo "$f" >> "$work/floor"; echo "$r" >> "$work/release"
        fi
    done
    every=$(median < "$work/every"); one=$(median < "$work/one"); dd=$(median < "$work/dd"); limit=$(median < "$work/limit")
    floor=$(median < "$work/floor"); before=$(median < "$work/release")
    density=$(awk -v r="$(stat -c %s "$work/hashfile")" -v t="$(stat -c %s "$file")" 'BEGIN {printf "%.2f", r / t}')
    awk -v n="${names[$i]}" -v d="$density" -v e="$every" -v o="$one" -v dd="$dd" -v l="$limit" -v f="$floor" \
        -v b="$before" -v c="$commit" 'BEGIN {
        m = dd > l ? dd : l
        printf "| %s | %s | %.3f s | %.3f s | %.3f s | %.3f s | %.3f s | %.2f | %.2f | %.2f |", n, d, e, o, dd, l, f, e / o, e / m, e / f
        if (c != "") printf " %.3f s | %.2f |", b, e / b
        printf "\n" }'
    if ((i < first_changing)); then
        echo "$density $every $one $dd $limit $floor" >> "$work/curve.dat"
    else
        echo "$density $every $one $dd $limit $floor" >> "$work/changing.dat"
    fi
done

if command -v gnuplot > /dev/null; then
    gnuplot <<PLOT
set terminal svg size 720,440 dynamic font "sans,12"
set output "doc/density-curve.svg"
set title "quipscan on $processors processors: one-line cookies, percent signs, and text whose density changes"
set xlabel "records per byte of text"
set ylabel "seconds"
set logscale x
set key top left
set grid
plot "$work/curve.dat" using 1:2 with linespoints title "every core", \
     "" using 1:3 with linespoints title "one core", \
     "" using 1:4 with linespoints title "dd of its hash file", \
     "" using 1:5 with linespoints title "read limit, every core", \
     "" using 1:6 with linespoints title "floor: read and write at once", \
     "$work/changing.dat" using 1:2 with points pointtype 7 title "every core, density changing", \
     "" using 1:3 with points pointtype 6 title "one core, density changing"
PLOT
    echo "drew doc/density-curve.svg"
fi
