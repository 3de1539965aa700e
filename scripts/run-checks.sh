#!/usr/bin/env bash
# The run command's checks (scripts/run.sh), the last part of scripts/test.sh;
# alone: `bash scripts/run-checks.sh [CHECK...]` (the names at its end).
# Exits non-zero when any failed.
#  - The whole run: the representative sees what the client serves, no
#    session key is on a command line of the run, a client of the same
#    company outside the run does not end it, and a second run in the
#    checkout is refused while it goes on.
#  - Runs cut short once the session is ready and a canned script has its
#    work folder (Ctrl-C, SIGTERM, SIGKILL of the script), and runs with
#    arguments of their own, the client retrying an appliance it cannot reach
#    (SIGTERM, SIGKILL), also under "--restart-loop": each ends within a
#    bound far below its session, and no process of the run, key file or
#    client work folder is left; after a supervised one a later run is not
#    refused.
#  - "--daemon" is refused with its reason, first or after "--restart-loop N",
#    and a later run is not refused.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
key_file=build/release/run/session-key.txt
work=build/release/run/tmp
# A bound on every wait here, each watching what it waits for: far longer
# than any of it takes on a busy machine, far shorter than a session.
bound_tenths=1200

# The client's per-company lock is a System V semaphore set, so each run gets
# an IPC namespace of its own where the system allows one (as root, else in a
# user namespace mapping this user to itself): no other client of this user
# and company on the machine asks a run's client to end, nor is asked by it.
# Elsewhere the runs get a company name of their own.
if unshare --ipc true 2>/dev/null; then
  isolate=(unshare --ipc)
elif unshare --map-current-user --ipc true 2>/dev/null; then
  isolate=(unshare --map-current-user --ipc)
else
  isolate=()
  export ZV_RUN_COMPANY="demo_company_$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
fi

# Starts the run command in the background (run_pid), arguments passed on,
# standard input kept. A job started with & ignores SIGINT, which the run
# would inherit: it gets the default back and a session of its own, as a
# terminal's job has. Its session outlasts any wait here.
start_run() { # log, arguments...
  local log=$1; shift
  rm -f "$log"
  python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' "${isolate[@]}" bash scripts/run.sh "$@" <&0 >"$log" 2>&1 &
  run_pid=$!
}

# Whether the run's script still runs (an ended child stays a zombie, which
# kill -0 finds, until it is waited for).
running() { [ -n "$(ps -o stat= -p "$run_pid" | grep -v '^Z')" ]; }

# Waits until the test given as a command holds or the run has ended.
wait_for() { # command...
  local _
  for _ in $(seq 1 $bound_tenths); do
    "$@" && return 0
    running || { "$@"; return; }
    sleep 0.1
  done
  return 1
}
session_going() { grep -q 'session ready' "$1" 2>/dev/null && compgen -G "$work/cs-*" >/dev/null; }
client_retrying() { pgrep -s "$run_pid" -x zvclient >/dev/null && grep -q 'next connection attempt' "$1" 2>/dev/null; }

# The key is given to the appliance and the client without a command line.
no_key_on_command_lines() { # what
  local seen
  seen=$(pgrep -a -s "$run_pid" | grep DEMOKEY || true)
  if [ -n "$seen" ]; then
    echo "the $1 run shows its session key on a command line:"; echo "$seen"; status=1
  fi
}

# Nothing of the run is left once its script has ended.
nothing_left() { # what
  local left _
  for _ in $(seq 1 $bound_tenths); do
    left=$(pgrep -s "$run_pid" || true)
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "the $1 run left processes behind:"; ps -o pid,args -p "$(echo $left | tr ' ' ',')" || true
    kill -KILL $left 2>/dev/null || true
    status=1
  fi
  if [ -e "$key_file" ]; then
    echo "the $1 run left a session key file behind: $key_file"; status=1
  fi
  if compgen -G "$work/cs-*" >/dev/null; then
    echo "the $1 run left the client's work folder behind:" "$work"/cs-*; status=1
  fi
}

