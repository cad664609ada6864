#!/usr/bin/env bash
# Applies .clang-format to every C++ source; with --check, fails on a difference instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
[ "${1:-}" = --check ] && mode=(--dry-run -Werror)
git ls-files '*.cpp' '*.hpp' | xargs clang-format "${mode[@]}"
