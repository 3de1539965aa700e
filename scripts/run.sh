#!/usr/bin/env bash
# Installs what is missing, builds the program (release) and runs it in
# build/release/run/, beside a site file signed with the repository's test key
# that names the test appliance started here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zv-ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_TESTS=OFF -DZV_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zvclient zv-make-site-file

run=build/release/run
mkdir -p "$run"
ln -sf "$(pwd)/build/release/app/zvclient" "$run/zvclient"

# The project's test appliance on a port chosen now; the site file names it
# and trusts its CA. ZV_NO_APPLIANCE=1 leaves it out.
hosts=appliance.example.invalid:443
cacert=()
if [ -z "${ZV_NO_APPLIANCE:-}" ]; then
  info="$run/appliance.json"
  rm -f "$info"
  python3 testing/appliance/appliance.py --no-stdin --lifetime 86400 --workdir "$run/appliance" \
    >"$info" 2>"$run/appliance.log" &
  appliance_pid=$!
  trap 'kill "$appliance_pid" 2>/dev/null || true' EXIT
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
COMPANY=demo_company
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
cd "$run"
status=0
./zvclient "$@" || status=$?
exit $status
