#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_BENCH=OFF
cmake --build build/fuzz -j "$(nproc)" --target zel_fuzzers
ctest --test-dir build/fuzz -L fuzz -j "$(nproc)" --output-on-failure
