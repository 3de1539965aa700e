#!/usr/bin/env bash
# Runs every libFuzzer target of a build for a bounded time, several at once.
# Usage: fuzz.sh BUILD_DIR SECONDS
set -uo pipefail
build=$1
seconds=$2
list="$build/fuzz-targets.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=()
while read -r bin corpus; do
  [ -n "${bin:-}" ] || continue
  name=$(basename "$bin")
  mkdir -p "$work/$name/corpus"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name/corpus/" 2>/dev/null
  # Each run writes its own exit status: the shell may already have reaped
  # a finished job by the time it is waited for, and then reports 127.
  ( cd "$work/$name" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 corpus >"$work/$name.log" 2>&1
    echo $? >"$work/$name.rc" ) &
  names+=("$name")
  # Keep at most nproc fuzzers running.
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 0.2; done
done <"$list"

passed=0
failed=0
wait
for i in "${!names[@]}"; do
  rc=$(cat "$work/${names[$i]}.rc" 2>/dev/null || echo "none")
  if [ "$rc" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    # 128+N: ended by signal N; "none": it never finished.
    echo "fuzz target ${names[$i]} failed with exit status $rc:"
    tail -n 60 "$work/${names[$i]}.log"
    ls "$work/${names[$i]}" | grep -E '^(crash|leak|timeout|oom)-' | sed 's/^/  input: /'
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
