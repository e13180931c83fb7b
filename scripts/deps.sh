#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running QUZ need.
# Idempotent and quiet: packages already present are skipped, and nothing is
# printed when everything is installed.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config ccache lld
  libleveldb-dev libtokyocabinet-dev libmariadb-dev libxml2-dev libpcre2-dev
  libssl-dev libcurl4-openssl-dev libevent-dev libnng-dev libcbor-dev
  libjsonparser-dev libedit-dev uuid-dev libcrypt-dev libgoogle-perftools-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
  tshark swaks libnet-ssleay-perl dnsmasq mariadb-server curl libwbxml2-utils nodejs python3 libxml2-utils openssl kannel kannel-extras python3-pexpect python3-cbor2 nng-utils
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm drives the node test peers; some builds of nodejs carry it, Debian's
# own comes as a package of its own.
if ! command -v npm >/dev/null 2>&1 && ! dpkg-query -W -f='${Status}' nodejs 2>/dev/null | grep -q nodesource; then
  missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