# The processes holding the checkout's run lock open.
lock_holders() {
  local lock fd pid
  lock=$(realpath build/release/run/run.lock 2>/dev/null) || return 0
  for fd in /proc/[0-9]*/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "$lock" ]; then
      pid=${fd#/proc/}
      echo "${pid%%/*}"
    fi
  done | sort -u
}

# A later run is not refused: nothing the run left holds the checkout's lock.
later_run_not_refused() { # what
  local out later_status=0 holders
  out=$(ZV_NO_APPLIANCE=1 timeout 300 "${isolate[@]}" bash scripts/run.sh -test </dev/null 2>&1) || later_status=$?
  if [ "$later_status" -ne 0 ]; then
    echo "a run after the $1 run failed (status $later_status):"; printf '%s\n' "$out" | tail -n 20; status=1
    holders=$(lock_holders)
    if [ -n "$holders" ]; then
      echo "the checkout's run lock is held by:"; ps -o pid,args -p "$(echo $holders | tr ' ' ',')" || true
      kill -KILL $holders 2>/dev/null || true
    fi
  fi
}

# A client of this user and the run's usual company outside the runs'
# namespaces, started while a run goes on: it asks the client holding the
# company's lock to end, which must not be the run's. It retries an appliance
# it cannot reach until it is stopped.
start_outsider() {
  local dir=build/release/outsider _
  rm -rf "$dir"
  mkdir -p "$dir"
  ln -s "$PWD/build/release/app/zvclient" "$dir/zvclient"
  printf 'COMPANY=demo_company\nHOSTS=appliance.example.invalid:443\nWWWHOST=www.example.invalid\nPRODUCT=palvero\nBUILD_ID=demo\nQA=0\nIPV6=0\n' \
    >"$dir/site-values.txt"
  build/release/config/site/zv-make-site-file --values "$dir/site-values.txt" \
    --signing-key config/site/keys/test-site-private.pem --out "$dir/server.lic" >/dev/null
  printf '[blog/console]\noutput=stderr\ncategory.ALL=INFO\n' >"$dir/blog.ini"
  (cd "$dir" && exec ./zvclient --qc-key-info - <<<"sessionKey=NOT-A-KEY" >client.log 2>&1) &
  outsider_pid=$!
  for _ in $(seq 1 $bound_tenths); do
    grep -q 'starting the support session' "$dir/client.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the client outside the run did not get going:"; tail -n 20 "$dir/client.log"; status=1
}
stop_outsider() {
  kill "$outsider_pid" 2>/dev/null || true
  { wait "$outsider_pid"; } 2>/dev/null || true
  rm -rf build/release/outsider
}

# The main job as the README runs it: a representative uses what the client
# serves, and the run fails when any of it fails. A longer session leaves
# room on a loaded machine. While it goes on, a client outside it takes the
# company's lock and a second run is refused, and this one still sees all it
# should.
whole_run() {
  local log=build/run.log second second_status=0 run_status=0
  ZV_RUN_SECONDS=${ZV_RUN_SECONDS:-60} start_run "$log"
  if wait_for grep -q 'session ready' "$log"; then
    no_key_on_command_lines whole
    start_outsider
    second=$(timeout 300 "${isolate[@]}" bash scripts/run.sh </dev/null 2>&1) || second_status=$?
    if [ "$second_status" -eq 0 ] || [ "$(printf '%s\n' "$second" | wc -l)" -ne 1 ] ||
      ! grep -q '^scripts/run.sh: another run is in progress in this checkout' <<<"$second"; then
      echo "a second run beside the first was not refused (status $second_status):"
      printf '%s\n' "$second" | tail -n 20; status=1
    fi
  fi
  wait "$run_pid" || run_status=$?
  [ -z "${outsider_pid:-}" ] || stop_outsider
  if [ "$run_status" -eq 0 ]; then
    grep -E '^(representative|test appliance|client exit status)' "$log" || true
  else
    echo "the run command failed:"; tail -n 40 "$log"; status=1
  fi
  nothing_left whole
}

