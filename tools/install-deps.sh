#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: does nothing (and prints nothing) when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-14 clang libclang-rt-14-dev lld
  libssl-dev libcurl4-openssl-dev libwebsockets-dev libc-ares-dev
  libprotobuf-dev protobuf-compiler zlib1g-dev libpcap-dev libmnl-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  iproute2 iputils-ping procps util-linux kmod
  tshark iptables ebtables bind9-dnsutils
  openssl iperf3 wireguard-go wireguard-tools nebula ethtool python3
  dnsmasq-base udhcpc systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
