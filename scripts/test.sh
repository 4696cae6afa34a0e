#!/usr/bin/env bash
# Installs what the suite needs, then builds and runs it: a plain build, one under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the concurrent parts under
# ThreadSanitizer. Tests run as many at a time as there are cores: tests that run the built
# quaybox, and those that name a fixed loopback address, hold a lock (tests/locks.cmake); loop
# devices are taken under a file lock (tests/support); the system test bed runs alone.
#
# Each build after the first runs at the lowest priority while the tests of the one before run:
# the tests spend much of their time waiting on deadlines and peers, and a niced compile only
# takes the cores they leave idle. Ends with the slowest ten tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
status=0
start=$SECONDS
# "seconds<TAB>build<TAB>test" for every test run, for the slowest ten at the end.
times=$(mktemp)
logs=$(mktemp -d)
# Background jobs run in process groups of their own (set -m), so that an early exit can end
# each with everything it started.
background=()
finish() {
  local pid
  for pid in "${background[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$times" "$logs"
}
trap finish EXIT
# Starts a command in the background, in a process group of its own; $! is its id.
spawn() {
  set -m
  "$@" &
  set +m
  background+=("$!")
}

# The test bed's root is downloaded once per machine (minutes of network, little CPU): fetched
# beside the builds, it is ready when the system test runs.
spawn bash -c 'bash tests/system/testbed.sh --prepare >"$1" 2>&1' _ "$logs/testbed"
testbed=$!
if [ -f tests/peers/package.json ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi

# Sets flags, targets and labels (empty: all) for a build.
variant_setup() {
  # Precompiled headers, and test programs built a batch of files at a time.
  flags=(-DQB_PCH=ON -DQB_UNITY=ON)
  targets=()
  labels=()
  # Line tables only, and AddressSanitizer's build unoptimised: the Beast-heavy sources take
  # minutes to build otherwise. Only the plain build builds the benches, to keep them building.
  case $1 in
    release) flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
    asan) flags+=(-DQB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQB_BENCHES=OFF) ;;
    tsan)
      flags+=(-DQB_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1"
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
}

build() {
  local variant=$1
  variant_setup "$variant"
  cmake -S . -B "build-test-$variant" -G Ninja "${flags[@]}" >/dev/null &&
    cmake --build "build-test-$variant" -j "$jobs" "${targets[@]}"
}

# Builds at the lowest priority, beside tests: the output goes to a log, shown if the build
# fails.
build_quietly() {
  renice -n 19 -p "$BASHPID" >/dev/null
  build "$1" >"$logs/build-$1" 2>&1 && echo "== $1 built after $((SECONDS - start)) s"
}

run_tests() {
  local variant=$1 dir=build-test-$1 select=()
  variant_setup "$variant"
  echo "== tests ($variant build)"
  if ((${#labels[@]})); then
    select=(-L "^($(IFS='|'; echo "${labels[*]}"))\$")
  fi
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    TSAN_OPTIONS="second_deadlock_stack=1 halt_on_error=1" \
    ctest --output-on-failure --timeout 600 -j "$jobs" "${select[@]}") || status=1
  local log=$dir/Testing/Temporary/LastTest.log
  if [ -f "$log" ]; then
    awk -v variant="$variant" '
      /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
      /^Test time = / && name != "" { printf "%s\t%s\t%s\n", $4, variant, name; name = "" }
    ' "$log" >>"$times"
  fi
  echo "== $variant done after $((SECONDS - start)) s"
}

echo "== build (release)"
build release
echo "== release built after $((SECONDS - start)) s"
if ! wait "$testbed"; then
  # The system test says why (or skips) when it runs; this is only the early attempt.
  echo "== the test bed's root could not be prepared ahead:"
  tail -20 "$logs/testbed"
fi

variants=(release asan tsan)
for i in "${!variants[@]}"; do
  variant=${variants[$i]}
  next=${variants[$((i + 1))]:-}
  builder=""
  if [ -n "$next" ]; then
    spawn build_quietly "$next"
    builder=$!
  fi
  run_tests "$variant"
  if [ -n "$builder" ]; then
    if ! wait "$builder"; then
      echo "== building $next failed:"
      tail -50 "$logs/build-$next"
      status=1
      break
    fi
  fi
done
echo "== slowest tests (seconds, build, test)"
# awk, not head: it reads everything, so pipefail never sees a cut pipe.
sort -t $'\t' -k1,1 -rn "$times" | awk 'NR <= 10'
exit $status
