#!/usr/bin/env bash
# Installs what the suite needs, then builds and runs it: a plain build, one under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the concurrent parts under
# ThreadSanitizer. Tests run as many at a time as there are cores: tests that run the built
# quaybox, and those that name a fixed loopback address, hold a lock (tests/locks.cmake); loop
# devices are taken under a file lock (tests/support); the system test bed runs alone. Ends
# with the slowest ten.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if [ -f tests/peers/package.json ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
jobs=$(nproc)
status=0
start=$SECONDS
# "seconds<TAB>build<TAB>test" for every test run, for the slowest ten at the end.
times=$(mktemp)
trap 'rm -f "$times"' EXIT
for variant in release asan tsan; do
  dir=build-test-$variant
  flags=()
  targets=()
  labels=()
  # Line tables only, and AddressSanitizer's build unoptimised: the Beast-heavy sources take
  # minutes to build otherwise. Only the plain build builds the benches, to keep them building.
  case $variant in
    release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
    asan) flags=(-DQB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQB_BENCHES=OFF) ;;
    tsan)
      flags=(-DQB_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1"
        -DQB_BENCHES=OFF)
      # The suites whose code runs on several threads at once.
      # The end-to-end tests among them run the built quaybox.
      targets=(--target quaybox)
      for suite in platform agent state scheduling cluster chat; do
        [ -d "tests/$suite" ] || continue
        targets+=(--target "${suite}_tests")
        labels+=("$suite")
      done
      ;;
  esac
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  echo "== tests ($variant build)"
  select=()
  if ((${#labels[@]})); then
    select=(-L "^($(IFS='|'; echo "${labels[*]}"))\$")
  fi
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    TSAN_OPTIONS="second_deadlock_stack=1 halt_on_error=1" \
    ctest --output-on-failure --timeout 600 -j "$jobs" "${select[@]}") || status=1
  log=$dir/Testing/Temporary/LastTest.log
  if [ -f "$log" ]; then
    awk -v variant="$variant" '
      /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
      /^Test time = / && name != "" { printf "%s\t%s\t%s\n", $4, variant, name; name = "" }
    ' "$log" >>"$times"
  fi
  echo "== $variant done after $((SECONDS - start)) s"
done
echo "== slowest tests (seconds, build, test)"
# awk, not head: it reads everything, so pipefail never sees a cut pipe.
sort -t $'\t' -k1,1 -rn "$times" | awk 'NR <= 10'
exit $status
