#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the tools need
# and this machine lacks. Safe to run again: it installs nothing when all
# packages are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++-multilib
  libpcap-dev libseccomp-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  binutils-mips-linux-gnu
  tcpdump tshark iproute2 time groff-base man-db libcap2-bin
  python3 python3-matplotlib
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root (or with sudo) to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
