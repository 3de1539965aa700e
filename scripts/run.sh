#!/usr/bin/env bash
# Installs what is missing, builds the program (release) and runs it in
# build/release/run/, beside a site file signed with the repository's test key.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zv-ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_TESTS=OFF -DZV_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zvclient zv-make-site-file

run=build/release/run
mkdir -p "$run"
ln -sf "$(pwd)/build/release/app/zvclient" "$run/zvclient"
cat > "$run/site-values.txt" <<'VALUES'
COMPANY=demo_company
HOSTS=appliance.example.invalid:443
WWWHOST=www.example.invalid
PRODUCT=palvero
BUILD_ID=demo
QA=0
IPV6=0
VALUES
build/release/config/site/zv-make-site-file --values "$run/site-values.txt" \
  --signing-key config/site/keys/test-site-private.pem --out "$run/server.lic"
# Log to standard error so the start-up can be followed.
if [ ! -e "$run/blog.ini" ]; then
  printf '[blog/console]\noutput=stderr\ncategory.ALL=INFO\n' > "$run/blog.ini"
fi
cd "$run"
exec ./zvclient "$@"
