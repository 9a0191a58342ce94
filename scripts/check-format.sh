#!/usr/bin/env bash
# Fails when a C or C++ file of the tree is not laid out as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "every C and C++ file is formatted"
