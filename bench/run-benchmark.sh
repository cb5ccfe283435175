#!/usr/bin/env bash
# Times quipscan against wc -l, cat and the plain one-character-at-a-time
# pass on a generated cookie file, the commands taking turns, and prints the
# median wall time, the median peak resident memory and the ratios; then
# quipscan against the machine's limits (bench/read_limit.cpp, dd of the
# hash file, bench/pipe_limit.cpp) and against wc -l on 1, 2 and 4 cores,
# with the file cached as it was written and as read back from the disk; a
# run from a pipe and one to a pipe, quipscan's peak memory on other inputs,
# and a small file against cat of it.
#
#   bench/run-benchmark.sh [SIZE_IN_BYTES [ROUNDS]]
#
# Needs the release build (cmake --workflow --preset release),
# /usr/bin/time (Debian package time) and taskset (util-linux); hyperfine
# for the small file. The
# cookie files are made in $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."

size=${1:-1073741824}
rounds=${2:-7}
build=build/release
for program in quipscan quipscan_plain make_cookies read_limit pipe_limit; do
    [ -x "$build/$program" ] || { echo "build first: cmake --workflow --preset release" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cookies=$work/cookies.txt
"$build/make_cookies" "$size" > "$cookies"
cat "$cookies" > /dev/null  # into the page cache

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Each command of the array named by $1, in turns, $rounds times after a
# round that warms up; appends "index seconds peak-KiB" lines to $2. The
# array named by $3 holds what to do, untimed, before each; then dirty
# pages are written back first, so that no command pays for the files
# the one before it wrote.
take_turns() {
    local -n list=$1 before=$3
    for ((round = 0; round <= rounds; round++)); do
        for i in "${!list[@]}"; do
            eval "${before[$i]}"
            sync
            start=$EPOCHREALTIME
            eval "/usr/bin/time -f %M -o $work/rss ${list[$i]}"
            end=$EPOCHREALTIME
            if ((round > 0)); then
                echo "$i $start $end $(cat "$work/rss")" | awk '{print $1, $3 - $2, $4}' >> "$2"
            fi
        done
    done
}

# quipscan writes a new hash file, and then replaces the one it wrote: the
# file system's own work when a file is emptied (the shell's truncation,
# and ext4's writing back at close) comes on top.
names=(quipscan "quipscan, again" "wc -l" "cat >/dev/null" "plain pass")
commands=(
    "$build/quipscan < $cookies > $work/hashfile"
    "$build/quipscan < $cookies > $work/hashfile"
    "wc -l < $cookies > /dev/null"
    "cat $cookies > /dev/null"
    "$build/quipscan_plain < $cookies > $work/hashfile-plain"
)
untimed=("rm -f $work/hashfile" : : : :)
take_turns commands "$work/times" untimed
cmp -s "$work/hashfile" "$work/hashfile-plain" || { echo "the two passes differ" >&2; exit 1; }

echo "cookie file: $size bytes, $(wc -l < "$work/hashfile") records; $rounds rounds; $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "hash file: a new one for quipscan, replacing its own for quipscan again"
printf '%-16s %12s %14s %18s\n' command "wall (s)" "peak RSS (KiB)" "quipscan / this"
base=$(awk '$1 == 0 {print $2}' "$work/times" | median)
for i in "${!commands[@]}"; do
    wall=$(awk -v i="$i" '$1 == i {print $2}' "$work/times" | median)
    rss=$(awk -v i="$i" '$1 == i {print $3}' "$work/times" | median)
    printf '%-16s %12.3f %14d %18.2f\n' "${names[$i]}" "$wall" "$rss" "$(awk -v a="$base" -v b="$wall" 'BEGIN {print a / b}')"
done

# Against what the machine allows: reading the file on 8 threads with
# nothing but positional reads, and writing the hash file with dd in 1 MiB
# blocks, to a new file and over an old one. quipscan's ratio is to the
# larger of the two limits. $1 says how the file is cached.
against_limits() {
    local limits=(
        "$build/quipscan < $cookies > $work/hashfile"
        "$build/read_limit 8 < $cookies > /dev/null"
        "dd if=$work/hashfile-plain of=$work/hashfile-dd bs=1M 2> /dev/null"
        "$build/quipscan < $cookies > $work/hashfile"
        "dd if=$work/hashfile-plain of=$work/hashfile-dd bs=1M 2> /dev/null"
    )
    local untimed_limits=("rm -f $work/hashfile" : "rm -f $work/hashfile-dd" : :)
    rm -f "$work/limits"
    take_turns limits "$work/limits" untimed_limits
    for i in 0 1 2 3 4; do
        limit[i]=$(awk -v i="$i" '$1 == i {print $2}' "$work/limits" | median)
    done
    awk -v c="$1" -v q="${limit[0]}" -v r="${limit[1]}" -v w="${limit[2]}" 'BEGIN {
        printf "%s, a new hash file: quipscan %.3f s, read limit %.3f s, write limit %.3f s, quipscan / the larger %.2f\n",
            c, q, r, w, q / (r > w ? r : w)}'
    awk -v c="$1" -v q="${limit[3]}" -v r="${limit[1]}" -v w="${limit[4]}" 'BEGIN {
        printf "%s, replacing it: quipscan %.3f s, read limit %.3f s, write limit %.3f s, quipscan / the larger %.2f\n",
            c, q, r, w, q / (r > w ? r : w)}'
}

