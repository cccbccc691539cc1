#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the tools need
# and this machine lacks. Safe to run again: it installs nothing when all
# packages are present. It never takes a package away: an installation that
# apt would pay for by removing something (a cross compiler such as
# gcc-mips-linux-gnu, for instance) is refused, with what apt would remove.
set -euo pipefail

packages=(
  # g++-12-multilib, not the g++-multilib metapackage: that one conflicts
  # with cross compilers (gcc-mips-linux-gnu) and apt would remove them.
  build-essential cmake pkg-config g++-12-multilib
  libpcap-dev libseccomp-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  binutils-mips-linux-gnu
  tcpdump tshark iproute2 time groff-base man-db libcap2-bin
  python3 python3-matplotlib python3-pil poppler-utils
  libncurses-dev tmux bash-completion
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

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# A dry run first: what apt would remove ("Remv" lines) stops us.
removals=$(apt-get -s install --no-install-recommends "${missing[@]}" | awk '$1 == "Remv" {print $2}')
if [[ -n $removals ]]; then
  echo "install-deps: installing ${missing[*]} would remove:" $removals >&2
  echo "install-deps: refusing; install the missing packages by hand if that is what you want" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
