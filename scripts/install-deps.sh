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
  nlohmann-json3-dev libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-regex-dev libspdlog-dev
  libkrb5-dev libgssapi-krb5-2 libnice-dev
  libvterm-dev
  # run-time and test peers
  openssl python3 locales-all xdg-utils procps iproute2 util-linux dnsmasq lldb-14 file
  keyutils
  # systemd-analyze for the pinned client's unit, loginctl for the control script
  systemd
  # shells the remote-shell tests start on a pseudo-terminal, and a pager and an editor they run there
  bash dash zsh mksh ksh busybox posh yash tcsh less vim-tiny
  # the commands the system-information catalogue runs
  psmisc net-tools pciutils usbutils kmod
  # proxies, Kerberos, SSH, STUN and HTTP clients the network tests run against
  squid tinyproxy dante-server openssh-server openssh-client krb5-kdc krb5-admin-server krb5-user
  coturn stun-server curl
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
  # Packaged daemons (squid, sshd, the KDC, coturn) must not start on their
  # default ports: the tests start their own on loopback.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ "$own_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi
fi
