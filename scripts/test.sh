#!/usr/bin/env bash
# Installs what the suite needs, then builds and runs it twice, one test at a time (tests share
# loopback addresses, loop devices and the bus doubles): a plain build and one under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if [ -f tests/peers/package.json ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
jobs=$(nproc)
status=0
for variant in release asan; do
  dir=build-test-$variant
  flags=()
  # Unoptimised with line tables only: the Beast-heavy sources take minutes to build otherwise.
  [ "$variant" = asan ] && flags=(-DQB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1)
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($variant build)"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure --timeout 600) || status=1
done
exit $status
