#!/bin/sh
# The program's folders are layers: a file includes the program's headers
# from its own folder and from the layers below it only, never from one
# above. Prints each include that reaches up and fails if there is one.
#
#   sh tests/layers_test.sh ROOT
set -eu
root=$1
# From the top down; a folder is a layer of its own, whatever it holds.
layers="builder builder/passes/segments builder/passes builder/scanners builder/rule textio platform"

rank() {
    i=0
    for layer in $layers; do
        if [ "$layer" = "$1" ]; then
            echo "$i"
            return
        fi
        i=$((i + 1))
    done
    echo none
}

found=0
checked=0
for layer in $layers; do
    own=$(rank "$layer")
    for file in "$root/$layer"/*.cpp "$root/$layer"/*.h; do
        [ -e "$file" ] || continue
        checked=$((checked + 1))
        for header in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
            used=$(rank "$(dirname "$header")")
            if [ "$used" = none ]; then
                echo "${file#"$root"/}: includes $header, in no layer of the program"
                found=1
            elif [ "$used" -lt "$own" ]; then
                echo "${file#"$root"/}: includes $header, a layer above its own"
                found=1
            fi
        done
    done
done
if [ "$checked" -eq 0 ]; then
    echo "no source files under $root" >&2
    exit 1
fi
[ "$found" -eq 0 ] && echo "$checked files, every include from its own layer or one below"
exit "$found"
