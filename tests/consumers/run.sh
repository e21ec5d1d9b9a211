#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds two programs on
# the installed library there: a C99 program through pkg-config and a C
# program through find_package(tavrin).  Both open a FAT image made by the
# project's mkexample.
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
LD_LIBRARY_PATH="$(pkg-config --variable=libdir tavrin)" "$work/c99-consumer" "$work/fat.img"

cmake -S "$here/cmake" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log"
cmake --build "$work/cmake-build" > "$work/cmake-build.log"
LD_LIBRARY_PATH="$(pkg-config --variable=libdir tavrin)" "$work/cmake-build/consumer" "$work/fat.img" | tail -n 1
echo "consumers: pkg-config and find_package builds on the installed library work"
