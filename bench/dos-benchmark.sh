#!/usr/bin/env bash
# Times QUIPSCAN.COM against PLAIN.COM, the plain one-character-at-a-time
# loop over 512-byte reads (bench/dos/plain_loop.cpp), under DOSBox with its
# cycles fixed, so that the time is the emulated processor's, on 1 MiB of
# each kind of text: realistic cookies, dense separators (a record every 3
# bytes), and the texts densest in what the scanner stops at: blank lines
# (CR LF alone), one-letter lines ending in LF alone, one-letter lines, a
# letter and a lone CR, a letter and an unpaired percent sign. The
# programs take turns in one start of DOSBox, and TICKS.COM reads the BIOS
# tick count from inside DOS before and after each run. Prints the medians
# of the ticks, and the median of the ratios of the rounds with their
# interquartile range. Then, beside them, the clocks of a real 80386 and
# 80486 on the first 64 KiB of each kind, in the clock model
# bench/dos_clocks.py (each instruction charged from Intel's timing tables,
# string instructions a byte at a time, which DOSBox charges nothing a
# byte), where Debian's python3-unicorn and python3-capstone are installed:
# the speed is judged by the model.
#
#   bench/dos-benchmark.sh [CYCLES [ROUNDS [PROGRAM [YARDSTICK]]]]
#
# CYCLES defaults to 3000, ROUNDS to 3; PROGRAM to build/dos/QUIPSCAN.COM
# and YARDSTICK to build/dos/PLAIN.COM, so that two builds of quipscan can
# be paired too. Needs the DOS build (cmake --workflow --preset dos), the
# release build for make_cookies, and dosbox.
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=${1:-3000}
rounds=${2:-3}
program_com=${3:-build/dos/QUIPSCAN.COM}
yardstick_com=${4:-build/dos/PLAIN.COM}
for program in "$program_com" "$yardstick_com" build/dos/TICKS.COM build/release/make_cookies; do
    [ -x "$program" ] || { echo "build first: cmake --workflow --preset dos and --preset release" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program_com" "$work/QUIPSCAN.COM"
cp "$yardstick_com" "$work/PLAIN.COM"
cp build/dos/TICKS.COM "$work"
build/release/make_cookies 1048576 > "$work/COOKIES.TXT"
# The text of 1 MiB of one unit repeated.
repeated() {
    awk -v unit="$1" 'BEGIN {n = int(1048576 / length(unit)); for (i = 0; i < n; i++) printf "%s", unit}'
}
repeated 'a%%' > "$work/DENSE.TXT"
repeated $'\r\n' > "$work/BLANK.TXT"
repeated $'a\n' > "$work/LFONLY.TXT"
repeated $'a\r\n' > "$work/LETTER.TXT"
repeated $'a\r' > "$work/LONECR.TXT"
repeated 'a%' > "$work/PERCENT.TXT"
repeated $'%\r\n' > "$work/PCTLINE.TXT"
inputs="COOKIES DENSE BLANK LFONLY LETTER LONECR PERCENT PCTLINE"
{
    for ((round = 0; round < rounds; round++)); do
        for input in $inputs; do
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
for input in $inputs; do
    cmp -s "$work/Q${input:0:6}.HSH" "$work/P${input:0:6}.HSH" || { echo "the hash files of $input differ" >&2; exit 1; }
done

# What each input holds, in words.
name_of() {
    case $1 in
    COOKIES) echo 'realistic cookies' ;;
    DENSE) echo 'a record every 3 bytes (a%%)' ;;
    BLANK) echo 'blank lines (CR LF)' ;;
    LFONLY) echo 'one-letter lines, LF alone' ;;
    LETTER) echo 'one-letter lines (a CR LF)' ;;
    LONECR) echo 'lone CRs (a CR)' ;;
    PERCENT) echo 'unpaired percent signs (a%)' ;;
    PCTLINE) echo 'percent-sign lines (% CR LF)' ;;
    esac
}

# The ticks of each run in a tick file, a round a line.
runs() {
    tr -d '\r' < "$1" | awk 'NR % 2 == 1 {start = $1} NR % 2 == 0 {print $1 - start}'
}
# The median, and the first and third quartiles, of the numbers on stdin.
quartiles() {
    sort -g | awk '{v[NR] = $1}
        function at(p,  i, f) {i = 1 + (NR - 1) * p; f = int(i); return v[f] + (i - f) * (v[f + 1] - v[f])}
        END {printf "%.2f %.2f %.2f\n", at(0.5), at(0.25), at(0.75)}'
}
echo "DOSBox, cycles fixed at $cycles, $rounds rounds; BIOS ticks of 1/18.2 s"
echo "$(basename "$program_com") against $(basename "$yardstick_com")"
printf '%-36s %10s %10s %8s %14s\n' input program yardstick ratio "IQR of ratios"
for input in $inputs; do
    runs "$work/Q$input.TCK" > "$work/q"
    runs "$work/P$input.TCK" > "$work/p"
    read -r q _ _ < <(quartiles < "$work/q")
    read -r p _ _ < <(quartiles < "$work/p")
    read -r ratio low high < <(paste "$work/q" "$work/p" | awk '{print $1 / $2}' | quartiles)
    what=$(name_of "$input")
    printf '%-36s %10s %10s %8s %14s\n' "$what" "$q" "$p" "$ratio" "$low-$high"
done

if ! /usr/bin/python3 -c 'import unicorn, capstone' 2> /dev/null; then
    echo "no clock model: apt-get install python3-unicorn python3-capstone"
    exit 0
fi
echo
echo "The clock model, the first 64 KiB of each: clocks, $(basename "$program_com") over $(basename "$yardstick_com")"
printf '%-36s %10s %10s\n' input 80386 80486
for input in $inputs; do
    head -c 65536 "$work/$input.TXT" > "$work/model.txt"
    read -r _ q386 q486 _ < <(/usr/bin/python3 bench/dos_clocks.py "$work/QUIPSCAN.COM" "$work/model.txt" "$work/q.out")
    read -r _ p386 p486 _ < <(/usr/bin/python3 bench/dos_clocks.py "$work/PLAIN.COM" "$work/model.txt" "$work/p.out")
    cmp -s "$work/q.out" "$work/p.out" || { echo "the model's hash files of $input differ" >&2; exit 1; }
    what=$(name_of "$input")
    awk -v w="$what" -v a="$q386" -v b="$p386" -v c="$q486" -v d="$p486" \
        'BEGIN {printf "%-36s %10.2f %10.2f\n", w, a / b, c / d}'
done
