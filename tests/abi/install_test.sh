#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a C program against
# it with pkg-config alone, as a firmware team would.
set -euo pipefail
build_dir=$1
source_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name wsfocus.pc)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs wsfocus)
libdir=$(dirname "$(find "$prefix" -name 'libwsfocus.so.1')")
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Werror -o "$prefix/header_c99" "$source_dir/tests/abi/header_c99.c" $flags \
  -Wl,-rpath-link,"$libdir"
LD_LIBRARY_PATH=$libdir "$prefix/header_c99"
echo "installed library, header and wsfocus.pc work from $prefix"
