#!/usr/bin/env bash
# Checks or applies the project's C++ layout (.clang-format) on every source
# file of the layers, the tools, the tests, the benchmarks and the fuzz targets.
#
#   scripts/format.sh --check   print the files that differ, exit 1 if any
#   scripts/format.sh --fix     rewrite the files that differ in place
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-}"
if [[ "$mode" != "--check" && "$mode" != "--fix" ]]; then
    echo "usage: $0 --check|--fix" >&2
    exit 2
fi

# The same version everywhere: layouts differ between releases.
formatter="${CLANG_FORMAT:-clang-format-14}"
if ! command -v "$formatter" >/dev/null; then
    echo "$0: $formatter not found (Debian package clang-format-14)" >&2
    exit 2
fi

folders=(platform store core enforce protocol service ui tools tests bench fuzz)
mapfile -d '' files < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) \
    -print0 2>/dev/null | sort -z)

if [[ "$mode" == "--fix" ]]; then
    "$formatter" --style=file -i "${files[@]}"
    exit 0
fi
# One run over every file; each difference is reported as a warning naming
# its file, and each file is listed once.
differ=$("$formatter" --style=file --dry-run "${files[@]}" 2>&1 |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | uniq)
if [[ -n "$differ" ]]; then
    echo "$differ"
    echo "The files above differ from .clang-format: bash scripts/format.sh --fix" >&2
    exit 1
fi
