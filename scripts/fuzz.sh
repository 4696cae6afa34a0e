#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*_fuzz.cpp) with clang and libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs one target or all of them for SECONDS each (default 60).
# New inputs go to build-fuzz/corpus/<target>/ (the checked-in fuzz/corpus/<target>/ seeds it);
# a crash, hang (over 1 s) or leak stops the target and leaves its input in build-fuzz/.
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-60}
# Debian bookworm's clang 14 cannot use libstdc++ 12's std::expected: it lacks conditionally
# trivial special members (P0848), which clang has from 16 on. Clang 16 still reports concepts
# as 201907, which hides <expected>; it is told the level it implements.
clang=clang++-16
bash scripts/deps.sh clang-16 libclang-rt-16-dev
dir=build-fuzz
# The libraries get coverage instrumentation; only the targets link libFuzzer's main.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -U__cpp_concepts -D__cpp_concepts=202002L"
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" -DQB_FUZZ=ON -DQB_BENCHES=OFF >/dev/null
targets=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  name=${name%_fuzz}
  if [ "$target" = all ] || [ "$target" = "$name" ]; then targets+=("$name"); fi
done
if ((${#targets[@]} == 0)); then
  echo "no fuzz target named $target" >&2
  exit 2
fi
cmake --build "$dir" -j "$(nproc)" $(printf -- '--target %s_fuzz ' "${targets[@]}")
status=0
for name in "${targets[@]}"; do
  corpus=$dir/corpus/$name
  mkdir -p "$corpus" "$dir/artifacts/$name"
  echo "== $name for $seconds s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name/" \
    "$corpus" "fuzz/corpus/$name" || status=1
done
exit $status
