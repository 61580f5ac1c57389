#!/usr/bin/env bash
# The atomic save's figures before and after a change: bench_file_save built
# (optimised) once against platform/linux/file.cpp as it stands and once
# against the file and its headers as they were at REVISION, each run ROUNDS
# times (200 by default). Prints figures; sets no pass mark.
# Usage: file_save_figures.sh REVISION [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
revision="${1:?usage: file_save_figures.sh REVISION [ROUNDS]}"
rounds="${2:-200}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The earlier file with the headers of its own time, which come first on the
# include path: the bench itself only calls write_file_atomically.
mkdir -p "$work/before-root/platform/testing"
for file in platform/file.hpp platform/testing/file_seams.hpp; do
  git -C "$root" show "$revision:$file" > "$work/before-root/$file"
done
git -C "$root" show "$revision:platform/linux/file.cpp" > "$work/before.cpp"
cxx="${CXX:-c++}"
"$cxx" -std=c++23 -O2 -I"$work/before-root" -I"$root" "$root/bench/file_save_bench.cpp" "$work/before.cpp" -lfmt -o "$work/before"
"$cxx" -std=c++23 -O2 -I"$root" "$root/bench/file_save_bench.cpp" "$root/platform/linux/file.cpp" -lfmt -o "$work/after"
for build in before after; do
  echo "== $build ($([ $build = before ] && echo "$revision" || echo "working tree"))"
  "$work/$build" "$work/folder-$build" "$rounds"
done