# A run cut short: interrupted (SIGINT to its whole process group, as a
# terminal's Ctrl-C), terminated (SIGTERM to the script alone) or killed
# (SIGKILL of the script alone). Without arguments it is cut once its session
# is ready and a canned script has its work folder; with them, once its
# client retries an appliance it cannot reach, supervised ("--restart-loop")
# or not.
cut_run() { # how, "session", "arguments" or "supervised"
  local how=$1 mode=$2 what="$2 $1" log=build/run-$2-$1.log _
  rm -f "$key_file"
  rm -rf "$work"/cs-*
  if [ "$mode" = session ]; then
    ZV_RUN_SECONDS=600 start_run "$log"
    if ! wait_for session_going "$log"; then
      echo "the $what run did not get its session and canned script going:"; tail -n 40 "$log"; status=1
    fi
    no_key_on_command_lines "$what"
  else
    local supervise=()
    [ "$mode" = arguments ] || supervise=(--restart-loop 2)
    ZV_NO_APPLIANCE=1 start_run "$log" "${supervise[@]}" --qc-key-info - <<<"sessionKey=NOT-A-KEY"
    if ! wait_for client_retrying "$log"; then
      echo "the $what run did not get its client going:"; tail -n 40 "$log"; status=1
    fi
  fi
  case $how in
    interrupted) kill -INT -- "-$run_pid" 2>/dev/null || true ;;
    terminated) kill -TERM "$run_pid" 2>/dev/null || true ;;
    killed) kill -KILL "$run_pid" 2>/dev/null || true ;;
  esac
  # SIGTERM acts at once: the script does not wait for its client first.
  if [ "$how" = terminated ]; then
    for _ in $(seq 1 $bound_tenths); do
      running || break
      sleep 0.1
    done
    if running; then
      echo "the $what run did not end within $((bound_tenths / 10)) s of SIGTERM:"; tail -n 20 "$log"; status=1
      kill -KILL "$run_pid" 2>/dev/null || true
    fi
  fi
  # (Quietly: bash would name a job ended by a signal.)
  { wait "$run_pid"; } 2>/dev/null || true
  nothing_left "$what"
  [ "$mode" != supervised ] || later_run_not_refused "$what"
}

# "--daemon" through the run command: refused with its reason, before
# anything is started, so nothing detached holds the lock, wherever the word
# stands (after "--restart-loop N" each run would detach). (A detached client
# would retry the appliance it cannot reach for ever; the key is no secret.)
daemon_run() {
  local log=build/run-daemon.log daemon_status where
  for where in first after-restart-loop; do
    local args=(--daemon)
    [ "$where" = first ] || args=(--restart-loop 2 --daemon)
    daemon_status=0
    ZV_NO_APPLIANCE=1 "${isolate[@]}" bash scripts/run.sh "${args[@]}" --qc-key-info sessionKey=NOT-A-KEY </dev/null \
      >"$log" 2>&1 || daemon_status=$?
    if [ "$daemon_status" -ne 2 ] || ! grep -q '^scripts/run.sh: --daemon is refused' "$log"; then
      echo "${args[*]} through the run command was not refused (status $daemon_status):"; tail -n 20 "$log"; status=1
    fi
    later_run_not_refused "daemon ($where)"
  done
}

# Each check by name, all of them unless some are named.
[ $# -gt 0 ] || set -- whole session-interrupted session-terminated session-killed arguments-terminated arguments-killed \
  supervised-terminated supervised-killed daemon
for check in "$@"; do
  case $check in
    whole) whole_run ;;
    daemon) daemon_run ;;
    session-* | arguments-* | supervised-*) cut_run "${check#*-}" "${check%%-*}" ;;
    *) echo "scripts/run-checks.sh: no check named $check" >&2; exit 2 ;;
  esac
done
exit $status
