#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds programs on the
# installed library there, static or shared as the tree built it: through
# pkg-config a C99 program that opens a FAT image made by the project's
# mkexample, one with functions of its own under names the library uses
# inside, and one that converts a raw image to IMD with tav_convert and
# reads it back; through find_package(tavrin) a C program that opens the
# FAT image.
#   tests/consumers/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
for prog in tavconv tavid tavlabel tavgotek; do
  [ -x "$prefix/bin/$prog" ] || { echo "not installed: bin/$prog"; exit 1; }
done
"$build/mkexample" "$work/fat.img" > /dev/null
# The C99 program includes every installed header.
for header in "$prefix"/include/tavrin/*.h; do
  grep -q "^#include <tavrin/$(basename "$header")>" "$here/c99/consumer.c" \
    || { echo "c99/consumer.c does not include tavrin/$(basename "$header")"; exit 1; }
done

pc=$(find "$prefix" -name tavrin.pc)
[ -n "$pc" ] || { echo "not installed: tavrin.pc"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
cc=${CC:-cc}
# --static adds what a static libtavrin needs besides itself (the C++
# runtime); against a shared one it changes nothing that matters.
"$cc" -std=c99 -Wall -Wextra -pedantic-errors -Werror "$here/c99/consumer.c" -o "$work/c99-consumer" \
  $(pkg-config --cflags tavrin) $(pkg-config --libs --static tavrin)
libdir="$(pkg-config --variable=libdir tavrin)"
LD_LIBRARY_PATH="$libdir" "$work/c99-consumer" "$work/fat.img"

# Shared or static: the programs must have linked the kind installed.
if [ -e "$libdir/libtavrin.so" ]; then kind=shared; else kind=static; fi
linked_as() {
  if readelf -d "$1" | grep -q 'NEEDED.*libtavrin\.so'; then echo shared; else echo static; fi
}
for prog in own_names convert; do
  "$cc" -std=c99 -Wall -Wextra -pedantic-errors -Werror "$here/$prog/consumer.c" -o "$work/$prog" \
    $(pkg-config --cflags tavrin) $(pkg-config --libs --static tavrin)
  [ "$(linked_as "$work/$prog")" = "$kind" ] \
    || { echo "$prog: not linked against the $kind library"; exit 1; }
done
# The library reads the configuration file itself, whatever functions the
# program has.
mkdir "$work/conf" "$work/home"
printf '[consumerfmt]\ndescription = Known to this configuration file only\ncylinders = 80\nheads = 2\nsectors = 9\nsecsize = 512\n' \
  > "$work/conf/tavrinrc"
TAVRIN="$work/conf" HOME="$work/home" LD_LIBRARY_PATH="$libdir" \
  "$work/own_names" "$work/fat.img" consumerfmt
LD_LIBRARY_PATH="$libdir" "$work/convert" "$work/fat.img" "$work/fat.imd"

cmake -S "$here/cmake" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log"
cmake --build "$work/cmake-build" > "$work/cmake-build.log"
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer" "$work/fat.img" | tail -n 1
echo "consumers: pkg-config and find_package builds on the installed $kind library work"
