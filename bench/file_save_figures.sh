#!/usr/bin/env bash
# The atomic save's figures before and after a change: bench_file_save built
# (optimised) once against platform/linux/file.cpp as it stands and once
# against the file as it was at REVISION, each run ROUNDS times (200 by
# default). Prints figures; sets no pass mark.
# Usage: file_save_figures.sh REVISION [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
revision="${1:?usage: file_save_figures.sh REVISION [ROUNDS]}"
rounds="${2:-200}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git -C "$root" show "$revision:platform/linux/file.cpp" > "$work/before.cpp"
cxx="${CXX:-c++}"
"$cxx" -std=c++23 -O2 -I"$root" "$root/bench/file_save_bench.cpp" "$work/before.cpp" -o "$work/before"
"$cxx" -std=c++23 -O2 -I"$root" "$root/bench/file_save_bench.cpp" "$root/platform/linux/file.cpp" -o "$work/after"
for build in before after; do
  echo "== $build ($([ $build = before ] && echo "$revision" || echo "working tree"))"
  "$work/$build" "$work/folder-$build" "$rounds"
done
