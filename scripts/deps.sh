#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running QUZ need.
# Idempotent and quiet: packages already present are skipped, and nothing is
# printed when everything is installed.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config ccache
  libleveldb-dev libtokyocabinet-dev libmariadb-dev libxml2-dev libpcre2-dev
  libssl-dev libcurl4-openssl-dev libevent-dev libnng-dev libcbor-dev
  libjsonparser-dev libedit-dev uuid-dev libcrypt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
  tshark swaks mariadb-server curl
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
