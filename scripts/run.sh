#!/usr/bin/env bash
# Installs what is missing, builds the program (release) and runs it in
# build/release/run/, beside a site file signed with the repository's test key
# that names the test appliance started here. Without arguments the program
# logs in with the appliance's session key while the appliance's
# representative side uses what it serves (scripts/representative.py: a
# shell, the system summary, a folder listing and a download, a canned
# script); the appliance ends the session after ZV_RUN_SECONDS (default 25),
# so the run ends by itself, with a non-zero status when the client or what
# the representative saw failed. With arguments they are passed on instead.
# A second run in the same checkout while one goes on is refused (status 75).
# "--daemon" is refused (status 2): see below.
set -euo pipefail
cd "$(dirname "$0")/.."
# A detached client would outlive the run: nothing here would end it, it
# would hold the run's lock (every later run refused) and retry an appliance
# gone with the run. Refused wherever the word stands: after
# "--restart-loop N" each run would detach.
for arg in "$@"; do
  if [ "$arg" = --daemon ]; then
    echo "scripts/run.sh: --daemon is refused: a detached client would outlive the run and keep its lock; start build/release/app/zvclient --daemon yourself" >&2
    exit 2
  fi
done
run=build/release/run
mkdir -p "$run"
# One run at a time in a checkout: a second one would share the first's work
# folder and its appliance's control socket, and its client would end the
# first one's session. Whatever the run starts keeps the lock, so it is free
# again only once the last of them has gone.
exec {run_lock}>>"$run/run.lock"
if ! flock -n "$run_lock"; then
  echo "scripts/run.sh: another run is in progress in this checkout ($run); not starting a second" >&2
  exit 75
fi
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zv-ccache}
# Paths relative to the checkout, so other clones and work trees share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_TESTS=OFF -DZV_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zvclient zv-make-site-file

ln -sf "$(pwd)/build/release/app/zvclient" "$run/zvclient"

# Whatever ends the script (the run's end, an error, Ctrl-C, SIGTERM), the
# helpers started here stop and the client's work folders go. Killed with
# SIGKILL, the script cannot clean up: the appliance then sees its end of
# the pipe from here close, ends its session, which ends the client, and
# stops, which ends the representative. The key never goes in a file: an
# older run's key file goes here.
key_file="$PWD/$run/session-key.txt"
work_dir="$PWD/$run/tmp"
rm -f "$key_file"
appliance_pid=
rep_pid=
client_pid=
cleanup() {
  trap '' HUP INT TERM
  if [ -n "$client_pid" ]; then
    kill "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  for pid in $appliance_pid $rep_pid; do
    kill "$pid" 2>/dev/null || true
  done
  # What a canned script was given, left by a client that did not end by itself.
  rm -rf "$work_dir"/cs-*
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The company names the client's per-company lock: ZV_RUN_COMPANY gives a run
# one of its own, apart from other clients of this user.
company=${ZV_RUN_COMPANY:-demo_company}
case $company in
  '' | *[!A-Za-z0-9_]*) echo "scripts/run.sh: ZV_RUN_COMPANY takes letters, digits and _ only" >&2; exit 2 ;;
esac

# The project's test appliance on a port chosen now; the site file names it
# and trusts its CA. ZV_NO_APPLIANCE=1 leaves it out.
hosts=appliance.example.invalid:443
session_key=DEMOKEY-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
cacert=()
if [ -n "${ZV_NO_APPLIANCE:-}" ]; then
  exec {to_appliance}>/dev/null
else
  info="$run/appliance.json"
  rm -f "$info"
  # Its standard input is a pipe only this script writes to: it ends (and
  # ends the session first) when the script does, however the script ends.
  # Long-lived children close this end ({to_appliance}>&-).
  # The key goes in its environment, which only this user can read, not on
  # its command line, which everyone can.
  exec {to_appliance}> >(ZV_APPLIANCE_SESSION_KEYS=$session_key exec python3 testing/appliance/appliance.py \
    --lifetime 86400 --workdir "$run/appliance" --end-sessions-at-exit --end-session-after "${ZV_RUN_SECONDS:-25}" \
    >"$info" 2>"$run/appliance.log")
  appliance_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$info" ] && break
    sleep 0.1
  done
  port=$(python3 -c 'import json, sys
line = open(sys.argv[1]).readline()
info = json.loads(line) if line else {"error": "no answer within 30 s"}
sys.exit("test appliance: %s" % info["error"]) if "port" not in info else print(info["port"])' "$info")
  hosts="127.0.0.1:$port"
  cacert=(--cacert "$run/appliance/ca.pem")
  echo "test appliance on 127.0.0.1:$port (control: $run/appliance/control.sock)" >&2
fi
cat > "$run/site-values.txt" <<VALUES
COMPANY=$company
HOSTS=$hosts
WWWHOST=www.example.invalid
PRODUCT=palvero
BUILD_ID=demo
QA=0
IPV6=0
VALUES
build/release/config/site/zv-make-site-file --values "$run/site-values.txt" \
  --signing-key config/site/keys/test-site-private.pem "${cacert[@]}" --out "$run/server.lic"
# Log to standard error so the start-up can be followed.
if [ ! -e "$run/blog.ini" ]; then
  printf '[blog/console]\noutput=stderr\ncategory.ALL=INFO\n' > "$run/blog.ini"
fi
representative="$PWD/scripts/representative.py"
cd "$run"
status=0
if [ $# -eq 0 ] && [ -z "${ZV_NO_APPLIANCE:-}" ]; then
  # The key goes to the client on its standard input: never on a command
  # line, never in a file.
  umask 077
  # The folder the representative lists and downloads from.
  rm -rf shared downloads
  mkdir -p shared downloads
  head -c 300000 /dev/urandom > shared/sample.bin
  printf 'a file the representative can see\n' > shared/notes.txt
  echo "starting the client; the appliance ends the session after ${ZV_RUN_SECONDS:-25} s" >&2
  python3 "$representative" appliance/control.sock "$PWD/shared" sample.bin "$PWD/downloads" \
    >representative.txt 2>&1 {to_appliance}>&- &
  rep_pid=$!
  # In the background, so that a signal to the script takes effect at once
  # (a trap waits for a command in the foreground to end).
  ./zvclient --qc-key-info - {to_appliance}>&- <<<"sessionKey=$session_key" &
  client_pid=$!
  wait "$client_pid" || status=$?
  client_pid=
  rep_status=0
  wait "$rep_pid" || rep_status=$?
  rep_pid=
  # What the appliance saw of the session, from its control socket.
  python3 "$representative" --session-summary appliance/control.sock >&2 || true
  # What the representative saw.
  cat representative.txt >&2
  echo "client exit status: $status; representative: $([ "$rep_status" -eq 0 ] && echo "all seen" || echo "FAILED")" >&2
  [ "$status" -ne 0 ] || status=$rep_status
else
  # In the background as well, keeping the terminal's standard input; the
  # kernel sends it SIGTERM when the script dies, since nothing else would
  # end a client that has no session (setpriv sets that, sh then checks the
  # script was not gone before it was set).
  setpriv --pdeathsig TERM sh -c '[ "$PPID" = "$1" ] || exit 143; shift; exec "$@"' sh "$$" \
    ./zvclient "$@" <&0 {to_appliance}>&- &
  client_pid=$!
  wait "$client_pid" || status=$?
  client_pid=
fi
exit $status