# On fewer cores quipscan has fewer workers, and on one it reads the file
# as a stream: against wc -l on the same cores, the first 1, 2 and 4 of
# those this shell may run on. $1 says how the file is cached.
on_fewer_cores() {
    local allowed first cores q w peak
    allowed=$(taskset -pc $$ | sed 's/.*: //')
    for cores in 1 2 4; do
        first=$(echo "$allowed" | tr ',' '\n' | awk -F- -v n="$cores" '
            {for (c = $1; c <= ($2 == "" ? $1 : $2) && k < n; c++) list = list (k++ ? "," : "") c}
            END {if (k == n) print list}')
        if [ -z "$first" ]; then
            continue
        fi
        local fewer=(
            "taskset -c $first $build/quipscan < $cookies > $work/hashfile-fewer"
            "taskset -c $first wc -l < $cookies > /dev/null"
        )
        local untimed_fewer=("rm -f $work/hashfile-fewer" :)
        rm -f "$work/fewer-$cores"
        take_turns fewer "$work/fewer-$cores" untimed_fewer
        cmp -s "$work/hashfile" "$work/hashfile-fewer" || { echo "$cores cores give another hash file" >&2; exit 1; }
        q=$(awk '$1 == 0 {print $2}' "$work/fewer-$cores" | median)
        w=$(awk '$1 == 1 {print $2}' "$work/fewer-$cores" | median)
        peak=$(awk '$1 == 0 {print $3}' "$work/fewer-$cores" | median)
        printf '%s, on %d core%s (%s): quipscan %.3f s, wc -l %.3f s, quipscan / wc -l %.2f; quipscan peak RSS %d KiB\n' \
            "$1" "$cores" "$( ((cores > 1)) && echo s)" "$first" "$q" "$w" \
            "$(awk -v a="$q" -v b="$w" 'BEGIN {print a / b}')" "$peak"
    done
}

# The file as it was written, a megabyte at a time, stays in the page cache
# in folios that grow from 4 KiB to 512 KiB along each write. Read back from
# the disk, the kernel's readahead brings it in folios of up to 2 MiB, which
# copy faster: the same again once dd has dropped the file's cached pages
# (nocache) and cat has read it back.
against_limits "as written"
on_fewer_cores "as written"
dd if="$cookies" iflag=nocache count=0 status=none
cat "$cookies" > /dev/null
against_limits "read back"
on_fewer_cores "read back"

# A pipe is read as a stream, enlarged and in reads as large: against the
# pipe limit and wc -l on the same pipe; and a run whose output is a pipe.
piped=(
    "sh -c 'cat $cookies | $build/quipscan > $work/hashfile-piped'"
    "sh -c 'cat $cookies | $build/pipe_limit > /dev/null'"
    "sh -c 'cat $cookies | wc -l > /dev/null'"
    "sh -c '$build/quipscan < $cookies | cat > /dev/null'"
)
nothing=(: : : :)
take_turns piped "$work/piped-times" nothing
cmp -s "$work/hashfile" "$work/hashfile-piped" || { echo "the pipe gives another hash file" >&2; exit 1; }
for i in 0 1 2 3; do
    pipe_time[i]=$(awk -v i="$i" '$1 == i {print $2}' "$work/piped-times" | median)
done
awk -v q="${pipe_time[0]}" -v p="${pipe_time[1]}" -v w="${pipe_time[2]}" -v o="${pipe_time[3]}" 'BEGIN {
    printf "from a pipe: quipscan %.3f s, pipe limit %.3f s, wc -l %.3f s, quipscan / pipe limit %.2f, / wc -l %.2f\n",
        q, p, w, q / p, q / w
    printf "to a pipe: quipscan %.3f s\n", o}'

