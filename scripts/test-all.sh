#!/usr/bin/env bash
# Installs what is missing, checks that the C++ sources are formatted,
# builds everything, and runs every test; then
# checks the thread-safety annotations with clang and runs the threaded
# parts under ThreadSanitizer. Each configuration keeps its own build
# directory (build, build-clang, build-tsan), so a second run rebuilds
# only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
jobs="$(nproc)"

echo "== clang-format (scripts/check-format.sh)"
scripts/check-format.sh

scripts/build.sh
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

# The zelmo end-to-end suites again with one rules thread, where every
# table shares one shard (and one thread with the sockets that name them),
# and with four; above they ran at the default, one per CPU, so a count
# equal to it is not run twice. Suites that choose their own count keep
# it; zelmo_e2e_test runs at one and at four anyway.
for k in 1 4; do
  [[ "$k" == "$(nproc)" ]] && continue
  echo "== zelmo end-to-end suites, ZELMO_RULES_THREADS=$k"
  (cd build && ZELMO_RULES_THREADS="$k" ctest --output-on-failure -j"$jobs" \
    --timeout 600 -L zelmo_e2e_k)
done

# The source libraries and the program, compiled by clang with its
# thread-safety analysis as errors; nothing is run.
echo "== clang-14 -Wthread-safety (build-clang)"
CXX=clang++-14 cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Debug \
  -DZELMO_THREAD_SAFETY=ON -DZELMO_BUILD_TESTS=OFF -DZELMO_BUILD_BENCH=OFF >/dev/null
cmake --build build-clang -j"$jobs"

# The hub and net tests, and the sharded end-to-end suite against a zelmo
# built the same way. A report stops the program at once, which fails the
# test that was running.
echo "== ThreadSanitizer (build-tsan)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELMO_SANITIZE=thread -DZELMO_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target hub_test net_test zelmo zelmo_shards_e2e_test zelmo_ops_e2e_test \
  zelmo_hot_path_e2e_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
for t in tests/hub/hub_test tests/net/net_test tests/e2e/zelmo/zelmo_shards_e2e_test \
  tests/e2e/zelmo/zelmo_hot_path_e2e_test; do
  echo "-- $t"
  (cd build-tsan && "./$t" --gtest_brief=1)
done
echo "-- tests/e2e/zelmo/zelmo_ops_e2e_test"
(cd build-tsan && ./tests/e2e/zelmo/zelmo_ops_e2e_test --gtest_brief=1 \
  --gtest_filter='-Modes/LifeCycleTest.*')
# The whole life of the program, where start-up, timers and shutdown meet:
# a store, every timer at 1 ms, bots, an away player and idle sweeps,
# then SIGTERM, six times over (every other one without traffic), at one and at four rules threads. The
# program's own race report makes its exit code, and so the test, fail.
echo "-- life cycle (zelmo_ops_e2e_test Modes/LifeCycleTest.*)"
(cd build-tsan && ./tests/e2e/zelmo/zelmo_ops_e2e_test --gtest_brief=1 \
  --gtest_filter='Modes/LifeCycleTest.*')
