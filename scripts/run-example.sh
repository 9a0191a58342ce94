#!/usr/bin/env bash
# Set-up, build the library and run the example host program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B build/example -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF
cmake --build build/example -j "$(nproc)" --target zel_example_host
./build/example/examples/zel_example_host