# Memory does not grow with the input, whatever it holds: the median peak
# on an empty input, on 64 MiB of cookies, and on 64 MiB of nothing but
# percent signs and separator lines.
: > "$work/empty.txt"
"$build/make_cookies" 67108864 > "$work/cookies-64m.txt"
"$build/make_cookies" 67108864 dense > "$work/dense-64m.txt"
for input in empty.txt cookies-64m.txt dense-64m.txt; do
    for ((round = 0; round < rounds; round++)); do
        /usr/bin/time -f %M -o "$work/rss" "$build/quipscan" < "$work/$input" > "$work/hashfile-memory"
        cat "$work/rss" >> "$work/rss-$input"
    done
    echo "quipscan on $input: median peak RSS $(median < "$work/rss-$input") KiB"
done
for ((round = 0; round < rounds; round++)); do
    /usr/bin/time -f %M -o "$work/rss" cat "$cookies" > /dev/null
    cat "$work/rss" >> "$work/rss-cat"
done
echo "cat on the large file: median peak RSS $(median < "$work/rss-cat") KiB"

# Start-up: a whole run on a 100 KB cookie file against cat of it, both
# through the same shell, so that its cost cancels out of the ratio; twice,
# in both orders, as the command hyperfine runs first tends to be slower.
if command -v hyperfine > /dev/null; then
    small=$work/cookies-100k.txt
    "$build/make_cookies" 100000 > "$small"
    q="sh -c 'exec $build/quipscan < $small > $work/hashfile-small'"
    c="sh -c 'exec cat $small > /dev/null'"
    hyperfine --shell=none --warmup 20 --runs 300 --style none --export-csv "$work/small-1.csv" "$q" "$c" > /dev/null
    hyperfine --shell=none --warmup 20 --runs 300 --style none --export-csv "$work/small-2.csv" "$c" "$q" > /dev/null
    # Rows: command,mean,stddev,median,...
    awk -F, 'FNR == 1 {file++} file == 1 && FNR == 2 {q1 = $4} file == 1 && FNR == 3 {c1 = $4}
        file == 2 && FNR == 2 {c2 = $4} file == 2 && FNR == 3 {q2 = $4}
        END {printf "100 KB cookie file: quipscan %.3f ms, cat %.3f ms (medians of both orders), quipscan / cat %.2f\n",
            (q1 + q2) * 500, (c1 + c2) * 500, sqrt((q1 / c1) * (q2 / c2))}' "$work/small-1.csv" "$work/small-2.csv"
else
    echo "100 KB cookie file: not timed (needs hyperfine)"
fi
