#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   build/asan  g++, AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   build/tsan  g++, ThreadSanitizer, the runtime tests marked for it
#   build/fuzz  clang 14: everything compiled (tests and benchmarks too), and the
#               libFuzzer targets run for a bounded time each
#   build/release  last, the run command (scripts/run.sh) with its representative
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${ZV_FUZZ_SECONDS:-20}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zv-ccache}
# Paths relative to the checkout, so other clones and work trees share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

configure() { # dir, extra args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
}

mkdir -p build
configure build/asan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DZV_SANITIZE=address,undefined
configure build/tsan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DZV_SANITIZE=thread -DZV_TSAN_ONLY=ON
configure build/fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DZV_FUZZ=ON

cmake --build build/asan -j "$jobs"
cmake --build build/tsan -j "$jobs"
cmake --build build/fuzz -j "$jobs"

# A skip fails the run unless its reason is on scripts/test-skips-allowed.txt.
status=0
for dir in build/asan build/tsan; do
  rm -f "$dir/ctest-report.xml"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 \
    --output-junit "$PWD/$dir/ctest-report.xml" || status=1
  if [ -f "$dir/ctest-report.xml" ]; then
    python3 scripts/check-skips.py "$dir/ctest-report.xml" scripts/test-skips-allowed.txt || status=1
  else
    echo "no test report in $dir"; status=1
  fi
done
bash scripts/fuzz.sh build/fuzz "$fuzz_seconds" || status=1
# The run command, once the machine is quiet: the whole run with its
# representative, then runs cut short (scripts/run-checks.sh says which).
bash scripts/run-checks.sh || status=1
# Why each failed test failed, once more at the end, where a cut log still shows it.
[ $status -eq 0 ] || python3 scripts/show-failures.py build/asan/ctest-report.xml build/tsan/ctest-report.xml
exit $status
