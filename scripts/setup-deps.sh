#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks
# need. Idempotent and non-interactive.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl zlib1g-dev libminizip-dev libspdlog-dev libfmt-dev
  libc-ares-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev
  libkrb5-dev gss-ntlmssp gss-ntlmssp-dev
  clang libclang-rt-14-dev clang-format
  gzip unzip procps iproute2 iptables libnetfilter-queue-dev
  # real peers started by the tests
  tinyproxy squid apache2-utils coturn dnsmasq-base
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The peers are started by the tests themselves; make sure the packages'
# own services are not holding their ports.
for svc in tinyproxy squid coturn; do
  if command -v systemctl >/dev/null 2>&1; then systemctl stop "$svc" >/dev/null 2>&1 || true; fi
  if [ -x "/etc/init.d/$svc" ]; then "/etc/init.d/$svc" stop >/dev/null 2>&1 || true; fi
done
