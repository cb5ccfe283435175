#!/usr/bin/env bash
# Times QUIPSCAN.COM against PLAIN.COM, the plain one-character-at-a-time
# loop over 512-byte reads (bench/dos/plain_loop.cpp), under DOSBox with its
# cycles fixed, so that the time is the emulated processor's: on 1 MiB of
# realistic cookies and on 1 MiB of dense separators (a record every 3
# bytes). The programs take turns in one start of DOSBox, and TICKS.COM
# reads the BIOS tick count from inside DOS before and after each run.
# Prints the medians of the ticks and quipscan's ratio to the plain loop.
#
#   bench/dos-benchmark.sh [CYCLES [ROUNDS]]
#
# CYCLES defaults to 3000, ROUNDS to 3. Needs the DOS build (cmake
# --workflow --preset dos), the release build for make_cookies, and dosbox.
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=${1:-3000}
rounds=${2:-3}
for program in build/dos/QUIPSCAN.COM build/dos/PLAIN.COM build/dos/TICKS.COM build/release/make_cookies; do
    [ -x "$program" ] || { echo "build first: cmake --workflow --preset dos and --preset release" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp build/dos/QUIPSCAN.COM build/dos/PLAIN.COM build/dos/TICKS.COM "$work"
build/release/make_cookies 1048576 > "$work/COOKIES.TXT"
awk 'BEGIN {for (i = 0; i < 349525; i++) printf "a%%%%"}' > "$work/DENSE.TXT"
{
    for ((round = 0; round < rounds; round++)); do
        for input in COOKIES DENSE; do
            # The order flips each round.
            if ((round % 2)); then order="PLAIN QUIPSCAN"; else order="QUIPSCAN PLAIN"; fi
            for program in $order; do
                printf 'TICKS >>%s.TCK\r\n%s <%s.TXT >%s.HSH\r\nTICKS >>%s.TCK\r\n' \
                    "${program:0:1}$input" "$program" "$input" "${program:0:1}${input:0:6}" "${program:0:1}$input"
            done
        done
    done
    printf 'EXIT\r\n'
} > "$work/BENCH.BAT"
sed -e "s/^cycles=.*/cycles=fixed $cycles/" tests/dos/dosbox.conf > "$work/dosbox.conf"
(cd "$work" && HOME=$work SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 3600 \
    dosbox -conf dosbox.conf -c 'MOUNT C .' -c 'C:' -c 'BENCH.BAT' -exit > /dev/null 2>&1)
for input in COOKIES DENSE; do
    cmp -s "$work/Q${input:0:6}.HSH" "$work/P${input:0:6}.HSH" || { echo "the hash files of $input differ" >&2; exit 1; }
done

# The ticks between each pair of lines of a tick file, and their median.
ticks() {
    tr -d '\r' < "$1" | awk 'NR % 2 == 1 {start = $1} NR % 2 == 0 {print $1 - start}' | sort -n |
        awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
echo "DOSBox, cycles fixed at $cycles, $rounds rounds; BIOS ticks of 1/18.2 s"
printf '%-32s %10s %10s %8s\n' input quipscan plain ratio
for input in COOKIES DENSE; do
    q=$(ticks "$work/Q$input.TCK")
    p=$(ticks "$work/P$input.TCK")
    printf '%-32s %10s %10s %8.2f\n' "$([ $input = COOKIES ] && echo '1 MiB of realistic cookies' || echo '1 MiB, a record every 3 bytes')" \
        "$q" "$p" "$(awk -v a="$q" -v b="$p" 'BEGIN {print a / b}')"
done
