#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent and
# quiet when everything is already there.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential g++ clang-14 clang libclang-rt-14-dev lld-14 cmake ninja-build ccache pkg-config
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libssl-dev zlib1g-dev libbz2-dev libgcrypt20-dev libkeyutils-dev libsafec-dev libutfcpp-dev
  nlohmann-json3-dev libboost-dev libboost-thread-dev libboost-filesystem-dev libspdlog-dev
  libkrb5-dev libgssapi-krb5-2 libnice-dev
  # run-time and test peers
  openssl python3 locales-all xdg-utils procps iproute2 util-linux dnsmasq lldb-14 file
  keyutils
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
