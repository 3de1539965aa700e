#!/usr/bin/env bash
# Installs what is missing, builds the program (release) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zv-ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_TESTS=OFF -DZV_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zvclient
exec build/release/app/zvclient "$@"
