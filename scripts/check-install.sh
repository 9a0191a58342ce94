#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, moves the prefix elsewhere
# (the package files must not depend on where it was installed), then builds
# and runs two hosts outside the source tree: a C++ one through
# find_package and a C one through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
src="$PWD/.ci/consumers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix="$work/prefix"

echo "== find_package consumer (C++)"
cp -r "$src/find_package" "$work/fp"
cmake -S "$work/fp" -B "$work/fp/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/fp/build" >/dev/null
"$work/fp/build/consumer"

echo "== pkg-config consumer (C)"
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name zel_commonlib.pc)")"
libdir="$(pkg-config --variable=libdir zel_commonlib)"
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/pc_consumer" "$src/pkg_config/main.c" \
    $(pkg-config --cflags --libs zel_commonlib) -Wl,-rpath,"$libdir"
mkdir "$work/logs"
"$work/pc_consumer" "$work/logs"
test -s "$work/logs/zel_commlib.txt" || { echo "the trace file was not written" >&2; exit 1; }
echo "install check passed"
