#!/usr/bin/env bash
# Checks that C++ sources follow the repo's .clang-format, changing nothing.
# Usage: check_format.sh [FILE|DIR]...   (default: every tracked *.cpp and *.hpp)
# A folder stands for the *.cpp and *.hpp files under it. Exits 1 on any difference.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clang_format=${CLANG_FORMAT:-clang-format-16}

files=()
if [ "$#" -eq 0 ]; then
  mapfile -t files < <(git -C "$root" ls-files '*.cpp' '*.hpp' | sed "s#^#$root/#")
else
  for arg in "$@"; do
    if [ -d "$arg" ]; then
      mapfile -t -O "${#files[@]}" files < <(find "$arg" -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
    else
      files+=("$arg")
    fi
  done
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "check_format: no files"
  exit 0
fi

if printf '%s\0' "${files[@]}" |
    xargs -0 "$clang_format" --style="file:$root/.clang-format" --dry-run --Werror; then
  echo "check_format: ${#files[@]} files formatted"
else
  echo "check_format: files differ from .clang-format (make format fixes them)"
  exit 1
fi
