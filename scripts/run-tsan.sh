#!/usr/bin/env bash
# Thread-sanitizer build; runs the tests of the threaded modules (label tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset tsan
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan -L tsan -j "$(nproc)"
