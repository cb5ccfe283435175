#!/bin/sh
# QUIPSCAN.COM runs nothing but 8086 code until its processor test has said
# yes: disassembled as 8086 code from its start to processor_tested, it has
# no operand- or address-size prefix (66h, 67h), no two-byte opcode (0Fh),
# nothing the disassembler cannot decode, and the test itself.
#   starts_in_8086_code.sh OBJDUMP NM ELF_PROGRAM COM_PROGRAM
set -eu
objdump=$1 nm=$2 elf=$3 com=$4
end=$("$nm" "$elf" | awk '$3 == "processor_tested" {print $1}')
[ -n "$end" ] || { echo "no processor_tested in $elf" >&2; exit 1; }
listing=$("$objdump" -D -b binary -m i8086 --adjust-vma=0x100 --stop-address=0x"$end" "$com" | grep -E '^ +[0-9a-f]+:')
echo "$listing"
if echo "$listing" | awk -F'\t' '{split($2, bytes, " "); if (bytes[1] ~ /^(66|67|0f)$/ || $3 ~ /bad/) bad = 1} END {exit !bad}'; then
    echo "a later processor's instruction before the processor test" >&2
    exit 1
fi
echo "$listing" | grep -q 'popf' || { echo "no processor test" >&2; exit 1; }
echo "8086 code up to processor_tested (0x$end)"
