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
# The main job as the README runs it, once the machine is quiet: a
# representative uses what the client serves, and the run fails when any of
# it fails. A longer session leaves room on a loaded machine.
if ZV_RUN_SECONDS=${ZV_RUN_SECONDS:-60} bash scripts/run.sh >build/run.log 2>&1; then
  grep -E '^(representative|test appliance|client exit status)' build/run.log || true
else
  echo "the run command failed:"; tail -n 40 build/run.log; status=1
fi
# The run command cut short once its session is ready and a canned script
# has its work folder: Ctrl-C (SIGINT to its whole process group, as a
# terminal sends it) and SIGKILL of the script alone. Either way no process
# of the run is left (they share the session the run was started in), nor a
# session key file, nor the client's work folder.
interrupted_run() {
  local how=$1 log=build/run-$1.log key_file=build/release/run/session-key.txt
  local work=build/release/run/tmp run_pid left
  rm -f "$key_file" "$log"
  rm -rf "$work"/cs-*
  # A job started with & ignores SIGINT, which the run would inherit: it gets
  # the default back and a session of its own, as a terminal's job has. Its
  # session outlasts any wait here.
  ZV_RUN_SECONDS=600 python3 -c 'import os, signal; signal.signal(signal.SIGINT, signal.SIG_DFL); os.setsid()
os.execvp("bash", ["bash", "scripts/run.sh"])' >"$log" 2>&1 &
  run_pid=$!
  for _ in $(seq 1 1200); do
    grep -q 'session ready' "$log" 2>/dev/null && compgen -G "$work/cs-*" >/dev/null && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q 'session ready' "$log" || ! compgen -G "$work/cs-*" >/dev/null; then
    echo "the $how run did not get its session and canned script going:"; tail -n 40 "$log"; status=1
  fi
  if [ "$how" = interrupted ]; then
    kill -INT -- "-$run_pid" 2>/dev/null || true
  else
    kill -KILL "$run_pid" 2>/dev/null || true
  fi
  wait "$run_pid" || true
  for _ in $(seq 1 600); do
    left=$(pgrep -s "$run_pid" || true)
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "the $how run left processes behind:"; ps -o pid,args -p "$(echo $left | tr ' ' ',')" || true
    kill -KILL $left 2>/dev/null || true
    status=1
  fi
  if [ -e "$key_file" ]; then
    echo "the $how run left a session key file behind: $key_file"; status=1
  fi
  if compgen -G "$work/cs-*" >/dev/null; then
    echo "the $how run left the client's work folder behind:" "$work"/cs-*; status=1
  fi
}
interrupted_run interrupted
interrupted_run killed
# Why each failed test failed, once more at the end, where a cut log still shows it.
[ $status -eq 0 ] || python3 scripts/show-failures.py build/asan/ctest-report.xml build/tsan/ctest-report.xml
exit $status
